#include "platform/proc_system.h"

#include "platform/linux/proc_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace
{
// A system-wide /proc file read every cycle: held open and read again from
// offset 0, which makes the kernel write it anew, in one read into room that
// grows to fit it (one call in place of an open, two reads and a close).
class kept_proc_file
{
  public:
    kept_proc_file(const char* path, size_t limit) : m_path(path), m_limit(limit) {}

    int read(std::string& out)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_fd < 0) {
            m_fd = ::open(m_path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
            if (m_fd < 0) {
                m_fd = -1;
                // Short of descriptors, say: read the usual way.
                return proc_file::read_at(AT_FDCWD, m_path, out, m_limit);
            }
        }
        for (;;) {
            out.resize(m_room);
            ssize_t n;
            do
                n = ::pread(m_fd, out.data(), out.size(), 0);
            while (n < 0 && errno == EINTR);
            if (n < 0) {
                const int rc = errno;
                ::close(m_fd);
                m_fd = -1;
                out.clear();
                return rc;
            }
            if (size_t(n) < m_room || m_room >= m_limit) {
                out.resize(size_t(n));
                return 0;
            }
            m_room = std::min(m_limit, m_room * 2);
        }
    }

  private:
    const char* m_path;
    size_t m_limit;
    size_t m_room = 4096;
    int m_fd = -1;
    std::mutex m_lock;
};
} // namespace

int proc_system__read_cpu_ticks(std::vector<proc_cpu_ticks>& out)
{
    static kept_proc_file file("/proc/stat", 1 << 20);
    std::string text;
    if (int rc = file.read(text))
        return rc;
    uint64_t btime = 0;
    return proc_cpu_stat__parse(text, out, btime) ? 0 : EINVAL;
}

int proc_system__read_meminfo(proc_meminfo_fields& out)
{
    static kept_proc_file file("/proc/meminfo", 1 << 16);
    std::string text;
    if (int rc = file.read(text))
        return rc;
    return proc_meminfo__parse(text, out) ? 0 : EINVAL;
}
