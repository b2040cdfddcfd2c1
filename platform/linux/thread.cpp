#include "platform/thread.h"

#include <algorithm>
#include <cerrno>
#include <pthread.h>

struct platform_thread__handle {
    pthread_t id{};
    bool started = false;
    std::function<void()> body;
};

namespace
{

void* thread_entry(void* arg)
{
    auto* handle = static_cast<platform_thread__handle*>(arg);
    handle->body();
    return nullptr;
}

} // namespace

CPlatformThread::CPlatformThread() : handle(std::make_unique<platform_thread__handle>()) {}

CPlatformThread::~CPlatformThread()
{
    if (joinable() && !is_current())
        join();
}

int CPlatformThread::start(std::function<void()> body, std::size_t stack_bytes)
{
    if (handle->started)
        return EBUSY;
    if (!body)
        return EINVAL;
    handle->body = std::move(body);
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_attr_setstacksize(&attr, std::max(stack_bytes, platform_thread__min_stack));
    if (rc == 0)
        rc = pthread_create(&handle->id, &attr, thread_entry, handle.get());
    pthread_attr_destroy(&attr);
    if (rc == 0)
        handle->started = true;
    else
        handle->body = nullptr;
    return rc;
}

bool CPlatformThread::joinable() const
{
    return handle->started;
}

bool CPlatformThread::is_current() const
{
    return handle->started && pthread_equal(handle->id, pthread_self());
}

int CPlatformThread::join()
{
    if (!handle->started)
        return EINVAL;
    if (is_current())
        return EDEADLK;
    const int rc = pthread_join(handle->id, nullptr);
    if (rc == 0) {
        handle->started = false;
        handle->body = nullptr;
    }
    return rc;
}
