/*
 * These tests drive the rule editor through its implementation's widgets. The fixture gives the
 * editor a callback that records each applied rule in calls and returns apply_result, and a
 * scripted_prompts object whose recorded messages and queued answers stand in for the real
 * dialogs. An empty answer queue acts as "No" throughout, so questions are declined unless a test
 * queues true first. Most tests load a rule with load_rule, change controls, press a button and
 * then read the result back through get_rule or the recorded calls.
 */
#include "client/editors/rule_editor.h"

#include "client/editors/rule_editor__impl.h"
#include "client/widgets/color_picker.h"
#include "client/widgets/simple_blitter.h"
#include "foundation/os_helpers.h"

#include "tests/client/scripted_prompts.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QWheelEvent>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace
{

// One recorded call of the apply callback: the rule, the editor's rule type, and the name the rule
// was loaded under.
struct applied {
    process_rule rule;
    uint8_t type = 0;
    std::wstring loaded_name;
};

// Sets every field away from its default so a load-and-read round trip shows any field that gets
// lost. It uses a CR LF criteria text with an "if=>" line and a 64-entry affinity with cores 1, 5
// and 63 set.
process_rule full_rule()
{
    process_rule r;
    r.name = L"Games";
    process_rule__set_priority_is_class(r, true);
    r.parse_text(L"*/game.exe\r\nif=>*/steam*");
    r.enabled = 1;
    r.only_3d = 1;
    r.trigger = process_rule__trigger_startup;
    r.scope = process_rule__scope_background;
    r.delay = 1500;
    r.apply_affinity = 1;
    r.affinity_flags.assign(64, 0);
    r.affinity_flags[1] = r.affinity_flags[5] = r.affinity_flags[63] = 1;
    r.apply_priority = 1;
    r.target_priority = priority_class__high;
    r.pacekeeper = 1;
    r.colour = {12, 34, 56, 1};
    r.inherit_colour = 0;
    return r;
}

// Compared character for character with the recorded prompt text.
const wchar_t cancel_question[] =
    L"Continuing will cancel and discard all values in the editor.\n\nAre you sure you want to do this?";

class RuleEditorTest : public ::testing::Test
{
  protected:
    // Members are built in declaration order, so prompts, calls and apply_result exist before
    // editor. The lambda reads apply_result on each call, so a test can change it before pressing
    // Confirm.
    RuleEditorTest()
        : editor(nullptr, [this](const process_rule& r, uint8_t type, const CStdStr<wchar_t>& name) {
              calls.push_back({r, type, name});
              return apply_result;
          })
    {
        editor.set_prompts(prompts.calls());
    }

    // Reads the controls' current values into a fresh rule through get_rule.
    process_rule rule_now()
    {
        process_rule r;
        editor.get_rule(r);
        return r;
    }
    client__rule_editor__Impl& ui() { return editor.impl(); }
    std::wstring criteria_text() { return ui().criteria->toPlainText().toStdWString(); }

    scripted_prompts prompts;
    std::vector<applied> calls;
    bool apply_result = true;
    client__rule_editor editor;
};

} // namespace

TEST_F(RuleEditorTest, StartsHiddenAtItsDefaults)
{
    EXPECT_FALSE(editor.visible());
    EXPECT_EQ(ui().windowTitle(), QStringLiteral("Rule Editor"));
    EXPECT_EQ(ui().status->get_text(), "INIT");
    EXPECT_EQ(ui().size(), QSize(600, 700));
    EXPECT_EQ(ui().affinity_boxes.size(), 64u);
    EXPECT_EQ(ui().target_priority->currentText(), QStringLiteral("Normal"));
    EXPECT_EQ(ui().target_priority->count(), 6);
    EXPECT_EQ(ui().color_picker->get_color(), QColor(200, 200, 200));
    // An empty name is marked while typed; an empty delay is fine.
    EXPECT_EQ(ui().name_field->palette().color(QPalette::Base), QColor(200, 0, 0));
    EXPECT_EQ(ui().delay->palette().color(QPalette::Base), QColor(255, 255, 255));
}

