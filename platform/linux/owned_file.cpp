/*
 * Reads a file's content, up to max_bytes, together with its type, mode, owner and size, without
 * following a final link; returns 0 or an errno value.
 */
#include "platform/owned_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int owned_file__read(const std::string& path, std::size_t max_bytes, owned_file__info& info,
                     std::string& bytes)
{
    info = {};
    bytes.clear();
    // O_NONBLOCK keeps the open of a FIFO from hanging, and O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno;
    struct stat st {
    };
    int error = ::fstat(fd, &st) != 0 ? errno : 0;
    if (error == 0) {
        info.regular = S_ISREG(st.st_mode);
        // Keeps the permission bits plus the setuid, setgid and sticky bits.
        info.mode = static_cast<uint32_t>(st.st_mode & 07777);
        info.uid = static_cast<uint32_t>(st.st_uid);
        info.size = static_cast<uint64_t>(st.st_size);
        // Only regular files are read; for anything else info is filled in and bytes stay empty.
        if (info.regular && info.size > max_bytes)
            error = EFBIG;
    }
    if (error == 0 && info.regular) {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                error = errno;
                break;
            }
            if (n == 0)
                break;
            // The limit is checked again while reading, because the file can grow after fstat.
            if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
                error = EFBIG;
                break;
            }
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    // On error, info keeps what fstat reported, but no partial content is returned.
    if (error != 0)
        bytes.clear();
    return error;
}

uint32_t owned_file__process_uid()
{
    return static_cast<uint32_t>(::geteuid());
}
