// The firewall page without a server: line colours and Submit's colour after
// the timer's pass, answers for its variables, block lines through the widget,
// geometry and its life next to the host page.
#include "client/editors/firewall_editor.h"
#include "client/editors/firewall_editor__impl.h"
#include "client/net/network_client.h"
#include "client/widgets/ui_helpers.h"
#include "editors_test_support.h"

#include "protocol/firewall_rule.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTimer>

namespace
{
using namespace editors_test;

// The colour the tests expect of Submit whenever there is nothing to send or a line is bad: empty
// text, text equal to the server copy, or text with an error.
const QColor dim(47, 79, 79);

void type_text(QPlainTextEdit& box, const QString& text)
{
    QTextCursor cursor(box.document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
}

// Each test gets a fresh client built from empty arguments and a 400x300 host. The view callback
// counts presses in views. e points into editor and is only valid while editor lives.
struct editor_fixture : ::testing::Test {
    CQUM_Client client{{}, {}, {}};
    QWidget host;
    int views = 0;
    std::unique_ptr<firewall_editor> editor;
    firewall_editor__Impl* e = nullptr;

    editor_fixture()
    {
        host.resize(400, 300);
        editor = std::make_unique<firewall_editor>(&host, client, [this] { ++views; });
        e = &editor->impl();
    }
};

// Colours are only computed by refresh_highlighting. For the set text, "g-ggg" traces as: comment
// good, empty line '-', allow good, the blank-and-tab line good, and the block line with a
// trailing comment good.
TEST_F(editor_fixture, line_colours_and_submit_follow_the_pass)
{
    e->refresh_highlighting();
    EXPECT_EQ(line_colours(e->text_box()), "-");
    EXPECT_EQ(e->submit_color(), dim) << "empty text, empty server copy";

    editor->set_text(L"// comment\n\nallow => 10.0.0.*\n  \t\nblock => 10.0.0.5 // why");
    e->refresh_highlighting();
    EXPECT_EQ(line_colours(e->text_box()), "g-ggg");
    EXPECT_FALSE(e->error_flag());
    EXPECT_EQ(e->submit_color(), dim) << "the text is the server's copy";

    type_text(e->text_box(), QStringLiteral("\nallow => 10.0.0.6"));
    EXPECT_EQ(e->submit_color(), dim) << "nothing changes before the pass";
    e->refresh_highlighting();
    // After the pass the text differs from the server copy and has no error, so Submit turns good.
    EXPECT_EQ(e->submit_color(), color__good());

    type_text(e->text_box(), QStringLiteral("\nallow 10.0.0.7"));
    e->refresh_highlighting();
    EXPECT_EQ(line_colours(e->text_box()), "g-ggggb");
    EXPECT_TRUE(e->error_flag());
    EXPECT_EQ(e->submit_color(), dim);

    // The editor's own timer makes the next pass once the line is mended.
    QTextCursor cursor(e->text_box().document());
    cursor.movePosition(QTextCursor::End);
    // Selects from the end back to the start of the last block, so the insert replaces the bad
    // line instead of appending.
    cursor.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
    cursor.insertText(QStringLiteral("allow => 10.0.0.7"));
    EXPECT_TRUE(e->error_flag());
    EXPECT_EQ(e->timer().interval(), 250);
    QElapsedTimer clock;
    clock.start();
    // Spins the event loop until the editor's 250 ms timer clears the flag. The 30 s ceiling keeps
    // a stalled timer from hanging the run.
    while (e->error_flag() && clock.elapsed() < 30000)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_FALSE(e->error_flag());
    EXPECT_EQ(line_colours(e->text_box()), "g-ggggg");
    EXPECT_EQ(e->submit_color(), color__good());
}

TEST_F(editor_fixture, only_asked_for_answers_replace_the_text_and_only_the_list_the_server_copy)
{
    const std::wstring list = L"SERVER__whitelist_blacklist";
    const std::wstring defaults = L"SERVER__whitelist_blacklist__DEFAULTS";
    // Answers nobody on this page asked for leave the text and its edits alone.
    type_text(e->text_box(), QStringLiteral("allow => 9.9.9.9"));
    // Nothing was requested yet, so both answers are dropped and the typed text stays.
    e->OnReceive__response(list, L"allow => 5.5.5.5");
    e->OnReceive__response(defaults, L"// unasked defaults");
    EXPECT_EQ(editor->get_text(), L"allow => 9.9.9.9");
    EXPECT_EQ(e->server_copy(), L"");

    editor->request_refresh();
    e->OnReceive__response(list, L"allow => 1.2.3.4\r\n// two\r\n");
    EXPECT_EQ(editor->get_text(), L"allow => 1.2.3.4\n// two\n");
    EXPECT_EQ(e->server_copy(), editor->get_text());
    e->refresh_highlighting();
    EXPECT_EQ(e->submit_color(), dim);
    e->OnReceive__response(list, L"allow => 5.5.5.5");
    EXPECT_EQ(editor->get_text(), L"allow => 1.2.3.4\n// two\n") << "one answer per request";

    {
        // The scope presses "Yes" on the defaults question and restores the previous hook on
        // leaving; shown counts that one prompt.
        answer_prompts yes(QStringLiteral("Yes"));
        e->button__defaults().click();
        EXPECT_EQ(yes.shown, 1);
    }
    // Defaults replace the text but not the server copy, so after a pass the two differ and Submit
    // is good.
    e->OnReceive__response(defaults, L"// defaults");
    EXPECT_EQ(editor->get_text(), L"// defaults");
    EXPECT_EQ(e->server_copy(), L"allow => 1.2.3.4\n// two\n");
    e->refresh_highlighting();
    EXPECT_EQ(e->submit_color(), color__good());

    // The answer to its own Submit is asked for too.
    e->button__submit().click();
    e->OnReceive__response(list, L"// defaults");
    EXPECT_EQ(e->server_copy(), L"// defaults");

    // Answers for other variables never touch this page's text.
    e->OnReceive__response(L"SERVER__recent_connections", L"00000000");
    e->OnReceive__response(L"SERVER__rules_topdown", L"0000000000000000");
    EXPECT_EQ(editor->get_text(), L"// defaults");

    // A text longer than any the server keeps is refused, even when asked for,
    // with one warning.
    client_log_capture log;
    editor->request_refresh();
    e->OnReceive__response(list, std::wstring(2 * firewall_rule__text_limit + 1, L'/'));
    EXPECT_EQ(log.count(L"the page is kept as it was"), 1);
    EXPECT_EQ(editor->get_text(), L"// defaults");
    EXPECT_EQ(e->server_copy(), L"// defaults");
    // The refused reply used up the pending request, so this later one is ignored too.
    e->OnReceive__response(list, L"allow => 5.5.5.5");
    EXPECT_EQ(editor->get_text(), L"// defaults") << "the refused answer was the one asked for";
}

TEST_F(editor_fixture, block_lines_through_the_page)
{
    editor->set_text(L"// head\r\n\r\nallow => 10.0.0.1\r\nallow => 10.0.0.3\r\n");
    // An empty list and an address carrying a line break both return false and leave the text as
    // set_text stored it.
    EXPECT_FALSE(editor->add_block_rules({}));
    EXPECT_FALSE(editor->add_block_rules({L"10.0.0.5\nallow => *.*.*.*"}));
    EXPECT_EQ(editor->get_text(), e->server_copy());

    // The expected text puts the new block lines above the first rule line, ordered 10, 9, 2 by
    // last octet, not in the order handed over. The server copy keeps the CR LF-free original with
    // its trailing line end.
    ASSERT_TRUE(editor->add_block_rules({L"10.0.0.2", L"10.0.0.10", L"10.0.0.9"}));
    EXPECT_EQ(editor->get_text(), L"// head\n\nblock => 10.0.0.10\nblock => 10.0.0.9\nblock => 10.0.0.2\n"
                                  L"allow => 10.0.0.1\nallow => 10.0.0.3");
    EXPECT_EQ(e->server_copy(), L"// head\n\nallow => 10.0.0.1\nallow => 10.0.0.3\n");
    EXPECT_FALSE(editor->add_block_rules({L"10.0.0.9"})) << "already blocked";
    e->refresh_highlighting();
    EXPECT_EQ(e->submit_color(), color__good());
    // One Undo reverts all inserted lines, so the insert is a single edit step.
    e->text_box().undo();
    EXPECT_EQ(editor->get_text(), e->server_copy()) << "one Undo takes the new lines back";
}

// The text box takes all but a 40-pixel button row. At 200x30 its height clamps to 0 and the
// 50-wide view button at x=150 keeps its 40-pixel height past the host's bottom.
TEST_F(editor_fixture, page_fills_its_host_with_a_button_row)
{
    host.show();
    EXPECT_EQ(e->page().geometry(), QRect(0, 0, 400, 300));
    EXPECT_EQ(e->text_box().geometry(), QRect(0, 0, 400, 260));
    host.resize(200, 30);
    QApplication::processEvents();
    EXPECT_EQ(e->page().geometry(), QRect(0, 0, 200, 30));
    EXPECT_EQ(e->text_box().geometry(), QRect(0, 0, 200, 0));
    EXPECT_EQ(e->button__view().geometry(), QRect(150, 0, 50, 40));
    EXPECT_EQ(e->text_box().palette().color(QPalette::Base), QColor(240, 240, 240));

    e->button__view().click();
    EXPECT_EQ(views, 1);
    for (QPushButton* b :
         {&e->button__submit(), &e->button__reload(), &e->button__defaults(), &e->button__view()})
        EXPECT_FALSE(b->toolTip().isEmpty());
}

// The host page is deleted before the editor. After that a reply, a pass and the editor's own
// destruction must not touch the destroyed widgets, and the page-facing state stays as it was.
TEST_F(editor_fixture, host_page_going_first_leaves_the_editor_quiet)
{
    auto* page = new QWidget;
    auto other = std::make_unique<firewall_editor>(page, client, nullptr);
    const QColor submit_before = other->impl().submit_color();
    delete page;
    other->impl().OnReceive__response(L"SERVER__whitelist_blacklist", L"allow => 1.1.1.1");
    EXPECT_EQ(other->impl().server_copy(), L"") << "an answer reaches no page that is gone";
    other->impl().refresh_highlighting();
    EXPECT_EQ(other->impl().submit_color(), submit_before);
    EXPECT_FALSE(other->impl().error_flag());
    other.reset();
}

} // namespace