// Number mode stores -20 as its two's-complement uint64, and 1000, which the number list lacks,
// still comes back unchanged. The loaded name is passed with blanks, and loaded_name equals the
// bare name. The status shows the last loaded rule.
TEST_F(RuleEditorTest, LoadAndGetRoundTripKeepsEveryFieldAndTheMode)
{
    process_rule number = full_rule();
    process_rule__set_priority_is_class(number, false);
    number.target_priority = uint64_t(int64_t(-20));
    process_rule outside = number; // a number the list does not hold stays as it is
    outside.target_priority = uint64_t(int64_t(1000));
    process_rule divider;
    divider.name = L"-- tools --";
    process_rule__set_priority_is_class(divider, true);
    divider.enabled = 0;
    divider.inherit_colour = 0;
    divider.affinity_flags.assign(64, 1);
    divider.trigger = process_rule__trigger_constantly;
    divider.scope = process_rule__scope_both;
    divider.target_priority = priority_class__normal;
    divider.colour = {0, 0, 0, 1};

    for (const process_rule& r : {full_rule(), number, outside, divider}) {
        SCOPED_TRACE(testing::Message()
                     << QString::fromStdWString(r.name).toStdString() << " " << int64_t(r.target_priority));
        editor.load_rule(r, client__rule_editor__rule_type::topdown, L"  " + r.name + L" ");
        EXPECT_TRUE(editor.visible());
        EXPECT_EQ(ui().loaded_name, r.name);
        EXPECT_EQ(rule_now(), r);
        EXPECT_EQ(ui().is_divider->isChecked(), process_rule__is_divider(r));
    }
    EXPECT_EQ(ui().status->get_text(), "Editing existing top-down rule \"-- tools --\"");

    // An empty loaded name gives the "Creating new" status; number mode fills the priority list
    // with 40 entries and selects -20.
    editor.load_rule(number, client__rule_editor__rule_type::parallel, L"");
    EXPECT_EQ(ui().target_priority->currentText(), QStringLiteral("-20"));
    EXPECT_EQ(ui().target_priority->count(), 40);
    EXPECT_FALSE(ui().priority_is_class);
    EXPECT_EQ(ui().status->get_text(), "Creating new parallel rule");

    // Loading over a number-mode rule with a class-mode one switches back.
    editor.load_rule(full_rule(), client__rule_editor__rule_type::parallel, L"Games");
    EXPECT_TRUE(ui().priority_is_class);
    EXPECT_EQ(ui().target_priority->currentText(), QStringLiteral("High"));
}

// Values with no control are mapped on load: scope and trigger fall back to both and constantly,
// the name loses its CR LF and outer blanks ("  spaced\r\nname " to "spacedname"), an unknown
// class becomes normal, and three flags are padded to 64 keeping bits 0 and 2.
TEST_F(RuleEditorTest, ValuesTheControlsCannotShowLoadCleanedAndCancelAsks)
{
    process_rule r; // scope 3 and trigger 2
    r.name = L"  spaced\r\nname ";
    process_rule__set_priority_is_class(r, true);
    r.affinity_flags = {1, 0, 1};
    r.target_priority = 0x12345; // no class of that value
    editor.load_rule(r, client__rule_editor__rule_type::parallel, L"");
    const process_rule got = rule_now();
    EXPECT_EQ(got.scope, process_rule__scope_both);
    EXPECT_EQ(got.trigger, process_rule__trigger_constantly);
    EXPECT_EQ(got.name, L"spacedname");
    EXPECT_EQ(got.target_priority, priority_class__normal);
    ASSERT_EQ(got.affinity_flags.size(), 64u);
    EXPECT_EQ(got.affinity_flags[0], 1);
    EXPECT_EQ(got.affinity_flags[2], 1);
    EXPECT_EQ(std::count(got.affinity_flags.begin(), got.affinity_flags.end(), 1), 2);

    // Cancel asks the discard question; with no queued answer it is declined and the window stays.
    ui().cancel_button->click();
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_EQ(prompts.messages[0], cancel_question);
    EXPECT_TRUE(editor.visible()); // answered No

    // More than 64 flags: the first 64 are shown and 64 go back.
    r.affinity_flags.assign(70, 1);
    editor.load_rule(r, client__rule_editor__rule_type::parallel, L"");
    EXPECT_EQ(rule_now().affinity_flags, byte_vector(64, 1));
}

