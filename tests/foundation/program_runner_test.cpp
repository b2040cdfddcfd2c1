/*
 * Exercises the program runner and its helpers: the priority-class name table, argument splitting,
 * file-name extraction, and real runs of a helper child program. The RunProgram fixture gives each
 * test a scratch directory under the system temp path and removes it afterwards. The child is told
 * what to do by the first word of its argument text, and it leaves its results in files in that
 * directory, which the tests read back line by line. unreaped_children reads /proc to check that
 * each started child is eventually waited for, including after failed, aborted or unwaited runs.
 */
#include "foundation/os_helpers.h"
#include "foundation/program_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path is fixed at compile time from QUM_BIN_DIR. Every run test starts this one helper and
// picks its behaviour with the first argument word: args, exit, fds or late.
const wstr child_program = wstr(QUM_BIN_DIR "/qum_test_child");

class RunProgram : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The process id and the test name keep directories of concurrent runs and of different
        // tests apart. remove_all first clears anything left by an earlier run that died before
        // TearDown.
        dir = fs::temp_directory_path() / ("qum_runner_" + std::to_string(getpid()) + "_" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Turns a name inside the scratch directory into the wstr form that run_program takes.
    wstr file(const char* name) const { return wstr((dir / name).string().c_str()); }

    static std::vector<std::string> lines_of(const wstr& path)
    {
        // The wide path is narrowed one character per char before opening. A file that does not
        // exist yields an empty list, because the first getline already fails.
        std::ifstream in(std::string(path.begin(), path.end()));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    fs::path dir;
};

// Children of this process that are still running or were never reaped.
int unreaped_children()
{
    int children = 0;
    // Each thread of the process has its own children list under /proc/self/task, so the lists of
    // all tasks are summed to count children of any thread.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        for (int pid; list >> pid;)
            ++children;
    }
    return children;
}

TEST(PriorityClass, NamesBothWays)
{
    // Each listed value maps to its name. Any value outside the table, zero included, comes back
    // as "UNKNOWN".
    struct {
        uint32_t value;
        const wchar_t* name;
    } names[] = {{0x40, L"Idle"}, {0x4000, L"Below Normal"}, {0x20, L"Normal"}, {0x8000, L"Above Normal"},
                 {0x80, L"High"}, {0x100, L"Realtime"},      {0, L"UNKNOWN"},   {0x10, L"UNKNOWN"}};
    for (auto& n : names)
        EXPECT_EQ(priority_class__to_name(n.value), n.name) << std::hex << n.value;

    // Parsing ignores surrounding blanks and letter case but not inner punctuation. Unmatched
    // text, the empty string and "UNKNOWN" itself all give 0.
    struct {
        const wchar_t* text;
        uint32_t value;
    } parsed[] = {{L" \tbelow NORMAL  ", 0x4000},
                  {L"REALTIME", 0x100},
                  {L"idle", 0x40},
                  {L"Below-Normal", 0},
                  {L"", 0},
                  {L"UNKNOWN", 0}};
    for (auto& p : parsed)
        EXPECT_EQ(priority_class__from_name(p.text), p.value) << wstr(p.text).size();
}

TEST(RunProgramArguments, SplitAndFileName)
{
    // Blanks separate words and quotes group text that holds blanks. Quotes may also sit inside a
    // word, backslash-quote yields a literal quote, and an empty pair yields an empty argument.
    // Shell characters such as ';' stay ordinary text.
    struct {
        const wchar_t* text;
        wstr_list args;
    } cases[] = {
        {L"", {}},
        {L"  \t ", {}},
        {L"abc", {L"abc"}},
        {L" abc  def\t", {L"abc", L"def"}},
        {L"\"two words\" x", {L"two words", L"x"}},
        {L"say \\\"hi\\\"", {L"say", L"\"hi\""}},
        {L"\"\" end", {L"", L"end"}},
        {L"a\"b c\"d", {L"ab cd"}},
        {L"a; rm -rf x", {L"a;", L"rm", L"-rf", L"x"}},
    };
    for (auto& c : cases)
        EXPECT_EQ(run_program__split_arguments(c.text), c.args) << wstr(c.text).size();

    // Both backslash and slash end a directory part, so Windows-style and POSIX-style paths reduce
    // to the last component.
    EXPECT_EQ(run_program__file_name(L"C:\\app\\tool.exe"), L"tool.exe");
    EXPECT_EQ(run_program__file_name(L"/usr/lib/qum/tool"), L"tool");
    EXPECT_EQ(run_program__file_name(L"tool"), L"tool");
}

