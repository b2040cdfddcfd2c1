/*
 * Writes a whole file and forces it to storage, and separately forces a folder's entries to
 * storage; both return 0 or an errno value. Syncing the folder after writing is what makes a newly
 * created name persist, not only its data.
 */
#include "platform/durable_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int durable_file__write(const std::string& path, const uint8_t* data, std::size_t size, unsigned mode)
{
    // O_NOFOLLOW refuses a symbolic link as the last component; an existing file is truncated.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          static_cast<mode_t>(mode));
    if (fd < 0)
        return errno;
    int error = 0;
    // The open mode applies only when the file is created and is reduced by the umask, so fchmod
    // sets it exactly for both new and existing files.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0)
        error = errno;
    while (error == 0 && size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno != EINTR)
                error = errno;
            continue;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    // A close failure is reported only when nothing failed before it, so the first error is the
    // one returned.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    return error;
}

int durable_file__sync_folder(const std::string& folder)
{
    // An empty folder means the current one.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int error = ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    return error;
}
