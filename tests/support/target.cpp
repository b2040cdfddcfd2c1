// A process for tests to inspect. Options, in any order:
//   --spin N         N threads that burn CPU
//   --idle N         N threads that sleep
//   --mb X           touch X MB at start
//   --fds N          open N extra descriptors
//   --dlopen PATH    load a shared library
//   --exec-on-input PROGRAM ARGS...   after "ready", exec PROGRAM (the rest of the
//                                     line) once a line arrives on stdin
//   --exec-line-on-input              after "ready", exec the first word of the
//                                     line that arrives on stdin, with the words
//                                     as its arguments (the first as argv[0])
// Prints "ready" once set up, then serves lines on stdin: "alloc X" touches X
// more MB and answers "ok"; "spin MS" works the main thread for MS
// milliseconds of its own CPU time and answers "ok"; "thread-spin MS" does the
// same on a new thread while the main thread waits for it; "cpu" answers the CPU time the process has used,
// in nanoseconds, from its own clock; "exit" or end of input ends it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

std::vector<char*> blocks;

void touch_mb(long mb)
{
    for (long i = 0; i < mb; ++i) {
        char* p = static_cast<char*>(std::malloc(1 << 20));
        if (!p)
            std::exit(3);
        std::memset(p, int(i + 1), 1 << 20);
        blocks.push_back(p);
    }
}

// Works the calling thread for ns nanoseconds of its own CPU time.
void spin_ns(long long ns)
{
    timespec t0{}, t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    volatile unsigned long x = 0;
    do {
        for (int i = 0; i < 10000; ++i)
            x = x + 1;
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    } while ((t.tv_sec - t0.tv_sec) * 1000000000LL + (t.tv_nsec - t0.tv_nsec) < ns);
}

} // namespace

int main(int argc, char** argv)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value for %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--spin") {
            for (long n = std::atol(next()); n > 0; --n)
                threads.emplace_back([&stop] {
                    volatile unsigned long x = 0;
                    while (!stop.load(std::memory_order_relaxed))
                        x = x + 1;
                });
        } else if (a == "--idle") {
            for (long n = std::atol(next()); n > 0; --n)
                threads.emplace_back([&stop] {
                    while (!stop.load())
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                });
        } else if (a == "--mb") {
            touch_mb(std::atol(next()));
        } else if (a == "--fds") {
            for (long n = std::atol(next()); n > 0; --n)
                if (::open("/dev/null", O_RDONLY) < 0)
                    return 4;
        } else if (a == "--dlopen") {
            if (!::dlopen(next(), RTLD_NOW))
                return 5;
        } else if (a == "--exec-on-input") {
            if (i + 1 >= argc)
                return 2;
            std::cout << "ready" << std::endl;
            std::string line;
            std::getline(std::cin, line);
            ::execv(argv[i + 1], argv + i + 1);
            return 6;
        } else if (a == "--exec-line-on-input") {
            std::cout << "ready" << std::endl;
            std::string line;
            std::getline(std::cin, line);
            std::vector<std::string> words;
            for (size_t at = 0; at < line.size();) {
                const size_t end = std::min(line.find(' ', at), line.size());
                if (end > at)
                    words.push_back(line.substr(at, end - at));
                at = end + 1;
            }
            if (words.empty())
                return 2;
            std::vector<char*> args;
            for (auto& w : words)
                args.push_back(w.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            return 6;
        }
    }
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("alloc ", 0) == 0) {
            touch_mb(std::atol(line.c_str() + 6));
            std::cout << "ok" << std::endl;
        } else if (line.rfind("spin ", 0) == 0) {
            spin_ns(std::atoll(line.c_str() + 5) * 1000000LL);
            std::cout << "ok" << std::endl;
        } else if (line.rfind("thread-spin ", 0) == 0) {
            const long long ns = std::atoll(line.c_str() + 12) * 1000000LL;
            std::thread([ns] { spin_ns(ns); }).join();
            std::cout << "ok" << std::endl;
        } else if (line == "cpu") {
            timespec ts{};
            ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
            std::cout << (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec << std::endl;
        } else if (line == "exit")
            break;
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    for (char* p : blocks)
        std::free(p);
    return 0;
}