TEST_F(RunProgram, PassesArgumentVectorWithFileNameFirst)
{
    const wstr out = file("args.txt");
    // argv[0] is the bare file name, not the full path, followed by each split word in order.
    const std::vector<std::string> expected = {"qum_test_child", "args", std::string(out.begin(), out.end()),
                                               "abc", "$HOME;|*"};
    // The same words are sent once quoted and once with a leading blank and no quotes. Both must
    // give the same vector, since $, ;, | and * get no special meaning.
    for (const wstr& text :
         {wstr(L"args ") + out + L" abc \"$HOME;|*\"", wstr(L" args ") + out + L" abc $HOME;|*"}) {
        // Starting at 99 shows whether the call really stores the exit status.
        int code = 99;
        // With run_program__wait_forever the call returns 0 only after the child has ended, and it
        // stores the child's status in code.
        ASSERT_EQ(run_program(child_program, text, run_program__wait_forever, nullptr, &code), 0u);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(lines_of(out), expected) << "no shell ever sees the text";
    }
}

TEST_F(RunProgram, ReportsExitCodeAndFailedStarts)
{
    // Covers zero, a small status and 255, the largest status a POSIX exit can report.
    for (int status : {0, 3, 255}) {
        int code = -7;
        EXPECT_EQ(run_program(child_program, ssformat(L"exit %d", status), run_program__wait_forever, nullptr,
                              &code),
                  0u);
        EXPECT_EQ(code, status);
    }

    int code = -7;
    // A missing program makes the call return a nonzero error value, and code is set to -1 because
    // nothing ran.
    EXPECT_EQ(run_program(file("missing"), L"", run_program__wait_forever, nullptr, &code), 2u);
    EXPECT_EQ(code, -1);
    std::ofstream(dir / "plain.txt") << "not a program";
    // A file that is not executable fails with EACCES. Here the wait argument is 1 and no
    // exit-code pointer is passed.
    EXPECT_EQ(run_program(file("plain.txt"), L"", 1, nullptr), uint32_t(EACCES));
    // Failed starts must not leave any child behind.
    EXPECT_EQ(unreaped_children(), 0);
}

TEST_F(RunProgram, ChildInheritsOnlyStandardDescriptors)
{
    const int leaked = open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    // 0, 1 and 2 are already open, so the new descriptor is at least 3 and would reach the child
    // if the runner passed everything on.
    ASSERT_GE(leaked, 3);
    const wstr out = file("fds.txt");
    ASSERT_EQ(run_program(child_program, L"fds " + out, run_program__wait_forever, nullptr), 0u);
    // Kept open until after the run, so it was open in the parent for the whole start.
    close(leaked);
    EXPECT_EQ(lines_of(out), (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(RunProgram, AbortEndsTheWaitQuicklyAndTheProgramRunsOn)
{
    const wstr done = file("done");
    // run_program reads this flag while waiting. set_at is written by the aborter thread and read
    // only after the join.
    std::atomic<bool> abort{false};
    std::chrono::steady_clock::time_point set_at;
    std::thread aborter([&] {
        std::this_thread::sleep_for(30ms);
        set_at = std::chrono::steady_clock::now();
        abort = true;
    });
    // The program outlives the abort by far, so a busy machine cannot let it
    // end first; the bound on the return is loose for the same reason, yet
    // far below the program's own run.
    int code = 5;
    // The child is told to finish late and then create done. The abort pointer lets the wait end
    // while the child is still running.
    EXPECT_EQ(run_program(child_program, L"late 2000 " + done, run_program__wait_forever, &abort, &code), 0u);
    const auto returned = std::chrono::steady_clock::now();
    aborter.join();
    // Measured from the moment the flag was set, not from the start of the call.
    EXPECT_LT(returned - set_at, 1000ms);
    EXPECT_EQ(code, -1) << "the program had not ended";

    // It keeps running to its end, and is reaped in the background afterwards.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    // Polls for up to 10 s so that the background reaping can complete before the checks.
    while (unreaped_children() != 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(std::string(done.begin(), done.end())));
    EXPECT_EQ(unreaped_children(), 0);
}

TEST_F(RunProgram, WithoutWaitReturnsAtOnceAndStillReaps)
{
    // A wait of 0 makes the call return as soon as the child is started, with no exit code
    // collected.
    EXPECT_EQ(run_program(child_program, L"exit 0", 0, nullptr), 0u);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (unreaped_children() != 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(unreaped_children(), 0);
}

} // namespace
