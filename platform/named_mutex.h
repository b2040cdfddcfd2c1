#pragma once
// A mutex shared between processes: recursive for its owning thread, and
// robust, so the death of a holder hands the mutex to the next waiter (an
// "abandoned" wait) instead of blocking everybody forever. Each lives in a
// small anonymous memory object of its own: no file system name that anybody
// could take first, replace or remove. The server creates it; a helper gets
// its descriptor at launch. Within a process a mutex is found by the name it
// was created or adopted under.
#include <cstdint>
#include <string>

class CNamedMutex
{
  public:
    static constexpr int wait_timeout = 258;

    // A new, initialised mutex, known in this process under name from now on
    // (in place of an earlier one of that name). 0 or an errno value.
    static int create(const std::string& name);
    // Maps a mutex handed over as a descriptor and knows it under name. The
    // descriptor is taken over (closed on success and on failure). It must be
    // a mutex object sealed against resizing, of this process's user, and
    // initialised. 0 or an errno value.
    static int adopt(const std::string& name, int fd);
    // The descriptor of a mutex this process created under name, to hand to
    // a program it starts (close-on-exec here); -1 when there is none.
    static int descriptor(const std::string& name);
    // Forgets the name and closes its descriptor. ENOENT when unknown.
    static int remove(const std::string& name);

    // The mutex known under name in this process. 0 or ENOENT.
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
