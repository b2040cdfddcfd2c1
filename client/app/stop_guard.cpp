#include "client/app/stop_guard.h"

#include "platform/stop_signals.h"

#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <system_error>

struct client__stop_guard::waiting {
    std::mutex lock;
    std::condition_variable changed;
    bool ending = false;
    bool saved = false;
    std::atomic<bool> signalled{false};
};

client__stop_guard::client__stop_guard(int fd, std::chrono::milliseconds grace, leave_function leave,
                                       std::chrono::milliseconds deadline)
    : grace(grace), deadline(std::max(deadline, grace)),
      leave(leave ? std::move(leave) : [](int status) { std::_Exit(status); }),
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
    if (saver.joinable())
        saver.join();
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
    const auto signalled_at = std::chrono::steady_clock::now();
    const auto end_at = signalled_at + deadline;
    QMetaObject::invokeMethod(
        context.get(), [this] { run_request(); }, Qt::QueuedConnection);
    {
        std::unique_lock<std::mutex> hold(wait->lock);
        if (wait->changed.wait_until(hold, signalled_at + grace, [this] { return wait->ending; }))
            return;
    }
    // The settings are read without the GUI thread's help: it changes them
    // only in short handlers, and one that has not ended the program within
    // the grace period is busy elsewhere or stuck. A save the GUI thread has
    // under way is let finish first. Either save may be held up by the disk
    // for any time, so it runs beside this thread, which ends the program at
    // the deadline whether or not it has finished.
    auto save = [this, end_at] {
        std::unique_lock<std::timed_mutex> saving(save_lock_, std::defer_lock);
        if (saving.try_lock_until(end_at) && last_save)
            last_save();
        {
            std::lock_guard<std::mutex> hold(wait->lock);
            wait->saved = true;
        }
        wait->changed.notify_all();
    };
    try {
        saver = std::thread(save);
    } catch (const std::system_error&) {
        // No thread to be had (the system's limit): saved here, unbounded.
        save();
    }
    {
        std::unique_lock<std::mutex> hold(wait->lock);
        wait->changed.wait_until(hold, end_at, [this] { return wait->saved; });
    }
    leave(0);
}
