// The update cycle in the server object itself, with a process source the test
// controls, and a client of the protocol on loopback.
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
#include <memory>

namespace
{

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
    CQUM_Server__options options;
    options.config_folder = tmp.wide() + L"/";
    options.credentials_path = tmp.wide() + L"/credentials.txt";
    options.port_override = free_port();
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

} // namespace