// The close event is left unaccepted, so the window is only hidden, and nothing unchanged prompts
// a question. After a change, Cancel asks once and a queued Yes hides it.
TEST_F(RuleEditorTest, UnchangedEditorHidesWithoutAQuestion)
{
    editor.load_rule(full_rule(), client__rule_editor__rule_type::parallel, L"Games");
    QCloseEvent close;
    QApplication::sendEvent(&ui(), &close);
    EXPECT_FALSE(close.isAccepted()); // the window is only hidden
    EXPECT_FALSE(editor.visible());
    EXPECT_TRUE(prompts.messages.empty());

    editor.load_rule(full_rule(), client__rule_editor__rule_type::parallel, L"Games");
    ui().pacekeeper->setChecked(false);
    prompts.answers = {true};
    ui().cancel_button->click();
    EXPECT_EQ(prompts.messages.size(), 1u);
    EXPECT_FALSE(editor.visible());
}

// Blanks are trimmed, "0x" hex is read, and values up to 2147483647 pass. 2147483648, 2^32 and
// 0x80000000 are refused like negatives, fractions and words, which show the red base.
TEST_F(RuleEditorTest, DelayTable)
{
    struct delay_case {
        const wchar_t* text;
        bool accepted;
        uint32_t stored;
    };
    const delay_case cases[] = {
        {L"", true, 0},
        {L" 15 ", true, 15},
        {L"2147483647", true, 2147483647u},
        {L"0x7FFFFFFF", true, 0x7FFFFFFFu},
        {L"-1", false, 0},
        {L"1.5", false, 0},
        {L"ten", false, 0},
        {L"2147483648", false, 0},
        {L"4294967296", false, 0},
        {L"0x80000000", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << QString::fromWCharArray(c.text).toStdString());
        // Reloaded each case because an accepted Confirm hides the window; calls and messages are
        // cleared so counts are per case.
        editor.load_rule(full_rule(), client__rule_editor__rule_type::topdown, L"Games");
        ui().delay->setText(QString::fromWCharArray(c.text));
        EXPECT_EQ(ui().delay->palette().color(QPalette::Base),
                  c.accepted ? QColor(255, 255, 255) : QColor(200, 0, 0));
        calls.clear();
        prompts.messages.clear();
        ui().confirm_button->click();
        if (c.accepted) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].rule.delay, c.stored);
            EXPECT_EQ(calls[0].type, client__rule_editor__rule_type::topdown);
            EXPECT_EQ(calls[0].loaded_name, L"Games");
            EXPECT_FALSE(editor.visible());
        } else {
            EXPECT_TRUE(calls.empty());
            ASSERT_EQ(prompts.messages.size(), 1u);
            EXPECT_TRUE(editor.visible());
        }
    }
    editor.load_rule(full_rule(), client__rule_editor__rule_type::topdown, L"Games");
    ui().delay->setText(QStringLiteral("-3"));
    ui().confirm_button->click();
    // The exact text shown for a refused delay.
    EXPECT_EQ(prompts.messages.back(), L"Delay (ms) must be an unsigned integer.");
}

TEST_F(RuleEditorTest, RefusedRuleKeepsTheWindowOpen)
{
    // A false result from the callback keeps the window open after the one call.
    apply_result = false;
    editor.load_rule(full_rule(), client__rule_editor__rule_type::parallel, L"");
    ui().confirm_button->click();
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_TRUE(editor.visible());
}

