#pragma once
// One process's readers. The process is known by its pid and its start time
// (clock ticks after boot): every read through a path is checked against
// that start time, by the stat line's own field or by a read of a kept file
// after it, so a reused pid is never read by mistake. Files are held open per
// process (so the largest tables stay on the cheap path) and read again from
// offset 0 (the kernel builds its text anew on each read): stat always, and
// while the process is busy (it keeps running, so every pass reads its stat
// line and resident size) statm beside it. Whether it ran at all since the
// last look is told by its CPU-time clock, which needs no file. A read through
// a kept file fails with ESRCH once the process is gone. The /proc/PID
// directory is held only from open to release_dir, for the reads made at
// first sight.
// Every reader returns 0 or an errno value.
#include "platform/proc_parse.h"

#include <array>
#include <cstdint>
#include <string>
#include <sys/types.h>

// Which file a process runs: an exec of another program file changes it, one
// of the same file (the program running itself again) does not.
struct proc_file_id {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const proc_file_id&) const = default;
};

class CProcProcess
{
  public:
    CProcProcess() = default;
    ~CProcProcess();
    CProcProcess(const CProcProcess&) = delete;
    CProcProcess& operator=(const CProcProcess&) = delete;

    // Opens /proc/PID and learns the start time; fails with ESRCH when the
    // process has already ended. The directory stays open until release_dir.
    // The stat line it read goes to *stat; with run_ns, the run time is read
    // just before it (its result in *run_rc), so CPU time between the two
    // shows as a change to whoever compares them later.
    int open(uint32_t pid, proc_stat_fields* stat = nullptr, uint64_t* run_ns = nullptr,
             int* run_rc = nullptr);
    void close();
    // Closes the directory held since open; later reads open it again when
    // they need it.
    void release_dir();
    bool is_open() const { return m_pid != 0; }
    uint32_t pid() const { return m_pid; }

    int read_stat(proc_stat_fields& out) const;
    // Nanoseconds all threads of the process have run, ended ones too (its
    // CPU-time clock); ESRCH once the pid names no process. Read by pid and
    // unchecked: a caller compares it with its last value, and a stranger's
    // value (the pid handed out again) only makes it read stat, which tells.
    int read_run_time(uint64_t& out) const;
    // Whether statm (with_statm false: none, for a process with no memory of
    // its own) is held beside stat, for a process read on most passes; stat
    // is held again if it was given up. Each is checked to be this process's
    // when opened; one that cannot be kept is read by path.
    void keep_busy_files(bool busy, bool with_statm = true);
    bool keeps_busy_files() const { return m_busy; }
    // checked false leaves out the check that the pid still names this
    // process: for a caller that reads stat right after and drops the result
    // when that read fails (the check then costs nothing).
    int read_status(proc_status_fields& out, bool checked = true) const;
    int read_statm(proc_statm_fields& out, bool checked = true) const;
    // Raw NUL-separated arguments (empty for a kernel thread).
    int read_cmdline_raw(std::string& out) const;
    // Full path of the executable; ENOENT for a kernel thread.
    int read_exe(std::string& out) const;
    // The device and inode of the executable (deleted or not); ENOENT for a
    // kernel thread. checked false: read by pid, for a caller that reads
    // stat right after, as for read_statm.
    int read_exe_file(proc_file_id& out, bool checked = true) const;
    // 32 or 64 from the executable's ELF header.
    int read_elf_class(int& out) const;
    // The uid owning /proc/PID (the effective uid of the process).
    int read_owner_uid(uint32_t& out) const;
    // Whether /proc/PID/maps names a 3D graphics library (read line by line).
    int read_maps_3d(bool& out) const;
    // Open descriptors of the process (entries of /proc/PID/fd); checked as
    // for read_statm.
    int count_fds(uint32_t& out, bool checked = true) const;
    // Byte i is 1 when the main thread may run on processor i (0..63).
    int read_affinity(std::array<uint8_t, 64>& out) const;
    // False once the process has ended (a zombie counts as ended).
    bool is_running() const;
    // Whether a stat line read for this process says it has ended: a zombie
    // leader ends the process once no other thread lives on.
    bool has_ended(const proc_stat_fields& st) const;

  private:
    // A /proc/PID/<name> file read by path into buf, then checked to belong
    // to this process.
    int read_by_path(const char* name, char* buf, size_t size, size_t& n, bool checked) const;
    int read_stat_text(char* buf, size_t size, size_t& n) const;
    // Runs f on the process's directory: the held one, or one opened for the
    // call and checked to be this process's.
    template <typename F> int with_dir(F f) const;
    int open_checked_dir(int& out) const;
    bool still_this_process() const;
    // Opens name (through dirfd, else by path) as the kept file in slot.
    void keep_file(int dirfd, const char* name, int& slot);
    // Opens name into slot as keep_file, and when it was opened by path
    // checks that the pid still named this process after the open.
    void keep_checked_file(const char* name, int& slot);
    void drop_kept() const;
    static void drop_file(int& fd);
    static int pread_whole(int fd, char* buf, size_t size, size_t& n);

    mutable int m_dirfd = -1;
    // stat is always held (descriptors allowing); a busy process holds statm
    // as well.
    mutable int m_statfd = -1;
    mutable int m_statmfd = -1;
    bool m_busy = false;
    uint32_t m_pid = 0;
    uint64_t m_starttime = 0;
    bool m_start_known = false;
};
