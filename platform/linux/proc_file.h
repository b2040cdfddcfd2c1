#pragma once
// Whole-file reads for /proc, whose files report size 0 and must be read
// until end of file.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace proc_file
{

// Reads name relative to dirfd (AT_FDCWD for an absolute path), at most limit bytes.
inline int read_at(int dirfd, const char* name, std::string& out, size_t limit)
{
    out.clear();
    int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno;
    char buf[4096];
    int rc = 0;
    while (out.size() < limit) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            rc = errno;
            break;
        }
        if (n == 0)
            break;
        out.append(buf, std::min(size_t(n), limit - out.size()));
    }
    ::close(fd);
    return rc;
}

} // namespace proc_file
