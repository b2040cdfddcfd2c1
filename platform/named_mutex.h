#pragma once
// A named mutex shared between processes: recursive for its owning thread, and
// robust, so the death of a holder hands the mutex to the next waiter (an
// "abandoned" wait) instead of blocking everybody forever. Each lives in its own
// small shared-memory object, created by the server and opened by the helpers.
#include <cstdint>
#include <string>

class CNamedMutex
{
  public:
    static constexpr int wait_timeout = 258;

    // Removes a stale object of that name, creates and initialises a new mutex,
    // mode 0600, owned by owner_uid (negative: the caller). 0 or an errno value.
    static int create(const std::string& name, int64_t owner_uid = -1);
    static int remove(const std::string& name);

    // Opens an existing, initialised mutex; never creates. 0 or an errno value.
    int open(const std::string& name);
    bool is_open() const { return m_handle != nullptr; }

    // Waits up to timeout_ms (negative: without limit) on the monotonic clock.
    // 0 when held (abandoned set when the previous holder died holding it),
    // wait_timeout, or an errno value.
    int lock(int64_t timeout_ms, bool* abandoned = nullptr);
    // 0 or an errno value (EPERM when the calling thread does not hold it).
    int unlock();

  private:
    // Borrowed from a process-wide table that keeps every mutex mapped for the
    // life of the process: a robust mutex must stay mapped at the address it
    // was locked through, or its owner's robust list would point at nothing.
    void* m_handle = nullptr; // a pthread_mutex_t
};
