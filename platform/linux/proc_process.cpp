#include "platform/proc_process.h"

#include "platform/linux/proc_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
constexpr size_t small_file_limit = 64 * 1024;
// What callers keep of a command line is 32,767 characters at most, each at
// most four bytes of UTF-8: reading further would only be thrown away.
constexpr size_t cmdline_limit = 128 * 1024;
// The kernel's encoding of a process's CPU-time clock: the pid inverted and
// shifted, beside which of its clocks; the scheduler's counts nanoseconds run.
constexpr clockid_t process_clock__scheduler = 2;

// Kept stat files only save work: they are kept while they leave an eighth
// of the descriptor limit (at least 16) to the rest of the program, and once
// any open here has run out of descriptors no more are kept and those held
// are given up at their next read: every process must still fit.
std::atomic<int64_t> g_kept_files{0};
std::atomic<bool> g_descriptors_short{false};

void note_open_failure(int err)
{
    if (err == EMFILE || err == ENFILE)
        g_descriptors_short.store(true, std::memory_order_relaxed);
}

bool may_keep_file()
{
    if (g_descriptors_short.load(std::memory_order_relaxed))
        return false;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return false;
    if (rl.rlim_cur == RLIM_INFINITY)
        return true;
    const uint64_t limit = uint64_t(rl.rlim_cur);
    const uint64_t reserve = std::max<uint64_t>(16, limit / 8);
    return uint64_t(g_kept_files.load(std::memory_order_relaxed)) + 1 + reserve <= limit;
}

bool out_of_descriptors(int err)
{
    return err == EMFILE || err == ENFILE;
}

// The whole of an open file into buf; EFBIG when it does not fit. Closes fd.
// Only for the files of one record (stat, statm, status): the
// kernel hands such a file whole to a read with room for it, so a read that
// leaves room is the end, and the read that would find nothing more is saved
// (a quarter of the poller's reads).
int read_whole_fd(int fd, char* buf, size_t size, size_t& n)
{
    size_t got = 0;
    int rc = 0;
    while (got < size) {
        ssize_t r = ::read(fd, buf + got, size - got);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            rc = errno;
            break;
        }
        if (r == 0)
            break;
        got += size_t(r);
        if (got < size)
            break;
    }
    ::close(fd);
    if (rc)
        return rc;
    if (got >= size)
        return EFBIG;
    n = got;
    return 0;
}

int gone_if_missing(int err)
{
    return err == ENOENT ? ESRCH : err;
}
} // namespace

CProcProcess::~CProcProcess()
{
    close();
}

void CProcProcess::close()
{
    release_dir();
    drop_kept();
    m_busy = false;
    m_pid = 0;
    m_starttime = 0;
    m_start_known = false;
}

void CProcProcess::release_dir()
{
    if (m_dirfd >= 0)
        ::close(m_dirfd);
    m_dirfd = -1;
}

int CProcProcess::open(uint32_t pid, proc_stat_fields* stat, uint64_t* run_ns, int* run_rc)
{
    close();
    if (pid == 0 || pid > uint32_t(INT_MAX))
        return EINVAL;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u", pid);
    int dirfd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        int err = errno;
        note_open_failure(err);
        return gone_if_missing(err);
    }
    m_dirfd = dirfd;
    m_pid = pid;
    keep_file(dirfd, "stat", m_statfd);
    if (run_ns) {
        const int rc = read_run_time(*run_ns);
        if (run_rc)
            *run_rc = rc;
    }
    // Read through the directory (or the file opened from it): the start
    // time learnt here is this process's, whatever the pid names later.
    proc_stat_fields st;
    int rc = read_stat(st);
    if (rc != 0) {
        close();
        return rc;
    }
    m_starttime = st.starttime;
    m_start_known = true;
    if (stat)
        *stat = std::move(st);
    return 0;
}

void CProcProcess::keep_file(int dirfd, const char* name, int& slot)
{
    if (slot >= 0 || !may_keep_file())
        return;
    int fd = -1;
    if (dirfd >= 0) {
        fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } else {
        char path[48];
        std::snprintf(path, sizeof path, "/proc/%u/%s", m_pid, name);
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0) {
        note_open_failure(errno);
        return;
    }
    slot = fd;
    g_kept_files.fetch_add(1, std::memory_order_relaxed);
}

