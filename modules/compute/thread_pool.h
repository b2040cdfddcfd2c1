#pragma once
// A small pool of job threads, each with its own stop event. Jobs are never
// handed from thread to thread: a job owns its thread until it returns.
#include "foundation/sync.h"

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Handed to each job: its stop event, unset while the job runs, set by
// CThreadPool::stop_all.
struct CThreadBlock_Extras {
    CWaitableObject stop;
};

class CThreadPool
{
  public:
    using job_function = std::function<void(CThreadBlock_Extras&, void*)>;

    CThreadPool() = default;
    // Returns only after every job thread has ended.
    ~CThreadPool() { stop_all(); }
    CThreadPool(const CThreadPool&) = delete;
    CThreadPool& operator=(const CThreadPool&) = delete;

    // Starts a thread running job(its block, user). The user pointer is
    // borrowed: it must outlive the pool's next stop_all.
    void AssignJob(job_function job, void* user);
    // Sets every job's stop event, joins every thread, then frees the blocks.
    void stop_all();
    size_t size();

  private:
    std::mutex lock_;
    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<CThreadBlock_Extras>> blocks_;
};
