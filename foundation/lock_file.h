#pragma once
// The single-instance lock of the client and the helper programs: at most one
// holder per lock path across all processes, released when the holder closes
// it or ends in any way (a crash included).
#include "foundation/std_str.h"

class CLockFile
{
  public:
    explicit CLockFile(const CStdStr<wchar_t>& lock_path);
    ~CLockFile();
    CLockFile(const CLockFile&) = delete;
    CLockFile& operator=(const CLockFile&) = delete;

    // True when this object holds the lock afterwards. Creates the lock's
    // folder (private to the user) when missing, and refuses a folder that
    // belongs to another user or is a symbolic link. Never throws.
    bool TryLock();
    void Close();
    bool IsHeld() const { return file >= 0; }

    CStdStr<wchar_t> path;

  private:
    int file = -1;
};
