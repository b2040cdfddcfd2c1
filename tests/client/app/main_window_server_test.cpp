// The main window against the real server on loopback.
#include "tests/client/app/main_window_fixture.h"
#include "tests/client/net/client_server_host.h"

#include "client/app/connect_dialog.h"
#include "client/app/statusbar.h"
#include "client/config/client_config.h"
#include "client/editors/rule_editor.h"
#include "client/net/network_client.h"
#include "client/process_view/cpu_graph.h"
#include "client/process_view/process_actions.h"
#include "client/process_view/process_list.h"
#include "client/process_view/process_list_model.h"
#include "client/widgets/fader_form.h"
#include "client/widgets/log_display__impl.h"
#include "client/widgets/simple_blitter.h"
#include "foundation/encoding.h"
#include "foundation/os_helpers.h"
#include "protocol/process_rule.h"
#include "protocol/rule_path_form.h"
#include "tests/client/process_view/find_action.h"
#include "tests/client/scripted_prompts.h"
#include "tests/support/test_children.h"

#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTabBar>
#include <QTimer>

#include <sched.h>

#include <fstream>
#include <sstream>

namespace
{

// The server's first passes over every process are slow under the sanitizers
// on a loaded machine.
constexpr int server_wait_ms = 90000;

// The number of pixels of exactly this colour in the Server tab's view.
int pixels_of(client__logger__Impl& pane, QColor colour)
{
    const QImage image = pane.grab().toImage().convertToFormat(QImage::Format_RGB32);
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += image.pixel(x, y) == colour.rgb();
    return n;
}

// The list's row of a process; -1 while it is not listed.
int row_of(client__process_list& list, pid_t pid)
{
    client__process_list__model& model = list.model_of_list();
    for (int r = 0; r < model.rowCount(); ++r)
        if (model.row_at(r)->pid == uint32_t(pid))
            return r;
    return -1;
}

// Selects the process's row, presses and releases the right button over it
// and, in the menu that opens, triggers the item of the path. False when no
// menu opened or the item is missing.
bool choose_from_actions_menu(client__process_list& list, pid_t pid, std::initializer_list<const char*> path)
{
    const int row = row_of(list, pid);
    if (row < 0)
        return false;
    const QModelIndex index = list.model_of_list().index(row, 0);
    list.scrollTo(index);
    list.selectRow(row);
    const QPoint at = list.visualRect(index).center();
    bool chosen = false;
    // Fires inside the menu's own loop; gone with this function if no menu opened.
    QTimer chooser;
    when_menu_opens(chooser, [&](QMenu& menu) {
        if (QAction* item = find_action(menu, path)) {
            item->trigger();
            chosen = true;
        }
        menu.close();
    });
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, QPointF(at), QPointF(list.viewport()->mapToGlobal(at)), Qt::RightButton,
                          type == QEvent::MouseButtonPress ? Qt::RightButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(list.viewport(), &event);
    }
    return chosen;
}

std::wstring this_program()
{
    return ss_utf8_to_wide(std::filesystem::read_symlink("/proc/self/exe").string());
}

// The window on a real server with an idle child to act on; the test answers
// the window's questions.
struct window_with_a_child {
    client_server_host host;
    QUM__client_instance__Impl& w;
    test_child target{QUM_BIN_DIR "/qum_test_target", {"--idle", "2"}};
    scripted_prompts prompts;

    explicit window_with_a_child(MainWindowFixture& fixture)
        : w(fixture.build({"QUM_Client"}, host.address()))
    {
        w.main_form().resize(900, 700);
        w.actions().set_prompts(prompts.calls());
    }
};

