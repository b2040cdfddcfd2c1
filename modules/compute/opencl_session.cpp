/*
 * Runs one keep-busy session on an OpenCL device. It finds the platform and the device by index in
 * freshly fetched lists, then creates a context, queue, buffer, program and kernel in that order.
 * It then loops, launching the empty kernel and making a blocking buffer write, until the stop
 * event is set. session_objects releases whatever was created on every return path, and the
 * worker's error_flag and setup_failure record failures.
 */
#include "modules/compute/opencl_session.h"

#include "foundation/sync.h"

#include <algorithm>
#include <vector>

// Devices without double precision reject the extension pragma, so it is
// only enabled where the device declares it.
const char opencl_session__kernel_source[] = "\n"
                                             "#ifdef cl_khr_fp64\n"
                                             "#pragma OPENCL EXTENSION cl_khr_fp64 : enable\n"
                                             "#endif\n"
                                             "__kernel void DoNothing()\n"
                                             "{\n"
                                             "    int id = get_global_id(0);\n"
                                             "}\n"
                                             "\n";

namespace
{

// Floats in the host array; 100 floats give the 400-byte device buffer that every cycle writes
// whole.
constexpr size_t host_values = 100;
// Successful cycles between calls to raise_priority.
constexpr uint32_t cycles_per_priority_raise = 25;

// Releases what a session made, newest first, whichever step it got to.
struct session_objects {
    explicit session_objects(const opencl_api& api) : cl(api) {}
    // Releases in reverse order of creation, so each object goes before the context it was made
    // in; a null member was never created and is skipped.
    ~session_objects()
    {
        if (kernel)
            cl.ReleaseKernel(kernel);
        if (program)
            cl.ReleaseProgram(program);
        if (buffer)
            cl.ReleaseMemObject(buffer);
        if (queue)
            cl.ReleaseCommandQueue(queue);
        if (context)
            cl.ReleaseContext(context);
    }
    session_objects(const session_objects&) = delete;
    session_objects& operator=(const session_objects&) = delete;

    // Borrowed table; it must outlive this object.
    const opencl_api& cl;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    cl_mem buffer = nullptr;
    cl_program program = nullptr;
    cl_kernel kernel = nullptr;
};

} // namespace

const compute_services& device_worker::svc() const
{
    // Default-constructed services shared by every worker whose services pointer is null.
    static const compute_services fallback;
    return services ? *services : fallback;
}

