#pragma once
// What the window tests against a scripted server measure: the resident
// memory of the test process and how long the GUI thread leaves a queued call
// waiting.
#include <QApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// Resident memory of this process (client, views and the scripted server).
inline uint64_t resident_bytes()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Posts queued calls to the GUI thread from another thread and keeps the
// longest wait until one ran.
class gui_probe
{
  public:
    gui_probe()
    {
        thread = std::thread([this] {
            while (!stop) {
                auto sent =
                    std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
                auto done = std::make_shared<std::atomic<bool>>(false);
                QMetaObject::invokeMethod(
                    qApp,
                    [sent, done] {
                        (void)sent;
                        done->store(true);
                    },
                    Qt::QueuedConnection);
                while (!done->load() && !stop)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - *sent)
                                        .count();
                if (done->load()) {
                    longest = std::max<int64_t>(longest, waited);
                    ++answered;
                }
                // Read here, not on the GUI thread: reading it can wait on
                // the kernel while other threads map memory.
                peak = std::max<uint64_t>(peak, resident_bytes());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~gui_probe()
    {
        stop = true;
        thread.join();
    }
    std::atomic<int64_t> longest{0};
    std::atomic<int> answered{0};
    std::atomic<uint64_t> peak{0};

  private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Runs the event loop for ms, with each_pass after every turn, while a probe
// measures the GUI thread; then expects it answered throughout and the
// process stayed under resident_bound. The longest wait and the peak go to
// the caller for its report.
inline void expect_window_answering_for(
    int ms, uint64_t resident_bound, int64_t& longest_wait, uint64_t& peak,
    const std::function<void()>& each_pass = [] {})
{
    {
        gui_probe probe;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            each_pass();
        }
        longest_wait = probe.longest;
        peak = probe.peak;
        EXPECT_GT(probe.answered.load(), ms / 100);
    }
    EXPECT_LT(longest_wait, 250) << "the GUI thread answered a queued call only after " << longest_wait
                                 << " ms";
    EXPECT_LT(peak, resident_bound) << "resident " << (peak >> 20) << " MiB";
}