void CProcProcess::keep_checked_file(const char* name, int& slot)
{
    if (slot >= 0)
        return;
    const bool by_path = m_dirfd < 0;
    keep_file(m_dirfd, name, slot);
    if (slot < 0 || !by_path)
        return;
    // Opened by path, the file may belong to a newer process of this pid: a
    // stat line of this process read after the open (through the new file
    // when it is stat, whose start time tells) proves it does not, as the
    // pid cannot be handed out again while this process lives.
    proc_stat_fields st;
    if (read_stat(st) != 0)
        drop_file(slot);
}

void CProcProcess::keep_busy_files(bool busy, bool with_statm)
{
    if (m_pid == 0)
        return;
    m_busy = busy;
    if (busy) {
        // stat first: the check of statm opened by path then reads it.
        keep_checked_file("stat", m_statfd);
        if (with_statm)
            keep_checked_file("statm", m_statmfd);
        return;
    }
    drop_file(m_statmfd);
}

void CProcProcess::drop_file(int& fd)
{
    if (fd < 0)
        return;
    ::close(fd);
    fd = -1;
    g_kept_files.fetch_sub(1, std::memory_order_relaxed);
}

void CProcProcess::drop_kept() const
{
    for (int* fd : {&m_statfd, &m_statmfd})
        drop_file(*fd);
}