TEST_F(RuleEditorTest, AddProcessByFileNameAndPath)
{
    process_rule fresh;
    process_rule__set_priority_is_class(fresh, true);
    editor.load_rule(fresh, client__rule_editor__rule_type::parallel, L"");
    editor.add_process(L"  */app.exe ");
    EXPECT_EQ(criteria_text(), L"*/app.exe");
    editor.add_process(L"*/app.exe");
    editor.add_process(L"*/APP.EXE"); // class mode ignores letter case
    editor.add_process(L"   ");
    EXPECT_EQ(criteria_text(), L"*/app.exe");
    editor.add_process(L"C:/Tools/app.exe");
    EXPECT_EQ(criteria_text(), L"*/app.exe\nC:/Tools/app.exe");

    // A text that already ends in a line break gets no empty line.
    ui().criteria->setPlainText(QStringLiteral("one\n"));
    editor.add_process(L"two");
    EXPECT_EQ(criteria_text(), L"one\ntwo");

    // Number mode compares exactly.
    process_rule number;
    process_rule__set_priority_is_class(number, false);
    number.parse_text(L"*/app.exe");
    editor.load_rule(number, client__rule_editor__rule_type::parallel, L"");
    editor.add_process(L"*/APP.EXE");
    EXPECT_EQ(criteria_text(), L"*/app.exe\n*/APP.EXE");

    // The file chooser browses this machine from the documents folder. A
    // file's name is as the server matches it: "\" is part of a name here, and
    // a line break or a blank at the end is no line break or end of the line.
    QString start;
    // The chooser result is one file name. Its backslash, line break and trailing blank each
    // become U+FFFD, so the criteria gain exactly one line, and the start folder holds no
    // backslash.
    editor.set_file_chooser([&](QWidget*, const QString& folder) {
        start = folder;
        return QStringLiteral("/home/u/x\\y\n/usr/bin/sleep ");
    });
    ui().browse_button->click();
    EXPECT_FALSE(start.isEmpty());
    EXPECT_FALSE(start.contains(QLatin1Char('\\')));
    EXPECT_TRUE(criteria_text().ends_with(L"\n/home/u/x\uFFFDy\uFFFD/usr/bin/sleep\uFFFD"))
        << criteria_text();
    // An empty chooser result adds nothing.
    editor.set_file_chooser([](QWidget*, const QString&) { return QString(); });
    const std::wstring before = criteria_text();
    ui().browse_button->click();
    EXPECT_EQ(criteria_text(), before);
}

TEST_F(RuleEditorTest, DividerPaths)
{
    editor.load_rule(full_rule(), client__rule_editor__rule_type::parallel, L"Games");
    // Checked first so the divider can be seen clearing it and unchecking can be seen restoring
    // it.
    ui().inherit_color->setChecked(true);

    // "No" to the question undoes the check and changes nothing else.
    ui().is_divider->setChecked(true);
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_FALSE(ui().is_divider->isChecked());
    EXPECT_TRUE(ui().enabled->isChecked());
    EXPECT_FALSE(criteria_text().empty());

    // With Yes, making a divider turns off enabled and inherit and empties the criteria.
    // Unchecking restores both boxes, but the criteria stay empty.
    prompts.answers = {true};
    ui().is_divider->setChecked(true);
    EXPECT_TRUE(ui().is_divider->isChecked());
    EXPECT_FALSE(ui().enabled->isChecked());
    EXPECT_FALSE(ui().inherit_color->isChecked());
    EXPECT_TRUE(criteria_text().empty());
    EXPECT_TRUE(process_rule__is_divider(rule_now()));

    ui().is_divider->setChecked(false);
    EXPECT_TRUE(ui().enabled->isChecked());
    EXPECT_TRUE(ui().inherit_color->isChecked());
    EXPECT_TRUE(criteria_text().empty());

    // Unchecking both boxes on a rule without criteria asks; "No" leaves them unchecked.
    prompts.messages.clear();
    ui().enabled->setChecked(false);
    ui().inherit_color->setChecked(false);
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_FALSE(ui().is_divider->isChecked());
    EXPECT_FALSE(ui().enabled->isChecked());
    EXPECT_FALSE(ui().inherit_color->isChecked());

    // Typing criteria into a divider turns it back into a rule.
    process_rule divider;
    divider.enabled = 0;
    divider.inherit_colour = 0;
    editor.load_rule(divider, client__rule_editor__rule_type::parallel, L"");
    EXPECT_TRUE(ui().is_divider->isChecked());
    editor.add_process(L"*/x");
    EXPECT_FALSE(ui().is_divider->isChecked());
    EXPECT_TRUE(ui().enabled->isChecked());
    EXPECT_TRUE(ui().inherit_color->isChecked());
}

