#include "modules/compute/thread_pool.h"

void CThreadPool::AssignJob(job_function job, void* user)
{
    auto block = std::make_unique<CThreadBlock_Extras>();
    block->stop.Reset();
    CThreadBlock_Extras* raw = block.get();
    std::lock_guard guard(lock_);
    blocks_.push_back(std::move(block));
    try {
        threads_.emplace_back([job = std::move(job), raw, user] {
            // An escaping exception would end the whole program; a job that
            // fails ends only its own thread.
            try {
                job(*raw, user);
            } catch (...) {
            }
        });
    } catch (...) {
        blocks_.pop_back();
        throw;
    }
}

void CThreadPool::stop_all()
{
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<CThreadBlock_Extras>> blocks;
    {
        std::lock_guard guard(lock_);
        threads.swap(threads_);
        blocks.swap(blocks_);
    }
    for (auto& b : blocks)
        b->stop.Set();
    for (auto& t : threads)
        if (t.joinable())
            t.join();
    // The blocks go only now: a job may test its event up to its last instruction.
}

size_t CThreadPool::size()
{
    std::lock_guard guard(lock_);
    return threads_.size();
}