// Connected to the real server, the window shows the server's log in its
// colours, the live totals and status, and follows the Pacekeeper in its tray.
TEST_F(MainWindowFixture, ConnectedToTheRealServer)
{
    client_server_host host;
    QUM__client_instance__Impl& w = build({"QUM_Client"}, host.address());
    w.main_form().resize(900, 700);

    // Totals from the server's process map, recomputed when updates arrive.
    auto map_size = [&] {
        CQUM_Client__process_data& data = w.network().process_data();
        CriticalSection_EntryWrapper guard(data.lock);
        return data.map.size();
    };
    ASSERT_TRUE(pump_until(
        [&] {
            const size_t n = map_size();
            return n > 1 && w.statusbar().processes_total().get_text() == "Processes: " + std::to_string(n);
        },
        server_wait_ms))
        << w.statusbar().processes_total().get_text();
    EXPECT_NE(w.statusbar().threads_total().get_text(), "Threads: 0");
    EXPECT_NE(w.statusbar().handles_total().get_text(), "Handles: 0");
    EXPECT_TRUE(pump_until(
        [&] {
            return w.statusbar().status_line().get_text() ==
                   "Status: data-exchange (live) [127.0.0.1:" + std::to_string(host.port) + "]";
        },
        server_wait_ms))
        << w.statusbar().status_line().get_text();
    EXPECT_NE(w.process_data_state(), 0u);
    // The views in their panes are fed through the window's tick.
    EXPECT_TRUE(
        pump_until([&] { return w.processes().model_of_list().rowCount() == static_cast<int>(map_size()); },
                   server_wait_ms));
    EXPECT_TRUE(w.processes().drawing_enabled()) << "drawing resumed by the tick";
    EXPECT_EQ(w.processes().parentWidget(), &w.list_pane());
    EXPECT_EQ(w.processes().geometry(), QRect(QPoint(0, 0), w.list_pane().size()));
    EXPECT_EQ(w.cpu_graph().parentWidget(), &w.graph_pane());
    EXPECT_TRUE(pump_until([&] { return w.cpu_graph().draw_count() > 0; }, server_wait_ms));

    // The Server tab holds the server's lines, drawn in the level colours.
    client__logger__Impl& server = w.log_panel().server_pane();
    EXPECT_EQ(w.log_panel().tab_bar().currentIndex(), 0);
    // The backlog is applied a slice per tick.
    ASSERT_TRUE(pump_until([&] { return server.get_text().find(L"CQUM_Server") != std::wstring::npos; },
                           server_wait_ms));
    ASSERT_TRUE(pump_until(
        [&] {
            return pixels_of(server, QColor(0, 255, 255)) > 20 &&
                   pixels_of(server, QColor(255, 255, 255)) > 20;
        },
        server_wait_ms))
        << "NORMAL and TIMESTAMP colours";
    EXPECT_GT(pixels_of(server, QColor(50, 50, 50)), 1000) << "the panel background";

    // A rule asking for the Pacekeeper while this program runs turns the tray
    // icon to the blocked one; the rule without it turns it back.
    process_rule rule;
    rule.name = L"main window pacekeeper";
    rule.trigger = process_rule__trigger_constantly;
    rule.scope = process_rule__scope_both;
    rule.pacekeeper = 1;
    rule.parse_text(this_program());
    process_rule__list rules;
    ASSERT_TRUE(rules.put(rule));
    const size_t icons_before = tray->icons.size();
    w.network().write_variable(L"SERVER__rules_parallel", rules.to_hex_text());
    EXPECT_TRUE(pump_until([&] { return tray->icons.back() == w.icon_file__blocked(); }, server_wait_ms));
    EXPECT_EQ(tray->icons.size(), icons_before + 1) << "set once per change";
    // Hidden, the tray still follows.
    w.hide_window();
    rules.rules[0].pacekeeper = 0;
    w.network().write_variable(L"SERVER__rules_parallel", rules.to_hex_text());
    EXPECT_TRUE(pump_until([&] { return tray->icons.back() == w.icon_file__main(); }, server_wait_ms));

    // An orderly end: the connection stops before the window closes.
    w.request_exit();
    EXPECT_EQ(w.run(), 0);
    EXPECT_FALSE(w.network().is_running());
}

