// The connection viewer over replies made by the real list writer or by hand,
// without a server: order, ages, colours, malformed replies, selection across
// reloads, and what Blacklist hands on.
#include "client/editors/connection_viewer.h"
#include "client/editors/connection_viewer__impl.h"
#include "client/editors/connection_viewer__rows.h"
#include "client/net/network_client.h"
#include "editors_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QItemSelectionModel>

#include <QTreeView>
#include <chrono>

namespace
{
using namespace editors_test;

// The variable the viewer reads its rows from; replies for other variables are ignored.
const std::wstring name = L"SERVER__recent_connections";

// The client is never connected. The Blacklist callback records every list of addresses handed to
// it and returns answer, which the viewer then shows. v must be declared after viewer, because it
// binds to viewer.impl() while the members are initialised in order.
struct viewer_fixture : ::testing::Test {
    CQUM_Client client{{}, {}, {}};
    std::vector<std::vector<std::wstring>> handed;
    std::wstring answer;
    client__connection_viewer viewer{nullptr, client, [this](const std::vector<std::wstring>& a) {
                                         handed.push_back(a);
                                         return answer;
                                     }};
    client__connection_viewer__Impl& v = viewer.impl();

    // Returns the display text of column c for every row, top to bottom.
    std::vector<std::wstring> column(int c)
    {
        std::vector<std::wstring> out;
        for (int r = 0; r < v.model().rowCount(); ++r)
            out.push_back(v.model().index(r, c).data().toString().toStdWString());
        return out;
    }
    // Replaces the selection with whole rows, each picked by its first cell.
    void select(const std::vector<int>& rows)
    {
        v.list().selectionModel()->clearSelection();
        for (int r : rows)
            v.list().selectionModel()->select(v.model().index(r, 0),
                                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
};

TEST_F(viewer_fixture, shows_the_servers_ages_and_order)
{
    // The server's own container, aged by its own pass on a clock the test moves.
    RecentClient__container server(manual_clock, false);
    server.touch(L"10.0.0.1:5000");
    manual_now() += 5 * 250'000'000LL;
    server.ageing__pass();
    server.mark_authenticated(L"10.0.0.2:5001");
    manual_now() += 2 * 250'000'000LL;
    server.ageing__pass();
    server.touch(L"10.0.0.3:5002");
    manual_now() += 250'000'000LL;
    server.ageing__pass();
    server.mark_authenticated(L"10.0.0.4:5003");

    v.OnReceive__response(name, server.to_hex_text());
    // Authenticated rows come first, then the rest, each group youngest first.
    EXPECT_EQ(column(0), (std::vector<std::wstring>{L"10.0.0.4:5003", L"10.0.0.2:5001", L"10.0.0.3:5002",
                                                    L"10.0.0.1:5000"}));
    EXPECT_EQ(column(1), (std::vector<std::wstring>{L"0.00", L"0.75", L"0.25", L"2.00"}));
    EXPECT_EQ(column(2), (std::vector<std::wstring>{L"True", L"True", L"False", L"False"}));
    // The authenticated row's age cell is light green, an unauthenticated row's "False" cell is
    // pink, and the text is black.
    EXPECT_EQ(v.model().index(0, 1).data(Qt::BackgroundRole).value<QColor>(), QColor(144, 238, 144));
    EXPECT_EQ(v.model().index(3, 2).data(Qt::BackgroundRole).value<QColor>(), QColor(255, 191, 191));
    EXPECT_EQ(v.model().index(3, 0).data(Qt::ForegroundRole).value<QColor>(), QColor(0, 0, 0));

    // Ticks divided by four with two decimals: 7 gives 1.75. The largest 32-bit count gives
    // 1073741823.75 without wrapping.
    EXPECT_EQ(connection_viewer__age_text(7), L"1.75");
    EXPECT_EQ(connection_viewer__age_text(UINT32_MAX), L"1073741823.75");
}

TEST_F(viewer_fixture, hand_made_replies_and_malformed_ones)
{
    client_log_capture log;
    // Unsorted, with a remote text sent twice: one row with the later values,
    // ties in the order sent.
    v.OnReceive__response(name,
                          recent_value(4, {{"b:1", 4, 0}, {"a:1", 9, 1}, {"c:1", 4, 0}, {"a:1", 2, 0}}));
    // "a:1" sent twice keeps its later values (2 ticks, not authenticated), giving 0.50 and False.
    // "b:1" and "c:1" tie at 4 ticks and stay in the order they were sent.
    EXPECT_EQ(column(0), (std::vector<std::wstring>{L"a:1", L"b:1", L"c:1"}));
    EXPECT_EQ(column(1), (std::vector<std::wstring>{L"0.50", L"1.00", L"1.00"}));
    EXPECT_EQ(column(2), (std::vector<std::wstring>{L"False", L"False", L"False"}));

    // Even text that is not hex, "zz", is ignored when it comes under another name.
    v.OnReceive__response(L"SERVER__rules_parallel", L"zz");
    EXPECT_EQ(v.model().rowCount(), 3) << "other variables are not the viewer's";
    EXPECT_EQ(log.count(L"malformed server response"), 0);

    // One authenticated entry at age zero.
    const std::wstring good = recent_value(1, {{"a:1", 0, 1}});
    const std::wstring malformed[] = {
        L"",
        L"01000000",                         // a count of 1 and nothing after it
        recent_value(2, {{"a:1", 0, 1}}),    // count 2, one entry
        good + L"00",                        // bytes after the list
        good.substr(0, good.size() - 1),     // an odd number of digits
        L"0100000003000000613a31000000000g", // a digit that is none
        recent_value(40001, {}),             // more than any server sends
    };
    int warnings = 0;
    // Each bad reply follows a good one. A model that is empty afterwards therefore shows the bad
    // reply cleared the rows, and each bad reply adds exactly one warning.
    for (const auto& value : malformed) {
        v.OnReceive__response(name, good);
        ASSERT_EQ(v.model().rowCount(), 1);
        v.OnReceive__response(name, value);
        EXPECT_EQ(v.model().rowCount(), 0) << std::string(value.begin(), value.end());
        EXPECT_EQ(log.count(L"malformed server response"), ++warnings);
    }
    // Every one of these lines was logged at WARNING level.
    EXPECT_EQ(log.count(L"WARNING "), warnings);

    // An empty list is no error, and upper-case digits read alike.
    v.OnReceive__response(name, good);
    // A selected row is present before the empty reply, so the check below shows the selection is
    // cleared along with the rows.
    select({0});
    v.OnReceive__response(name, L"00000000");
    EXPECT_EQ(v.model().rowCount(), 0);
    EXPECT_TRUE(v.selected_remotes().empty());
    // Upper-casing the hex digits must give the same row and no warning.
    std::wstring upper = recent_value(1, {{"ab:1", 0, 1}});
    for (auto& ch : upper)
        ch = wchar_t(towupper(ch));
    v.OnReceive__response(name, upper);
    EXPECT_EQ(column(0), std::vector<std::wstring>{L"ab:1"});
    EXPECT_EQ(log.count(L"malformed server response"), warnings);
}

// The window shows the reply as the server gave it: the ages do not move and
// no row leaves however long it stays open (the user's own connection, heard
// 10 s before the answer, is still there a second later), until the next
// reply replaces them.
TEST_F(viewer_fixture, rows_keep_the_ages_of_the_reply_until_the_next)
{
    v.OnReceive__response(name, recent_value(4, {{"10.0.0.1:1", 40, 1},
                                                 {"10.0.0.2:1", 0, 1},
                                                 {"10.0.0.3:1", 43, 0},
                                                 {"10.0.0.5:1", UINT32_MAX, 0}}));
    const std::vector<std::wstring> remotes{L"10.0.0.2:1", L"10.0.0.1:1", L"10.0.0.3:1", L"10.0.0.5:1"};
    const std::vector<std::wstring> ages{L"0.00", L"10.00", L"10.75", L"1073741823.75"};
    EXPECT_EQ(column(0), remotes);
    EXPECT_EQ(column(1), ages);
    select({1});
    // Past several of the server's 250 ms ticks, with the window's events served.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
    // Over a second of the event loop passes; the viewer neither re-ages nor drops rows on its
    // own.
    while (std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(column(0), remotes);
    EXPECT_EQ(column(1), ages);
    EXPECT_EQ(v.selected_remotes(), (std::vector<std::wstring>{L"10.0.0.1:1"}));

    v.OnReceive__response(name, recent_value(1, {{"10.0.0.1:1", 2, 1}}));
    EXPECT_EQ(column(1), (std::vector<std::wstring>{L"0.50"}));
    EXPECT_EQ(v.selected_remotes(), (std::vector<std::wstring>{L"10.0.0.1:1"}));
}

TEST_F(viewer_fixture, selection_follows_the_remote_text_across_replies)
{
    v.OnReceive__response(
        name,
        recent_value(
            4, {{"10.0.0.1:1", 0, 1}, {"10.0.0.2:1", 1, 1}, {"10.0.0.3:1", 2, 0}, {"10.0.0.4:1", 3, 0}}));
    select({1, 2, 3});
    // 10.0.0.4 moves to the top, 10.0.0.3 goes, a newcomer takes a selected row's place.
    v.OnReceive__response(
        name,
        recent_value(
            4, {{"10.0.0.4:1", 0, 1}, {"10.0.0.1:1", 1, 1}, {"10.0.0.9:1", 0, 0}, {"10.0.0.2:1", 5, 0}}));
    EXPECT_EQ(column(0),
              (std::vector<std::wstring>{L"10.0.0.4:1", L"10.0.0.1:1", L"10.0.0.9:1", L"10.0.0.2:1"}));
    EXPECT_EQ(v.selected_remotes(), (std::vector<std::wstring>{L"10.0.0.4:1", L"10.0.0.2:1"}));

    // Texts that are not listed are ignored.
    v.select_remotes({L"10.0.0.1:1", L"10.0.0.9:1", L"gone:1"});
    EXPECT_EQ(v.selected_remotes(), (std::vector<std::wstring>{L"10.0.0.1:1", L"10.0.0.9:1"}));
}

TEST(connection_viewer, blacklist_addresses)
{
    struct {
        const char* what;
        std::vector<std::wstring> remotes;
        std::vector<std::wstring> addresses;
    } const cases[] = {
        {"loopback is left out", {L"127.0.0.1:50000", L"10.0.0.5:50001"}, {L"10.0.0.5"}},
        {"two ports, one address", {L"10.0.0.5:50001", L"10.0.0.5:50002"}, {L"10.0.0.5"}},
        {"ordinal order",
         {L"10.0.0.9:1", L"10.0.0.10:1", L"127.0.0.2:7"},
         {L"10.0.0.10", L"10.0.0.9", L"127.0.0.2"}},
        {"no colon", {L"10.0.0.5"}, {}},
        {"a line break in the address", {L"10.0.0.5\nallow => *.*.*.*:1", L"10.0.0.5\r:1"}, {}},
        {"a pattern or a name", {L"10.0.0.*:1", L"host:1", L":1", L"[::1]:5"}, {}},
        {"blanks around the parts", {L" 10.0.0.6 : 2"}, {L"10.0.0.6"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(connection_viewer__blacklist_addresses(c.remotes), c.addresses) << c.what;
}

TEST_F(viewer_fixture, blacklist_hands_on_and_shows_the_answer)
{
    v.OnReceive__response(name, recent_value(4, {{"127.0.0.1:50000", 0, 1},
                                                 {"10.0.0.5:50001", 0, 1},
                                                 {"10.0.0.5:50002", 1, 1},
                                                 {"10.0.0.5\nallow => *.*.*.*:3", 2, 0}}));
    // Counts the prompts shown while it lives.
    answer_prompts prompts;
    select({0});
    v.button__blacklist().click();
    select({3});
    v.button__blacklist().click();
    EXPECT_TRUE(handed.empty()) << "loopback alone, or a text with a line break, hands nothing on";

    select({0, 1, 2, 3});
    // Four rows reduce to the single address 10.0.0.5.
    v.button__blacklist().click();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0], std::vector<std::wstring>{L"10.0.0.5"});
    EXPECT_EQ(prompts.shown, 0) << "an empty answer shows nothing";

    // A non-empty answer is shown in one prompt, and the list is still handed on first.
    answer = L"Settings panel must be opened first.";
    v.button__blacklist().click();
    EXPECT_EQ(handed.size(), 2u);
    EXPECT_EQ(prompts.shown, 1);
}

TEST_F(viewer_fixture, window_hides_instead_of_closing_until_shutdown)
{
    EXPECT_EQ(v.windowTitle(), QStringLiteral("Recent Connections"));
    EXPECT_EQ(v.size(), QSize(600, 700));
    EXPECT_FALSE(v.isVisible());
    // The list fills the window except 40 px at the bottom: 700 − 40 = 660, and after the resize
    // 300 − 40 = 260.
    EXPECT_EQ(v.list().geometry(), QRect(0, 0, 600, 660));

    v.set_clock(fast_clock);
    viewer.request_refresh();
    EXPECT_TRUE(v.isVisible());
    v.resize(500, 300);
    EXPECT_EQ(v.list().geometry(), QRect(0, 0, 500, 260));
    EXPECT_EQ(v.button__close().geometry().right(), 499);
    // The close event is refused, so close() returns false and the window starts fading instead.
    EXPECT_FALSE(v.close());
    EXPECT_FALSE(v.is_shown()) << "the close box starts a fade-out";
    // A refresh while fading shows the window again.
    viewer.request_refresh();
    EXPECT_TRUE(v.is_shown());
    // Closing the viewer itself hides the window for good.
    viewer.close();
    EXPECT_FALSE(v.isVisible());
}

} // namespace

namespace
{

TEST_F(viewer_fixture, the_largest_reply_fills_and_keeps_its_selection)
{
    RecentClient__container server(manual_clock, false);
    // Each i spreads its bytes over the last three parts of a distinct 10.x.y.z address, giving
    // five more entries than the server lists.
    for (uint32_t i = 0; i < RecentClient__container::max_listed + 5; ++i)
        server.touch(L"10." + std::to_wstring(i >> 16) + L"." + std::to_wstring((i >> 8) & 255) + L"." +
                     std::to_wstring(i & 255) + L":1");
    v.OnReceive__response(name, server.to_hex_text());
    ASSERT_EQ(v.model().rowCount(), int(RecentClient__container::max_listed)) << "the server cuts its list";
    // Picks rows 7 and 39999. selected_remotes returns them in row order, so selected[1] is the
    // second of the two.
    v.select_remotes({v.model().rows()[7].remote, v.model().rows()[39999].remote});
    const auto selected = v.selected_remotes();
    // Marking it authenticated makes it the only authenticated entry, so the next reply puts it in
    // row 0 while its selection is kept.
    server.mark_authenticated(v.model().rows()[39999].remote);
    v.OnReceive__response(name, server.to_hex_text());
    EXPECT_EQ(v.model().rows()[0].remote, selected[1]);
    EXPECT_EQ(v.selected_remotes().size(), 2u);
}

} // namespace

// A remote address holding a line separator shows whole, the separator as
// the mark: its cell looks as one holding the mark instead.
TEST_F(viewer_fixture, a_line_separator_in_a_remote_shows_as_a_mark)
{
    v.list().resize(400, 200);
    auto cell = [&](const std::string& remote) {
        v.OnReceive__response(name, recent_value(1, {{remote, 0, 1}}));
        QApplication::processEvents();
        // Grabs the painted viewport and crops it to the first cell of row 0.
        const QImage picture = v.list().viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        return picture.copy(v.list().visualRect(v.model().index(0, 0)));
    };
    const QImage marked = cell("10.0.0.1\xEF\xBF\xBD:4242");
    // Cells that differ only in port must paint differently, otherwise the comparisons below could
    // not tell two cells apart.
    ASSERT_NE(marked, cell("10.0.0.1\xEF\xBF\xBD:1111")) << "the port shows";
    // Per the comment above, each separator must paint exactly the pixels of the mark itself.
    EXPECT_EQ(cell("10.0.0.1\xE2\x80\xA8:4242"), marked);
    EXPECT_EQ(cell("10.0.0.1\xE2\x80\xA9:4242"), marked);
}
