// The service shell: its states, the stop control and the status reports that
// reach a service manager through NOTIFY_SOCKET.
#include "platform/service.h"
#include "server/service_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

// A datagram socket bound where NOTIFY_SOCKET points, standing in for the
// service manager.
class fake_service_manager
{
  public:
    fake_service_manager()
    {
        path = std::filesystem::temp_directory_path() / ("qum_notify_" + std::to_string(getpid()));
        std::filesystem::remove(path);
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        timeval timeout{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~fake_service_manager()
    {
        unsetenv("NOTIFY_SOCKET");
        close(fd);
        std::filesystem::remove(path);
    }
    std::string receive()
    {
        char buffer[512];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }

    std::filesystem::path path;
    int fd = -1;
    bool bound = false;
};

struct counted_server : service__server {
    explicit counted_server(std::atomic<int>& alive) : alive(alive) { ++alive; }
    ~counted_server() override { --alive; }
    std::atomic<int>& alive;
};

} // namespace

TEST(ServiceNotify, WithoutNotifySocketNothingIsSent)
{
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(service__notify("READY=1"), 0);
}

TEST(ServiceNotify, StatesReachTheServiceManagerInOrder)
{
    fake_service_manager manager;
    ASSERT_TRUE(manager.bound);
    std::atomic<int> alive{0};
    service_shell shell([&alive] { return std::make_unique<counted_server>(alive); });

    // A stop before the service runs is not accepted.
    shell.control(service_shell::control__stop);
    EXPECT_EQ(shell.state(), service__state::start_pending);

    std::thread service([&shell] { shell.run(); });
    EXPECT_EQ(manager.receive(), "READY=1");
    for (int i = 0; i < 200 && alive.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(alive.load(), 1);
    // Interrogate and unknown codes change nothing.
    shell.control(service_shell::control__interrogate);
    shell.control(77);
    EXPECT_EQ(shell.state(), service__state::running);

    shell.control(service_shell::control__stop);
    shell.control(service_shell::control__stop); // the second one is ignored
    EXPECT_EQ(manager.receive(), "STOPPING=1");
    service.join();
    EXPECT_EQ(shell.state(), service__state::stopped);
    EXPECT_EQ(alive.load(), 0) << "the server object is destroyed before the service reports stopped";
}

// READY=1 goes out only once the server has started (it listens); a server
// that cannot start ends the service non-zero without ever reporting ready.
TEST(ServiceNotify, ReadyOnlyOnceTheServerStarted)
{
    fake_service_manager manager;
    ASSERT_TRUE(manager.bound);
    std::atomic<int> alive{0};
    std::atomic<bool> started{false};
    service_shell shell([&] {
        // A start that takes a while, as a bind that is retried does.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto server = std::make_unique<counted_server>(alive);
        started = true;
        return server;
    });
    std::thread service([&shell] { EXPECT_EQ(shell.run(), 0); });
    EXPECT_EQ(manager.receive(), "READY=1");
    EXPECT_TRUE(started.load()) << "ready was reported before the server had started";
    shell.control(service_shell::control__stop);
    EXPECT_EQ(manager.receive(), "STOPPING=1");
    service.join();

    service_shell failing([] { return std::unique_ptr<service__server>(); });
    EXPECT_EQ(failing.run(), 1);
    EXPECT_EQ(failing.state(), service__state::stopped);
    EXPECT_EQ(manager.receive(), "") << "a server that never listened is never ready";
}

TEST(ServiceNotify, FailedReportIsNotFatal)
{
    // A socket name nobody listens on: the reports fail and the service still stops.
    setenv("NOTIFY_SOCKET", "/nonexistent/qum/notify", 1);
    std::atomic<int> alive{0};
    service_shell shell([&alive] { return std::make_unique<counted_server>(alive); });
    std::thread service([&shell] { shell.run(); });
    while (shell.state() != service__state::running)
        std::this_thread::yield();
    shell.control(service_shell::control__stop);
    service.join();
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(shell.state(), service__state::stopped);
}

TEST(ServiceCapabilities, MissingOnesAreNamed)
{
    const auto required = service__required_capabilities();
    const auto missing = service__missing_capabilities();
    EXPECT_EQ(required.size(), 6u);
    if (geteuid() != 0)
        GTEST_SKIP() << "root holds every capability; not running as root here";
    EXPECT_TRUE(missing.empty());
    EXPECT_TRUE(ElevateToken());
}

TEST(ServiceUnit, SystemdAcceptsTheUnit)
{
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    const std::string unit = std::string(QUM_TEST_SOURCE_DIR) + "/../packaging/qum-server.service";
    // verify checks that ExecStart can be executed, so the unit is checked with
    // a program of this build in its place (the test children are always built;
    // the server program may not be in every tree).
    const auto dir = std::filesystem::temp_directory_path() / ("qum_unit_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string text;
    {
        FILE* f = std::fopen(unit.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
            text.append(buffer, n);
        std::fclose(f);
    }
    EXPECT_NE(text.find("Type=notify"), std::string::npos);
    EXPECT_NE(text.find("Description=QUM Backend-Server"), std::string::npos);
    EXPECT_EQ(text.find("ProtectProc=invisible"), std::string::npos);
    EXPECT_EQ(text.find("ProcSubset=pid"), std::string::npos);
    const std::string from = "/usr/local/lib/qum/QUM_Server";
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), std::string(QUM_BIN_DIR) + "/qum_test_child");
    const auto copy = dir / "qum-server.service";
    {
        FILE* f = std::fopen(copy.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    const auto log = dir / "verify.txt";
    const int rc =
        std::system(("systemd-analyze verify " + copy.string() + " >" + log.string() + " 2>&1").c_str());
    std::string output;
    if (FILE* f = std::fopen(log.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
            output.append(buffer, n);
        std::fclose(f);
    }
    std::filesystem::remove_all(dir);
    // Without a running system manager (a container) verify cannot load units at all.
    if (rc != 0 && (output.find("Failed to") != std::string::npos && output.find("bus") != std::string::npos))
        GTEST_SKIP() << "systemd-analyze cannot run here: " << output;
    EXPECT_EQ(output.find("qum-server.service:"), std::string::npos) << output;
    EXPECT_EQ(rc, 0) << output;
}
