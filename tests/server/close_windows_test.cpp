/*
 * Drives process_actions' close-windows network command against real and fake X displays and
 * checks the one line it logs for each command. A watched opens a process_info for a child's pid
 * and turns it into the command's process identifier. A process_info__by_pid map of those entries
 * is what network_command is given to look the target up in. log_capture strips the context prefix
 * so lines compare against their tail text, and console_display is set before each command to pick
 * the display it connects to. Tests that need Xvfb skip when it is not found.
 */
#include "server/process_actions.h"

#include "foundation/encoding.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "tests/support/fake_x_display.h"
#include "tests/support/test_children.h"
#include "tests/support/xvfb.h"

#include <chrono>

namespace
{

const std::string bin_dir = QUM_BIN_DIR;
const std::string x_client_path = bin_dir + "/qum_test_x_client";
const std::string target_path = bin_dir + "/qum_test_target";

bool have_program(const char* name)
{
    // Only these three folders are tried, not PATH, so a program installed elsewhere makes the
    // test skip.
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
        if (::access((std::string(dir) + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

struct log_capture {
    std::vector<std::wstring> lines;
    process__log_accessor accessor()
    {
        // The second argument is ignored, so every line is collected alike.
        return [this](const logbuf& line, bool) {
            std::wstring text = line.to_text();
            // The context prefix ends at the first " --> "; the 5 added to its position is that
            // separator's length, so "ctx --> Process ..." keeps only "Process ...". A line
            // without the separator is kept whole.
            const size_t at = text.find(L" --> ");
            lines.push_back(at == std::wstring::npos ? text : text.substr(at + 5));
        };
    }
};

struct watched {
    std::unique_ptr<process_info> info = std::make_unique<process_info>();
    explicit watched(pid_t pid)
    {
        byte_vector scratch;
        // ok records whether the process could be opened; every test asserts it before using info.
        ok = info->open(uint32_t(pid), scratch);
    }
    process__network_command close() const
    {
        // The identifier is built from the pid, path and creation time read when the process was
        // opened.
        return process__network_command(process_command__close_windows,
                                        process_identifier(info->pid, info->path, info->creation_time()));
    }
    bool ok = false;
};

std::wstring label(const process_info& p, const wchar_t* name)
{
    // For pid 4321 and name qum_test_x_client this gives Process "qum_test_x_client:4321", the
    // prefix that each expected log line begins with.
    return L"Process \"" + std::wstring(name) + L":" + std::to_wstring(p.pid) + L"\"";
}

} // namespace

TEST(CloseWindows, DeleteWindowReachesTheClientUnderXvfb)
{
    if (!have_program("Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    x_test::xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not report a display";

    // Asked for two windows, the client prints "ready" and then each window's id on its own line;
    // the log line must list those ids in that order.
    test_child client(x_client_path, {"--windows", "2"}, {"DISPLAY=" + x.display()});
    ASSERT_EQ(client.read_line(), "ready");
    const std::string first = client.read_line(), second = client.read_line();
    // A second client on the same display owns windows that the command must leave alone.
    test_child bystander(x_client_path, {}, {"DISPLAY=" + x.display()});
    ASSERT_EQ(bystander.read_line(), "ready");
    test_child windowless(target_path, {});
    ASSERT_EQ(windowless.read_line(), "ready");

    log_capture log;
    process_actions actions(log.accessor());
    // Every command below gets the console session's display through this callback, so here it
    // points at the Xvfb instance.
    actions.console_display = [&] { return x11_display_target{x.display(), ""}; };
    watched w(client.pid), b(bystander.pid), none(windowless.pid);
    ASSERT_TRUE(w.ok && b.ok && none.ok);
    process_info__by_pid map{
        {w.info->pid, w.info.get()}, {b.info->pid, b.info.get()}, {none.info->pid, none.info.get()}};

    actions.network_command(map, w.close(), 1);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], label(*w.info, L"qum_test_x_client") + L", posted WM_CLOSE to windows: " +
                                std::wstring(ss_utf8_to_wide(first)) + L", " +
                                std::wstring(ss_utf8_to_wide(second)));
    // The client prints "deleted" once its window got the close request and must then exit with
    // status 0 within 5000 ms.
    EXPECT_EQ(client.read_line(), "deleted");
    EXPECT_EQ(client.wait_exit(5000), 0);
    // wait_exit(0) returns -1 while the child still runs, showing the bystander's window was not
    // closed.
    EXPECT_EQ(bystander.wait_exit(0), -1) << "another client's window was closed";

    // A process with no X windows still yields exactly one log line.
    actions.network_command(map, none.close(), 1);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1],
              label(*none.info, L"qum_test_target") + L" -- no found candidate windows to post WM_CLOSE to");
}

TEST(CloseWindows, WithoutADisplayTheCommandFailsWithAReason)
{
    test_child windowless(target_path, {});
    ASSERT_EQ(windowless.read_line(), "ready");
    log_capture log;
    process_actions actions(log.accessor());
    watched p(windowless.pid);
    ASSERT_TRUE(p.ok);
    process_info__by_pid map{{p.info->pid, p.info.get()}};

    struct row {
        const char* display;
        std::wstring reason;
    } rows[] = {
        {"", L"no X display is known for the console session"},
        {":4093", L"cannot open X display \":4093\""},
    };
    // Each row changes only the display the callback returns, and the log is cleared so each
    // command's single line is checked alone.
    for (const row& r : rows) {
        actions.console_display = [&] { return x11_display_target{r.display, ""}; };
        log.lines.clear();
        actions.network_command(map, p.close(), 1);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0],
                  label(*p.info, L"qum_test_target") + L" -- cannot post WM_CLOSE, " + r.reason);
    }
}

