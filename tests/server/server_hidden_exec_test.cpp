// Another user's process with address randomisation off (setarch -R, open to
// every user) runs another program of the same file name, path length and
// argument lengths, then itself again, step by step: the name and the memory
// layout its stat line shows stay the same through every exec, and the
// program file through the second and later ones. The server must still send
// each exec as the old process's removal and the new one's addition.
// QUM_Server runs as a child; the process runs as user nobody (setpriv).
#include "server_client.h"
#include "server_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace
{

// Fields 26 to 28 and 45 to 51 of the stat line: where the kernel placed the
// program's code, stack, data, arguments and environment.
std::string layout_of(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    const size_t close = s.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream rest(s.substr(close + 2));
    std::string field, layout;
    for (int i = 3; i <= 51 && rest >> field; ++i)
        if ((i >= 26 && i <= 28) || i >= 45)
            layout += field + " ";
    return layout;
}

std::string cmdline_of(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

class ServerHiddenExec : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "running a process as another user (setpriv) needs root";
        if (::access("/usr/bin/setarch", X_OK) != 0)
            GTEST_SKIP() << "setarch is not installed";
        folder = std::filesystem::temp_directory_path() / ("qum_hidden_exec_" + std::to_string(getpid()));
        port = free_port();
        env = server_environment(folder, port);
        // Two copies of one program, in folders of equal name length, that
        // user nobody may run.
        const auto programs = folder / "programs";
        for (const auto& copy : {programs / "a" / "worker", programs / "b" / "worker"}) {
            std::filesystem::create_directories(copy.parent_path());
            std::filesystem::copy_file(QUM_BIN_DIR "/qum_test_target", copy);
            std::filesystem::permissions(copy.parent_path(), std::filesystem::perms(0755));
        }
        std::filesystem::permissions(programs, std::filesystem::perms(0755));
        std::filesystem::permissions(folder, std::filesystem::perms(0755));
        a = (programs / "a" / "worker").string();
        b = (programs / "b" / "worker").string();
    }
    void TearDown() override
    {
        if (input >= 0)
            ::close(input);
        kill_children(children);
        kill_server(server);
        remove_run_folder(folder, HasFailure());
    }
    // The server (behind `wrapper`, a command that runs it) and a client
    // that holds its full state.
    void start_server(std::vector<std::string> wrapper = {})
    {
        wrapper.push_back(std::string(QUM_BIN_DIR) + "/QUM_Server");
        server = spawn(wrapper, env, (folder / "server.out").string());
        ASSERT_GT(server, 0);
        for (int i = 0; i < 400 && !client.connect(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_TRUE(client.wait_for([&] { return !client.full_states.empty(); })) << "no full state";
    }
    // The worker, as user nobody with address randomisation off, once the
    // client lists it.
    void start_worker()
    {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        pid = spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                     "/usr/bin/setarch", "-R", a, "--exec-line-on-input", "s1"},
                    {"PATH=/usr/bin:/bin"}, "/dev/null", fds[0]);
        ::close(fds[0]);
        input = fds[1];
        ASSERT_GT(pid, 0);
        children.push_back(pid);
        path = a;
        command_line = a + " --exec-line-on-input s1";
        ASSERT_TRUE(client.wait_for([&] {
            const auto it = client.table.find(uint32_t(pid));
            return it != client.table.end() && it->second.path == wide(path) &&
                   it->second.command_line == wide(command_line);
        })) << "the worker was never listed";
        layout = layout_of(pid);
        ASSERT_FALSE(layout.empty());
    }
    // The worker runs `program` with the same arguments but `step` as the
    // last: the client is sent the old process's removal, right after it in
    // the same message the new one's addition, within two passes of the exec,
    // with the REMOVED and ADDED lines in that order.
    void exec_is_sent(const std::string& program, const std::string& step)
    {
        const uint32_t id = uint32_t(pid);
        const std::string new_command_line = program + " --exec-line-on-input " + step;
        const size_t before = client.differences_applied();
        const std::string line = new_command_line + "\n";
        ASSERT_EQ(::write(input, line.data(), line.size()), ssize_t(line.size()));
        const std::string wanted = program + '\0' + "--exec-line-on-input" + '\0' + step + '\0';
        for (int i = 0; i < 1000 && cmdline_of(pid) != wanted; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(cmdline_of(pid), wanted) << "the exec did not happen";
        ASSERT_EQ(layout_of(pid), layout) << "the layout moved, so this run cannot show the fault";
        const size_t exec_done = client.differences_applied();

        size_t pair_in = 0;
        ASSERT_TRUE(client.wait_for([&] {
            return (pair_in = client.removal_then_addition(id, before)) != 0;
        })) << "no removal followed by an addition";
        EXPECT_LE(pair_in, exec_done + 2) << "later than two passes after the exec";

        const std::wstring removed = L"Process REMOVED PID[" + std::to_wstring(pid) + L"]: \"" + wide(path) +
                                     L"\" : cmdline[" + wide(command_line) + L"]";
        const std::wstring added = L"Process ADDED PID[" + std::to_wstring(pid) + L"]: \"" + wide(program) +
                                   L"\" : cmdline[" + wide(new_command_line) + L"]";
        EXPECT_TRUE(client.wait_for([&] { return client.log_has(added); })) << ss_wide_to_utf8(added);
        std::lock_guard lock(client.mutex);
        const auto& lines = client.log_lines;
        const auto at = [&](const std::wstring& text) {
            return std::find_if(lines.begin(), lines.end(),
                                [&](const std::wstring& l) { return l.find(text) != std::wstring::npos; });
        };
        EXPECT_LT(at(removed), at(added)) << ss_wide_to_utf8(removed);
        EXPECT_EQ(client.table[id].path, wide(program));
        EXPECT_EQ(client.table[id].command_line, wide(new_command_line));
        path = program;
        command_line = new_command_line;
    }
    static std::wstring wide(const std::string& text) { return ss_utf8_to_wide(text); }

    std::filesystem::path folder;
    uint16_t port = 0;
    std::vector<std::string> env;
    pid_t server = -1;
    std::vector<pid_t> children;
    test_client client;
    int input = -1;
    pid_t pid = -1;
    std::string a, b;
    // What the server was last sent of the worker, and its layout.
    std::string path, command_line, layout;
};

} // namespace

// Another program of the same name and lengths, then the same one again and
// again.
TEST_F(ServerHiddenExec, EveryExecUnderAFixedLayoutIsSentAsARemovalThenAnAddition)
{
    start_server();
    start_worker();
    for (const char* step : {"s2", "s3", "s4"}) {
        SCOPED_TRACE(step);
        exec_is_sent(b, step);
    }
}

// A server that may not hear the kernel's announcements says so, and still
// tells an exec into another program file by that file.
TEST_F(ServerHiddenExec, WithoutTheAnnouncementsAnExecIsToldByItsProgramFile)
{
    start_server({"/usr/bin/setpriv", "--bounding-set=-net_admin"});
    start_worker();
    exec_is_sent(b, "s2");
    std::ifstream out(folder / "server.out");
    const std::string output((std::istreambuf_iterator<char>(out)), {});
    EXPECT_NE(output.find("missing capabilities CAP_NET_ADMIN"), std::string::npos) << output;
    std::lock_guard lock(client.mutex);
    EXPECT_EQ(std::count_if(client.log_lines.begin(), client.log_lines.end(),
                            [](const std::wstring& l) {
                                return l.find(L"exec announcements cannot be heard") != std::wstring::npos &&
                                       l.find(L"CAP_NET_ADMIN") != std::wstring::npos;
                            }),
              1);
}
