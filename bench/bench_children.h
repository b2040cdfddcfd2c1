#pragma once
// Idle children that make the machine's process table larger for a benchmark;
// killed and reaped when the benchmark's state goes.
#include "platform/process_spawn.h"

#include <cstdint>
#include <vector>

struct bench_children {
    std::vector<int> pids;
    explicit bench_children(int64_t n)
    {
        for (int64_t i = 0; i < n; ++i) {
            int pid = 0;
            if (process_spawn__start("/bin/sleep", {"sleep", "600"}, pid) == 0)
                pids.push_back(pid);
        }
    }
    ~bench_children()
    {
        for (int pid : pids)
            process_spawn__kill(pid);
        for (int pid : pids) {
            int code = 0;
            process_spawn__wait(pid, 5000, code);
        }
    }
};
