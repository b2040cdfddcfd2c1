/*
 * Builds OpenCL call tables for tests. recording_api forwards each call to the system table while
 * logging into the process-wide recorder: which objects were created and released, how many
 * finishes, launches and writes happened, and the first value of each buffer write. Each create,
 * build, finish and enqueue hook first checks the recorder's fail_call and, when it names that
 * call, returns a fixed error without calling the real API. The finish and write counters call
 * on_limit when they reach a stop_after_* value, which lets a test stop a worker at a chosen
 * point. no_platform_api reuses the recording table but makes platform discovery fail.
 */
#include "compute_test_support.h"

#include <CL/cl_ext.h>

#include <cstring>

namespace
{

const opencl_api& real()
{
    return opencl_api__system();
}

bool failing(const char* call)
{
    std::lock_guard g(recorder().m);
    return recorder().fail_call == call;
}

// Appends the kind in creation order but keeps only the latest handle per kind, so a second buffer
// replaces the first one's entry.
void made(const char* kind, void* handle)
{
    std::lock_guard g(recorder().m);
    recorder().made.push_back(kind);
    recorder().handles[kind] = handle;
}

// Flags release_mismatch when no handle of this kind was made or the handle is not the last one
// made of that kind; with two buffers made, releasing the first one sets the flag.
void released(const char* kind, void* handle)
{
    std::lock_guard g(recorder().m);
    recorder().released.push_back(kind);
    auto it = recorder().handles.find(kind);
    if (it == recorder().handles.end() || it->second != handle)
        recorder().release_mismatch = true;
}

// Copies on_limit under the lock and calls it after unlocking, so the callback may take the
// recorder's non-recursive mutex, for example through reset, without deadlocking.
void limit_reached()
{
    std::function<void()> fn;
    {
        std::lock_guard g(recorder().m);
        fn = recorder().on_limit;
    }
    if (fn)
        fn();
}

cl_int CL_API_CALL r_GetPlatformIDs(cl_uint n, cl_platform_id* p, cl_uint* count)
{
    return real().GetPlatformIDs(n, p, count);
}
cl_int CL_API_CALL r_GetDeviceIDs(cl_platform_id p, cl_device_type t, cl_uint n, cl_device_id* d,
                                  cl_uint* count)
{
    return real().GetDeviceIDs(p, t, n, d, count);
}
cl_context CL_API_CALL r_CreateContext(const cl_context_properties* props, cl_uint n, const cl_device_id* d,
                                       void(CL_CALLBACK* notify)(const char*, const void*, size_t, void*),
                                       void* user, cl_int* rc)
{
    // On a named failure the real API is skipped and *rc is written unconditionally, so callers
    // must pass a non-null rc.
    if (failing("clCreateContext")) {
        *rc = CL_OUT_OF_RESOURCES;
        return nullptr;
    }
    // Recorded even when the real call fails and returns null.
    cl_context c = real().CreateContext(props, n, d, notify, user, rc);
    made("context", c);
    return c;
}
cl_command_queue CL_API_CALL r_CreateCommandQueue(cl_context c, cl_device_id d,
                                                  cl_command_queue_properties props, cl_int* rc)
{
    if (failing("clCreateCommandQueue")) {
        *rc = CL_OUT_OF_RESOURCES;
        return nullptr;
    }
    cl_command_queue q = real().CreateCommandQueue(c, d, props, rc);
    made("queue", q);
    return q;
}
cl_mem CL_API_CALL r_CreateBuffer(cl_context c, cl_mem_flags f, size_t size, void* host, cl_int* rc)
{
    if (failing("clCreateBuffer")) {
        *rc = CL_MEM_OBJECT_ALLOCATION_FAILURE;
        return nullptr;
    }
    cl_mem b = real().CreateBuffer(c, f, size, host, rc);
    made("buffer", b);
    return b;
}
cl_program CL_API_CALL r_CreateProgramWithSource(cl_context c, cl_uint n, const char** src, const size_t* len,
                                                 cl_int* rc)
{
    if (failing("clCreateProgramWithSource")) {
        *rc = CL_OUT_OF_HOST_MEMORY;
        return nullptr;
    }
    cl_program p = real().CreateProgramWithSource(c, n, src, len, rc);
    made("program", p);
    return p;
}
cl_int CL_API_CALL r_BuildProgram(cl_program p, cl_uint n, const cl_device_id* d, const char* options,
                                  void(CL_CALLBACK* notify)(cl_program, void*), void* user)
{
    if (failing("clBuildProgram"))
        return CL_BUILD_PROGRAM_FAILURE;
    return real().BuildProgram(p, n, d, options, notify, user);
}
cl_kernel CL_API_CALL r_CreateKernel(cl_program p, const char* name, cl_int* rc)
{
    if (failing("clCreateKernel")) {
        *rc = CL_INVALID_KERNEL_NAME;
        return nullptr;
    }
    cl_kernel k = real().CreateKernel(p, name, rc);
    made("kernel", k);
    return k;
}
cl_int CL_API_CALL r_Finish(cl_command_queue q)
{
    // Counted before the failure check, so a failing clFinish still counts toward
    // stop_after_finishes; a limit of 0 disables the callback, and == makes it fire once.
    const int n = ++recorder().finishes;
    const int limit = recorder().stop_after_finishes;
    if (limit && n == limit)
        limit_reached();
    if (failing("clFinish"))
        return CL_OUT_OF_RESOURCES;
    return real().Finish(q);
}
cl_int CL_API_CALL r_EnqueueNDRangeKernel(cl_command_queue q, cl_kernel k, cl_uint dims, const size_t* offset,
                                          const size_t* global, const size_t* local, cl_uint nwait,
                                          const cl_event* wait, cl_event* ev)
{
    if (failing("clEnqueueNDRangeKernel"))
        return CL_OUT_OF_RESOURCES;
    const cl_int rc = real().EnqueueNDRangeKernel(q, k, dims, offset, global, local, nwait, wait, ev);
    // Only successful launches count.
    if (rc == CL_SUCCESS)
        ++recorder().launches;
    return rc;
}
cl_int CL_API_CALL r_EnqueueWriteBuffer(cl_command_queue q, cl_mem b, cl_bool blocking, size_t offset,
                                        size_t size, const void* ptr, cl_uint nwait, const cl_event* wait,
                                        cl_event* ev)
{
    if (failing("clEnqueueWriteBuffer"))
        return CL_OUT_OF_RESOURCES;
    const cl_int rc = real().EnqueueWriteBuffer(q, b, blocking, offset, size, ptr, nwait, wait, ev);
    if (rc == CL_SUCCESS) {
        // Treats the data as floats: records v[0] and flags uneven_write if any of the size /
        // sizeof(float) values differs; 400 bytes means 100 floats compared.
        const float* v = static_cast<const float*>(ptr);
        {
            std::lock_guard g(recorder().m);
            recorder().written.push_back(v[0]);
            for (size_t i = 0; i < size / sizeof(float); ++i)
                if (v[i] != v[0])
                    recorder().uneven_write = true;
        }
        // Counted only after a successful write, outside the lock because the counter is atomic;
        // stop_after_writes = 2 fires on the second successful write.
        const int n = ++recorder().writes;
        const int limit = recorder().stop_after_writes;
        if (limit && n == limit)
            limit_reached();
    }
    return rc;
}
cl_int CL_API_CALL r_ReleaseEvent(cl_event e)
{
    return real().ReleaseEvent(e);
}
cl_int CL_API_CALL r_ReleaseKernel(cl_kernel k)
{
    // Each release is checked against the recorded handles before it is forwarded.
    released("kernel", k);
    return real().ReleaseKernel(k);
}
cl_int CL_API_CALL r_ReleaseProgram(cl_program p)
{
    released("program", p);
    return real().ReleaseProgram(p);
}
cl_int CL_API_CALL r_ReleaseMemObject(cl_mem m)
{
    released("buffer", m);
    return real().ReleaseMemObject(m);
}
cl_int CL_API_CALL r_ReleaseCommandQueue(cl_command_queue q)
{
    released("queue", q);
    return real().ReleaseCommandQueue(q);
}
cl_int CL_API_CALL r_ReleaseContext(cl_context c)
{
    released("context", c);
    return real().ReleaseContext(c);
}

cl_int CL_API_CALL none_GetPlatformIDs(cl_uint, cl_platform_id*, cl_uint*)
{
    return CL_PLATFORM_NOT_FOUND_KHR;
}

} // namespace

