/*
 * Prepares a folder for lock files and takes exclusive, non-blocking flock locks on files inside
 * it; each function returns 0 or an errno value. lock_file__prepare_folder walks the path from the
 * root, creating missing folders with mode 0700, and requires every folder on the way to belong to
 * root or the effective user. lock_file__acquire hands back a descriptor whose open file holds the
 * lock, and lock_file__release closes it, which drops the lock.
 */
#include "platform/lock_file.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

bool trusted_owner(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

} // namespace

int lock_file__prepare_folder(const std::string& given)
{
    if (given.empty())
        return EINVAL;
    std::error_code ec;
    // A relative path is first made absolute against the current folder.
    const std::string folder = given[0] == '/' ? given : std::filesystem::absolute(given, ec).string();
    if (ec)
        return ec.value();
    std::string path;
    size_t pos = 1;
    // For /run/user/1000/app the prefixes /run, /run/user, /run/user/1000 and /run/user/1000/app
    // are checked in turn; repeated slashes produce empty parts, which are skipped.
    while (pos <= folder.size()) {
        size_t next = folder.find('/', pos);
        if (next == std::string::npos)
            next = folder.size();
        if (next > pos) {
            path += '/';
            path.append(folder, pos, next - pos);
            // A trailing slash does not hide the final component: for a/b/ the b part counts as
            // last.
            const bool last = folder.find_first_not_of('/', next) == std::string::npos;
            // An existing folder is accepted here; its owner and type are checked next.
            if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
                return errno;
            struct stat st {
            };
            if (lstat(path.c_str(), &st) != 0)
                return errno;
            // Another user who owns a folder on the way could move ours away or
            // plant a link in its place.
            if (!trusted_owner(st.st_uid))
                return EACCES;
            if (last) {
                if (S_ISLNK(st.st_mode))
                    return ELOOP;
                if (!S_ISDIR(st.st_mode))
                    return ENOTDIR;
                if (st.st_uid != geteuid())
                    return EACCES;
                // Group or other write permission on the final folder is removed by setting it to
                // 0700.
                if ((st.st_mode & 022) && chmod(path.c_str(), 0700) != 0)
                    return errno;
            }
        }
        pos = next + 1;
    }
    return 0;
}

int lock_file__acquire(const std::string& path, int& fd)
{
    fd = -1;
    int f;
    do
        f = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    while (f < 0 && errno == EINTR);
    if (f < 0)
        return errno;
    struct stat st {
    };
    if (fstat(f, &st) != 0) {
        const int err = errno;
        close(f);
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        close(f);
        return EINVAL;
    }
    int rc;
    do
        rc = flock(f, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        close(f);
        return err;
    }
    fd = f;
    return 0;
}

void lock_file__release(int fd)
{
    if (fd >= 0)
        close(fd);
}
