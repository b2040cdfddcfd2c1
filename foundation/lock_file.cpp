/*
 * Holds one lock through the platform calls: TryLock prepares the folder, acquires a descriptor
 * and keeps it in file, Close releases it and resets file to -1, and the destructor calls Close.
 */
#include "foundation/lock_file.h"

#include "foundation/encoding.h"
#include "foundation/folders.h"
#include "platform/lock_file.h"

CLockFile::CLockFile(const CStdStr<wchar_t>& lock_path) : path(path__to_backslashes(lock_path)) {}

CLockFile::~CLockFile()
{
    Close();
}

bool CLockFile::TryLock()
{
    // While the lock is held, further calls succeed without acquiring it again.
    if (file >= 0)
        return true;
    try {
        const CStdStr<wchar_t> folder = path__parent_folder(path);
        if (!folder.empty() && lock_file__prepare_folder(ss_wide_to_utf8(folder)) != 0)
            return false;
        int fd = -1;
        if (lock_file__acquire(ss_wide_to_utf8(path), fd) != 0)
            return false;
        file = fd;
        return true;
    } catch (...) {
        return false;
    }
}

void CLockFile::Close()
{
    if (file >= 0) {
        lock_file__release(file);
        file = -1;
    }
}
