/*
 * Tests the rule list page and its rule editor with the network replaced by fake_server. The page
 * receives the fake's function objects through link(); these record each request and write, and
 * keep every listener the page registers. receive() plays a server reply by encoding rules to hex
 * and calling those listeners, so replies arrive at once, with no pump. The fixture routes the
 * editor's apply into the list, and scripted prompts answer its questions and collect its
 * messages. Helpers read names from the list's model, and text and colours from the table items.
 */
#include "client/editors/rules_list.h"

#include "client/editors/rule_editor__impl.h"
#include "client/editors/rules_list__impl.h"
#include "client/net/client_log.h"
#include "client/widgets/ui_helpers.h"
#include "foundation/os_helpers.h"

#include "tests/client/scripted_prompts.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Stands in for the network client: records requests and writes, keeps the
// listeners, and answers as a test tells it to.
struct fake_server {
    // Names passed to request_variable, in call order.
    std::vector<std::wstring> requests;
    std::vector<std::pair<std::wstring, std::wstring>> writes;
    // Counts ProcessIncoming calls, each of which reports false.
    int dispatches = 0;
    // Returned by process_data_received. Setting it false makes Add and Divider refuse to open the
    // editor.
    bool connected = true;
    // Keyed by the handle taken from next, which starts at 1. Removal reports true only when
    // exactly one entry was erased.
    std::map<uint32_t, client__server_variables::listener> listeners;
    uint32_t next = 1;

    client__server_variables link()
    {
        client__server_variables v;
        v.request_variable = [this](const std::wstring& n) { requests.push_back(n); };
        v.write_variable = [this](const std::wstring& n, const std::wstring& t) {
            writes.emplace_back(n, t);
        };
        v.ProcessIncoming = [this] {
            ++dispatches;
            return false;
        };
        v.add_variable_listener = [this](client__server_variables::listener l) {
            listeners[next] = std::move(l);
            return next++;
        };
        v.remove_variable_listener = [this](uint32_t h) { return listeners.erase(h) == 1; };
        v.process_data_received = [this] { return connected; };
        return v;
    }
    // Calls every listener with the same pair whatever the name, so ignoring other variables is
    // left to the page.
    void respond(const std::wstring& name, const std::wstring& value)
    {
        for (auto& [h, l] : listeners)
            l(name, value);
    }
};

// Builds a rule with a class priority of normal, all 64 affinity flags set and its text parsed
// from the pattern, so that tests vary only what they name.
process_rule named(const wchar_t* name, const wchar_t* text = L"*/x.exe")
{
    process_rule r;
    r.name = name;
    process_rule__set_priority_is_class(r, true);
    r.parse_text(text);
    r.affinity_flags.assign(64, 1);
    r.target_priority = priority_class__normal;
    r.scope = process_rule__scope_both; // values the editor can show
    r.trigger = process_rule__trigger_constantly;
    return r;
}

// Encodes the rules as a list's hex text, the same form the server's variable holds.
CStdStr<wchar_t> hex_of(const std::vector<process_rule>& rules)
{
    process_rule__list list;
    list.rules = rules;
    return list.to_hex_text();
}

const wchar_t parallel[] = L"SERVER__rules_parallel";

class RulesListTest : public ::testing::Test
{
  protected:
    // The editor is made first because the list takes a pointer to it. The apply lambda reaches
    // the list through the member, which is set before any confirm can be clicked. The tab is
    // shown so geometry and visibility behave as they do on screen.
    RulesListTest()
    {
        tab.resize(800, 400);
        editor = std::make_unique<client__rule_editor>(nullptr);
        editor->set_prompts(prompts.calls());
        list = std::make_unique<client__rules_editor__SSIDE>(&tab, client__rule_editor__rule_type::parallel,
                                                             parallel, editor.get(), server.link());
        list->set_prompts(prompts.calls());
        editor->set_apply([this](const process_rule& r, uint8_t, const CStdStr<wchar_t>& name) {
            return list->apply_rule(r, name);
        });
        tab.show();
    }
    // The list goes before the editor, because destroying the list hides an open editor.
    ~RulesListTest() override
    {
        list.reset();
        editor.reset();
    }

