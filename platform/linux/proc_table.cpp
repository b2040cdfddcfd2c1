#include "platform/proc_table.h"

#include "platform/linux/proc_file.h"
#include "platform/proc_parse.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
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

namespace
{

// Where a listing of /proc resumes: the kernel gives a pid entry the directory
// position pid + a fixed count (the entries before the first pid), and starts
// a read at the first pid at or past the position it is set to. Learnt from
// every full listing, which gives each entry the position of the one after
// it; -1 while unknown or when the positions are not of that form, and then
// every listing reads the whole directory.
std::atomic<int64_t> g_pid_position_offset{-1};

bool pid_name(const char* name, uint32_t& pid)
{
    const char* end = name + std::char_traits<char>::length(name);
    auto r = std::from_chars(name, end, pid);
    return r.ec == std::errc() && r.ptr == end && pid != 0;
}

// Reads /proc from a directory position on, handing each pid to `each` with
// the position the kernel gave for the entry after it and whether that entry
// came in the same read (across reads the one after may have gone); `each`
// returns false to end the listing. False when the directory could not be
// read from there. A listing of a few pids reads a few entries at a time,
// since the kernel works for every entry a read asks for.
template <class Each> bool read_proc_dir(int64_t position, size_t read_size, Each&& each)
{
    const int fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (position > 0 && ::lseek(fd, off_t(position), SEEK_SET) != off_t(position)) {
        ::close(fd);
        return false;
    }
    bool read_all = true;
    alignas(dirent64) char buf[32768];
    read_size = std::min(read_size, sizeof buf);
    for (bool more = true; more;) {
        const ssize_t n = ::getdents64(fd, buf, read_size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            read_all = n == 0;
            break;
        }
        bool first_of_read = true;
        for (size_t at = 0; at + offsetof(dirent64, d_name) < size_t(n);) {
            const auto* e = reinterpret_cast<const dirent64*>(buf + at);
            if (e->d_reclen == 0 || at + e->d_reclen > size_t(n))
                break;
            uint32_t pid = 0;
            if (pid_name(e->d_name, pid) && !each(pid, int64_t(e->d_off), first_of_read)) {
                more = false;
                break;
            }
            first_of_read = false;
            at += e->d_reclen;
        }
    }
    ::close(fd);
    return read_all;
}

// Collects the pids from `first` to `last`; false when the directory could
// not be read or the positions of this read do not follow the learnt form.
bool collect_pids(int64_t position, size_t read_size, uint32_t first, uint32_t last, int64_t& offset,
                  std::vector<uint32_t>& pids)
{
    bool linear = true;
    int64_t next_position = -1;
    const bool read = read_proc_dir(position, read_size, [&](uint32_t pid, int64_t next, bool first_of_read) {
        if (next_position >= 0 && !first_of_read) {
            const int64_t o = next_position - int64_t(pid);
            if (offset < 0)
                offset = o;
            else if (o != offset)
                linear = false;
        }
        next_position = next;
        if (pid > last)
            return false;
        if (pid >= first)
            pids.push_back(pid);
        return true;
    });
    return read && linear;
}

void sort_pids(std::vector<uint32_t>& pids)
{
    // The kernel lists them ascending already.
    if (!std::is_sorted(pids.begin(), pids.end()))
        std::sort(pids.begin(), pids.end());
}

} // namespace

std::vector<uint32_t> proc_table__list_pids()
{
    return proc_table__list_pids_from(1, UINT32_MAX);
}

std::vector<uint32_t> proc_table__list_pids_from(uint32_t first, uint32_t last)
{
    std::vector<uint32_t> pids;
    if (last < first)
        return pids;
    int64_t offset = g_pid_position_offset.load(std::memory_order_relaxed);
    if (first > 1 && offset > 0) {
        // About a hundred entries a read.
        const size_t read_size = last - first < 256 ? 4096 : 32768;
        if (collect_pids(offset + int64_t(first), read_size, first, last, offset, pids)) {
            sort_pids(pids);
            return pids;
        }
        pids.clear();
    }
    offset = -1;
    const bool linear = collect_pids(0, 32768, first, last, offset, pids);
    g_pid_position_offset.store(linear && offset > 0 ? offset : -1, std::memory_order_relaxed);
    sort_pids(pids);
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
    return n > 0 && size_t(n) < sizeof buf &&
           proc_loadavg__parse_last_pid(std::string_view(buf, size_t(n)), pid);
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
    // Asked for every process the poller opens, and the C library reads a
    // file of /sys for each answer: one answer serves a second. 0 in the
    // time stamp means "never read".
    constexpr int64_t reuse_ns = 1'000'000'000;
    static std::atomic<int64_t> read_at_ns{0};
    static std::atomic<uint32_t> count{1};
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t now = int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec + 1;
    const int64_t last = read_at_ns.load(std::memory_order_acquire);
    if (last != 0 && now >= last && now - last < reuse_ns)
        return count.load(std::memory_order_relaxed);
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    const uint32_t online = n > 0 ? uint32_t(n) : 1u;
    count.store(online, std::memory_order_relaxed);
    read_at_ns.store(now, std::memory_order_release);
    return online;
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
