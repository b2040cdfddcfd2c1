#pragma once
// Keeps one worker thread per OpenCL device: counts the devices of every
// platform each period and, when the counts change, replaces the whole
// worker pool with one built for the new layout.
#include "modules/compute/compute_services.h"
#include "modules/compute/opencl_session.h"
#include "modules/compute/thread_pool.h"

#include <cstdint>
#include <memory>
#include <vector>

class CWaitableObject;

// Devices of every type per platform, in the loader's platform order; a
// platform whose count fails counts 0. No platform gives an empty list.
std::vector<uint32_t> opencl__count_devices(const opencl_api& cl);

// Pool job: runs the worker loop of the device_worker that user points to.
void compute_worker__job(CThreadBlock_Extras& stop, void* user);

class device_coordinator
{
  public:
    explicit device_coordinator(const compute_services& services) : services_(services) {}
    ~device_coordinator() { destroy_pool(); }
    device_coordinator(const device_coordinator&) = delete;
    device_coordinator& operator=(const device_coordinator&) = delete;

    // The coordinator thread body: passes until program_stop is set, then
    // stops and joins every worker before it returns.
    void run(CWaitableObject& program_stop);
    // One count and, where the counts changed, one rebuild.
    void pass();
    // Stops and joins the pool, then frees its worker records.
    void destroy_pool();

    bool has_pool() const { return pool_ != nullptr; }
    // The current pool's records, in build order.
    const std::vector<std::unique_ptr<device_worker>>& workers() const { return workers_; }

  private:
    void build_pool(const std::vector<uint32_t>& counts);

    const compute_services& services_;
    std::vector<uint32_t> previous_counts_;
    // The "no device" state was already reported for previous_counts_.
    bool abnormal_reported_ = false;
    // Declared before the pool so that the records outlive its threads.
    std::vector<std::unique_ptr<device_worker>> workers_;
    std::unique_ptr<CThreadPool> pool_;
};

// The compute module's third thread.
void ThreadCoordinator__callback(CWaitableObject& program_stop, const compute_services& services);
