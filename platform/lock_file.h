#pragma once
// Single-instance lock files. The lock is an exclusive flock on an open
// descriptor: the kernel releases it when the holder closes it or ends, even
// after a crash, so no stale file ever needs deleting (and nothing is ever
// deleted: unlinking a held file would let a second holder in).
#include <string>

// Creates the folder (and missing parents) with mode 0700. Refuses (EACCES)
// a folder or parent that belongs to another user (root's are accepted), and
// a lock folder that is a symbolic link (ELOOP); a lock folder of the user's
// own that others may write to is made private. 0 or the errno value.
int lock_file__prepare_folder(const std::string& folder);

// Opens the file (created 0600, never through a symbolic link, not inherited
// by child programs) and takes the lock without waiting. 0 and the
// descriptor, EWOULDBLOCK when another holder has it, or another errno value.
int lock_file__acquire(const std::string& path, int& fd);

// Closes the descriptor, which releases the lock.
void lock_file__release(int fd);
