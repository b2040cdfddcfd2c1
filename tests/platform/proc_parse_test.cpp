/*
 * Checks the /proc text parsers and small helpers: /proc/<pid>/stat, /proc/stat, meminfo, statm
 * and loadavg parsing, cmdline joining, 3D-library names, ELF class, machine word size, the "
 * (deleted)" exe suffix and nice-to-priority-class ranges. The parsers return false on damaged
 * input, and the tests check that the output is left as it was in that case. fixture reads sample
 * files from the source tree's platform/fixtures folder.
 */
#include "platform/proc_parse.h"
#include "platform/proc_priority.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace
{

std::string fixture(const char* name)
{
    // Binary mode keeps the sample's bytes exactly as stored.
    std::ifstream f(std::string(QUM_TEST_SOURCE_DIR) + "/platform/fixtures/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    // An empty result means the sample file was missing or unreadable.
    EXPECT_FALSE(ss.str().empty()) << name;
    return ss.str();
}

} // namespace

TEST(ProcStatParse, NameWithSpacesAndParenthesesTakesTheLastClosingOne)
{
    proc_stat_fields f;
    ASSERT_TRUE(proc_stat__parse(fixture("stat_odd_name"), f));
    EXPECT_EQ(f.pid, 4242);
    EXPECT_EQ(f.comm, "my ) (odd) name");
    EXPECT_EQ(f.state, 'S');
    EXPECT_EQ(f.ppid, 1);
    EXPECT_EQ(f.utime, 725u);
    EXPECT_EQ(f.stime, 131u);
    EXPECT_EQ(f.nice, -7);
    EXPECT_EQ(f.num_threads, 3u);
    EXPECT_EQ(f.starttime, 987654u);
    EXPECT_EQ(f.vsize, 10485760u);
    EXPECT_EQ(f.rss_pages, 2560);
    EXPECT_FALSE(f.is_kernel_thread());
}

TEST(ProcStatParse, DamagedLinesAreRefused)
{
    // Besides empty and cut-short lines, "x" as the pid and "zz" in a numeric field are refused.
    const char* bad[] = {
        "",
        "12 (name S 1 2 3",        // no closing parenthesis
        "12 (name) S 1 2 3 4 5 6", // cut short
        "x (name) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 5 100 10",
        "12 (name) S 1 1 1 0 -1 0 0 0 0 0 1 zz 0 0 20 0 1 0 5 100 10",
    };
    for (const char* text : bad) {
        proc_stat_fields f;
        f.pid = 77;
        EXPECT_FALSE(proc_stat__parse(text, f)) << text;
        // The pid preset to 77 shows a failed parse writes nothing, not even the fields read
        // before the fault.
        EXPECT_EQ(f.pid, 77) << "output touched for: " << text;
    }
    proc_stat_fields k;
    // kthreadd's line is expected to count as a kernel thread, while the odd-name process with
    // parent 1 is not.
    ASSERT_TRUE(proc_stat__parse("2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 5 0 0 20 0 1 0 3 0 0", k));
    EXPECT_TRUE(k.is_kernel_thread());
}

// The image's place marks an exec: each field of it moves the mark, the rest
// of the line does not, and a line that hides them (another user's process
// read without the right to trace it) or lacks them gives 0.
TEST(ProcStatParse, ImageMarkFollowsTheImagesPlaceOnly)
{
    // head ends at field 24 with a trailing space; base supplies fields 25 to 52.
    const std::string head =
        "26587 (worker) R 26572 26572 6328 0 -1 4194304 100 0 0 0 7 1 0 0 20 0 1 0 91314 3133440 409 ";
    const std::string base =
        "18446744073709551615 94158436954112 94158436973993 140729416161344 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0 "
        "94158436990000 94158436991616 94158608355328 140729416169916 140729416169936 "
        "140729416169936 140729416171499 0";
    const auto mark = [&](const std::string& tail) {
        proc_stat_fields f;
        EXPECT_TRUE(proc_stat__parse(head + tail, f)) << tail;
        return f.image_mark;
    };
    const uint64_t original = mark(base);
    EXPECT_NE(original, 0u);
    // Field 25 (rsslim), 29 (kstkesp) and 52 (exit code) are no part of it.
    std::string other = base;
    // The first 20 characters are exactly field 25's value, so this changes only rsslim.
    other.replace(0, 20, "4096");
    EXPECT_EQ(mark(other), original);
    // Changing the final digit alters only field 52.
    EXPECT_EQ(mark(base.substr(0, base.size() - 1) + "9"), original);
    // Each of the image's fields alone changes it: arguments placed one
    // byte further (the same program run with other arguments), another code
    // end (another program of the same name).
    const struct {
        const char* from;
        const char* to;
    } moves[] = {
        {"94158436973993", "94158436973994"},   {"140729416161344", "140729416161345"},
        {"94158436991616", "94158436991617"},   {"140729416169916", "140729416169917"},
        {"140729416171499", "140729416171500"},
    };
    for (const auto& move : moves) {
        std::string moved = base;
        moved.replace(moved.find(move.from), std::strlen(move.from), move.to);
        EXPECT_NE(mark(moved), original) << move.from;
    }
    EXPECT_EQ(mark("0 0 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 0"), 0u) << "hidden";
    // Cut before field 45, the line still gives a non-zero mark from its earlier image fields.
    EXPECT_NE(mark(base.substr(0, base.find(" 94158436990000"))), 0u) << "a kernel without fields 45 to 51";
    EXPECT_EQ(mark(""), 0u) << "a line that ends at field 24";
}

TEST(ProcCpuStatParse, MissingProcessorKeepsIndicesAndBootTime)
{
    std::vector<proc_cpu_ticks> cpus;
    uint64_t btime = 0;
    // A missing processor line keeps its slot with present false, so later processors keep their
    // indexes.
    ASSERT_TRUE(proc_cpu_stat__parse(fixture("proc_stat_missing_cpu"), cpus, btime));
    EXPECT_EQ(btime, 1700000000u);
    ASSERT_EQ(cpus.size(), 4u);
    EXPECT_TRUE(cpus[0].present);
    EXPECT_TRUE(cpus[1].present);
    EXPECT_FALSE(cpus[2].present);
    EXPECT_TRUE(cpus[3].present);
    EXPECT_EQ(cpus[0].total, 1393u + 280 + 290 + 1200 + 10 + 5);
    EXPECT_EQ(cpus[0].idle, 1210u);
}

TEST(ProcCpuStatParse, BusyPercentNeverWrapsNorDividesByZero)
{
    // Busy is 100 × (1 − Δidle / Δtotal). Half busy: Δtotal 100, Δidle 50 gives 50. A zero or
    // negative Δtotal, or an absent first sample, gives 0, and idle going back with total rising
    // is capped at 100.
    struct {
        proc_cpu_ticks a, b;
        double expect;
    } cases[] = {
        {{true, 1000, 500}, {true, 1100, 550}, 50.0},  // half busy
        {{true, 1000, 500}, {true, 1000, 500}, 0.0},   // zero span
        {{true, 1000, 500}, {true, 1010, 490}, 100.0}, // iowait stepped back
        {{true, 1000, 500}, {true, 900, 400}, 0.0},    // counters went backwards
        {{false, 0, 0}, {true, 100, 50}, 0.0},         // processor came online
    };
    for (const auto& c : cases) {
        double v = proc_cpu_ticks__busy_percent(c.a, c.b);
        EXPECT_DOUBLE_EQ(v, c.expect) << c.a.total << "->" << c.b.total;
    }
}

TEST(ProcMeminfoParse, ReadsBytesAndFallsBackWithoutMemAvailable)
{
    proc_meminfo_fields m;
    ASSERT_TRUE(proc_meminfo__parse(fixture("meminfo"), m));
    // Values given in kB are returned in bytes, multiplied by 1024.
    EXPECT_EQ(m.mem_total, 16318292ull * 1024);
    EXPECT_EQ(m.mem_available, 9081432ull * 1024);
    EXPECT_EQ(m.swap_total, 2097148ull * 1024);
    EXPECT_EQ(m.swap_free, 2090236ull * 1024);
    EXPECT_EQ(m.commit_limit, 10256292ull * 1024);
    EXPECT_EQ(m.committed_as, 12345678ull * 1024);

    // Without MemAvailable, available is MemFree + Buffers + Cached: 100 + 20 + 30 = 150 kB.
    // Without MemTotal the parse fails.
    ASSERT_TRUE(
        proc_meminfo__parse("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 30 kB\n", m));
    EXPECT_EQ(m.mem_available, 150u * 1024);
    EXPECT_FALSE(proc_meminfo__parse("MemFree: 100 kB\n", m));
}

TEST(ProcStatmParse, PagesOfALineAndDamagedLines)
{
    proc_statm_fields m;
    ASSERT_TRUE(proc_statm__parse("2784 1536 1280 5 0 230 0\n", m));
    EXPECT_EQ(m.size, 2784u);
    EXPECT_EQ(m.resident, 1536u);
    EXPECT_EQ(m.shared, 1280u);
    ASSERT_TRUE(proc_statm__parse("0 0 0 0 0 0 0\n", m));
    EXPECT_EQ(m.resident, 0u);

    // Too few fields, a non-number and a negative number are each refused.
    const char* bad[] = {"", "2784 1536 1280\n", "2784 1536 x 5 0 230 0\n", "-1 1 1 1 0 1 0\n"};
    for (const char* text : bad) {
        proc_statm_fields f;
        f.size = 77;
        EXPECT_FALSE(proc_statm__parse(text, f)) << text;
        EXPECT_EQ(f.size, 77u) << "output touched for: " << text;
    }
}

TEST(ProcLoadavgParse, FieldsOfALineAndDamagedLines)
{
    uint32_t pid = 0;
    ASSERT_TRUE(proc_loadavg__parse_last_pid("0.63 1.51 3.36 1/166 27331\n", pid));
    EXPECT_EQ(pid, 27331u);
    // The last pid must be the fifth and last field and fit in 32 bits; 4294967296 is one more
    // than the largest uint32_t.
    for (const char* text : {"", "0.63 1.51 3.36 1/166\n", "0.63 1.51 3.36 1/166 27331 9\n",
                             "0.63 1.51 3.36 1/166 4294967296\n"}) {
        pid = 7;
        EXPECT_FALSE(proc_loadavg__parse_last_pid(text, pid)) << text;
        EXPECT_EQ(pid, 7u) << text;
    }
}

TEST(ProcCmdlineJoin, ArgumentsJoinedAndQuoted)
{
    using namespace std::string_literals;
    // NUL-separated arguments are joined with spaces; one holding a space, or empty, is quoted,
    // and trailing NULs add nothing.
    struct {
        std::string raw, expect;
    } cases[] = {
        {"/bin/sleep\0"s
         "100\0"s,
         "/bin/sleep 100"},
        {"prog\0"s
         "a b\0"s
         "\0"s
         "c\0"s,
         "prog \"a b\" \"\" c"},
        {"sshd: root@pts/0\0\0\0"s, "sshd: root@pts/0"}, // retitled, one text
        {""s, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proc_cmdline__join(c.raw), c.expect);
}

TEST(LibraryNames, ThreeDLibrariesAndLookAlikes)
{
    // Windows names match regardless of case but only with .dll, so d3d11.so fails; mantle64.dll
    // matches while Mantle.dll does not, and libGLU or libglib are not taken for libGL.
    struct {
        const char* name;
        bool is_3d;
    } cases[] = {
        {"libGL.so.1", true},
        {"libGLX_mesa.so.0", true},
        {"libEGL.so.1.1.0", true},
        {"libOpenGL.so.0", true},
        {"libvulkan.so.1", true},
        {"libGLESv2.so.2", true},
        {"libnvidia-glcore.so.535", true},
        {"D3D11.DLL", true},
        {"opengl.dll", true},
        {"OpenGL32.dll", true},
        {"mantle64.dll", true},
        {"vulkan-1.dll", true},
        {"libGLU.so.1", false},
        {"libglib-2.0.so.0", false},
        {"libc.so.6", false},
        {"d3d11.so", false},
        {"Mantle.dll", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(library_name__is_3d(c.name), c.is_3d) << c.name;

    // Paths may hold spaces, as in the first mapping; a pseudo path such as [vdso] and libGLU name
    // no 3D library.
    const char* maps = "55d0a000-55d0b000 r--p 00000000 08:01 123 /usr/bin/my prog\n"
                       "7f00-7f01 r-xp 00000000 08:01 456 /usr/lib/x86_64-linux-gnu/libvulkan.so.1.3\n";
    EXPECT_TRUE(proc_maps__names_3d_library(maps));
    EXPECT_FALSE(proc_maps__names_3d_library("7f00-7f01 r-xp 00000000 00:00 0 [vdso]\n"
                                             "7f00-7f01 r-xp 00000000 08:01 9 /lib/libGLU.so.1\n"));
}

TEST(SmallDecoders, ElfClassKernelBitsExeSuffixAndPriorityRanges)
{
    // Byte 4 of the ELF ident gives the class: 2 means 64-bit, 1 means 32-bit; fewer than five
    // bytes, or no ELF magic, gives 0.
    const uint8_t elf64[] = {0x7f, 'E', 'L', 'F', 2, 1};
    const uint8_t elf32[] = {0x7f, 'E', 'L', 'F', 1, 1};
    const uint8_t script[] = {'#', '!', '/', 'b', 'i'};
    EXPECT_EQ(elf_header__class(elf64, sizeof elf64), 64);
    EXPECT_EQ(elf_header__class(elf32, sizeof elf32), 32);
    EXPECT_EQ(elf_header__class(script, sizeof script), 0);
    EXPECT_EQ(elf_header__class(elf64, 4), 0);

    for (const char* m : {"x86_64", "aarch64", "ppc64le", "s390x", "riscv64", "loongarch64"})
        EXPECT_EQ(machine_name__bits(m), 64) << m;
    for (const char* m : {"i686", "armv7l", "s390", "mips"})
        EXPECT_EQ(machine_name__bits(m), 32) << m;

    EXPECT_EQ(proc_exe__clean("/usr/bin/app (deleted)"), "/usr/bin/app");
    // The suffix is removed only when it ends the path.
    EXPECT_EQ(proc_exe__clean("/opt/x (deleted) y"), "/opt/x (deleted) y");

    // Nice 15–19 is idle, 5–14 below normal, −4 to 4 normal, −9 to −5 above normal, −19 to −10
    // high and −20 realtime; each class's nice value must map back to the same class.
    struct {
        int nice;
        uint32_t cls;
    } ranges[] = {{19, priority_class__idle},         {15, priority_class__idle},
                  {14, priority_class__below_normal}, {5, priority_class__below_normal},
                  {4, priority_class__normal},        {-4, priority_class__normal},
                  {-5, priority_class__above_normal}, {-9, priority_class__above_normal},
                  {-10, priority_class__high},        {-19, priority_class__high},
                  {-20, priority_class__realtime}};
    for (const auto& r : ranges) {
        EXPECT_EQ(priority_class__from_nice(r.nice), r.cls) << r.nice;
        int nice = 99;
        ASSERT_TRUE(priority_class__to_nice(r.cls, nice));
        EXPECT_EQ(priority_class__from_nice(nice), r.cls) << "round trip of " << r.cls;
    }
}