// Connecting elsewhere leaves nothing of the old server's list: while the new
// address refuses, the totals read 0 and no list counts as received.
TEST_F(MainWindowFixture, ConnectingWhereNothingListensShowsNoTotals)
{
    client_server_host host;
    QUM__client_instance__Impl& w = build({"QUM_Client"}, host.address());
    ASSERT_TRUE(pump_until(
        [&] {
            const std::string total = w.statusbar().processes_total().get_text();
            return total.rfind("Processes: ", 0) == 0 && total != "Processes: 0";
        },
        server_wait_ms));
    const std::string nobody = "127.0.0.1:" + std::to_string(free_port());
    client__connect_dialog__set_hook([&](client__connect_dialog& d) {
        d.address_field().setText(QString::fromStdString(nobody));
        d.confirm_button().click();
    });
    w.OnMenu__Connect();
    client__connect_dialog__set_hook({});
    ASSERT_TRUE(pump_until([&] {
        return w.statusbar().status_line().get_text() ==
               "Status: [" + nobody + "] => timeout, will try again...";
    })) << w.statusbar().status_line().get_text();
    // The status has its own thread: the totals follow on the window's next tick.
    EXPECT_TRUE(pump_until([&] {
        return w.statusbar().processes_total().get_text() == "Processes: 0" &&
               w.statusbar().threads_total().get_text() == "Threads: 0" &&
               w.statusbar().handles_total().get_text() == "Handles: 0";
    })) << w.statusbar().processes_total().get_text();
    EXPECT_FALSE(w.network().process_data_received()) << "the rule lists' connected check";
    EXPECT_EQ(w.process_data_state(), 0u);
}

