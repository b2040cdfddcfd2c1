// The program ended by exit() from inside the toolkit (its display connection
// lost) while other threads still write the client log: the log view measures
// each line with the toolkit's fonts, whose statics the exit handlers take down.
#include "tests/client/app/main_window_fixture.h"

#include "client/net/client_log.h"
#include "foundation/logbuf.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

namespace
{

std::atomic<uint64_t> lines_written{0};

// Registered before the application object exists, so it runs after the
// toolkit's own static destructors, slowly, as one of theirs (a bus connection
// joining its thread) does in the real program. The writer must live through
// it: a writer that died (or hangs in a sanitizer's report while the exit goes
// on) wrote nothing meanwhile, and the child ends with 5.
void last_exit_handler()
{
    const uint64_t before = lines_written.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (lines_written.load() == before)
        _exit(5);
}

const bool last_exit_handler_registered = [] {
    return std::getenv("QUM_TEST_SLOW_EXIT") && std::atexit(last_exit_handler) == 0;
}();

// A connection thread's stream of log lines, bounded in time for a child that
// failed to end.
void write_client_log_lines()
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        const uint64_t n = lines_written.load();
        client_log__write(logbuf__NORMAL(CStdStr<wchar_t>(L"writer"))
                              .append(logbuf::text(L"line " + std::to_wstring(n) + L" of a busy connection")),
                          true);
        lines_written = n + 1;
    }
}

// The window, a writer in full flow, then exit() from the GUI thread. The code
// is 3, which no sanitizer's report ends with.
[[noreturn]] void exit_while_writing(MainWindowFixture& fixture)
{
    alarm(45); // a freeze ends the child by a signal, which fails the test
    fixture.build();
    std::thread(write_client_log_lines).detach();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lines_written < 50 && std::chrono::steady_clock::now() < give_up)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    std::filesystem::remove_all(fixture.folder);
    std::exit(3);
}

} // namespace

using MainWindowExitTest = MainWindowFixture;

TEST_F(MainWindowExitTest, ExitFromAnywhereWhileTheClientLogIsWrittenEndsWithItsCode)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("QUM_TEST_SLOW_EXIT", "1", 1);
    // The font library's own leaks at exit would change the code under a
    // leak checker.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_before = asan ? asan : "";
    setenv("ASAN_OPTIONS", (asan_before.empty() ? "detect_leaks=0" : asan_before + ":detect_leaks=0").c_str(), 1);
    for (int run = 0; run < 3; ++run)
        EXPECT_EXIT(exit_while_writing(*this), ::testing::ExitedWithCode(3), "") << "run " << run;
    unsetenv("QUM_TEST_SLOW_EXIT");
    if (asan)
        setenv("ASAN_OPTIONS", asan_before.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
}
