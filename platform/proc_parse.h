#pragma once
// Parsers for the text of /proc files. Pure functions over the bytes read, so
// each can be tried against captured text; they never throw and return false
// when the text does not hold what they need.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// /proc/PID/stat. The command name sits between the first "(" and the LAST ")",
// since a program may call itself anything, spaces and ")" included.
struct proc_stat_fields {
    int32_t pid = 0;
    std::string comm;
    char state = 0;
    int32_t ppid = 0;
    uint32_t flags = 0;
    uint64_t utime = 0; // clock ticks
    uint64_t stime = 0; // clock ticks
    int32_t nice = 0;
    uint32_t num_threads = 0;
    uint64_t starttime = 0; // clock ticks after boot
    uint64_t vsize = 0;     // bytes
    int64_t rss_pages = 0;
    // A mix of where the kernel placed the program's code, data, stack,
    // arguments and environment (fields 26 to 28 and 45 to 51): exec sets them
    // anew (address randomisation moves them even for the same program), so a
    // change means a new image. 0 where they are hidden (another user's
    // process read without the right to trace it) or absent (older kernels).
    uint64_t image_mark = 0;

    bool is_kernel_thread() const { return (flags & 0x00200000u) != 0; } // PF_KTHREAD
};
bool proc_stat__parse(std::string_view text, proc_stat_fields& out);

// /proc/PID/status; the memory values in bytes (the file gives kB). Fields a
// kernel thread lacks stay 0.
struct proc_status_fields {
    uint32_t uid_real = 0, uid_effective = 0;
    uint64_t vm_rss = 0, vm_hwm = 0, vm_swap = 0, rss_anon = 0, vm_size = 0;
    uint32_t threads = 0;
};
bool proc_status__parse(std::string_view text, proc_status_fields& out);

// /proc/PID/statm, in pages. resident counts anonymous, file and shared-memory
// pages (VmRSS of status), shared the file and shared-memory ones, so
// resident - shared is RssAnon. A process without memory (a kernel thread, a
// zombie) reads all zero.
struct proc_statm_fields {
    uint64_t size = 0, resident = 0, shared = 0;
};
bool proc_statm__parse(std::string_view text, proc_statm_fields& out);

// The newest pid the kernel handed out: the last field of /proc/loadavg
// ("0.00 0.01 0.05 1/123 4567").
bool proc_loadavg__parse_last_pid(std::string_view text, uint32_t& pid);

// One cpuN line of /proc/stat. Offline processors have no line: their entry
// is left with present false, so indices keep meaning processor numbers.
struct proc_cpu_ticks {
    bool present = false;
    uint64_t total = 0;
    uint64_t idle = 0; // idle + iowait
};
// Fills cpus (indexed by processor number) and btime (0 when absent).
bool proc_cpu_stat__parse(std::string_view text, std::vector<proc_cpu_ticks>& cpus, uint64_t& btime);
// Busy percentage between two readings of one processor, 0..100. Counters that
// step backwards (iowait does) or a zero span give a clamped value, never a wrap.
double proc_cpu_ticks__busy_percent(const proc_cpu_ticks& before, const proc_cpu_ticks& after);

// /proc/meminfo, in bytes. MemAvailable falls back to MemFree + Buffers + Cached
// on kernels that lack it.
struct proc_meminfo_fields {
    uint64_t mem_total = 0, mem_available = 0, swap_total = 0, swap_free = 0;
    uint64_t commit_limit = 0, committed_as = 0;
};
bool proc_meminfo__parse(std::string_view text, proc_meminfo_fields& out);

// /proc/PID/cmdline: NUL-separated arguments joined with spaces; an argument
// holding a blank (or an empty one) is quoted when there is more than one.
// A lone argument is shown as it stands: programs that retitle themselves
// write one text with spaces, which is not a quoted argument.
std::string proc_cmdline__join(std::string_view raw);

// Whether a mapped file's name is a 3D graphics library: the Linux GL, GLX, EGL,
// GLES, OpenGL and Vulkan loaders and vendor GL libraries (exact case), and the
// Windows module names that programs run through a compatibility layer load
// (case-insensitive).
bool library_name__is_3d(std::string_view file_name);
// Whether any mapping in /proc/PID/maps text names such a library.
bool proc_maps__names_3d_library(std::string_view text);

// ELF class from the first bytes of an executable: 32, 64, or 0 when unknown.
int elf_header__class(const uint8_t* bytes, size_t count);

// Word size of a kernel from its machine name (uname -m): 64 or 32.
int machine_name__bits(std::string_view machine);

// readlink text of /proc/PID/exe with the kernel's " (deleted)" suffix removed.
std::string proc_exe__clean(std::string_view link);
