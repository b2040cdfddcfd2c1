#pragma once
// The real QUM_Server as a child on a free loopback port, with its files in a
// private folder and the shipped passphrase; it can be killed and started
// again on the same port.
#include "tests/server/server_client.h"
#include "tests/server/server_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class client_server_host
{
  public:
    // prepare runs before the server's first start, with the folder that the
    // server takes for its documents folder (its files go below it).
    explicit client_server_host(const std::function<void(const std::filesystem::path&)>& prepare = {})
    {
        static std::atomic<int> n{0};
        folder = std::filesystem::temp_directory_path() /
                 ("qum_client_e2e_" + std::to_string(getpid()) + "_" + std::to_string(n++));
        port = free_port();
        env = server_environment(folder, port);
        if (prepare)
            prepare(folder);
        start();
    }
    ~client_server_host()
    {
        stop();
        remove_run_folder(folder, ::testing::Test::HasFailure());
    }

    // Starts the server and waits until it answers a test client.
    void start()
    {
        server = spawn({std::string(QUM_BIN_DIR) + "/QUM_Server"}, env, (folder / "server.out").string());
        ASSERT_GT(server, 0);
        for (int i = 0; i < 400; ++i) {
            test_client probe;
            if (probe.connect(port))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        FAIL() << "the server does not listen";
    }
    void stop() { kill_server(server); }
    std::wstring address() const { return L"127.0.0.1:" + std::to_wstring(port); }

    std::filesystem::path folder;
    uint16_t port = 0;
    std::vector<std::string> env;
    pid_t server = -1;
};
