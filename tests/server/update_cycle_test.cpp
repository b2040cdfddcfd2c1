// The update cycle in the server object itself, with a process source the test
// controls, and a client of the protocol on loopback.
#include "protocol/message_bounds.h"
#include "server/list_text_budget.h"
#include "server/network_server.h"
#include "server_client.h"
#include "server_files_fixture.h"
#include "server_process.h"
#include "tests/support/cut_texts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <iostream>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <utility>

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

// Publishes an empty process map (a client's state, then the samples behind
// it); the processor loads can be read only once, as when /proc/stat cannot be
// read later on or the processors go offline: the source then leaves the
// caller's values as they are.
class loads_read_once : public server__process_source
{
  public:
    server__process_map* take_process_map() override { return &none; }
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
    server__process_map none;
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

// One process of a published map.
struct published_process {
    uint32_t pid;
    std::wstring path; // empty: /bin/p<pid>
    snapshot__text command_line;
    snapshot__icon icon;
    double cpu_now = 0;
    std::wstring owner = {};
    uint64_t start_time = 0; // 0: 1700000000 + pid
    uint32_t identity_generation = 0;
    bool kernel_thread = false;
};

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
    // The server is done with it: freed, so that a long run of large maps
    // holds only the few in use.
    void recycle_process_map(server__process_map* m) override
    {
        std::lock_guard lock(mutex);
        if (m != waiting)
            free_map(m);
    }
    void cpu_loads(std::vector<double>& loads) override { loads = {1.0}; }
    // Each sample's memory in use is its number, from 1 on, when stamped.
    memory_history__record memory_sample() override { return {1000, stamped ? ++stamp : 400, 600}; }
    uint32_t update_interval() override { return period; }
    CWaitableObject* map_published() override { return &published; }
    void queue_commands(const std::vector<process__network_command>&) override {}
    void set_rules(const process_rule__list&, const process_rule__list&) override {}
    // Asked once a cycle, on the update thread: the place to hold one up.
    bool pacekeeper_requested() override
    {
        if (const int ms = hold_next_cycle_ms.exchange(0)) {
            held_from = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            held_until = std::chrono::steady_clock::now();
            held = true;
        }
        return false;
    }

    void publish(const std::vector<uint32_t>& pids, const snapshot__text& command_line = {})
    {
        std::vector<published_process> processes;
        for (uint32_t pid : pids)
            processes.push_back({pid, {}, command_line, {}});
        publish_list(processes);
    }
    void publish_list(const std::vector<published_process>& processes)
    {
        auto* m = new server__process_map;
        for (const published_process& p : processes) {
            auto* s = new process_info__snapshot;
            s->pid = p.pid;
            s->path = p.path.empty() ? L"/bin/p" + std::to_wstring(p.pid) : p.path;
            s->command_line = p.command_line;
            s->owner_user = p.owner;
            s->start_time = p.start_time ? p.start_time : 1700000000 + p.pid;
            s->identity_generation = p.identity_generation;
            s->kernel_thread = p.kernel_thread ? 1 : 0;
            s->cpu_now = p.cpu_now;
            if (p.icon) {
                s->icon_pixels = p.icon;
                s->icon_width = s->icon_height = 32;
            }
            (*m)[p.pid] = s;
        }
        {
            std::lock_guard lock(mutex);
            // One the server never took goes: it saw none of it.
            if (waiting)
                free_map(std::exchange(waiting, nullptr));
            owned.push_back(m);
            waiting = m;
        }
        published.Set();
    }

    CWaitableObject published;
    // Set before the server starts.
    uint32_t period = 5000;
    bool stamped = false;
    // The next cycle with a map takes this long; when it did (read once held).
    std::atomic<int> hold_next_cycle_ms{0};
    std::atomic<bool> held{false};
    std::chrono::steady_clock::time_point held_from, held_until;

