// The main window against the real server on loopback.
#include "tests/client/net/client_server_host.h"
#include "tests/client/app/main_window_fixture.h"

#include "client/net/network_client.h"
#include "client/app/statusbar.h"
#include "client/process_view/cpu_graph.h"
#include "client/process_view/process_list.h"
#include "client/process_view/process_list_model.h"
#include "client/widgets/fader_form.h"
#include "client/widgets/log_display__impl.h"
#include "client/widgets/simple_blitter.h"
#include "foundation/encoding.h"
#include "protocol/process_rule.h"

#include <QImage>
#include <QTabBar>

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

std::wstring this_program()
{
    return ss_utf8_to_wide(std::filesystem::read_symlink("/proc/self/exe").string());
}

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
    ASSERT_TRUE(pump_until([&] { return server.count() > 3; }, server_wait_ms));
    EXPECT_NE(server.get_text().find(L"CQUM_Server"), std::wstring::npos);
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

} // namespace