    client__rules_editor__SSIDE__Impl& ui() { return list->impl(); }
    void receive(const std::vector<process_rule>& rules) { server.respond(parallel, hex_of(rules)); }
    std::vector<std::wstring> names()
    {
        std::vector<std::wstring> out;
        for (const auto& r : ui().rules.rules)
            out.push_back(r.name);
        return out;
    }
    QString cell(int row, int column) { return ui().table->item(row, column)->text(); }
    QColor row_background(int row) { return ui().table->item(row, 0)->background().color(); }
    QColor row_label(int row) { return ui().table->item(row, 0)->foreground().color(); }
    // Returns the good colour when its name appears in the button's stylesheet, and otherwise the
    // fixed colour, so tests compare only against these two.
    QColor submit_color()
    {
        return ui().submit_button->styleSheet().contains(color__good().name()) ? color__good()
                                                                               : QColor(47, 79, 79);
    }
    void select(std::initializer_list<int> rows) { ui().select_rows(rows); }
    // Sends only a key press to the table, with no release.
    void press_key(int key)
    {
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(ui().table, &down);
    }

    QWidget tab;
    fake_server server;
    scripted_prompts prompts;
    std::unique_ptr<client__rule_editor> editor;
    std::unique_ptr<client__rules_editor__SSIDE> list;
};

} // namespace

// Runs of set flags become "a-b", lone flags stand alone, and items are joined by ", ". For
// example, {0,1,2,3,6} gives "0-3, 6". A 200-flag vector gives "0-64", so no index past 64 is
// listed.
TEST(RulesListText, AffinityRuns)
{
    auto flags = [](std::initializer_list<int> set, size_t size = 64) {
        byte_vector f(size, 0);
        for (int i : set)
            f[size_t(i)] = 1;
        return f;
    };
    EXPECT_EQ(rules_list__affinity_text(flags({0, 1, 2, 3, 6})), L"0-3, 6");
    EXPECT_EQ(rules_list__affinity_text(byte_vector(64, 1)), L"0-63");
    EXPECT_EQ(rules_list__affinity_text(flags({1, 2})), L"1-2");
    EXPECT_EQ(rules_list__affinity_text(flags({1, 3})), L"1, 3");
    EXPECT_EQ(rules_list__affinity_text(flags({5})), L"5");
    EXPECT_EQ(rules_list__affinity_text(flags({})), L"");
    EXPECT_EQ(rules_list__affinity_text(byte_vector(200, 1)), L"0-64");
}

// A new page has 11 columns and no rows, and it is clean. Submit while clean writes nothing.
// Building the page registers one listener.
TEST_F(RulesListTest, NewPageIsCleanAndSendsNothing)
{
    EXPECT_EQ(ui().table->rowCount(), 0);
    EXPECT_EQ(ui().table->columnCount(), 11);
    EXPECT_EQ(ui().table->horizontalHeaderItem(7)->text(), QStringLiteral("Affinity Mask"));
    EXPECT_FALSE(ui().is_dirty());
    EXPECT_EQ(submit_color(), QColor(47, 79, 79));
    ui().submit_button->click();
    EXPECT_TRUE(server.writes.empty());
    EXPECT_EQ(server.listeners.size(), 1u);
    // The page fills its tab: the table, a 25-pixel side column and a 40-pixel row.
    EXPECT_EQ(ui().table->geometry(), QRect(0, 0, 775, 360));
    // The table gets what the side column and the button row leave: 800 − 25 = 775 wide and 400 −
    // 40 = 360 high.
    EXPECT_EQ(ui().side_column->geometry(), QRect(775, 0, 25, 360));
    EXPECT_EQ(ui().button_row->geometry(), QRect(0, 360, 800, 40));
}

TEST_F(RulesListTest, ResponsesReplaceTheListOnlyForItsOwnVariable)
{
    receive({named(L"A"), named(L"B")});
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"A", L"B"}));
    EXPECT_FALSE(ui().is_dirty());
    // Replies for other variable names leave the list untouched.
    server.respond(L"SERVER__rules_topdown", hex_of({named(L"Z")}));
    server.respond(L"SERVER__whitelist_blacklist", L"ALLOW => 127.0.0.1");
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"A", L"B"}));

    select({0});
    prompts.answers = {true};
    ui().delete_button->click();
    EXPECT_TRUE(ui().is_dirty());
    EXPECT_EQ(submit_color(), color__good());
    // A reply for the page's own variable replaces even a changed list, and the page becomes clean
    // again.
    receive({named(L"A"), named(L"B"), named(L"C")});
    EXPECT_EQ(names().size(), 3u);
    EXPECT_FALSE(ui().is_dirty());
}

