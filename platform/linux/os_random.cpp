/*
 * Fills a buffer from the kernel's getrandom, looping over short reads and EINTR, and returns 0 or
 * an errno value.
 */
#include "platform/os_random.h"

#include <cerrno>
#include <sys/random.h>

int os_random__fill(void* buffer, std::size_t length)
{
    auto* p = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        const ssize_t got = getrandom(p, length, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        p += got;
        length -= static_cast<std::size_t>(got);
    }
    return 0;
}