// A server that refuses the passphrase is named in the status bar and, once,
// in the Client tab, however often the client tries again.
TEST_F(MainWindowFixture, WrongPassphraseIsNamed)
{
    client_server_host host;
    {
        QUM__client_config config(true, (folder / "client").wstring() + L"/");
        config.passphrase.set(L"not the passphrase");
        ASSERT_TRUE(config.commit(nullptr));
    }
    QUM__client_instance__Impl& w = build({"QUM_Client"}, host.address());
    const std::wstring named =
        L"the server closed the connection before authentication: check the passphrase";
    ASSERT_TRUE(pump_until([&] {
        return w.statusbar().status_line().get_text().find(ss_wide_to_utf8(named)) != std::string::npos;
    })) << w.statusbar().status_line().get_text();
    auto count = [&](const std::wstring& text) {
        size_t n = 0;
        const std::wstring log = client_log();
        for (size_t at = log.find(text); at != std::wstring::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(pump_until([&] { return count(L"=> connecting...") >= 3; }));
    EXPECT_EQ(count(named), 1u);
}

// A right click on a child's row opens the window's actions menu; what is
// confirmed there reaches the child through the server.
TEST_F(MainWindowFixture, ActionsMenuOnAChildsRowChangesTheChild)
{
    window_with_a_child child(*this);
    QUM__client_instance__Impl& w = child.w;
    test_child& target = child.target;
    scripted_prompts& prompts = child.prompts;
    ASSERT_TRUE(
        pump_until([&] { return row_of(w.processes(), target.pid) >= 0 && w.network().cpu_count() > 0; },
                   server_wait_ms));

    prompts.answers = {true};
    ASSERT_TRUE(choose_from_actions_menu(w.processes(), target.pid,
                                         {"Immediate Actions", "Process Priority", "Below Normal"}));
    EXPECT_TRUE(pump_until([&] { return nice_of(target.pid) == 10; }, server_wait_ms));

    const uint32_t cpus = w.network().cpu_count();
    const char* preset = cpus >= 2 ? "All even" : "Use everything (all cores)";
    prompts.answers = {true};
    ASSERT_TRUE(
        choose_from_actions_menu(w.processes(), target.pid, {"Immediate Actions", "Affinity", preset}));
    EXPECT_TRUE(pump_until(
        [&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            sched_getaffinity(target.pid, sizeof(set), &set);
            return CPU_ISSET(0, &set) && (cpus < 2 || !CPU_ISSET(1, &set)) &&
                   uint32_t(CPU_COUNT(&set)) == (cpus >= 2 ? (cpus + 1) / 2 : cpus);
        },
        server_wait_ms));

    prompts.answers = {true};
    ASSERT_TRUE(choose_from_actions_menu(w.processes(), target.pid,
                                         {"Immediate Actions", "Kill Process", "Forceful"}));
    int status = 0;
    EXPECT_TRUE(
        pump_until([&] { return ::waitpid(target.pid, &status, WNOHANG) == target.pid; }, server_wait_ms));
    EXPECT_TRUE(WIFSIGNALED(status));
    target.pid = -1;
    ASSERT_EQ(prompts.messages.size(), 3u) << "one question per action, nothing else";
    EXPECT_NE(prompts.messages[0].find(L"set \"Below Normal\" priority"), std::wstring::npos);
    EXPECT_NE(prompts.messages[2].find(L"qum_test_target:"), std::wstring::npos);
}

// "Profile Actions" hands the selected process to the open rule editor, and
// says so when the editor is closed.
TEST_F(MainWindowFixture, ProfileActionsAddTheSelectedProcessToTheOpenRuleEditor)
{
    window_with_a_child child(*this);
    QUM__client_instance__Impl& w = child.w;
    test_child& target = child.target;
    scripted_prompts& prompts = child.prompts;
    ASSERT_TRUE(pump_until([&] { return row_of(w.processes(), target.pid) >= 0; }, server_wait_ms));

    ASSERT_TRUE(
        choose_from_actions_menu(w.processes(), target.pid, {"Profile Actions", "ADD", "By filename"}));
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_EQ(prompts.messages[0].rfind(L"Rule-editor must be open first.", 0), 0u);

    w.rules_editor().load_rule(process_rule(), client__rule_editor__rule_type::parallel, L"");
    ASSERT_TRUE(w.rules_editor().visible());
    ASSERT_TRUE(
        choose_from_actions_menu(w.processes(), target.pid, {"Profile Actions", "ADD", "By filename"}));
    ASSERT_TRUE(
        choose_from_actions_menu(w.processes(), target.pid, {"Profile Actions", "ADD", "By full-path"}));
    process_rule rule;
    w.rules_editor().get_rule(rule);
    const std::wstring path = std::filesystem::canonical(QUM_BIN_DIR "/qum_test_target").wstring();
    EXPECT_EQ(rule.text(), L"*/qum_test_target\n" + path);
    EXPECT_EQ(prompts.messages.size(), 1u);
}

// A program run from folders another user named with line breaks, one folder
// path naming a program inside it: ADD by full path puts one line into the
// editor, and that line, sent as a rule, sets that process to Idle and not
// the program named inside its path.
TEST_F(MainWindowFixture, AddFromAPathWithLineBreaksMakesOneLineForThatProgramOnly)
{
    const std::filesystem::path named = std::filesystem::canonical(QUM_BIN_DIR "/qum_test_target");
    const std::filesystem::path top =
        std::filesystem::temp_directory_path() / ("qum_rule_form_" + std::to_string(::getpid()));
    const std::filesystem::path folder = top.string() + "/x\n" + named.string() + "\n";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(named, folder / "prog", std::filesystem::copy_options::overwrite_existing);
    struct cleanup {
        std::filesystem::path top;
        ~cleanup() { std::filesystem::remove_all(top); }
    } removed{top};

    window_with_a_child child(*this); // runs the program named inside the path
    QUM__client_instance__Impl& w = child.w;
    test_child odd((folder / "prog").string(), {"--idle", "2"});
    ASSERT_TRUE(pump_until(
        [&] { return row_of(w.processes(), child.target.pid) >= 0 && row_of(w.processes(), odd.pid) >= 0; },
        server_wait_ms));

    w.rules_editor().load_rule(process_rule(), client__rule_editor__rule_type::parallel, L"");
    ASSERT_TRUE(choose_from_actions_menu(w.processes(), odd.pid, {"Profile Actions", "ADD", "By full-path"}));
    process_rule rule;
    w.rules_editor().get_rule(rule);
    const std::wstring path = ss_utf8_to_wide((folder / "prog").string());
    EXPECT_EQ(rule.text(), std::wstring(rule_path__form(path)));
    ASSERT_EQ(rule.targets().size(), 1u) << "one line";
    EXPECT_TRUE(child.prompts.messages.empty());

    rule.name = L"from the odd row";
    rule.trigger = process_rule__trigger_constantly;
    rule.scope = process_rule__scope_both;
    rule.apply_priority = 1;
    rule.target_priority = IDLE_PRIORITY_CLASS;
    process_rule__list rules;
    ASSERT_TRUE(rules.put(rule));
    w.network().write_variable(L"SERVER__rules_parallel", rules.to_hex_text());
    ASSERT_TRUE(pump_until([&] { return nice_of(odd.pid) == 19; }, server_wait_ms));
    // The parallel pass tries every process in the pass that set it, and more passes follow.
    pump_until([] { return false; }, 1000);
    EXPECT_NE(nice_of(child.target.pid), 19);
}

} // namespace