TEST_F(RulesListTest, UnreadableOrOversizedResponseLeavesThePageCleanAndSubmitInert)
{
    std::vector<std::wstring> logged;
    // Collects each log line, prefixed with its level. The sink is detached before the checks
    // below.
    client_log__attach([&](const logbuf& line, bool) {
        std::wstring level; // the last named colour is the level's
        for (const auto& chunk : line.chunks())
            if (chunk->type_id() == logbuf::kind__color_named)
                level = static_cast<const logbuf::color_named&>(*chunk).name;
        logged.push_back(level + L" " + std::wstring(line.to_text()));
    });
    receive({named(L"A"), named(L"B")});
    select({1});
    prompts.answers = {true};
    ui().delete_button->click();
    ASSERT_TRUE(ui().is_dirty());
    // Empty, cut, and a count past what a page shows (2,049 rules; nothing
    // after the count is read).
    for (const wchar_t* answer : {L"", L"0100000000000000ff", L"0108000000000000"}) {
        server.respond(parallel, answer);
        // The list shown stays; it counts as the server's, so Submit is grey
        // and sends nothing: one click must not replace the server's rules.
        EXPECT_EQ(names(), (std::vector<std::wstring>{L"A"}));
        EXPECT_FALSE(ui().is_dirty());
        EXPECT_NE(submit_color(), color__good());
        ui().submit_button->click();
        EXPECT_TRUE(server.writes.empty());
    }
    client_log__detach();
    // Each of the three unreadable replies logs exactly one warning.
    ASSERT_EQ(logged.size(), 3u);
    for (const std::wstring& line : logged)
        EXPECT_EQ(line.rfind(L"WARNING ", 0), 0u) << line;
    EXPECT_NE(logged[2].find(L"more than the 2048 rules"), std::wstring::npos) << logged[2];
    // A readable answer replaces the list as before.
    receive({named(L"C")});
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"C"}));
}

TEST_F(RulesListTest, NewRulesGoToTheTopOrBelowTheLowestSelectedRow)
{
    receive({named(L"A"), named(L"B"), named(L"C"), named(L"D"), named(L"E"), named(L"F")});
    // An empty loaded name means a new rule. With nothing selected, it goes to the top.
    EXPECT_TRUE(list->apply_rule(named(L"top"), L""));
    EXPECT_EQ(names().front(), L"top");
    // After "top" went in, rows 1 and 4 hold A and D. The new rule goes below D, the lowest
    // selected row, so it lands at index 5 and D stays at 4.
    select({1, 4}); // rows 2 and 5
    EXPECT_TRUE(list->apply_rule(named(L"new"), L""));
    EXPECT_EQ(names()[5], L"new");
    EXPECT_EQ(names()[4], L"D");
    // Names in use (in any case) and blank names are refused with a message.
    EXPECT_FALSE(list->apply_rule(named(L"NEW"), L""));
    EXPECT_EQ(prompts.messages.back(),
              L"The rule name \"NEW\" is already in use.\n\nPlease pick another name.");
    // A name made only of whitespace counts as blank. It is refused with a second message and
    // nothing is added.
    EXPECT_FALSE(list->apply_rule(named(L"  \r\n \t"), L""));
    EXPECT_EQ(prompts.messages.size(), 2u);
    EXPECT_EQ(names().size(), 8u);
}

TEST_F(RulesListTest, EditsReplaceInPlaceAndRefuseCollisionsAndBlankNames)
{
    receive({named(L"Games"), named(L"Tools")});
    // The second argument names the rule being edited. Changing only the letter case of its own
    // name is allowed.
    EXPECT_TRUE(list->apply_rule(named(L"GAMES"), L"Games"));
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"GAMES", L"Tools"}));
    EXPECT_FALSE(list->apply_rule(named(L"tools"), L"GAMES"));
    EXPECT_EQ(prompts.messages.back(),
              L"The rule name \"tools\" is already in use.\n\nPlease pick another name.");
    EXPECT_FALSE(list->apply_rule(named(L" "), L"GAMES"));
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"GAMES", L"Tools"}));
    // An edit whose loaded name is not in the list is refused with a message.
    EXPECT_FALSE(list->apply_rule(named(L"Gone"), L"Missing"));
    EXPECT_EQ(prompts.messages.back(),
              L"Could not find the rule \"Gone\" for editing.\n\nIf the settings page has "
              L"been refreshed, close and re-open the editor.");
}

