#pragma once
// A joinable thread with a stack size of its own choosing: the network threads
// run gzip, the cipher and wide formatting, which need more than a minimal
// stack, and std::thread cannot be given one.
#include <cstddef>
#include <functional>
#include <memory>

// The least stack any thread started here gets.
inline constexpr std::size_t platform_thread__min_stack = std::size_t(256) << 10;

struct platform_thread__handle;

class CPlatformThread
{
  public:
    CPlatformThread();
    // Joins a thread that is still joinable (a destructor must not leave one running).
    ~CPlatformThread();
    CPlatformThread(const CPlatformThread&) = delete;
    CPlatformThread& operator=(const CPlatformThread&) = delete;

    // Starts body on a new thread with at least platform_thread__min_stack bytes
    // of stack (a smaller request is raised). 0, or the error code of the
    // thread library; a thread already started is an EBUSY refusal.
    int start(std::function<void()> body, std::size_t stack_bytes = platform_thread__min_stack);
    bool joinable() const;
    // Whether the caller is this thread (joining it from itself would deadlock).
    bool is_current() const;
    // 0, or the error code; joining a thread never started is EINVAL.
    int join();

  private:
    std::unique_ptr<platform_thread__handle> handle;
};
