// The update cycle in the server object itself, with a process source the test
// controls, and a client of the protocol on loopback.
#include "protocol/message_bounds.h"
#include "server/network_server.h"
#include "server_client.h"
#include "server_files_fixture.h"
#include "server_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <memory>

namespace
{

// A server object with its files in the test's folder, on a free loopback port.
CQUM_Server__options server_options(const temp_folder& tmp)
{
    CQUM_Server__options options;
    options.config_folder = tmp.wide() + L"/";
    options.credentials_path = tmp.wide() + L"/credentials.txt";
    options.port_override = free_port();
    return options;
}

// Publishes no process map; the processor loads can be read only once, as
// when /proc/stat cannot be read later on or the processors go offline: the
// source then leaves the caller's values as they are.
class loads_read_once : public server__process_source
{
  public:
    server__process_map* take_process_map() override { return nullptr; }
    void recycle_process_map(server__process_map*) override {}
    void cpu_loads(std::vector<double>& loads) override
    {
        if (calls++ == 0)
            loads = {42.5, 7.25};
        else
            loads.resize(2, 0.0);
    }
    memory_history__record memory_sample() override { return {1000, 400, 600}; }
    uint32_t update_interval() override { return 10; }
    void queue_commands(const std::vector<process__network_command>&) override {}
    void set_rules(const process_rule__list&, const process_rule__list&) override {}
    bool pacekeeper_requested() override { return false; }

    std::atomic<int> calls{0};
};

TEST(UpdateCycle, ProcessorLoadsThatCannotBeReadKeepTheirLastValue)
{
    temp_folder tmp;
    CQUM_Server__options options = server_options(tmp);
    options.make_process_source = [](process__log_accessor) { return std::make_unique<loads_read_once>(); };
    CQUM_Server__Impl server(options);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.is_listening());

    test_client client;
    ASSERT_TRUE(client.connect(uint16_t(options.port_override)));
    ASSERT_TRUE(client.wait_for([&] { return client.samples.size() >= 5; }));
    std::lock_guard lock(client.mutex);
    for (const net_msg__sys_sample& sample : client.samples) {
        EXPECT_EQ(sample.loads, (std::vector<double>{42.5, 7.25}));
        EXPECT_EQ(sample.used, 400u);
    }
}

// Publishes the maps the test hands it and says so through its event, with a
// period far longer than any wait of the test.
class publishing_source : public server__process_source
{
  public:
    ~publishing_source() override
    {
        std::lock_guard lock(mutex);
        for (server__process_map* m : owned) {
            for (auto& [id, s] : *m)
                delete s;
            delete m;
        }
    }
    server__process_map* take_process_map() override
    {
        std::lock_guard lock(mutex);
        return std::exchange(waiting, nullptr);
    }
    void recycle_process_map(server__process_map*) override {}
    void cpu_loads(std::vector<double>& loads) override { loads = {1.0}; }
    memory_history__record memory_sample() override { return {1000, 400, 600}; }
    uint32_t update_interval() override { return 5000; }
    CWaitableObject* map_published() override { return &published; }
    void queue_commands(const std::vector<process__network_command>&) override {}
    void set_rules(const process_rule__list&, const process_rule__list&) override {}
    bool pacekeeper_requested() override { return false; }

    void publish(const std::vector<uint32_t>& pids, const snapshot__text& command_line = {})
    {
        auto* m = new server__process_map;
        for (uint32_t pid : pids) {
            auto* s = new process_info__snapshot;
            s->pid = pid;
            s->path = L"/bin/p" + std::to_wstring(pid);
            s->command_line = command_line;
            s->start_time = 1700000000 + pid;
            (*m)[pid] = s;
        }
        {
            std::lock_guard lock(mutex);
            owned.push_back(m);
            waiting = m;
        }
        published.Set();
    }

    CWaitableObject published;

  private:
    std::mutex mutex;
    server__process_map* waiting = nullptr;
    std::vector<server__process_map*> owned;
};