int CProcProcess::pread_whole(int fd, char* buf, size_t size, size_t& n)
{
    ssize_t r;
    do
        r = ::pread(fd, buf, size, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return errno;
    if (size_t(r) >= size)
        return EFBIG;
    n = size_t(r);
    return 0;
}

int CProcProcess::read_stat_text(char* buf, size_t size, size_t& n) const
{
    n = 0;
    if (m_pid == 0)
        return EBADF;
    if ((m_statfd >= 0 || m_statmfd >= 0) && g_descriptors_short.load(std::memory_order_relaxed))
        drop_kept();
    if (m_statfd >= 0)
        return pread_whole(m_statfd, buf, size, n);
    int fd = -1;
    if (m_dirfd >= 0) {
        fd = ::openat(m_dirfd, "stat", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } else {
        char path[40];
        std::snprintf(path, sizeof path, "/proc/%u/stat", m_pid);
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0) {
        int err = errno;
        note_open_failure(err);
        return gone_if_missing(err);
    }
    return read_whole_fd(fd, buf, size, n);
}

int CProcProcess::read_run_time(uint64_t& out) const
{
    out = 0;
    if (m_pid == 0)
        return EBADF;
    // The kernel's CPU-time clock of the process: all its threads, those
    // ended too, in ns, for one call that builds no text and needs no
    // descriptor. By pid: a pid no longer naming a process fails (EINVAL).
    const clockid_t clock = clockid_t((~clockid_t(m_pid)) << 3) | process_clock__scheduler;
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0)
        return errno == EINVAL ? ESRCH : errno;
    out = uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
    return 0;
}

int CProcProcess::read_stat(proc_stat_fields& out) const
{
    // The longest stat line (64-byte name, 52 fields of 20 digits) fits.
    char buf[2048];
    size_t n = 0;
    if (int rc = read_stat_text(buf, sizeof buf, n))
        return rc;
    if (n == 0)
        return ESRCH;
    if (!proc_stat__parse(std::string_view(buf, n), out))
        return EINVAL;
    // Read by path, the pid may name a newer process by now.
    if (m_start_known && out.starttime != m_starttime)
        return ESRCH;
    return 0;
}

bool CProcProcess::still_this_process() const
{
    // Through the kept file (which stays with the process it was opened for)
    // or by path, checked by the start time.
    proc_stat_fields st;
    return read_stat(st) == 0;
}

int CProcProcess::read_by_path(const char* name, char* buf, size_t size, size_t& n, bool checked) const
{
    n = 0;
    if (m_pid == 0)
        return EBADF;
    if (m_dirfd >= 0) {
        int fd = ::openat(m_dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return gone_if_missing(errno);
        return read_whole_fd(fd, buf, size, n);
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/%s", m_pid, name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && out_of_descriptors(errno)) {
        note_open_failure(errno);
        drop_kept();
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0) {
        int err = errno;
        note_open_failure(err);
        return gone_if_missing(err);
    }
    if (int rc = read_whole_fd(fd, buf, size, n))
        return rc;
    // Checked before the open would be too late: a stat read of this process
    // after the open proves the pid still named it then.
    return !checked || still_this_process() ? 0 : ESRCH;
}

int CProcProcess::open_checked_dir(int& out) const
{
    out = -1;
    if (m_pid == 0)
        return EBADF;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u", m_pid);
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && out_of_descriptors(errno)) {
        note_open_failure(errno);
        drop_kept();
        fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) {
        int err = errno;
        note_open_failure(err);
        return gone_if_missing(err);
    }
    // Reads through the directory stay with whatever process it was opened
    // for: that must be this one.
    m_dirfd = fd;
    const bool ours = still_this_process();
    m_dirfd = -1;
    if (!ours) {
        ::close(fd);
        return ESRCH;
    }
    out = fd;
    return 0;
}

template <typename F> int CProcProcess::with_dir(F f) const
{
    if (m_dirfd >= 0)
        return f(m_dirfd);
    int dirfd = -1;
    if (int rc = open_checked_dir(dirfd))
        return rc;
    int rc = f(dirfd);
    ::close(dirfd);
    return rc;
}

namespace
{
// Parses a small /proc file read into a stack buffer; a text too long for it
// (status with a great many groups) is read whole instead.
template <size_t N, typename Fields, typename Read, typename ReadWhole, typename Parse>
int read_parsed(Fields& out, Read read, ReadWhole read_whole, Parse parse)
{
    char buf[N];
    size_t n = 0;
    int rc = read(buf, N, n);
    if (rc == EFBIG) {
        std::string text;
        if (int whole = read_whole(text))
            return whole;
        if (text.empty())
            return ESRCH;
        return parse(std::string_view(text), out) ? 0 : EINVAL;
    }
    if (rc)
        return rc;
    if (n == 0)
        return ESRCH;
    return parse(std::string_view(buf, n), out) ? 0 : EINVAL;
}
} // namespace

int CProcProcess::read_status(proc_status_fields& out, bool checked) const
{
    return read_parsed<4096>(
        out, [&](char* b, size_t sz, size_t& n) { return read_by_path("status", b, sz, n, checked); },
        [&](std::string& t) {
            return with_dir(
                [&](int dirfd) { return proc_file::read_at(dirfd, "status", t, small_file_limit); });
        },
        [](std::string_view t, proc_status_fields& f) { return proc_status__parse(t, f); });
}

int CProcProcess::read_statm(proc_statm_fields& out, bool checked) const
{
    if (m_statmfd >= 0 && g_descriptors_short.load(std::memory_order_relaxed))
        drop_kept();
    return read_parsed<256>(
        out,
        [&](char* b, size_t sz, size_t& n) {
            // A kept file stays with this process: nothing to check.
            return m_statmfd >= 0 ? pread_whole(m_statmfd, b, sz, n)
                                  : read_by_path("statm", b, sz, n, checked);
        },
        [&](std::string& t) {
            return with_dir(
                [&](int dirfd) { return proc_file::read_at(dirfd, "statm", t, small_file_limit); });
        },
        [](std::string_view t, proc_statm_fields& f) { return proc_statm__parse(t, f); });
}

int CProcProcess::read_cmdline_raw(std::string& out) const
{
    out.clear();
    return with_dir([&](int dirfd) { return proc_file::read_at(dirfd, "cmdline", out, cmdline_limit); });
}

int CProcProcess::read_exe(std::string& out) const
{
    out.clear();
    return with_dir([&](int dirfd) {
        std::string buf(PATH_MAX, '\0');
        ssize_t n = ::readlinkat(dirfd, "exe", buf.data(), buf.size());
        if (n < 0)
            return errno;
        buf.resize(size_t(n));
        out = proc_exe__clean(buf);
        return 0;
    });
}

int CProcProcess::read_exe_file(proc_file_id& out, bool checked) const
{
    out = proc_file_id{};
    const auto take = [&](const struct stat& st) {
        out.device = uint64_t(st.st_dev);
        out.inode = uint64_t(st.st_ino);
    };
    if (!checked && m_dirfd < 0 && m_pid != 0) {
        char path[32];
        std::snprintf(path, sizeof path, "/proc/%u/exe", m_pid);
        struct stat st {
        };
        if (::stat(path, &st) != 0)
            return errno;
        take(st);
        return 0;
    }
    return with_dir([&](int dirfd) {
        struct stat st {
        };
        if (::fstatat(dirfd, "exe", &st, 0) != 0)
            return errno;
        take(st);
        return 0;
    });
}

int CProcProcess::read_elf_class(int& out) const
{
    out = 0;
    return with_dir([&](int dirfd) {
        int fd = ::openat(dirfd, "exe", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno;
        uint8_t head[8] = {};
        ssize_t n;
        do
            n = ::pread(fd, head, sizeof head, 0);
        while (n < 0 && errno == EINTR);
        int rc = n < 0 ? errno : 0;
        ::close(fd);
        if (rc)
            return rc;
        out = elf_header__class(head, size_t(n));
        return out ? 0 : ENOEXEC;
    });
}

int CProcProcess::read_owner_uid(uint32_t& out) const
{
    return with_dir([&](int dirfd) {
        struct stat st {
        };
        if (::fstat(dirfd, &st) != 0)
            return errno;
        out = st.st_uid;
        return 0;
    });
}

int CProcProcess::read_maps_3d(bool& out) const
{
    out = false;
    return with_dir([&](int dirfd) {
        int fd = ::openat(dirfd, "maps", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno;
        // Line by line across reads, so a large map is never held whole.
        std::string carry;
        char buf[16384];
        int rc = 0;
        while (!out) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                rc = errno;
                break;
            }
            if (n == 0) {
                out = proc_maps__names_3d_library(carry);
                break;
            }
            carry.append(buf, size_t(n));
            size_t last_nl = carry.rfind('\n');
            if (last_nl == std::string::npos)
                continue;
            out = proc_maps__names_3d_library(std::string_view(carry).substr(0, last_nl + 1));
            carry.erase(0, last_nl + 1);
        }
        ::close(fd);
        return rc;
    });
}

namespace
{
// Whether the kernel gives the number of open descriptors as the size of a
// process's fd directory (since 6.2): then a size of 0 means none, and no
// walk has to tell. This program has descriptors open when it first asks.
bool fd_dir_sizes_counted()
{
    static const bool counted = [] {
        struct stat own {
        };
        return ::stat("/proc/self/fd", &own) == 0 && own.st_size > 0;
    }();
    return counted;
}

bool counted_by_size(const struct stat& dst)
{
    return S_ISDIR(dst.st_mode) && (dst.st_size > 0 || fd_dir_sizes_counted());
}
} // namespace

int CProcProcess::count_fds(uint32_t& out, bool checked) const
{
    out = 0;
    if (!checked && m_dirfd < 0 && m_pid != 0) {
        char path[32];
        std::snprintf(path, sizeof path, "/proc/%u/fd", m_pid);
        struct stat dst {
        };
        if (::stat(path, &dst) == 0 && counted_by_size(dst)) {
            out = dst.st_size > off_t(UINT32_MAX) ? UINT32_MAX : uint32_t(dst.st_size);
            return 0;
        }
    }
    return with_dir([&](int dirfd) {
        // One call instead of a walk where the kernel counts them.
        struct stat dst {
        };
        if (::fstatat(dirfd, "fd", &dst, 0) == 0 && counted_by_size(dst)) {
            out = dst.st_size > off_t(UINT32_MAX) ? UINT32_MAX : uint32_t(dst.st_size);
            return 0;
        }
        int fd = ::openat(dirfd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return errno;
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            int rc = errno;
            ::close(fd);
            return rc;
        }
        uint32_t count = 0;
        while (dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.')
                ++count;
        ::closedir(dir);
        out = count;
        return 0;
    });
}

int CProcProcess::read_affinity(std::array<uint8_t, 64>& out) const
{
    out.fill(0);
    if (m_pid == 0)
        return EBADF;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(pid_t(m_pid), sizeof set, &set) != 0)
        return errno;
    for (int i = 0; i < 64; ++i)
        out[size_t(i)] = CPU_ISSET(i, &set) ? 1 : 0;
    return 0;
}

bool CProcProcess::has_ended(const proc_stat_fields& st) const
{
    if (st.state != 'Z' && st.state != 'X' && st.state != 'x')
        return false;
    // A zombie leader counts itself until it is reaped: more than one thread
    // means others live on, and only a pidfd tells when the last has gone.
    if (st.num_threads <= 1)
        return true;
#ifdef SYS_pidfd_open
    // A zombie's pid is not handed out again until it is reaped.
    int pidfd = int(::syscall(SYS_pidfd_open, pid_t(m_pid), 0));
    if (pidfd < 0)
        return true;
    pollfd p{pidfd, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    ::close(pidfd);
    return n != 0;
#else
    return false;
#endif
}

bool CProcProcess::is_running() const
{
    if (m_pid == 0)
        return false;
    proc_stat_fields st;
    if (read_stat(st) != 0)
        return false;
    return !has_ended(st);
}
