#include "platform/linux/shm_object.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int shm_object__create(const std::string& object_name, uint64_t size, int64_t owner_uid, int& fd)
{
    fd = -1;
    if (size == 0 || size > static_cast<uint64_t>(INT64_MAX))
        return EINVAL;
    // A crash leaves the old object behind; it may also have been planted by
    // someone else, so it is never reused.
    if (shm_unlink(object_name.c_str()) != 0 && errno != ENOENT)
        return errno;
    const int created = shm_open(object_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (created < 0)
        return errno;
    int rc = 0;
    // The umask may have taken owner bits away; the mode must be exactly 0600.
    if (fchmod(created, 0600) != 0)
        rc = errno;
    if (rc == 0 && owner_uid >= 0 && static_cast<uid_t>(owner_uid) != geteuid() &&
        fchown(created, static_cast<uid_t>(owner_uid), static_cast<gid_t>(-1)) != 0)
        rc = errno;
    if (rc == 0 && ftruncate(created, static_cast<off_t>(size)) != 0)
        rc = errno;
    if (rc != 0) {
        ::close(created);
        shm_unlink(object_name.c_str());
        return rc;
    }
    fd = created;
    return 0;
}

int shm_object__open(const std::string& object_name, uint64_t size, int& fd)
{
    fd = -1;
    const int opened = shm_open(object_name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (opened < 0)
        return errno;
    struct stat st {
    };
    int rc = 0;
    if (fstat(opened, &st) != 0)
        rc = errno;
    else if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<uint64_t>(st.st_size) != size)
        rc = EINVAL;
    // Root is no exception: an object planted by another user would put
    // memory that user controls into a root process.
    else if ((st.st_mode & 077) != 0 || st.st_uid != geteuid())
        rc = EACCES;
    if (rc != 0) {
        ::close(opened);
        return rc;
    }
    fd = opened;
    return 0;
}