// A display that goes away in the middle of the command, or never answers,
// fails that one command with a logged reason: the caller keeps running, is
// held no longer than the bound, and its next command works as before.
TEST(CloseWindows, ALostOrSilentDisplayFailsOnlyThatCommandWithinTheBound)
{
    if (!have_program("Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    test_child windowless(target_path, {});
    ASSERT_EQ(windowless.read_line(), "ready");
    watched p(windowless.pid);
    ASSERT_TRUE(p.ok);
    process_info__by_pid map{{p.info->pid, p.info.get()}};
    log_capture log;
    process_actions actions(log.accessor());
    // The silent-display case below must end within this 800 ms plus a margin, and its expected
    // message quotes the same number.
    actions.close_windows_timeout_ms = 800;

    // Returns how long the command held the caller, measured from just before the call to its
    // return.
    const auto run = [&](const std::string& display) {
        actions.console_display = [&] { return x11_display_target{display, ""}; };
        log.lines.clear();
        const auto start = std::chrono::steady_clock::now();
        actions.network_command(map, p.close(), 1);
        return std::chrono::steady_clock::now() - start;
    };
    const std::wstring failed = label(*p.info, L"qum_test_target") + L" -- cannot post WM_CLOSE, ";

    {
        x_test::xvfb x;
        ASSERT_FALSE(x.display().empty()) << "Xvfb did not report a display";
        // The relay is given Xvfb's display and pid; in dies_after_setup mode it must have killed
        // that server during the command, which the log reports as a lost connection.
        x_test::fake_x_display relay(x_test::fake_x_display::mode::dies_after_setup, x.display(), x.pid());
        if (relay.display().empty())
            GTEST_SKIP() << "no display socket could be made in /tmp/.X11-unix";
        run(relay.display());
        EXPECT_TRUE(relay.killed_server());
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], failed + L"the connection to X display \"" +
                                    std::wstring(ss_utf8_to_wide(relay.display())) + L"\" was lost");
    }
    {
        // This display never answers, so only the timeout can end the command.
        x_test::fake_x_display silent(x_test::fake_x_display::mode::silent);
        ASSERT_FALSE(silent.display().empty());
        const auto held = run(silent.display());
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], failed + L"X display \"" + std::wstring(ss_utf8_to_wide(silent.display())) +
                                    L"\" did not answer within 800 ms");
        EXPECT_GE(held, std::chrono::milliseconds(800));
        // The upper bound allows 2000 ms beyond the timeout for connecting and logging.
        EXPECT_LT(held, std::chrono::milliseconds(800 + 2000)) << "the bound holds the poller no longer";
    }
    // Still here, and the next command is carried out as ever.
    run(":4093");
    // After both failures the same actions object still runs a command to its end and logs its own
    // reason.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], failed + L"cannot open X display \":4093\"");
}
