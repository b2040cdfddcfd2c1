#pragma once
// Shared by the compute module tests: a thread-safe log capture and an
// OpenCL table that forwards to the loader while it records what a session
// made, released and wrote, and fails the one call a test names.
#include "modules/compute/compute_services.h"
#include "modules/compute/opencl_api.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class log_capture
{
  public:
    std::function<void(const CStdStr<wchar_t>&)> sink()
    {
        return [this](const CStdStr<wchar_t>& line) {
            std::lock_guard g(m_);
            lines_.push_back(line);
            cv_.notify_all();
        };
    }
    std::vector<std::wstring> lines()
    {
        std::lock_guard g(m_);
        return lines_;
    }
    size_t count(const std::wstring& line)
    {
        std::lock_guard g(m_);
        return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
    }
    // Bounded wait for the n-th copy of a line; false when it never came.
    bool wait_for(const std::wstring& line, size_t n = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        std::unique_lock g(m_);
        return cv_.wait_for(g, limit, [&] {
            return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line)) >= n;
        });
    }
    // Lines that do not start with the given text, in order.
    std::vector<std::wstring> without_prefix(const std::wstring& prefix)
    {
        std::vector<std::wstring> out;
        for (auto& l : lines())
            if (l.rfind(prefix, 0) != 0)
                out.push_back(l);
        return out;
    }
    void clear()
    {
        std::lock_guard g(m_);
        lines_.clear();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::wstring> lines_;
};

// One recorder per test process; tests reset it in their fixture.
struct cl_recorder {
    std::mutex m;
    std::string fail_call;         // the call that fails, "" for none
    std::vector<std::string> made; // "context", "queue", ... in creation order
    std::vector<std::string> released;
    std::map<std::string, void*> handles;
    bool release_mismatch = false; // a release of a handle the session did not make
    std::vector<float> written;    // first value of each buffer write
    bool uneven_write = false;     // a write whose 100 values differed
    std::atomic<int> finishes{0}, launches{0}, writes{0};
    std::atomic<int> stop_after_writes{0};
    std::atomic<int> stop_after_finishes{0};
    std::function<void()> on_limit; // called once a stop_after_* limit is reached

    void reset()
    {
        std::lock_guard g(m);
        fail_call.clear();
        made.clear();
        released.clear();
        handles.clear();
        release_mismatch = uneven_write = false;
        written.clear();
        finishes = launches = writes = 0;
        stop_after_writes = stop_after_finishes = 0;
        on_limit = nullptr;
    }
};

cl_recorder& recorder();
// The recording table; every call forwards to the loader unless it is the
// recorder's fail_call.
const opencl_api& recording_api();
// A table whose platform query fails the way the loader does without any
// installed platform, leaving the count untouched.
const opencl_api& no_platform_api();

// True when the loader offers at least one device (PoCL here).
bool opencl_available();
