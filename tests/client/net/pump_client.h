#pragma once
// The GUI timer's work for a test client until the condition holds; generous
// for a server pass over every process under the sanitizers on a loaded machine.
#include "client/net/network_client.h"

#include <chrono>
#include <functional>
#include <thread>

inline bool pump(CQUM_Client& c, const std::function<bool()>& done, int ms = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        c.ProcessIncoming();
        if (std::chrono::steady_clock::now() > deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