TEST_F(RulesListTest, EditingThroughTheEditorKeepsTheRuleModeAndRow)
{
    process_rule number = named(L"Niced");
    process_rule__set_priority_is_class(number, false);
    // The number -5 is stored in the unsigned field by two's complement. The cell shows it as
    // "-5", while a class rule shows "Normal".
    number.target_priority = uint64_t(int64_t(-5));
    // Two rules of one name, as a set written elsewhere may hold.
    receive({named(L"Twin", L"*/first"), number, named(L"Twin", L"*/second")});
    EXPECT_EQ(cell(1, 9), QStringLiteral("-5"));
    EXPECT_EQ(cell(0, 9), QStringLiteral("Normal"));

    select({1});
    // Return on the table opens the selected row in the editor.
    press_key(Qt::Key_Return);
    ASSERT_TRUE(editor->visible());
    EXPECT_FALSE(editor->impl().priority_is_class);
    EXPECT_EQ(editor->impl().target_priority->currentText(), QStringLiteral("-5"));
    editor->impl().confirm_button->click();
    EXPECT_FALSE(editor->visible());
    EXPECT_EQ(ui().rules.rules[1], number);
    // Confirming an unchanged rule leaves it equal to the server's copy, so the page stays clean.
    EXPECT_FALSE(ui().is_dirty());

    // Editing the second "Twin" changes that row, not the first of the name.
    select({2});
    ui().edit_button->click();
    editor->impl().pacekeeper->setChecked(true);
    editor->impl().confirm_button->click();
    EXPECT_EQ(ui().rules.rules[0].pacekeeper, 0);
    EXPECT_EQ(ui().rules.rules[2].pacekeeper, 1);
    EXPECT_EQ(ui().rules.rules[2].text(), L"*/second");

    // Deleting one of them keeps the other.
    select({0});
    prompts.answers = {true};
    press_key(Qt::Key_Delete);
    ASSERT_EQ(names().size(), 2u);
    EXPECT_EQ(ui().rules.rules[1].name, L"Twin");
    EXPECT_EQ(ui().rules.rules[1].text(), L"*/second");
    // A delete clears the selection.
    EXPECT_TRUE(ui().selected_rows().empty());

    // Copying opens a new rule with the copied mode and fields.
    select({0});
    ui().copy_button->click();
    EXPECT_EQ(editor->impl().name_field->text(), QStringLiteral("COPY -- Niced"));
    EXPECT_FALSE(editor->impl().priority_is_class);
    // The copy has no loaded name, so confirming adds it below the selected row instead of
    // replacing it.
    EXPECT_TRUE(editor->impl().loaded_name.empty());
    editor->impl().confirm_button->click();
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"Niced", L"COPY -- Niced", L"Twin"}));
}

TEST_F(RulesListTest, EditAfterReloadWithoutTheRuleIsRefused)
{
    receive({named(L"A"), named(L"B")});
    select({1});
    ui().edit_button->click();
    // A reply arriving while the editor is open drops "B". The confirm then cannot find "B", so
    // the editor stays open with a message.
    receive({named(L"A")});
    editor->impl().confirm_button->click();
    EXPECT_TRUE(editor->visible());
    EXPECT_EQ(prompts.messages.back(),
              L"Could not find the rule \"B\" for editing.\n\nIf the settings page has been "
              L"refreshed, close and re-open the editor.");
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"A"}));
}