int device_worker::run_opencl_session(CWaitableObject& stop)
{
    const compute_services& s = svc();
    const opencl_api& cl = s.api();
    const unsigned p = platform_index, d = device_index;
    s.write(L"Worker pID=%u, dID=%u: Checking...", p, d);

    // The loader may leave the count untouched when it finds no platform.
    cl_uint platform_count = 0;
    // The first call only counts; a failure or a zero count both mean no platform.
    if (cl.GetPlatformIDs(0, nullptr, &platform_count) != CL_SUCCESS || platform_count == 0)
        return opencl_session__no_platform;
    std::vector<cl_platform_id> platforms(platform_count);
    cl_uint platforms_got = 0;
    if (cl.GetPlatformIDs(platform_count, platforms.data(), &platforms_got) != CL_SUCCESS ||
        platforms_got == 0)
        return opencl_session__no_platform;
    // The second call may report fewer than were counted: counted 3 and got 2 leaves 2 entries, so
    // platform_index 2 then counts as gone.
    platforms.resize(std::min(platform_count, platforms_got));
    if (platform_index >= platforms.size())
        return opencl_session__device_gone;
    const cl_platform_id platform = platforms[platform_index];

    cl_uint device_count = 0;
    // A failed count is taken as zero devices, so every device_index then reports the device as
    // gone.
    if (cl.GetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &device_count) != CL_SUCCESS)
        device_count = 0;
    if (device_index >= device_count)
        return opencl_session__device_gone;
    std::vector<cl_device_id> devices(device_count);
    cl_uint devices_got = 0;
    if (cl.GetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, device_count, devices.data(), &devices_got) !=
            CL_SUCCESS ||
        device_index >= std::min(device_count, devices_got))
        return opencl_session__device_gone;
    const cl_device_id device = devices[device_index];

    // Declared only after the lookups: from here on, every return releases what was made so far.
    session_objects o(cl);
    // The recorded names are string literals, so setup_failure stays valid after the session
    // returns.
    auto setup_failed = [&](const wchar_t* call) {
        error_flag = 1;
        setup_failure = call;
        return opencl_session__setup_failed;
    };
    cl_int rc = CL_SUCCESS;
    // A zero-terminated property list that ties the context to the chosen platform.
    const cl_context_properties properties[] = {CL_CONTEXT_PLATFORM,
                                                reinterpret_cast<cl_context_properties>(platform), 0};
    o.context = cl.CreateContext(properties, 1, &device, nullptr, nullptr, &rc);
    // A null handle and a non-success status are both failures.
    if (!o.context || rc != CL_SUCCESS)
        return setup_failed(L"clCreateContext");
    o.queue = cl.CreateCommandQueue(o.context, device, 0, &rc);
    if (!o.queue || rc != CL_SUCCESS)
        return setup_failed(L"clCreateCommandQueue");
    float host[host_values] = {};
    o.buffer = cl.CreateBuffer(o.context, CL_MEM_READ_WRITE, sizeof host, nullptr, &rc);
    if (!o.buffer || rc != CL_SUCCESS)
        return setup_failed(L"clCreateBuffer");
    const char* source = opencl_session__kernel_source;
    o.program = cl.CreateProgramWithSource(o.context, 1, &source, nullptr, &rc);
    if (!o.program || rc != CL_SUCCESS)
        return setup_failed(L"clCreateProgramWithSource");
    // clBuildProgram returns its status directly rather than through rc.
    if (cl.BuildProgram(o.program, 0, nullptr, nullptr, nullptr, nullptr) != CL_SUCCESS)
        return setup_failed(L"clBuildProgram");
    o.kernel = cl.CreateKernel(o.program, "DoNothing", &rc);
    if (!o.kernel || rc != CL_SUCCESS)
        return setup_failed(L"clCreateKernel");

    bool first_cycle = true;
    bool alternate = false;
    uint32_t completed = 0;
    // Waits for the queue to drain, launches one work-item, then writes the whole buffer with a
    // blocking write. The fill value alternates: 0 on the first cycle, 1 on the second, and so on.
    // It returns false at the first call that fails.
    auto cycle = [&]() -> bool {
        if (cl.Finish(o.queue) != CL_SUCCESS)
            return false;
        const size_t global = 1, local = 1;
        if (cl.EnqueueNDRangeKernel(o.queue, o.kernel, 1, nullptr, &global, &local, 0, nullptr, nullptr) !=
            CL_SUCCESS)
            return false;
        alternate = !alternate;
        std::fill(std::begin(host), std::end(host), alternate ? 0.0f : 1.0f);
        cl_event written = nullptr;
        if (cl.EnqueueWriteBuffer(o.queue, o.buffer, CL_TRUE, 0, sizeof host, host, 0, nullptr, &written) !=
            CL_SUCCESS)
            return false;
        // The write was blocking, so its event is released without a wait.
        if (written)
            cl.ReleaseEvent(written);
        error_flag = 0;
        if (first_cycle) {
            s.write(L"Worker pID=%u, dID=%u: Setup successful!", p, d);
            first_cycle = false;
        }
        // completed runs from 1 to 25; at 25 the priority is raised and counting restarts from 0.
        if (++completed >= cycles_per_priority_raise) {
            s.raise_priority();
            completed = 0;
        }
        return true;
    };

    bool method_pending = true;
    // Cycles run in pairs with the stop test before each pair. A failed cycle
    // waits its period like any other, so a failing device cannot spin a core.
    for (;;) {
        if (stop.IsSet())
            return opencl_session__stopped;
        if (method_pending) {
            s.write(L"Worker pID=%u, dID=%u: Method = reliable", p, d);
            method_pending = false;
        }
        // After a failed cycle, error_flag is set, the wait still runs, and the pair is cut short
        // so that the stop test comes next. Cycle failures never end the session; only stop does.
        for (int n = 0; n < 2; ++n) {
            const bool ok = cycle();
            if (!ok)
                error_flag = 1;
            s.wait_for(stop, s.cycle_wait_ms);
            if (!ok)
                break;
        }
    }
}
