#include "client/app/stop_guard.h"

#include "platform/stop_signals.h"

#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <condition_variable>
#include <cstdlib>

namespace
{
// A save that the GUI thread has under way is let finish first, up to this.
constexpr std::chrono::milliseconds save_under_way_wait{500};
} // namespace

struct client__stop_guard::waiting {
    std::mutex lock;
    std::condition_variable changed;
    bool ending = false;
    std::atomic<bool> signalled{false};
};

client__stop_guard::client__stop_guard(int fd, std::chrono::milliseconds grace, leave_function leave)
    : grace(grace), leave(leave ? std::move(leave) : [](int status) { std::_Exit(status); }),
      wait(std::make_unique<waiting>()), context(std::make_unique<QObject>())
{
    if (fd >= 0)
        watcher = std::make_unique<stop_signals__watcher>(fd, [this](int) { on_signal(); });
}

client__stop_guard::~client__stop_guard()
{
    {
        std::lock_guard<std::mutex> hold(wait->lock);
        wait->ending = true;
    }
    wait->changed.notify_all();
    watcher.reset();
}

std::function<void()> client__stop_guard::set_request(std::function<void()> handler)
{
    std::function<void()> previous = std::move(request);
    request = std::move(handler);
    if (request && request_waiting) {
        request_waiting = false;
        QMetaObject::invokeMethod(
            context.get(), [this] { run_request(); }, Qt::QueuedConnection);
    }
    return previous;
}

void client__stop_guard::set_last_save(std::function<void()> save)
{
    std::lock_guard<std::timed_mutex> hold(save_lock_);
    last_save = std::move(save);
}

bool client__stop_guard::stop_signalled() const
{
    return wait->signalled.load();
}

void client__stop_guard::run_request()
{
    if (request)
        request();
    else
        request_waiting = true;
}

// The watcher's thread. Later signals only repeat the request under way.
void client__stop_guard::on_signal()
{
    if (wait->signalled.exchange(true))
        return;
    QMetaObject::invokeMethod(
        context.get(), [this] { run_request(); }, Qt::QueuedConnection);
    {
        std::unique_lock<std::mutex> hold(wait->lock);
        if (wait->changed.wait_for(hold, grace, [this] { return wait->ending; }))
            return;
    }
    // The settings are read without the GUI thread's help: it changes them
    // only in short handlers, and one that has not ended the program within
    // the grace period is busy elsewhere or stuck.
    std::unique_lock<std::timed_mutex> saving(save_lock_, std::defer_lock);
    if (saving.try_lock_for(save_under_way_wait) && last_save)
        last_save();
    leave(0);
}
