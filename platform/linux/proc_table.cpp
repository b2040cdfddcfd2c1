#include "platform/proc_table.h"

#include "platform/linux/proc_file.h"
#include "platform/proc_parse.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

std::vector<uint32_t> proc_table__list_pids()
{
    std::vector<uint32_t> pids;
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return pids;
    while (dirent* e = ::readdir(dir)) {
        const char* name = e->d_name;
        const char* end = name + std::char_traits<char>::length(name);
        uint32_t pid = 0;
        auto r = std::from_chars(name, end, pid);
        if (r.ec == std::errc() && r.ptr == end && pid != 0)
            pids.push_back(pid);
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

bool proc_table__newest_pid(uint32_t& pid)
{
    // Asked on every pass: the file stays open (for the program's life) and
    // is read again from its start, which makes the kernel write it anew.
    static const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[256];
    ssize_t n;
    do
        n = ::pread(fd, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    return n > 0 && size_t(n) < sizeof buf && proc_loadavg__parse_last_pid(std::string_view(buf, size_t(n)), pid);
}

uint64_t proc__boot_time()
{
    // Read once: the kernel derives btime from the wall clock, so later reads
    // could differ by a second and move every process's start time with it.
    static const uint64_t btime = [] {
        std::string text;
        std::vector<proc_cpu_ticks> cpus;
        uint64_t bt = 0;
        if (proc_file::read_at(AT_FDCWD, "/proc/stat", text, 1 << 20) == 0)
            proc_cpu_stat__parse(text, cpus, bt);
        return bt;
    }();
    return btime;
}

uint64_t proc__clock_ticks()
{
    static const uint64_t ticks = [] {
        long t = ::sysconf(_SC_CLK_TCK);
        return t > 0 ? uint64_t(t) : uint64_t(100);
    }();
    return ticks;
}

double proc__seconds_since_boot()
{
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

uint64_t proc__page_size()
{
    static const uint64_t size = [] {
        long s = ::sysconf(_SC_PAGESIZE);
        return s > 0 ? uint64_t(s) : uint64_t(4096);
    }();
    return size;
}

bool proc__swap_in_use()
{
    // One answer serves a whole pass of the poller instead of one system call
    // per process. 0 in the time stamp means "never read".
    constexpr int64_t reuse_ns = 50'000'000;
    static std::atomic<int64_t> read_at_ns{0};
    static std::atomic<bool> in_use{true};
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t now = int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec + 1;
    int64_t last = read_at_ns.load(std::memory_order_acquire);
    if (last != 0 && now >= last && now - last < reuse_ns)
        return in_use.load(std::memory_order_relaxed);
    struct sysinfo si {
    };
    // Unknown counts as in use: the full per-process reading is then taken.
    bool used = ::sysinfo(&si) != 0 || si.totalswap > si.freeswap;
    in_use.store(used, std::memory_order_relaxed);
    read_at_ns.store(now, std::memory_order_release);
    return used;
}

uint32_t proc__processor_count()
{
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? uint32_t(n) : 1u;
}

int proc__kernel_bits()
{
    static const int bits = [] {
        utsname u{};
        return ::uname(&u) == 0 ? machine_name__bits(u.machine) : int(sizeof(void*) * 8);
    }();
    return bits;
}

bool proc__is_protected(uint32_t pid, bool kernel_thread)
{
    return pid <= 1 || kernel_thread;
}

bool proc__user_name(uint32_t uid, std::string& out)
{
    static std::mutex lock;
    static std::map<uint32_t, std::string> names; // empty text: no account
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = names.find(uid);
        if (it != names.end()) {
            out = it->second;
            return !out.empty();
        }
    }
    std::string name;
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid_t(uid), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        name = found->pw_name;
    std::lock_guard<std::mutex> g(lock);
    names[uid] = name;
    out = name;
    return !out.empty();
}

bool proc__owner_uid(uint32_t pid, uint32_t& uid)
{
    if (pid == 0)
        return false;
    struct stat st {
    };
    const std::string path = "/proc/" + std::to_string(pid);
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    uid = st.st_uid;
    return true;
}