  private:
    uint64_t stamp = 0; // the sampler's
    // Under mutex.
    void free_map(server__process_map* m)
    {
        const auto it = std::find(owned.begin(), owned.end(), m);
        if (it == owned.end())
            return;
        owned.erase(it);
        for (auto& [id, s] : *m)
            delete s;
        delete m;
    }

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

// A server whose cycle follows each map at once, on a 100 ms period, and a
// client handed the state of its first map of these processes.
void start_with_client(publishing_server& fed, test_client& c, const std::vector<uint32_t>& pids)
{
    fed.source->period = 100;
    ASSERT_TRUE(fed.server->start());
    ASSERT_TRUE(c.connect(fed.port()));
    ASSERT_TRUE(c.wait_for([&] { return c.authenticated; }));
    fed.source->publish(pids);
    ASSERT_TRUE(c.wait_for([&] { return !c.full_states.empty(); }));
}

// A cycle held up for seconds (one that builds and compresses the records of
// thousands of new processes on a loaded machine) holds back no sample: they
// go out on the period's clock meanwhile, between the cycle's messages.
TEST(UpdateCycle, SamplesGoOutWhileACycleIsHeldUp)
{
    publishing_server fed;
    test_client client;
    ASSERT_NO_FATAL_FAILURE(start_with_client(fed, client, {1, 2}));
    ASSERT_TRUE(client.wait_for([&] { return !client.full_states.empty() && !client.sample_times.empty(); }));
    fed.source->hold_next_cycle_ms = 3000;
    fed.source->publish({1, 2, 3});
    ASSERT_TRUE(client.wait_for([&] { return fed.source->held.load(); }, 60000));
    std::lock_guard lock(client.mutex);
    const auto during = std::count_if(client.sample_times.begin(), client.sample_times.end(), [&](auto t) {
        return t > fed.source->held_from + std::chrono::milliseconds(200) && t < fed.source->held_until;
    });
    // About 28 at the period; a few whatever the machine's load.
    EXPECT_GE(during, 3) << "the samples waited for the cycle";
}

// While the poller publishes no new map (a pass over thousands of new
// processes on a loaded machine takes seconds), a newcomer still gets its
// state: the list the other clients hold, with the messages since behind it.
TEST(UpdateCycle, ANewcomerGetsItsStateWhileNoNewMapComes)
{
    publishing_server fed;
    test_client first;
    ASSERT_NO_FATAL_FAILURE(start_with_client(fed, first, {1, 2, 3}));
    ASSERT_TRUE(first.wait_for([&] { return first.table.size() == 3; }));
    test_client later;
    ASSERT_TRUE(later.connect(fed.port()));
    ASSERT_TRUE(later.wait_for([&] { return !later.full_states.empty() && later.samples.size() >= 2; }));
    std::lock_guard lock(later.mutex);
    EXPECT_EQ(later.table.size(), 3u);
    EXPECT_FALSE(later.protocol_error);
}

// A difference of megabytes (hundreds of new processes with long command
// lines) goes out in parts of about a megabyte, which together carry every
// change.
TEST(UpdateCycle, ALargeDifferenceGoesInPartsThatTogetherCarryEveryChange)
{
    publishing_server fed;
    test_client client;
    ASSERT_NO_FATAL_FAILURE(start_with_client(fed, client, {1}));
    std::vector<published_process> list{{1, {}, {}, {}}};
    for (uint32_t pid = 2; pid <= 601; ++pid)
        list.push_back({pid, {}, snapshot__text(std::wstring(10000, wchar_t(L'a' + pid % 26))), {}});
    fed.source->publish_list(list);
    ASSERT_TRUE(client.wait_for([&] { return client.table.size() == list.size(); }, 60000));
    std::lock_guard lock(client.mutex);
    for (const published_process& p : list)
        EXPECT_EQ(client.table[p.pid].command_line.str(), p.command_line.str()) << p.pid;
    // 600 records of 20 KB: 12 MB in one message before.
    EXPECT_LT(client.largest_payload[uint8_t(net_msg__type::difference_update)], uint64_t(2) << 20);
    EXPECT_FALSE(client.protocol_error);
}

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

// A newcomer's state brings the history up to it and the stream behind it the
// samples after: each sample once, oldest first, whether the newcomer is the
// first client of a fresh server that waits for the first list or comes later,
// and whether its state is made at once or, for a large list, aside while the
// cycles go on.
TEST(UpdateCycle, ANewcomerGetsEachSampleOnceAndInOrder)
{
    struct list_case {
        const char* name;
        uint32_t processes;
        size_t line_chars;
    };
    const list_case cases[] = {{"a small list", 3, 8}, {"a list made aside", 600, 10000}};
    for (const list_case& lc : cases) {
        SCOPED_TRACE(lc.name);
        publishing_server fed;
        fed.source->period = 40;
        fed.source->stamped = true;
        ASSERT_TRUE(fed.server->start());
        std::vector<published_process> list;
        const snapshot__text line(std::wstring(lc.line_chars, L'x'));
        for (uint32_t pid = 1; pid <= lc.processes; ++pid)
            list.push_back({pid, {}, line, {}});
        // Each waits through cycles without a list, then for as long as its
        // state takes to be made.
        test_client first, later;
        for (test_client* c : {&first, &later}) {
            ASSERT_TRUE(c->connect(fed.port()));
            ASSERT_TRUE(c->wait_for([&] { return c->authenticated; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            bool full = false;
            for (int i = 0; i < 200 && !full; ++i) {
                fed.source->publish_list(list);
                full = c->wait_for([&] { return !c->full_states.empty(); }, 50);
            }
            ASSERT_TRUE(full);
        }
        for (test_client* c : {&first, &later}) {
            size_t had = 0;
            ASSERT_TRUE(c->wait_for([&] { return (had = c->samples_in_order.size()) >= 1; }));
            ASSERT_TRUE(c->wait_for([&] { return c->samples_in_order.size() >= had + 8; }));
            std::lock_guard lock(c->mutex);
            std::vector<uint64_t> stamps;
            for (const net_msg__sys_sample& s : c->samples_in_order)
                stamps.push_back(s.used);
            std::vector<uint64_t> once_in_order(stamps.size());
            std::iota(once_in_order.begin(), once_in_order.end(), 1);
            EXPECT_EQ(stamps, once_in_order) << (c == &first ? "the first client" : "a later one");
        }
    }
}
// Another user's processes with the longest command lines: sent whole, a
// few hundred of them inflate past what a client accepts and every client drops the
// connection as corrupt. They are cut to share the list's budget; when the
// list grows past it, the new ones are cut and what a client in differential
// mode holds stays; and every client ends up holding the same texts.
TEST(UpdateCycle, LongCommandLinesAreCutSoEveryMessageFitsAClient)
{
    publishing_server fed;
    ASSERT_TRUE(fed.server->start());
    const snapshot__text line(std::wstring(256 << 10, L'x'));
    // As many as take two thirds of the budget with the most of each line a
    // client shows: they go whole, twice as many do not.
    const uint32_t n = uint32_t(list_text_budget__bytes * 2 / 3 / message_bound__command_line_chars);
    std::vector<uint32_t> pids;
    for (uint32_t pid = 1000; pid < 1000 + n; ++pid)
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
            EXPECT_NE(text_held_of(s.command_line.str(), line.str()), text_held::other);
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

    // The list doubles: the new lines are cut to share the budget, and the
    // lines first sent stay as they were.
    auto grow_to = [&](uint32_t count) {
        for (uint32_t pid = 1000 + uint32_t(pids.size()); pid < 1000 + count; ++pid)
            pids.push_back(pid);
        fed.source->publish(pids, line);
        return first.wait_for([&] { return first.table.size() == pids.size() || first.protocol_error; },
                              20000);
    };
    ASSERT_TRUE(grow_to(2 * n));
    check(first, pids.size());
    {
        std::lock_guard lock(first.mutex);
        EXPECT_EQ(first.table.at(1000).command_line.size(), before) << "a held line is not sent again";
        EXPECT_LT(first.table.at(1000 + n).command_line.size(), before);
    }
    // A newcomer may be sent the list kept from before the list doubled; the
    // differences right behind it bring it level with the first.
    test_client second;
    ASSERT_TRUE(second.connect(fed.port()));
    ASSERT_TRUE(full_state(second));
    auto level = [&] {
        std::scoped_lock both(first.mutex, second.mutex);
        if (second.table.size() != pids.size())
            return false;
        for (uint32_t pid : pids)
            if (first.table.at(pid).command_line.size() != second.table.at(pid).command_line.size())
                return false;
        return true;
    };
    for (int i = 0; i < 40 && !level(); ++i) {
        fed.source->publish(pids, line);
        second.wait_for([&] { return second.protocol_error; }, 500);
    }
    check(second, pids.size());
    std::scoped_lock both(first.mutex, second.mutex);
    for (uint32_t pid : pids)
        ASSERT_EQ(first.table.at(pid).command_line.size(), second.table.at(pid).command_line.size()) << pid;
}

// Publishes the list until the client has its full state (maps taken before
// its handshake ends reach nobody).
bool full_state_of(publishing_server& fed, test_client& c, const std::vector<published_process>& list)
{
    for (int i = 0; i < 40; ++i) {
        fed.source->publish_list(list);
        if (c.wait_for([&] { return !c.full_states.empty() || c.protocol_error; }, 500))
            return !c.protocol_error;
    }
    return false;
}

// Publishes the list until the client holds exactly its processes.
bool holds(publishing_server& fed, test_client& c, const std::vector<published_process>& list)
{
    auto same = [&] {
        if (c.table.size() != list.size())
            return false;
        for (const published_process& p : list)
            if (c.table.count(p.pid) == 0)
                return false;
        return true;
    };
    for (int i = 0; i < 20; ++i) {
        fed.source->publish_list(list);
        if (c.wait_for([&] { return same() || c.protocol_error; }, 1000))
            return !c.protocol_error;
    }
    return false;
}

// How a client holds each process's command line and icon.
struct held_texts {
    size_t whole = 0, cut = 0, icons = 0;
    size_t shortest_cut = SIZE_MAX, longest_cut = 0, longest_whole = 0;
};

// Under the client's lock; processes it does not hold yet do not count.
held_texts texts_held_unlocked(test_client& c, const std::vector<published_process>& list)
{
    held_texts h;
    for (const published_process& p : list) {
        const auto it = c.table.find(p.pid);
        if (it == c.table.end())
            continue;
        if (text_held_of(it->second.command_line.str(), p.command_line.str()) == text_held::cut)
            ++h.cut;
    }
    return h;
}

held_texts texts_held(test_client& c, const std::vector<published_process>& list)
{
    held_texts h;
    std::lock_guard lock(c.mutex);
    for (const published_process& p : list) {
        const process_info__snapshot& s = c.table.at(p.pid);
        const std::wstring_view full = p.command_line.str(), got = s.command_line.str();
        const text_held held = text_held_of(got, full);
        EXPECT_NE(held, text_held::other) << p.pid;
        if (held == text_held::whole) {
            ++h.whole;
            h.longest_whole = std::max(h.longest_whole, full.size());
        } else {
            ++h.cut;
            h.shortest_cut = std::min(h.shortest_cut, got.size());
            h.longest_cut = std::max(h.longest_cut, got.size());
        }
        h.icons += s.icon_bytes().empty() ? 0 : 1;
    }
    return h;
}

// Ten thousand ordinary processes, one command line of 10,000 characters and
// 3,000 of 8,000, each process with an icon: the lines fit the list's budget
// and go whole, icons are what go. 2,000 more with paths of 3,800 characters
// pass the budget: they come without icons and what clients hold stays as it
// was sent (nothing is sent again). 6,000 more take the list past its hard
// bound: then every icon goes and only the longest texts are cut, all to one
// length, in one go. Once those 8,000 end, every line goes whole again.
TEST(UpdateCycle, CommandLinesGoWholeWhileTheyFitAndOnlyTheLongestAreCutPastTheBudget)
{
    publishing_server fed;
    ASSERT_TRUE(fed.server->start());
    const snapshot__icon icon = snapshot__icon_share(byte_vector(1024, 7));
    const snapshot__text ordinary(L"/usr/bin/sleep 1000 --an-option=value"),
        longest(std::wstring(10000, L'a')), long_line(std::wstring(8000, L'b'));
    std::vector<published_process> list;
    for (uint32_t pid = 1000; pid < 11000; ++pid)
        list.push_back({pid, {}, ordinary, icon});
    list.push_back({11000, {}, longest, icon});
    for (uint32_t pid = 11001; pid < 14001; ++pid)
        list.push_back({pid, {}, long_line, icon});
    std::vector<published_process> crowded = list;
    for (uint32_t pid = 20000; pid < 22000; ++pid)
        crowded.push_back({pid, L"/" + std::wstring(3799, L'd'), ordinary, icon});

    test_client watcher;
    ASSERT_TRUE(watcher.connect(fed.port()));
    ASSERT_TRUE(full_state_of(fed, watcher, list));
    held_texts h = texts_held(watcher, list);
    EXPECT_EQ(h.whole, list.size()) << "every line fits";
    EXPECT_GT(h.icons, 0u);
    EXPECT_LT(h.icons, list.size()) << "the icons together pass the budget";
    const size_t icons_before = h.icons;

    auto only_additions_since = [&](size_t from) {
        std::lock_guard lock(watcher.mutex);
        for (size_t i = from; i < watcher.removals_and_additions.size(); ++i)
            EXPECT_EQ(watcher.removals_and_additions[i].kind, 0) << watcher.removals_and_additions[i].id;
    };
    auto entries_now = [&] {
        std::lock_guard lock(watcher.mutex);
        return watcher.removals_and_additions.size();
    };
    size_t entries_before = entries_now();
    ASSERT_TRUE(holds(fed, watcher, crowded));
    only_additions_since(entries_before);
    h = texts_held(watcher, crowded);
    EXPECT_EQ(h.whole, crowded.size()) << "what was sent whole stays whole";
    EXPECT_EQ(h.icons, icons_before) << "the new processes come without icons, the held ones keep theirs";

    for (uint32_t pid = 40000; pid < 46000; ++pid)
        crowded.push_back({pid, L"/" + std::wstring(3799, L'e'), ordinary, icon});
    ASSERT_TRUE(holds(fed, watcher, crowded));
    ASSERT_TRUE(watcher.wait_for([&] { return texts_held_unlocked(watcher, crowded).cut == 3001; }, 10000))
        << "past the hard bound the longest lines are cut";
    h = texts_held(watcher, crowded);
    EXPECT_EQ(h.icons, 0u) << "icons go before any line is cut";
    EXPECT_EQ(h.cut, 3001u) << "only the 3,001 longest lines are cut";
    EXPECT_EQ(h.shortest_cut, h.longest_cut) << "all to one length";
    EXPECT_LE(h.longest_whole, h.shortest_cut);
    EXPECT_GT(h.shortest_cut, 37u);

    // A new client's full state, and the differences that come right behind
    // it, hold what the others were sent, within the budget. (A list this
    // large goes to newcomers as compressed some cycles before.)
    test_client newcomer;
    ASSERT_TRUE(newcomer.connect(fed.port()));
    ASSERT_TRUE(full_state_of(fed, newcomer, crowded));
    auto same_lines = [&] {
        for (const published_process& p : crowded) {
            const auto it = newcomer.table.find(p.pid);
            if (it == newcomer.table.end() ||
                it->second.command_line.str() != watcher.table.at(p.pid).command_line.str())
                return false;
        }
        return true;
    };
    ASSERT_TRUE(newcomer.wait_for([&] {
        std::lock_guard lock(watcher.mutex);
        return same_lines();
    }));
    {
        std::scoped_lock both(watcher.mutex, newcomer.mutex);
        EXPECT_LE(newcomer.full_states.front().size(), list_text_budget__hard_bytes);
        EXPECT_FALSE(newcomer.protocol_error);
    }

    // Processes that come while the list is past its budget take what room
    // is left: what the others were sent stays, and is not sent again.
    entries_before = entries_now();
    for (uint32_t pid = 30000; pid < 30005; ++pid) {
        crowded.push_back({pid, {}, long_line, icon});
        ASSERT_TRUE(holds(fed, watcher, crowded));
    }
    only_additions_since(entries_before);

    ASSERT_TRUE(holds(fed, watcher, list));
    ASSERT_TRUE(watcher.wait_for(
        [&] {
            for (const published_process& p : list)
                if (watcher.table.at(p.pid).command_line.size() != p.command_line.size())
                    return false;
            return true;
        },
        5000))
        << "the cut lines go whole again";
    EXPECT_GT(texts_held(watcher, list).icons, 0u) << "and icons come back as far as they fit";
    ASSERT_TRUE(newcomer.wait_for([&] { return newcomer.table.size() == list.size(); }));
    std::scoped_lock both(watcher.mutex, newcomer.mutex);
    ASSERT_FALSE(watcher.protocol_error || newcomer.protocol_error);
    for (const published_process& p : list) {
        ASSERT_EQ(newcomer.table.at(p.pid).command_line.str(), p.command_line.str()) << p.pid;
        ASSERT_EQ(newcomer.table.at(p.pid).icon_bytes(), watcher.table.at(p.pid).icon_bytes()) << p.pid;
    }
}

// What a client counts of a list against its list bound: characters of the
// texts, a quarter of the icon and affinity bytes.
size_t client_list_text(const std::map<uint32_t, process_info__snapshot>& table)
{
    size_t text = 0;
    for (const auto& [id, s] : table)
        text += s.owner_user.size() + s.owner_domain.size() + s.path.size() + s.command_line.size() +
                (s.icon_bytes().size() + s.affinity.size()) / 4;
    return text;
}

// As many processes as a client takes, each with an ordinary command line of
// 200 characters and an owner and path of 124 bytes together (services of a
// large machine: the same few programs, their arguments differing), go with
// every line whole, within what a client accepts, and stay so.
TEST(UpdateCycle, AsManyProcessesAsAClientTakesGoWithOrdinaryCommandLinesWhole)
{
    publishing_server fed;
    ASSERT_TRUE(fed.server->start());
    const snapshot__icon icon = snapshot__icon_share(byte_vector(1024, 7));
    const wchar_t* programs[] = {L"java",  L"python3",    L"node",    L"postgres",
                                 L"nginx", L"php-fpm8.2", L"gunicorn"};
    std::vector<published_process> list;
    list.reserve(message_bound__processes);
    for (uint32_t i = 0; i < message_bound__processes; ++i) {
        const std::wstring program = programs[i % 7];
        std::wstring path = L"/srv/tenants/customer-" + std::to_wstring(i % 500) + L"/releases/" +
                            std::to_wstring(20260000 + i % 37) + L"/bin/" + program;
        path.insert(path.rfind(L'/'), 116 - path.size(), L'x');
        wchar_t token[17];
        std::swprintf(token, 17, L"%016llx", (unsigned long long)(i * 0x9E3779B97F4A7C15ull));
        std::wstring line = path + L" --instance=" + std::to_wstring(i) + L" --token=" + token +
                            L" --config=/etc/tenants/" + std::to_wstring(i % 500) + L".yaml --log-level=info";
        line.resize(200, L' ');
        line.back() = L'.';
        list.push_back({2 + i, path, snapshot__text(line), icon, 0, L"www-data"});
    }
    ASSERT_EQ(ss_wide_to_utf8(list[0].owner).size() + ss_wide_to_utf8(list[0].path).size(), 124u);

    test_client watcher;
    ASSERT_TRUE(watcher.connect(fed.port()));
    ASSERT_TRUE(full_state_of(fed, watcher, list));
    auto every_line_whole = [&](test_client& c) {
        std::lock_guard lock(c.mutex);
        ASSERT_FALSE(c.protocol_error) << "a message was refused";
        ASSERT_EQ(c.table.size(), list.size());
        for (const published_process& p : list) {
            const process_info__snapshot& s = c.table.at(p.pid);
            ASSERT_EQ(s.command_line.str(), p.command_line.str()) << p.pid;
            ASSERT_EQ(s.path, p.path) << p.pid;
        }
        EXPECT_LE(client_list_text(c.table), message_bound__list_text);
    };
    every_line_whole(watcher);
    size_t full_payload = 0, full_frame = 0;
    {
        std::lock_guard lock(watcher.mutex);
        full_payload = watcher.largest_payload[4];
        full_frame = watcher.largest_frame[4];
    }
    EXPECT_LE(full_payload, list_text_budget__bytes);
    EXPECT_LE(full_frame, message_bound__payload_bytes);

    // The next cycles send each its changed numbers, nothing again.
    for (published_process& p : list)
        p.cpu_now = 1.0;
    auto changed = [&] {
        return watcher.table.at(2).cpu_now == 1.0 && watcher.table.rbegin()->second.cpu_now == 1.0;
    };
    for (int i = 0; i < 20 && !watcher.wait_for(changed, 1000); ++i)
        fed.source->publish_list(list);
    every_line_whole(watcher);
    std::lock_guard lock(watcher.mutex);
    EXPECT_TRUE(changed());
    EXPECT_TRUE(watcher.removals_and_additions.empty()) << "a record went again";
    std::cerr << list.size() << " processes: full state " << full_payload << " bytes (" << full_frame
              << " on the wire), list text as a client counts it " << client_list_text(watcher.table) << "\n";
}

// A kernel thread is renamed by the work it takes up ("kworker/0:1-events",
// then "kworker/0:1-mm_percpu_wq"): the same process with another path. A
// client connected before is sent the new one as an exec is (the removal and
// the addition of the id, next to each other), so it holds what a newcomer
// gets; no line is logged for it (a machine renames several a second), while
// a user process's exec still is.
TEST(UpdateCycle, AKernelThreadsNewNameReachesTheClientsConnectedBefore)
{
    publishing_server fed;
    ASSERT_TRUE(fed.server->start());
    std::vector<published_process> list = {
        {2, L"kthreadd", {}, {}, 0, L"root", 0, 0, true},
        {40, L"kworker/0:1-events", {}, {}, 0, L"root", 0, 0, true},
        {1000, L"/usr/bin/worker", L"/usr/bin/worker --once", {}, 0, L"nobody"},
    };
    test_client watcher;
    ASSERT_TRUE(watcher.connect(fed.port()));
    ASSERT_TRUE(full_state_of(fed, watcher, list));
    ASSERT_TRUE(holds(fed, watcher, list));
    const size_t before = watcher.differences_applied();

    // As the poller gives them: a new identity for each.
    list[1].path = L"kworker/0:1-mm_percpu_wq";
    list[1].identity_generation = 1;
    list[2].path = L"/usr/bin/other";
    list[2].command_line = L"/usr/bin/other --once";
    list[2].identity_generation = 1;
    auto renamed = [&] {
        return watcher.table.count(40) && watcher.table.at(40).path == list[1].path &&
               watcher.table.count(1000) && watcher.table.at(1000).path == list[2].path;
    };
    for (int i = 0; i < 20 && !watcher.wait_for(renamed, 1000); ++i)
        fed.source->publish_list(list);
    ASSERT_TRUE(watcher.wait_for([&] { return renamed() && watcher.log_has(L"Process ADDED PID[1000]"); }));
    {
        std::lock_guard lock(watcher.mutex);
        ASSERT_FALSE(watcher.protocol_error);
        EXPECT_NE(watcher.removal_then_addition(40, before), 0u);
        EXPECT_NE(watcher.removal_then_addition(1000, before), 0u);
        EXPECT_EQ(watcher.table.at(40).start_time, 1700000040u);
        EXPECT_TRUE(watcher.log_has(L"Process REMOVED PID[1000]"));
        EXPECT_FALSE(watcher.log_has(L"PID[40]")) << "a new name is no process starting or ending";
    }

    test_client newcomer;
    ASSERT_TRUE(newcomer.connect(fed.port()));
    ASSERT_TRUE(full_state_of(fed, newcomer, list));
    std::scoped_lock both(watcher.mutex, newcomer.mutex);
    for (const published_process& p : list) {
        EXPECT_EQ(newcomer.table.at(p.pid).path, watcher.table.at(p.pid).path) << p.pid;
        EXPECT_EQ(newcomer.table.at(p.pid).command_line, watcher.table.at(p.pid).command_line) << p.pid;
    }
}

// More processes than a client takes: the list goes to no client. A client in
// differential mode keeps what it holds and, once the list fits again, is sent
// everything that changed since its last difference (processes gone, new ones,
// new values); a client that authenticates meanwhile waits for a full state it
// can read, and gets nothing of the full state's messages before it.
TEST(UpdateCycle, AListPastTheProcessBoundReachesNoClientAndTheNextDifferenceCarriesItsChanges)
{
    publishing_server fed;
    ASSERT_TRUE(fed.server->start());
    std::vector<published_process> before, past, after;
    for (uint32_t pid = 1; pid <= 100; ++pid)
        before.push_back({pid, {}, L"p", {}, 1.0});
    for (uint32_t pid = 51; pid <= 51 + message_bound__processes; ++pid)
        past.push_back({pid, {}, L"p", {}, pid == 60 ? 2.0 : 1.0});
    for (uint32_t pid = 51; pid <= 150; ++pid)
        after.push_back({pid, {}, L"p", {}, pid == 60 ? 2.0 : 1.0});
    after.push_back({60000, {}, L"p", {}, 1.0});

    test_client watcher;
    ASSERT_TRUE(watcher.connect(fed.port()));
    ASSERT_TRUE(full_state_of(fed, watcher, before));
    ASSERT_TRUE(holds(fed, watcher, before));

    // A cycle with the list past the bound has gone by once the client has
    // its sample.
    auto cycle_past = [&](test_client& c) {
        size_t samples = 0;
        {
            std::lock_guard lock(c.mutex);
            samples = c.samples.size();
        }
        fed.source->publish_list(past);
        return c.wait_for([&] { return c.samples.size() > samples; });
    };
    ASSERT_TRUE(cycle_past(watcher));
    test_client newcomer;
    ASSERT_TRUE(newcomer.connect(fed.port()));
    ASSERT_TRUE(newcomer.wait_for([&] { return newcomer.authenticated; }));
    // Two more cycles with the newcomer among the targets (it is sent no
    // sample before its state: the watcher's tell).
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(cycle_past(watcher));
    {
        std::scoped_lock both(watcher.mutex, newcomer.mutex);
        EXPECT_EQ(watcher.table.size(), before.size()) << "no difference went out";
        for (uint8_t type : newcomer.types)
            EXPECT_TRUE(type == 0 || type == 3 || type == 8)
                << "message " << int(type) << " before any full state";
    }

    ASSERT_TRUE(holds(fed, watcher, after));
    // The line comes after the difference, in the cycle's new lines.
    ASSERT_TRUE(watcher.wait_for([&] { return watcher.log_has(L"within what a client accepts again"); }));
    ASSERT_TRUE(newcomer.wait_for([&] { return !newcomer.full_states.empty() || newcomer.protocol_error; }));
    ASSERT_TRUE(newcomer.wait_for([&] { return newcomer.table.size() == after.size(); }));
    std::scoped_lock both(watcher.mutex, newcomer.mutex);
    ASSERT_FALSE(watcher.protocol_error || newcomer.protocol_error);
    for (test_client* c : {&watcher, &newcomer}) {
        ASSERT_EQ(c->table.size(), after.size());
        for (const published_process& p : after) {
            ASSERT_EQ(c->table.count(p.pid), 1u) << p.pid;
            EXPECT_EQ(c->table.at(p.pid).cpu_now, p.cpu_now) << p.pid;
        }
    }
    const auto first_process_message = std::find_if(newcomer.types.begin(), newcomer.types.end(),
                                                    [](uint8_t t) { return t != 0 && t != 3 && t != 8; });
    EXPECT_EQ(*first_process_message, 4) << "the full state comes first";
    size_t past_lines = 0, back_lines = 0;
    for (const std::wstring& line : watcher.log_lines) {
        past_lines += line.find(L"passes what a client accepts") != std::wstring::npos;
        back_lines += line.find(L"within what a client accepts again") != std::wstring::npos;
    }
    EXPECT_EQ(past_lines, 1u) << "one line while the list is past the bound";
    EXPECT_EQ(back_lines, 1u);
}

} // namespace
