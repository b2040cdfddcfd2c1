#pragma once
// A bounded wait for what another thread or process brings about.
#include <chrono>
#include <functional>
#include <thread>

// Polls every 2 ms until test holds or limit passes; the last poll decides.
inline bool eventually(const std::function<bool()>& test,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!test()) {
        if (std::chrono::steady_clock::now() > deadline)
            return test();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
