#include "platform/proc_process.h"

#include "platform/linux/proc_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
constexpr size_t small_file_limit = 64 * 1024;
constexpr size_t cmdline_limit = 256 * 1024;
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
}

int CProcProcess::open(uint32_t pid)
{
    close();
    if (pid == 0 || pid > uint32_t(INT_MAX))
        return EINVAL;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u", pid);
    int dirfd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return errno == ENOENT ? ESRCH : errno;
    m_dirfd = dirfd;
    m_pid = pid;
#ifdef SYS_pidfd_open
    m_pidfd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
#endif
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

int CProcProcess::read_stat(proc_stat_fields& out) const
{
    std::string text;
    if (int rc = read_file("stat", text, small_file_limit))
        return rc;
    if (text.empty())
        return ESRCH;
    return proc_stat__parse(text, out) ? 0 : EINVAL;
}

int CProcProcess::read_status(proc_status_fields& out) const
{
    std::string text;
    if (int rc = read_file("status", text, small_file_limit))
        return rc;
    if (text.empty())
        return ESRCH;
    return proc_status__parse(text, out) ? 0 : EINVAL;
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