TEST_F(RuleEditorTest, AffinityPresetsAndLayout)
{
    // Preset 1 checks even cores (0-based), 2 odd cores, 0 all and 3 none, as read back through
    // get_rule.
    ui().affinity_presets[1]->click(); // even
    EXPECT_TRUE(ui().affinity_boxes[0]->isChecked());
    EXPECT_FALSE(ui().affinity_boxes[1]->isChecked());
    ui().affinity_presets[2]->click(); // odd
    EXPECT_FALSE(ui().affinity_boxes[62]->isChecked());
    EXPECT_TRUE(ui().affinity_boxes[63]->isChecked());
    ui().affinity_presets[0]->click();
    EXPECT_EQ(rule_now().affinity_flags, byte_vector(64, 1));
    ui().affinity_presets[3]->click();
    EXPECT_EQ(rule_now().affinity_flags, byte_vector(64, 0));

    // The 35-pixel status stays on top and the 40-pixel bar follows the bottom edge: y=260 at
    // height 300 and y=60 at height 100.
    editor.show(); // resize events reach a hidden window only when shown
    ui().resize(400, 300);
    EXPECT_EQ(ui().status->geometry(), QRect(0, 0, 400, 35));
    EXPECT_EQ(ui().bar->geometry(), QRect(0, 260, 400, 40));
    ui().resize(400, 100);
    EXPECT_EQ(ui().bar->geometry(), QRect(0, 60, 400, 40));
}

// The wheel over the colour strip scrolls the page, as over every other
// input, and leaves the rule's colour alone; no row label shows cut.
TEST_F(RuleEditorTest, WheelOverTheColourScrollsAndLabelsShowWhole)
{
    editor.show();
    ui().resize(600, 300);
    QApplication::processEvents();
    std::vector<int> input_columns;
    for (const QLabel* label : ui().findChildren<QLabel*>())
        if (!label->text().isEmpty()) {
            // No labelled row is narrower than its size hint; labels outside the colour strip must
            // share one right edge.
            EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
            if (!ui().color_picker->handle()->isAncestorOf(label))
                input_columns.push_back(label->geometry().right());
        }
    ASSERT_FALSE(input_columns.empty());
    EXPECT_EQ(std::count(input_columns.begin(), input_columns.end(), input_columns[0]),
              std::ptrdiff_t(input_columns.size()))
        << "the inputs start in one column";

    QWidget* strip = ui().color_picker->handle();
    ASSERT_NE(strip, nullptr);
    const QColor before = ui().color_picker->get_color();
    std::vector<QWidget*> targets = {strip};
    for (QSlider* slider : strip->findChildren<QSlider*>())
        targets.push_back(slider);
    // The strip and its three sliders: each receives a wheel-down event.
    ASSERT_EQ(targets.size(), 4u);
    for (QWidget* target : targets) {
        // Recomputed each round because the previous event already scrolled the page; the strip
        // must rise further while its colour stays the same.
        const int top = strip->mapTo(&ui(), QPoint(0, 0)).y();
        const QPointF at(5, 5);
        QWheelEvent down(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                         Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &down);
        QApplication::processEvents();
        EXPECT_EQ(ui().color_picker->get_color(), before);
        EXPECT_LT(strip->mapTo(&ui(), QPoint(0, 0)).y(), top) << "the page scrolled";
    }
}

// close() hides a changed editor without any question, unlike Cancel.
TEST_F(RuleEditorTest, CloseAtShutdownAsksNothing)
{
    editor.load_rule(full_rule(), client__rule_editor__rule_type::parallel, L"Games");
    ui().pacekeeper->setChecked(false);
    editor.close();
    EXPECT_FALSE(editor.visible());
    EXPECT_TRUE(prompts.messages.empty());
}
