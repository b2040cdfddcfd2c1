/*
 * Sets scheduling priority and CPU affinity on every thread of a process, reads them back for one
 * thread, and kills a process only after checking it is the one the caller saw. Changes that cover
 * a whole process go through for_every_thread, which lists /proc/<pid>/task and applies one call
 * per thread id. Termination opens a pidfd first, then compares start time and executable read
 * from /proc, then signals through that pidfd. One atomic counter, shared by all callers, counts
 * those per-thread calls and kills.
 */
#include "platform/process_control.h"

#include "platform/proc_parse.h"
#include "platform/proc_priority.h"
#include "platform/proc_process.h"
#include "platform/proc_table.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <set>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace
{

std::atomic<uint64_t> g_system_calls{0};

// Thread ids come from the names in the task directory; "." and ".." fail the strtol check and are
// skipped. A missing directory or an empty list gives ESRCH.
int list_threads(uint32_t pid, std::vector<pid_t>& out)
{
    out.clear();
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return errno == ENOENT ? ESRCH : errno;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long tid = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == 0 && tid > 0)
            out.push_back(pid_t(tid));
    }
    ::closedir(d);
    return out.empty() ? ESRCH : 0;
}

// Runs apply on every thread. Threads started while the list was walked are
// caught by walking again until a walk finds no thread it has not done.
template <class Apply> int for_every_thread(uint32_t pid, Apply apply)
{
    std::set<pid_t> done;
    std::vector<pid_t> tids;
    bool any = false;
    // At most four walks, each applying only to ids not seen before; a walk that finds nothing new
    // ends the loop early.
    for (int round = 0; round < 4; ++round) {
        int rc = list_threads(pid, tids);
        if (rc != 0)
            return any ? 0 : rc;
        bool fresh = false;
        for (pid_t tid : tids) {
            if (!done.insert(tid).second)
                continue;
            fresh = true;
            ++g_system_calls;
            // apply hands back the raw call's result, so the cause is taken from errno at once.
            if (apply(tid) != 0) {
                int err = errno;
                if (err == ESRCH)
                    continue; // that thread ended meanwhile
                return err;
            }
            any = true;
        }
        if (!fresh)
            break;
    }
    return any ? 0 : ESRCH;
}

uint64_t machine_mask()
{
    long n = ::sysconf(_SC_NPROCESSORS_CONF);
    if (n <= 0)
        n = 1;
    // One bit per configured CPU, up to 64: 6 CPUs give 0x3F. Shifting by 64 would be undefined,
    // hence the all-ones case.
    return n >= 64 ? ~uint64_t(0) : ((uint64_t(1) << n) - 1);
}

int pidfd_open_(uint32_t pid)
{
#ifdef SYS_pidfd_open
    int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    // Carries a descriptor or a negated errno in one int; the caller negates it back.
    return fd < 0 ? -errno : fd;
#else
    (void)pid;
    return -ENOSYS;
#endif
}

bool pidfd_ended(int fd, int wait_ms)
{
    pollfd p{fd, POLLIN, 0};
    int n;
    do
        n = ::poll(&p, 1, wait_ms);
    while (n < 0 && errno == EINTR);
    // A pidfd polls readable once its process has ended; wait_ms 0 checks without waiting.
    return n > 0;
}

} // namespace

int process_control__set_priority_class(uint32_t pid, uint32_t priority_class)
{
    int nice = 0;
    if (pid == 0 || !priority_class__to_nice(priority_class, nice))
        return EINVAL;
    // setpriority with a thread id changes only that thread, hence one call per thread.
    return for_every_thread(pid, [nice](pid_t tid) { return ::setpriority(PRIO_PROCESS, id_t(tid), nice); });
}

int process_control__get_priority_class(uint32_t pid, uint32_t& priority_class)
{
    priority_class = 0;
    if (pid == 0)
        return EINVAL;
    // -1 is a valid nice value, so only an errno set by the call marks failure.
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, id_t(pid));
    if (nice == -1 && errno != 0)
        return errno;
    priority_class = priority_class__from_nice(nice);
    return 0;
}

int process_control__set_affinity(uint32_t pid, uint64_t mask)
{
    // Bits for CPUs the machine does not have are dropped; a mask left empty is EINVAL.
    mask &= machine_mask();
    if (pid == 0 || mask == 0)
        return EINVAL;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < 64; ++i)
        if (mask & (uint64_t(1) << i))
            CPU_SET(i, &set);
    return for_every_thread(pid, [&set](pid_t tid) { return ::sched_setaffinity(tid, sizeof set, &set); });
}

int process_control__get_affinity(uint32_t pid, uint64_t& mask)
{
    mask = 0;
    if (pid == 0)
        return EINVAL;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Reads the affinity of the thread whose id is pid; only the first 64 CPUs fit in the mask.
    if (::sched_getaffinity(pid_t(pid), sizeof set, &set) != 0)
        return errno;
    for (int i = 0; i < 64; ++i)
        if (CPU_ISSET(i, &set))
            mask |= uint64_t(1) << i;
    return 0;
}

int process_control__terminate(uint32_t pid, uint64_t start_time, const std::string& exe_path, int wait_ms,
                               bool* ended)
{
    if (ended)
        *ended = false;
    if (pid == 0)
        return EINVAL;
    int fd = pidfd_open_(pid);
    if (fd < 0)
        return -fd;
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } hold{fd};

    CProcProcess proc;
    if (int rc = proc.open(pid); rc != 0)
        return rc;
    proc_stat_fields st;
    if (int rc = proc.read_stat(st); rc != 0)
        return rc;
    std::string exe;
    // A missing exe link is reported as ESTALE, as for any process other than the expected one.
    if (int rc = proc.read_exe(exe); rc != 0)
        return rc == ENOENT ? ESTALE : rc;
    // Seconds since the epoch: boot time plus starttime ticks over ticks per second. btime 1000,
    // starttime 250 and 100 ticks give 1002.
    const uint64_t seen_start = proc__boot_time() + st.starttime / proc__clock_ticks();
    if (seen_start != start_time || exe != exe_path)
        return ESTALE;
    // The pidfd came first: if its process is still alive now, the /proc
    // entry just read was that same process.
    if (pidfd_ended(fd, 0))
        return ESRCH;
#ifdef SYS_pidfd_send_signal
    ++g_system_calls;
    if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0)
        return errno;
#else
    return ENOSYS;
#endif
    // ended stays false if the process has not gone within wait_ms.
    if (ended)
        *ended = pidfd_ended(fd, wait_ms);
    return 0;
}

uint64_t process_control__system_call_count()
{
    return g_system_calls.load();
}

uint32_t process_control__own_pid()
{
    return uint32_t(::getpid());
}
