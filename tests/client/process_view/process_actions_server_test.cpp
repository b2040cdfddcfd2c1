// The actions menu against the real server: confirmed items reach a child
// process of the test at once and change it.
#include "client/net/network_client.h"
#include "client/process_view/process_actions.h"
#include "client/process_view/process_list.h"
#include "client/process_view/process_list_model.h"
#include "foundation/encoding.h"
#include "foundation/os_helpers.h"
#include "server/server_config.h"
#include "tests/client/net/client_server_host.h"
#include "tests/client/net/pump_client.h"
#include "tests/support/test_children.h"

#include "tests/client/process_view/fake_server.h"
#include "tests/client/process_view/find_action.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QVBoxLayout>

#include <sched.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace
{

// Zeroes the set first, so if sched_getaffinity fails the result reads as no CPUs at all.
cpu_set_t affinity_of(pid_t pid)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(pid, sizeof(set), &set);
    return set;
}

// readlink does not add a terminating null, so the string is built from the returned length; an
// empty string means the link could not be read.
std::string exe_of(pid_t pid)
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// VmRSS is given in kB: a line "VmRSS:   16484 kB" gives stoull(" 16484 kB") = 16484, which stops
// at the space, times 1024 = 16879616 bytes; 0 when no such line is read.
uint64_t vm_rss_bytes(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Resolves symlinks so the result can be compared with the /proc exe link, which names the
// resolved file; falls back to the path as given when realpath fails.
std::string real(const char* path)
{
    char buf[PATH_MAX];
    return ::realpath(path, buf) ? buf : path;
}

} // namespace

TEST(ProcessActionsServer, ConfirmedCommandsChangeAChildAtOnce)
{
    client_server_host host;
    CQUM_Client client({}, {}, {});
    ASSERT_EQ(client.Connect(host.address(), server_config__default_passphrase), 0);
    test_child target(QUM_BIN_DIR "/qum_test_target", {"--idle", "2"});
    process_actions__inputs inputs;
    // Succeeds only once the child is in the client's map and a system sample has set the CPU
    // count; inputs is rebuilt from scratch on each try, so it holds just the latest snapshot,
    // read under the data lock.
    auto listed = [&] {
        auto& d = client.process_data();
        CriticalSection_EntryWrapper guard(d.lock);
        const auto it = d.map.find(uint32_t(target.pid));
        if (it == d.map.end() || client.cpu_count() == 0)
            return false;
        const process_info__snapshot& s = it->second;
        inputs = {};
        inputs.add(process_identifier(uint32_t(target.pid), s.path, s.start_time), s.affinity,
                   s.priority_class, s.priority_known());
        return true;
    };
    ASSERT_TRUE(pump(client, listed)) << "the child and a system sample arrive";
    EXPECT_EQ(inputs.levels[0], 2); // Normal

    QWidget owner;
    client__process_actions actions(&owner, &owner, client);
    int questions = 0;
    // Any plain message counts as a failure, while every yes/no question is answered yes and
    // counted.
    prompt_calls yes;
    yes.ok = [](QWidget*, const std::wstring& m) {
        ADD_FAILURE() << QString::fromStdWString(m).toStdString();
    };
    yes.yes_no = [&](QWidget*, const std::wstring&) {
        ++questions;
        return true;
    };
    actions.set_prompts(yes);
    QMenu menu;
    actions.Setup_ActionsMenu(menu, inputs);

    // The check reads the child's nice value from the system itself, not from the client's list.
    find_action(menu, {"Immediate Actions", "Process Priority", "Below Normal"})->trigger();
    EXPECT_TRUE(pump(client, [&] { return nice_of(target.pid) == 10; }))
        << "the nice value follows the class";

    const uint32_t cpus = client.cpu_count();
    // Worked example for the expected count: with 4 CPUs, "All even" keeps CPUs 0 and 2, and
    // (4+1)/2 = 2; with 5 CPUs it keeps 0, 2 and 4, and (5+1)/2 = 3.
    if (cpus >= 2) {
        find_action(menu, {"Immediate Actions", "Affinity", "All even"})->trigger();
        EXPECT_TRUE(pump(client, [&] {
            const cpu_set_t set = affinity_of(target.pid);
            return CPU_ISSET(0, &set) && !CPU_ISSET(1, &set) && uint32_t(CPU_COUNT(&set)) == (cpus + 1) / 2;
        })) << "the even CPUs of the server, and no others";
    }

    find_action(menu, {"Immediate Actions", "Kill Process", "Forceful"})->trigger();
    int status = 0;
    // waitpid with WNOHANG reaps the child once it has died, and WIFSIGNALED then tells a kill
    // from a normal exit.
    EXPECT_TRUE(pump(client, [&] { return ::waitpid(target.pid, &status, WNOHANG) == target.pid; }));
    EXPECT_TRUE(WIFSIGNALED(status));
    target.pid = -1;
    // One question per triggered action: priority and kill, plus affinity when that branch ran.
    EXPECT_EQ(questions, cpus >= 2 ? 3 : 2);
    client.Disconnect();
}

