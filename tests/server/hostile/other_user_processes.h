#pragma once
// Processes of another user (nobody, through setpriv: needs root) whose
// command lines are long random text, for the tests of what a large process
// list costs the server: some that sleep, some that end and start again.
#include "../server_client.h"
#include "../server_process.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace
{

// A measuring variable's count, or the test suite's own when it is not set.
inline int env_count(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

class other_user_processes
{
  public:
    ~other_user_processes() { stop(); }

    // A process of user nobody that sleeps `seconds` under a command line of
    // `chars` random printable characters (its argv[0]; sleep reads only the
    // arguments after it).
    static pid_t run_nobody(const std::string& seconds, size_t chars, std::mt19937& rng)
    {
        std::string line(chars, ' ');
        for (char& ch : line)
            ch = char(' ' + rng() % 95);
        return spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash",
                      "-c", "exec -a \"$0\" /bin/sleep " + seconds, line},
                     {"PATH=/usr/bin:/bin"});
    }
    // count processes that sleep seconds(i), started by four threads at once
    // (each start is a few processes' worth of work on a loaded machine).
    static std::vector<pid_t> run_many(int count, size_t chars, const std::function<std::string(int)>& seconds,
                                       uint32_t seed = 11)
    {
        std::vector<pid_t> pids(size_t(count), -1);
        std::vector<std::thread> starters;
        for (int t = 0; t < 4; ++t)
            starters.emplace_back([&, t] {
                std::mt19937 rng(seed + uint32_t(t));
                for (int i = t; i < count; i += 4)
                    pids[size_t(i)] = run_nobody(seconds(i), chars, rng);
            });
        for (auto& t : starters)
            t.join();
        return pids;
    }
    // Each churning process, once it ends, is started again to live
    // lifetime_s; the first ones end at staggered times, so some end and
    // start every cycle.
    void start_churn(std::vector<pid_t> processes, size_t chars, int lifetime_s)
    {
        churning = std::move(processes);
        churn = std::thread([this, chars, lifetime_s] {
            std::mt19937 rng(7);
            while (!stop_churn) {
                {
                    std::lock_guard lock(churn_mutex);
                    for (pid_t& p : churning)
                        if (!stop_churn && waitpid(p, nullptr, WNOHANG) == p) {
                            p = run_nobody(std::to_string(lifetime_s), chars, rng);
                            ++restarts;
                        }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    void stop()
    {
        stop_churn = true;
        if (churn.joinable())
            churn.join();
        std::lock_guard lock(churn_mutex);
        std::erase(churning, -1);
        kill_children(churning);
        churning.clear();
    }

    std::atomic<uint64_t> restarts{0};

  private:
    std::vector<pid_t> churning;
    std::mutex churn_mutex;
    std::atomic<bool> stop_churn{false};
    std::thread churn;
};

// Whether the client comes to hold every one of the processes within ms
// (or is closed meanwhile: the caller tells which). A freeze, not a speed:
// the first passes read thousands of processes under the sanitizers.
inline bool holds_every(test_client& c, const std::vector<pid_t>& processes, int ms)
{
    return c.wait_for(
        [&] {
            if (c.closed)
                return true;
            for (pid_t p : processes)
                if (!c.table.count(uint32_t(p)))
                    return false;
            return true;
        },
        ms);
}

} // namespace