TEST_F(RulesListTest, ButtonsTellWhatIsMissing)
{
    receive({named(L"A"), named(L"B")});
    // Each case gives a button, a selection and the one message the page must show. Every message
    // is compared verbatim.
    struct case_ {
        QPushButton* button;
        std::initializer_list<int> rows;
        const wchar_t* message;
    };
    const case_ cases[] = {
        {ui().copy_button,
         {0, 1},
         L"More than one rule is selected.\n\nPlease choose a single rule to base the new one from."},
        {ui().copy_button,
         {},
         L"No rule slected to copy from.\n\nYou must first select a rule from the settings dialog."},
        {ui().edit_button,
         {0, 1},
         L"More than one rule is selected.\n\nPlease choose a single rule to edit."},
        {ui().edit_button,
         {},
         L"No rule slected to edit.\n\nYou must first select a rule from the settings dialog."},
        {ui().delete_button,
         {},
         L"No rule slected to delete.\n\nYou must first select one or more rules from the settings dialog."},
        {ui().up_button,
         {},
         L"No rule slected to move up.\n\nYou must first select one or more rules from the settings dialog."},
        {ui().down_button,
         {},
         L"No rule slected to move down.\n\nYou must first select one or more rules from the settings "
         L"dialog."},
    };
    for (const auto& c : cases) {
        select(c.rows);
        prompts.messages.clear();
        c.button->click();
        ASSERT_EQ(prompts.messages.size(), 1u);
        EXPECT_EQ(prompts.messages[0], c.message);
    }
    EXPECT_FALSE(editor->visible());

    // With no connection, Add and Divider refuse before the editor opens.
    server.connected = false;
    for (QPushButton* b : {ui().add_button, ui().divider_button}) {
        prompts.messages.clear();
        b->click();
        ASSERT_EQ(prompts.messages.size(), 1u);
        EXPECT_EQ(prompts.messages[0], L"Please verify that you're connected to a QUM server.");
    }
    EXPECT_FALSE(editor->visible());

    server.connected = true;
    ui().divider_button->click();
    ASSERT_TRUE(editor->visible());
    process_rule shown;
    editor->get_rule(shown);
    EXPECT_EQ(shown.name, L"NEW DIVIDER");
    EXPECT_TRUE(process_rule__is_divider(shown));
    EXPECT_TRUE(process_rule__priority_is_class(shown));
    // Clicking Add while the divider form is open replaces the form with a new rule's defaults.
    ui().add_button->click();
    editor->get_rule(shown);
    EXPECT_EQ(shown.name, L"NEW RULE");
    EXPECT_TRUE(editor->impl().priority_is_class);
    EXPECT_EQ(shown.affinity_flags, byte_vector(64, 1));
}

TEST_F(RulesListTest, DeleteAsksWithTheSelectedNames)
{
    receive({named(L"A"), named(L"B"), named(L"C")});
    select({0, 1});
    ui().delete_button->click(); // answered No
    EXPECT_EQ(prompts.messages.back(),
              L"delete the following rules:\r\nA\r\nB\r\n\r\nAre you sure you want to do this?");
    EXPECT_EQ(names().size(), 3u);
    prompts.answers = {true};
    ui().delete_button->click();
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"C"}));
}

TEST_F(RulesListTest, MovesKeepBlocksTogetherAndStopAtTheEdge)
{
    receive({named(L"A"), named(L"B"), named(L"C"), named(L"D")});
    // Row 0 cannot move up, and when any selected row is at the edge, nothing moves, including C.
    select({0, 2});
    ui().up_button->click();
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"A", L"B", L"C", L"D"}));
    select({1, 2});
    // B and C move up as a block, A drops below them, and the selection follows to rows 0 and 1.
    ui().up_button->click();
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"B", L"C", L"A", L"D"}));
    EXPECT_EQ(ui().selected_rows(), (std::vector<int>{0, 1}));
    // From B C A D, one move down gives A B C D and another gives A D B C. A third down meets the
    // edge and changes nothing.
    ui().down_button->click();
    ui().down_button->click();
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"A", L"D", L"B", L"C"}));
    EXPECT_EQ(ui().selected_rows(), (std::vector<int>{2, 3}));
    ui().down_button->click();
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"A", L"D", L"B", L"C"}));
    EXPECT_TRUE(ui().is_dirty());
    // Moving back to the server's order makes the page clean again.
    select({1});
    ui().down_button->click();
    ui().down_button->click();
    EXPECT_FALSE(ui().is_dirty());
}

