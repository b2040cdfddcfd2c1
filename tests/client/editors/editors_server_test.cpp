// The connection viewer and the firewall page against the real server on
// loopback, driven as the main window drives them: ProcessIncoming and the
// Qt events on the test's thread. A second peer connects from 127.0.0.2.
#include "bound_client.h"
#include "client/net/network_client.h"
#include "client/editors/connection_viewer.h"
#include "client/editors/connection_viewer__impl.h"
#include "client/editors/firewall_editor.h"
#include "client/editors/firewall_editor__impl.h"
#include "client/widgets/ui_helpers.h"
#include "editors_test_support.h"
#include "foundation/text.h"
#include "server/server_config.h"
#include "tests/client/net/client_server_host.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QItemSelectionModel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeView>

namespace
{
using namespace editors_test;
using steady = std::chrono::steady_clock;

const std::wstring firewall = L"SERVER__whitelist_blacklist";

// The GUI timer's work until the condition holds; poke runs every 500 ms
// (a Reload, a keep-alive). Generous for a loaded machine under the sanitizers.
bool pump(CQUM_Client& c, const std::function<bool()>& done, const std::function<void()>& poke = {},
          int ms = 30000)
{
    const auto deadline = steady::now() + std::chrono::milliseconds(ms);
    auto next_poke = steady::now() + std::chrono::milliseconds(500);
    while (!done()) {
        c.ProcessIncoming();
        QApplication::processEvents();
        if (steady::now() > deadline)
            return done();
        if (poke && steady::now() > next_poke) {
            poke();
            next_poke = steady::now() + std::chrono::milliseconds(500);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct server_fixture : ::testing::Test {
    client_server_host host;
    // Counts the dispatch passes that sent a request, a write or a command; they
    // run only inside ProcessIncoming, on the test's thread.
    int sends = 0;
    CQUM_Client client{{}, [this] { ++sends; }, {}};
    std::wstring passphrase = server_config__default_passphrase;

    void SetUp() override { ASSERT_EQ(client.Connect(host.address(), passphrase), 0); }
};

// Row index of the first row whose remote text starts with prefix and whose
// authentication matches; -1 when none.
int row_of(client__connection_viewer__Impl& v, const std::wstring& prefix, bool authenticated)
{
    const auto& rows = v.model().rows();
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].remote.rfind(prefix, 0) == 0 && rows[i].authenticated == authenticated)
            return int(i);
    return -1;
}

TEST_F(server_fixture, viewer_lists_both_peers_keeps_the_selection_and_hands_addresses_on)
{
    // The shipped list admits loopback 127.0.0.1 only.
    int echoes = 0;
    const uint32_t counter = client.add_variable_listener(
        [&](const std::wstring& name, const std::wstring&) { echoes += name == firewall; });
    client.write_variable(firewall, L"allow => 127.0.0.2");
    ASSERT_TRUE(pump(client, [&] { return echoes == 1; }));
    bound_client peer;
    ASSERT_TRUE(peer.authenticate("127.0.0.2", host.port, passphrase));

    std::vector<std::vector<std::wstring>> handed;
    client__connection_viewer viewer(nullptr, client, [&](const std::vector<std::wstring>& a) {
        handed.push_back(a);
        return std::wstring();
    });
    auto& v = viewer.impl();
    int replies = 0;
    const uint32_t reply_counter =
        client.add_variable_listener([&](const std::wstring& name, const std::wstring&) {
            replies += name == L"SERVER__recent_connections";
        });
    viewer.request_refresh();
    EXPECT_TRUE(v.isVisible());
    ASSERT_TRUE(pump(
        client, [&] { return row_of(v, L"127.0.0.1:", true) >= 0 && row_of(v, L"127.0.0.2:", true) >= 0; },
        [&] {
            peer.ping();
            v.button__reload().click();
        }));
    const int local = row_of(v, L"127.0.0.1:", true), other = row_of(v, L"127.0.0.2:", true);
    for (const int row : {local, other}) {
        EXPECT_EQ(v.model().index(row, 2).data().toString(), QStringLiteral("True"));
        const double age = v.model().index(row, 1).data().toString().toDouble();
        EXPECT_GE(age, 0.0);
        EXPECT_LE(age, 11.0) << "older entries leave the server's list";
    }
    for (size_t i = 1; i < v.model().rows().size(); ++i)
        EXPECT_FALSE(v.model().rows()[i] < v.model().rows()[i - 1])
            << "authenticated first, then the youngest";

    // The selection follows its remote text through a Reload.
    const std::wstring other_remote = v.model().rows()[size_t(other)].remote;
    v.select_remotes({other_remote});
    const int before = replies;
    peer.ping();
    v.button__reload().click();
    ASSERT_TRUE(pump(client, [&] { return replies > before; }));
    EXPECT_EQ(v.selected_remotes(), std::vector<std::wstring>{other_remote});

    v.list().selectionModel()->select(v.model().index(row_of(v, L"127.0.0.1:", true), 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    v.button__blacklist().click();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0], std::vector<std::wstring>{L"127.0.0.2"}) << "127.0.0.1 is never handed on";

    // One address behind two ports goes over once; a damaged reply is warned about.
    RecentClient__container list(nullptr, false);
    list.touch(L"10.0.0.5:50001");
    list.touch(L"10.0.0.5:50002");
    list.mark_authenticated(L"127.0.0.1:50000");
    v.OnReceive__response(L"SERVER__recent_connections", list.to_hex_text());
    v.list().selectAll();
    v.button__blacklist().click();
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[1], std::vector<std::wstring>{L"10.0.0.5"});
    client_log_capture client_log;
    v.OnReceive__response(L"SERVER__recent_connections", L"0100000");
    EXPECT_EQ(client_log.count(L"malformed server response"), 1);
    EXPECT_EQ(v.model().rowCount(), 0);

    client.remove_variable_listener(reply_counter);
    client.remove_variable_listener(counter);
    viewer.close();
}

TEST_F(server_fixture, firewall_page_fetches_checks_submits_and_blocks)
{
    QWidget page;
    page.resize(500, 400);
    firewall_editor editor(&page, client, nullptr);
    auto& e = editor.impl();
    const std::wstring defaults = ss_normalize_newlines(server_config__default_firewall_text());
    auto submitted = [&](const std::wstring& text) {
        return pump(client, [&] { return e.server_copy() == text && editor.get_text() == text; });
    };

    editor.request_refresh();
    ASSERT_TRUE(submitted(defaults)) << "the shipped list";
    e.refresh_highlighting();
    EXPECT_FALSE(e.error_flag());
    EXPECT_EQ(line_colours(e.text_box()).find_first_not_of("g-"), std::string::npos);
    EXPECT_EQ(e.submit_color(), QColor(47, 79, 79));
    const int sends_before = sends;
    e.button__submit().click(); // unchanged: nothing leaves
    client.ProcessIncoming();

    // A refused line holds Submit back, and so does the last pass's verdict
    // while the mended text waits for the next one.
    e.text_box().setPlainText(QStringLiteral("// mine\nallow => 127.0.0.*\nallow 1.2.3.4"));
    e.refresh_highlighting();
    EXPECT_TRUE(e.error_flag());
    EXPECT_EQ(line_colours(e.text_box()), "ggb");
    e.button__submit().click();
    client.ProcessIncoming();
    e.text_box().setPlainText(QStringLiteral("// mine\nallow => 127.0.0.*\nallow => 1.2.3.4"));
    e.button__submit().click();
    client.ProcessIncoming();
    // A line broken after a clean pass: the handler checks every line itself.
    e.text_box().setPlainText(QStringLiteral("// mine\nallow => 127.0.0.*\nallow => 1.2.3.5"));
    e.refresh_highlighting();
    EXPECT_FALSE(e.error_flag());
    e.text_box().setPlainText(QStringLiteral("// mine\nallow => 127.0.0.*\nallow 1.2.3.5"));
    e.button__submit().click();
    client.ProcessIncoming();
    EXPECT_EQ(sends, sends_before) << "no write left";
    {
        answer_prompts yes(QStringLiteral("Yes"));
        e.button__reload().click();
        EXPECT_EQ(yes.shown, 1);
    }
    EXPECT_EQ(sends, sends_before + 1) << "the Reload's request leaves at once";
    ASSERT_TRUE(pump(client, [&] { return editor.get_text() == defaults; }))
        << "Reload brings back the server's list";
    e.refresh_highlighting();
    EXPECT_EQ(e.submit_color(), QColor(47, 79, 79));

    // A list that lets 127.0.0.* in, then a block line from the viewer's road.
    const std::wstring open = L"// mine\nallow => 127.0.0.*";
    e.text_box().setPlainText(QString::fromStdWString(open));
    e.refresh_highlighting();
    EXPECT_EQ(e.submit_color(), color__good());
    e.button__submit().click();
    ASSERT_TRUE(submitted(open)) << "the server's echo becomes the copy";
    bound_client peer;
    ASSERT_TRUE(peer.authenticate("127.0.0.2", host.port, passphrase));
    peer.disconnect();

    ASSERT_TRUE(editor.add_block_rules({L"127.0.0.2", L"127.0.0.1"}));
    const std::wstring blocked = L"// mine\nblock => 127.0.0.2\nblock => 127.0.0.1\nallow => 127.0.0.*";
    EXPECT_EQ(editor.get_text(), blocked);
    e.refresh_highlighting();
    e.button__submit().click();
    ASSERT_TRUE(submitted(blocked));
    EXPECT_FALSE(peer.authenticate("127.0.0.2", host.port, passphrase)) << "the block line refuses it";
    EXPECT_TRUE(peer.authenticate("127.0.0.3", host.port, passphrase)) << "its neighbour is still let in";
    EXPECT_TRUE(peer.authenticate("127.0.0.1", host.port, passphrase))
        << "the server exempts 127.0.0.1 alone";
    peer.disconnect();

    // Defaults replace the text only; Submit sends them as the new list.
    {
        answer_prompts no(QStringLiteral("No"));
        e.button__defaults().click();
        EXPECT_EQ(no.shown, 1);
    }
    EXPECT_EQ(editor.get_text(), blocked);
    {
        answer_prompts yes(QStringLiteral("Yes"));
        e.button__defaults().click();
    }
    ASSERT_TRUE(pump(client, [&] { return editor.get_text() == defaults; }));
    EXPECT_EQ(e.server_copy(), blocked);
    e.refresh_highlighting();
    EXPECT_EQ(e.submit_color(), color__good());
    e.button__submit().click();
    ASSERT_TRUE(submitted(defaults));
    e.refresh_highlighting();
    EXPECT_EQ(e.submit_color(), QColor(47, 79, 79));
}

} // namespace