// A server whose process maps are the ones the test publishes.
struct publishing_server {
    temp_folder tmp;
    CQUM_Server__options options = server_options(tmp);
    publishing_source* source = nullptr;
    std::unique_ptr<CQUM_Server__Impl> server;
    publishing_server()
    {
        options.make_process_source = [this](process__log_accessor) {
            auto s = std::make_unique<publishing_source>();
            source = s.get();
            return s;
        };
        server = std::make_unique<CQUM_Server__Impl>(options);
    }
    uint16_t port() const { return uint16_t(options.port_override); }
};

TEST(UpdateCycle, APublishedMapLeavesAtOnceNotAfterThePeriod)
{
    publishing_server fed;
    ASSERT_TRUE(fed.server->start());
    test_client client;
    ASSERT_TRUE(client.connect(fed.port()));
    // The first map after the handshake is the full state; each later one a
    // difference, each within a fraction of the 5 s period.
    // (Maps taken before the handshake ends reach nobody.)
    bool full = false;
    for (int i = 0; i < 25 && !full; ++i) {
        fed.source->publish({10});
        full = client.wait_for([&] { return !client.full_states.empty(); }, 100);
    }
    ASSERT_TRUE(full);
    for (uint32_t pid : {20u, 30u}) {
        const auto t0 = std::chrono::steady_clock::now();
        fed.source->publish({10, pid});
        ASSERT_TRUE(client.wait_for([&] { return client.table.count(pid) == 1; }, 2500)) << pid;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
    }
}

// Another user's processes with the longest command lines: sent whole, 300
// of them inflate past what a client accepts and every client drops the
// connection as corrupt. They are cut to share the list's budget; when the
// list grows past it, a client in differential mode is sent the records
// again, shorter; and every client ends up holding the same texts.
TEST(UpdateCycle, LongCommandLinesAreCutSoEveryMessageFitsAClient)
{
    publishing_server fed;
    ASSERT_TRUE(fed.server->start());
    const snapshot__text line(std::wstring(256 << 10, L'x'));
    std::vector<uint32_t> pids;
    for (uint32_t pid = 1000; pid < 1300; ++pid)
        pids.push_back(pid);

    auto full_state = [&](test_client& c) {
        for (int i = 0; i < 40; ++i) {
            fed.source->publish(pids, line);
            if (c.wait_for([&] { return !c.full_states.empty() || c.protocol_error; }, 500))
                return true;
        }
        return false;
    };
    auto check = [&](test_client& c, size_t processes) {
        std::lock_guard lock(c.mutex);
        ASSERT_FALSE(c.protocol_error) << "a message was refused";
        ASSERT_EQ(c.table.size(), processes);
        size_t text = 0;
        for (const auto& [id, s] : c.table) {
            EXPECT_LE(s.command_line.size(), message_bound__command_line_chars);
            EXPECT_EQ(s.command_line.str(), line.str().substr(0, s.command_line.size()));
            text += s.path.size() + s.command_line.size() + s.affinity.size() / 4;
        }
        EXPECT_LE(text, message_bound__list_text);
        EXPECT_LE(c.full_states.front().size(), message_bound__payload_bytes);
    };

    test_client first;
    ASSERT_TRUE(first.connect(fed.port()));
    ASSERT_TRUE(full_state(first));
    check(first, pids.size());
    size_t before = 0;
    {
        std::lock_guard lock(first.mutex);
        before = first.table.at(1000).command_line.size();
    }

    // The list doubles: the lines first sent no longer fit beside the new ones.
    for (uint32_t pid = 1300; pid < 1600; ++pid)
        pids.push_back(pid);
    fed.source->publish(pids, line);
    ASSERT_TRUE(first.wait_for([&] { return first.table.size() == pids.size() || first.protocol_error; }, 20000));
    check(first, pids.size());
    {
        std::lock_guard lock(first.mutex);
        EXPECT_LT(first.table.at(1000).command_line.size(), before) << "sent again, shorter";
    }

    test_client second;
    ASSERT_TRUE(second.connect(fed.port()));
    ASSERT_TRUE(full_state(second));
    check(second, pids.size());
    std::scoped_lock both(first.mutex, second.mutex);
    for (uint32_t pid : pids)
        ASSERT_EQ(first.table.at(pid).command_line.size(), second.table.at(pid).command_line.size()) << pid;
}

} // namespace