cl_recorder& recorder()
{
    // Function-local static built on first use and shared by the whole process; tests isolate
    // themselves with reset.
    static cl_recorder r;
    return r;
}

const opencl_api& recording_api()
{
    // The braces fill opencl_api's members in order, so this list must follow the struct's member
    // order.
    static const opencl_api api{
        r_GetPlatformIDs,       r_GetDeviceIDs,       r_CreateContext,
        r_CreateCommandQueue,   r_CreateBuffer,       r_CreateProgramWithSource,
        r_BuildProgram,         r_CreateKernel,       r_Finish,
        r_EnqueueNDRangeKernel, r_EnqueueWriteBuffer, r_ReleaseEvent,
        r_ReleaseKernel,        r_ReleaseProgram,     r_ReleaseMemObject,
        r_ReleaseCommandQueue,  r_ReleaseContext,
    };
    return api;
}

const opencl_api& no_platform_api()
{
    static const opencl_api api = [] {
        // Only the platform query is replaced, so every other call still records and can still be
        // made to fail.
        opencl_api a = recording_api();
        a.GetPlatformIDs = none_GetPlatformIDs;
        return a;
    }();
    return api;
}

// Calls the loader directly rather than through a table, and checks only the first platform for a
// device of any type.
bool opencl_available()
{
    cl_uint n = 0;
    if (clGetPlatformIDs(0, nullptr, &n) != CL_SUCCESS || n == 0)
        return false;
    std::vector<cl_platform_id> p(n);
    clGetPlatformIDs(n, p.data(), nullptr);
    cl_uint d = 0;
    return clGetDeviceIDs(p[0], CL_DEVICE_TYPE_ALL, 0, nullptr, &d) == CL_SUCCESS && d > 0;
}