TEST_F(RulesListTest, RowColours)
{
    process_rule first = named(L"first"); // enabled, inherits: nothing above, so white
    process_rule disabled = named(L"disabled");
    // A disabled rule shows a black row with a white label even when it has its own colour, and
    // its enabled cell reads "false".
    disabled.enabled = 0;
    disabled.inherit_colour = 0;
    disabled.colour = {250, 250, 250, 1};
    // Text made only of whitespace makes this rule a divider. Only its name is shown, and its row
    // is grey whatever its own colour.
    process_rule divider = named(L"divider", L" \r\n\t");
    divider.enabled = 0;
    divider.inherit_colour = 0;
    divider.colour = {0, 0, 128, 1};
    // Inherits the colour of the divider above it and gets a white label.
    process_rule child = named(L"child");
    process_rule own = named(L"own");
    own.inherit_colour = 0;
    own.colour = {255, 255, 0, 1};
    receive({first, disabled, divider, child, own});

    EXPECT_EQ(row_background(0), QColor(255, 255, 255));
    EXPECT_EQ(row_label(0), QColor(0, 0, 0));
    EXPECT_EQ(row_background(1), QColor(0, 0, 0));
    EXPECT_EQ(row_label(1), QColor(255, 255, 255));
    EXPECT_EQ(cell(1, 1), QStringLiteral("false"));
    EXPECT_EQ(row_background(2), QColor(169, 169, 169));
    EXPECT_EQ(cell(2, 0), QStringLiteral("divider"));
    for (int c = 1; c < 11; ++c)
        EXPECT_TRUE(cell(2, c).isEmpty());
    EXPECT_EQ(row_background(3), QColor(0, 0, 128));
    EXPECT_EQ(row_label(3), QColor(255, 255, 255));
    EXPECT_EQ(row_background(4), QColor(255, 255, 0));
    EXPECT_EQ(cell(3, 7), QStringLiteral("0-63"));
    EXPECT_EQ(cell(3, 2), QStringLiteral("both"));
    select({4});
    EXPECT_EQ(row_label(4), QColor(255, 255, 255)); // selected rows read white
}

TEST_F(RulesListTest, ReloadAsksAndRequestsAtOnce)
{
    // The first reload is answered No and sends nothing. After Yes, one request goes out and
    // incoming data is dispatched once, at once. request_refresh does the same without asking.
    ui().reload_button->click(); // No
    EXPECT_TRUE(server.requests.empty());
    prompts.answers = {true};
    ui().reload_button->click();
    EXPECT_EQ(server.requests, (std::vector<std::wstring>{parallel}));
    EXPECT_EQ(server.dispatches, 1);
    list->request_refresh();
    EXPECT_EQ(server.requests.size(), 2u);
    EXPECT_EQ(server.dispatches, 2);
}

TEST_F(RulesListTest, GoingAwayRemovesTheListenerAndHidesTheEditor)
{
    receive({named(L"A")});
    select({0});
    ui().edit_button->click();
    ASSERT_TRUE(editor->visible());
    // Destroying the list removes its listener and hides the open editor.
    list.reset();
    EXPECT_TRUE(server.listeners.empty());
    EXPECT_FALSE(editor->visible());
}

TEST_F(RulesListTest, EditorGoneFirstLeavesOnlyReloadAndSubmit)
{
    receive({named(L"A")});
    // With the editor gone, Edit, Copy, Add and Delete do nothing and show no message, while
    // Reload still asks and requests.
    editor.reset();
    select({0});
    for (QPushButton* b : {ui().edit_button, ui().copy_button, ui().add_button, ui().delete_button})
        b->click();
    EXPECT_TRUE(prompts.messages.empty());
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"A"}));
    prompts.answers = {true};
    ui().reload_button->click();
    EXPECT_EQ(server.requests.size(), 1u);
    list.reset(); // and no editor to hide
    EXPECT_TRUE(server.listeners.empty());
}

TEST_F(RulesListTest, DoubleClickEditsTheSelectedRuleOnly)
{
    receive({named(L"A"), named(L"B")});
    const QModelIndex second = ui().table->model()->index(1, 0);
    // A double-click on a row acts only on the selection. With nothing selected it neither opens
    // the editor nor shows a message.
    emit ui().table->doubleClicked(second); // nothing selected: nothing happens
    EXPECT_FALSE(editor->visible());
    EXPECT_TRUE(prompts.messages.empty());
    select({1});
    emit ui().table->doubleClicked(second);
    ASSERT_TRUE(editor->visible());
    EXPECT_EQ(editor->impl().loaded_name, L"B");
}
