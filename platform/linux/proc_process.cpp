#include "platform/proc_process.h"

#include "platform/linux/proc_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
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
constexpr size_t cmdline_limit = 256 * 1024;

// Files held open beyond the directory and pidfd every process needs. They
// only save work, so they are kept up to a quarter of the descriptor limit,
// and once any open here has run out of descriptors no more are kept and
// those held are given up at their next read: every process must still fit.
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
    return uint64_t(g_kept_files.load(std::memory_order_relaxed)) + 1 <= uint64_t(rl.rlim_cur) / 4;
}
} // namespace

CProcProcess::~CProcProcess()
{
    close();
}

void CProcProcess::close()
{
    if (m_pidfd >= 0)
        ::close(m_pidfd);
    if (m_dirfd >= 0)
        ::close(m_dirfd);
    m_pidfd = m_dirfd = -1;
    m_pid = 0;
    drop_file(m_statfd);
    drop_file(m_statmfd);
}

int CProcProcess::open(uint32_t pid)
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
        return err == ENOENT ? ESRCH : err;
    }
    m_dirfd = dirfd;
    m_pid = pid;
#ifdef SYS_pidfd_open
    m_pidfd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (m_pidfd < 0)
        note_open_failure(errno);
#endif
    keep_file("stat", m_statfd);
    keep_file("statm", m_statmfd);
    // The directory was opened first: if it still reads, the pidfd (opened
    // after it) names the same process and not a successor with the same pid.
    proc_stat_fields st;
    int rc = read_stat(st);
    if (rc != 0) {
        close();
        return rc;
    }
    return 0;
}

int CProcProcess::read_file(const char* name, std::string& out, size_t limit) const
{
    if (m_dirfd < 0)
        return EBADF;
    return proc_file::read_at(m_dirfd, name, out, limit);
}

void CProcProcess::keep_file(const char* name, int& kept)
{
    if (kept >= 0 || m_dirfd < 0 || !may_keep_file())
        return;
    int fd = ::openat(m_dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        note_open_failure(errno);
        return;
    }
    kept = fd;
    g_kept_files.fetch_add(1, std::memory_order_relaxed);
}

void CProcProcess::drop_file(int& kept) const
{
    if (kept < 0)
        return;
    ::close(kept);
    kept = -1;
    g_kept_files.fetch_sub(1, std::memory_order_relaxed);
}

int CProcProcess::read_small(const char* name, int& kept, char* buf, size_t size, size_t& n) const
{
    n = 0;
    if (m_dirfd < 0)
        return EBADF;
    if (kept >= 0 && g_descriptors_short.load(std::memory_order_relaxed))
        drop_file(kept);
    if (kept >= 0) {
        ssize_t r;
        do
            r = ::pread(kept, buf, size, 0);
        while (r < 0 && errno == EINTR);
        if (r < 0)
            return errno;
        if (size_t(r) >= size)
            return EFBIG;
        n = size_t(r);
        return 0;
    }
    int fd = ::openat(m_dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int err = errno;
        note_open_failure(err);
        return err;
    }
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
    }
    ::close(fd);
    if (rc)
        return rc;
    if (got >= size)
        return EFBIG;
    n = got;
    return 0;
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

int CProcProcess::read_stat(proc_stat_fields& out) const
{
    return read_parsed<2048>(
        out, [&](char* b, size_t sz, size_t& n) { return read_small("stat", m_statfd, b, sz, n); },
        [&](std::string& t) { return read_file("stat", t, small_file_limit); },
        [](std::string_view t, proc_stat_fields& f) { return proc_stat__parse(t, f); });
}

int CProcProcess::read_status(proc_status_fields& out) const
{
    int none = -1;
    return read_parsed<4096>(
        out, [&](char* b, size_t sz, size_t& n) { return read_small("status", none, b, sz, n); },
        [&](std::string& t) { return read_file("status", t, small_file_limit); },
        [](std::string_view t, proc_status_fields& f) { return proc_status__parse(t, f); });
}

int CProcProcess::read_statm(proc_statm_fields& out) const
{
    return read_parsed<256>(
        out, [&](char* b, size_t sz, size_t& n) { return read_small("statm", m_statmfd, b, sz, n); },
        [&](std::string& t) { return read_file("statm", t, small_file_limit); },
        [](std::string_view t, proc_statm_fields& f) { return proc_statm__parse(t, f); });
}

int CProcProcess::read_cmdline_raw(std::string& out) const
{
    return read_file("cmdline", out, cmdline_limit);
}

int CProcProcess::read_exe(std::string& out) const
{
    out.clear();
    if (m_dirfd < 0)
        return EBADF;
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(m_dirfd, "exe", buf.data(), buf.size());
    if (n < 0)
        return errno;
    buf.resize(size_t(n));
    out = proc_exe__clean(buf);
    return 0;
}

int CProcProcess::read_elf_class(int& out) const
{
    out = 0;
    if (m_dirfd < 0)
        return EBADF;
    int fd = ::openat(m_dirfd, "exe", O_RDONLY | O_CLOEXEC);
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
}

int CProcProcess::read_owner_uid(uint32_t& out) const
{
    if (m_dirfd < 0)
        return EBADF;
    struct stat st {
    };
    if (::fstat(m_dirfd, &st) != 0)
        return errno;
    out = st.st_uid;
    return 0;
}

int CProcProcess::read_maps_3d(bool& out) const
{
    out = false;
    if (m_dirfd < 0)
        return EBADF;
    int fd = ::openat(m_dirfd, "maps", O_RDONLY | O_CLOEXEC);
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
}

int CProcProcess::count_fds(uint32_t& out) const
{
    out = 0;
    if (m_dirfd < 0)
        return EBADF;
    // The kernel gives the number of open descriptors as the size of the
    // directory (since 6.2): one call instead of a walk. 0 there means an
    // older kernel or no descriptors, which the walk tells apart.
    struct stat dst {
    };
    if (::fstatat(m_dirfd, "fd", &dst, 0) == 0 && S_ISDIR(dst.st_mode) && dst.st_size > 0) {
        out = dst.st_size > off_t(UINT32_MAX) ? UINT32_MAX : uint32_t(dst.st_size);
        return 0;
    }
    int fd = ::openat(m_dirfd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
}

int CProcProcess::read_affinity(std::array<uint8_t, 64>& out) const
{
    out.fill(0);
    if (m_dirfd < 0)
        return EBADF;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(pid_t(m_pid), sizeof set, &set) != 0)
        return errno;
    for (int i = 0; i < 64; ++i)
        out[size_t(i)] = CPU_ISSET(i, &set) ? 1 : 0;
    return 0;
}

bool CProcProcess::is_running() const
{
    if (m_dirfd < 0)
        return false;
    if (m_pidfd >= 0) {
        pollfd p{m_pidfd, POLLIN, 0};
        int n = ::poll(&p, 1, 0);
        if (n >= 0)
            return n == 0; // readable once the process has ended
    }
    proc_stat_fields st;
    if (read_stat(st) != 0)
        return false;
    return st.state != 'Z' && st.state != 'X' && st.state != 'x';
}
