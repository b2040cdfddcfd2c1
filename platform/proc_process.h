#pragma once
// One process's readers: the /proc/PID directory is opened once and every file
// is read relative to it, so a reused pid can never be read by mistake (reads
// through the old directory fail with ESRCH once the process is gone). A pidfd
// is held beside it to tell when the process has ended. stat and statm, read
// on every poll, stay open too and are read again from offset 0 (the kernel
// builds their text anew on each read), as long as descriptors are plentiful.
// Every reader returns 0 or an errno value.
#include "platform/proc_parse.h"

#include <array>
#include <cstdint>
#include <string>
#include <sys/types.h>

class CProcProcess
{
  public:
    CProcProcess() = default;
    ~CProcProcess();
    CProcProcess(const CProcProcess&) = delete;
    CProcProcess& operator=(const CProcProcess&) = delete;

    // Opens /proc/PID and a pidfd; fails with ESRCH when the process has
    // already ended (or its pid went to another process in between).
    int open(uint32_t pid);
    void close();
    bool is_open() const { return m_dirfd >= 0; }
    uint32_t pid() const { return m_pid; }

    int read_stat(proc_stat_fields& out) const;
    int read_status(proc_status_fields& out) const;
    int read_statm(proc_statm_fields& out) const;
    // Raw NUL-separated arguments (empty for a kernel thread).
    int read_cmdline_raw(std::string& out) const;
    // Full path of the executable; ENOENT for a kernel thread.
    int read_exe(std::string& out) const;
    // 32 or 64 from the executable's ELF header.
    int read_elf_class(int& out) const;
    // The uid owning /proc/PID (the effective uid of the process).
    int read_owner_uid(uint32_t& out) const;
    // Whether /proc/PID/maps names a 3D graphics library (read line by line).
    int read_maps_3d(bool& out) const;
    // Open descriptors of the process (entries of /proc/PID/fd).
    int count_fds(uint32_t& out) const;
    // Byte i is 1 when the main thread may run on processor i (0..63).
    int read_affinity(std::array<uint8_t, 64>& out) const;
    // False once the process has ended (a zombie counts as ended).
    bool is_running() const;

  private:
    int read_file(const char* name, std::string& out, size_t limit) const;
    // A small file whole into buf, through kept when it is open; EFBIG when
    // the text does not fit.
    int read_small(const char* name, int& kept, char* buf, size_t size, size_t& n) const;
    void keep_file(const char* name, int& kept);
    void drop_file(int& kept) const;

    int m_dirfd = -1;
    mutable int m_statfd = -1;
    mutable int m_statmfd = -1;
    int m_pidfd = -1;
    uint32_t m_pid = 0;
};