// Linux keeps the pid across exec: the row of a child that runs another
// program while the client watches turns into that program within two
// passes, and a terminate sent from the row reaches it. Before that, its
// working set is its VmRSS to the byte.
TEST(ProcessActionsServer, ChildThatExecsShowsItsNewProgramAndEndsFromItsRow)
{
    client_server_host host;
    CQUM_Client client({}, {}, {});
    process_view__temp_folder folder;
    QUM__client_config config{true, folder.wide()};
    int updates = 0;
    QWidget window;
    // The list installs its callback through this setter and clears it with an empty one; the
    // wrapper counts every update the client delivers to it.
    auto* list = new client__process_list(
        &window,
        [&](CQUM_Client::process_data_callback callback) {
            if (!callback) {
                client.set_callback__process_data({});
                return;
            }
            client.set_callback__process_data([&updates, callback](CQUM_Client__process_data& data) {
                ++updates;
                callback(data);
            });
        },
        config);
    (new QVBoxLayout(&window))->addWidget(list);
    window.show();
    ASSERT_EQ(client.Connect(host.address(), server_config__default_passphrase), 0);
    // The child holds 16 MB, prints "ready", and runs /bin/sleep when a line arrives on its input.
    test_child target(QUM_BIN_DIR "/qum_test_target", {"--mb", "16", "--exec-on-input", "/bin/sleep", "300"});
    ASSERT_EQ(target.read_line(), "ready");
    const uint32_t pid = uint32_t(target.pid);
    auto shows = [&](const char* executable) {
        const client__process_list__row* row = list->model_of_list().row_of(pid);
        return row && row->text[plc__executable].toStdString() == executable;
    };
    ASSERT_TRUE(pump(client, [&] { return shows("qum_test_target"); }));
    const uint64_t resident = vm_rss_bytes(target.pid);
    // 16u << 20 is 16777216 bytes, the 16 MB the child was started with.
    EXPECT_GE(resident, 16u << 20);
    // The working set must match the VmRSS value read once above exactly, not just come close to
    // it.
    EXPECT_TRUE(pump(client, [&] { return list->model_of_list().row_of(pid)->working_set == resident; }))
        << list->model_of_list().row_of(pid)->working_set << " against VmRSS " << resident;

    // The update count is taken only after /proc shows the new program, so only updates from after
    // the exec are counted.
    ASSERT_EQ(::write(target.to_child, "go\n", 3), 3);
    const std::string sleep_path = real("/bin/sleep");
    ASSERT_TRUE(pump(client, [&] { return exe_of(target.pid) == sleep_path; }));
    const int updates_at_exec = updates;
    ASSERT_TRUE(pump(client, [&] { return shows("sleep"); }));
    // The pass under way and the next; on a loaded machine up to two updates
    // sent before the exec may still be waiting to be applied.
    EXPECT_LE(updates - updates_at_exec, 4) << "the pass under way and the next";
    // The row is looked up again, because the rows seen before the exec may have been replaced.
    const client__process_list__row* row = list->model_of_list().row_of(pid);
    EXPECT_EQ(row->text[plc__full_path].toStdString(), sleep_path);
    EXPECT_EQ(row->text[plc__cmdline].toStdString(), "/bin/sleep 300");

    // Selecting by the row's position across all columns makes selected_processes return this
    // process alone.
    list->selectionModel()->select(list->model_of_list().index(row->position, 0),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    const auto selected = list->selected_processes();
    ASSERT_EQ(selected.size(), 1u);
    const auto& s = selected[0];
    // The identifier carries the path and start time as the list now holds them, that is, the
    // program run after the exec.
    process_actions__inputs inputs;
    inputs.add(process_identifier(s.pid, s.full_path, s.start_time), s.affinity, s.priority_class,
               s.priority_known());
    client__process_actions actions(&window, &window, client);
    prompt_calls yes;
    yes.ok = [](QWidget*, const std::wstring& m) {
        ADD_FAILURE() << QString::fromStdWString(m).toStdString();
    };
    yes.yes_no = [](QWidget*, const std::wstring&) { return true; };
    actions.set_prompts(yes);
    QMenu menu;
    actions.Setup_ActionsMenu(menu, inputs);
    find_action(menu, {"Immediate Actions", "Kill Process", "Forceful"})->trigger();
    int status = 0;
    EXPECT_TRUE(pump(client, [&] { return ::waitpid(target.pid, &status, WNOHANG) == target.pid; }));
    EXPECT_TRUE(WIFSIGNALED(status));
    target.pid = -1;
    client.Disconnect();
}
