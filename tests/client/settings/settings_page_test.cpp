/*
 * Tests for one settings page: how add_row turns descriptors into widgets and restore flags, how
 * number boxes check and store what is typed, how row and whole-tab restores ask before resetting,
 * how rows are laid out, and how clear and rebuild recreate the widgets. Each test uses a page
 * that shows restore buttons and has a label width of 150 on a 600 by 400 host. Prompts answer
 * "No" unless the test queues answers. Tests attach the change counter after rows are added, so
 * building rows is never counted.
 */
#include "client/settings/settings_page.h"

#include "client/widgets/color_picker.h"
#include "client/settings/settings_page__impl.h"
#include "settings_fixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QWheelEvent>
#include <QWidget>

#include <any>
#include <stdexcept>

namespace
{

class SettingsPageTest : public ::testing::Test
{
  protected:
    settings__temp_config tmp;
    QUM__client_config& config = *tmp.config;
    QWidget host;
    settings__prompt_log prompts;
    int changes = 0;
    std::unique_ptr<nana_settings_page> page;

    void SetUp() override
    {
        host.resize(600, 400);
        // The true enables the restore buttons and 150 is the width of a row's label.
        page = std::make_unique<nana_settings_page>(&host, true, 150);
        page->set_prompts(prompts.calls());
    }
    void count_changes()
    {
        page->add_on_change([this] { ++changes; });
    }
    nana_settings_page__Impl& impl() { return page->impl(); }
    // The restore button, when there is one, is the first widget of its row.
    QPushButton* restore_button(size_t row)
    {
        return qobject_cast<QPushButton*>(impl().rows.at(row).widgets.at(0).data());
    }
    // Builds a plot-spacing row with the given bounds, a background colour for valid text and a
    // text colour, and returns its line edit.
    QLineEdit* number_row(uint32_t min, uint32_t max)
    {
        page->add_row(L"Plot-Spacing", {nana_settings__base::unsigned_number(
                                           &config.graph__vertical_pixels__plot_spacing, L"", min, max, true,
                                           QColor(240, 240, 240), true, QColor(0, 100, 0))});
        return impl().textboxes.back().data();
    }
};

TEST_F(SettingsPageTest, RestoreButtonOnlyOnRowsThatEditSomething)
{
    const QColor black(0, 0, 0);
    page->add_row({nana_settings__base::header(L"Alone", L"")});
    page->add_row({nana_settings__base::button(L"Press", L"", [] {})});
    // Two headers edit nothing, yet the test still expects this row to carry the restore flag.
    page->add_row({nana_settings__base::header(L"One", L""), nana_settings__base::header(L"Two", L"")});
    page->add_row(L"Pair", {nana_settings__base::checkbox(&config.graph__checkbox_show_key, L"key", L""),
                            nana_settings__base::unsigned_number(&config.list__font_size, L"", 1u, 22u)});
    page->add_row({nana_settings__base::checkbox(&config.list__show_PID, L"PID", L"")});
    ASSERT_EQ(impl().rows.size(), 5u);
    EXPECT_EQ(impl().rows[0].flags & nana_settings_page__Impl::row__restore, 0);
    EXPECT_EQ(impl().rows[1].flags & nana_settings_page__Impl::row__restore, 0);
    EXPECT_NE(impl().rows[2].flags & nana_settings_page__Impl::row__restore, 0);
    ASSERT_NE(impl().rows[3].flags & nana_settings_page__Impl::row__restore, 0);
    EXPECT_EQ(restore_button(3)->text(), QStringLiteral("DEFAULT"));
    // The tooltip joins the defaults of the row's variables in order: the key checkbox's true,
    // then the font size's 10.
    EXPECT_EQ(restore_button(3)->toolTip(), QStringLiteral("Pair\r\nTo restore: true, 10"));
    EXPECT_EQ(restore_button(4)->toolTip(), QStringLiteral("PID\r\nTo restore: true"));
    // A row label and the widgets follow the restore button.
    EXPECT_NE(impl().rows[3].flags & nana_settings_page__Impl::row__label, 0);
    EXPECT_EQ(impl().rows[3].widgets.size(), 4u);

    // Without restore buttons no row gets a flag, and finish adds no rows, where a page with
    // restore buttons gains two.
    nana_settings_page plain(&host, false, 150);
    plain.add_row({nana_settings__base::checkbox(&config.list__show_PID, L"PID", L"")});
    plain.finish();
    EXPECT_EQ(plain.impl().rows.size(), 1u);
    EXPECT_EQ(plain.impl().rows[0].flags, 0);
}

TEST_F(SettingsPageTest, RefusedRowsLeaveNothingBehind)
{
    // A colour picker is refused when it has a row label and when it shares its row with another
    // picker.
    EXPECT_THROW(
        page->add_row(L"x", {nana_settings__base::colorpicker(&config.graph__bg_color, nullptr, L"bg", 200)}),
        std::runtime_error);
    EXPECT_THROW(
        page->add_row({nana_settings__base::colorpicker(&config.graph__bg_color, nullptr, L"a", 200),
                       nana_settings__base::colorpicker(&config.graph__grid_color, nullptr, L"b", 200)}),
        std::runtime_error);
    // The bounds are mixed: an int 1 and an unsigned 22u, and that is refused with bad_any_cast.
    EXPECT_THROW(page->add_row({nana_settings__base::unsigned_number(&config.list__font_size, L"", 1, 22u)}),
                 std::bad_any_cast);
    // Each refused add_row leaves no rows, groups or buttons behind.
    EXPECT_TRUE(impl().rows.empty());
    EXPECT_TRUE(impl().groups.empty());
    EXPECT_TRUE(impl().buttons.empty());
}

TEST_F(SettingsPageTest, UnsignedRowTakesOnlyValuesInRange)
{
    QLineEdit* box = number_row(1u, 500u);
    count_changes();
    EXPECT_EQ(box->toolTip(), QStringLiteral("expected: unsigned-integer >= 1 and <= 500"));
    const QColor normal_bg = box->palette().color(QPalette::Base);
    EXPECT_EQ(normal_bg, QColor(240, 240, 240));

    struct typed {
        const char* text;
        unsigned stored;
        bool red;
    };
    // Each case gives the typed text, the value expected to be stored and whether the box should
    // turn red. Bad text stores 5, not the 99 set before, and surrounding spaces are allowed.
    const typed cases[] = {
        {"0", 5, true},  {"501", 5, true}, {" 42 ", 42, false}, {"", 5, true},   {"4294967297", 5, true},
        {"-3", 5, true}, {"1e2", 5, true}, {"500", 500, false}, {"1", 1, false}, {"7\nsecond line", 7, false},
    };
    int expected_changes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        config.graph__vertical_pixels__plot_spacing.set(99);
        box->setText(QString::fromUtf8(c.text));
        // Every edit counts as a change, the rejected ones too.
        ++expected_changes;
        EXPECT_EQ(config.graph__vertical_pixels__plot_spacing.value, c.stored);
        EXPECT_EQ(box->text(), QString::fromUtf8(c.text)); // the typed text stays
        if (c.red) {
            EXPECT_EQ(box->palette().color(QPalette::Base), QColor(200, 0, 0));
            EXPECT_EQ(box->palette().color(QPalette::Text), QColor(255, 255, 255));
        } else {
            EXPECT_EQ(box->palette().color(QPalette::Base), normal_bg);
            EXPECT_EQ(box->palette().color(QPalette::Text), QColor(0, 100, 0));
        }
    }
    EXPECT_EQ(changes, expected_changes);

    // A minimum of 0 drops the ">=" part and a maximum of 0xFFFFFFFF drops the "<=" part; a name
    // is put before the rule with a blank line between.
    EXPECT_EQ(nana_settings__unsigned_tooltip(L"", 0, 0xFFFFFFFFu), L"expected: unsigned-integer");
    EXPECT_EQ(nana_settings__unsigned_tooltip(L"size", 0, 22), L"size\n\nexpected: unsigned-integer <= 22");
    EXPECT_EQ(nana_settings__unsigned_tooltip(L"", 3, 0xFFFFFFFFu), L"expected: unsigned-integer >= 3");
    // The largest 32-bit value is accepted, while 4294967297 above is rejected.
    EXPECT_TRUE(nana_settings__unsigned_accepts(L"4294967295", 0, 0xFFFFFFFFu));
}

TEST_F(SettingsPageTest, RowRestoreAsksOrResetsAtOnce)
{
    page->add_row(L"Pair", {nana_settings__base::checkbox(&config.graph__checkbox_show_key, L"key", L""),
                            nana_settings__base::unsigned_number(&config.list__font_size, L"", 1u, 22u)});
    count_changes();
    auto* box = impl().checkboxes.back().data();
    auto* number = impl().textboxes.back().data();

    // At the defaults: a message, nothing written.
    restore_button(0)->click();
    // When every value is already at its default the button only shows a message: no question and
    // no change.
    ASSERT_EQ(prompts.oks.size(), 1u);
    EXPECT_EQ(prompts.oks[0], L"Values for \"Pair\" are already the defaults.");
    EXPECT_EQ(changes, 0);

    box->setChecked(false);
    number->setText(QStringLiteral("14"));
    changes = 0;
    restore_button(0)->click(); // answered "No"
    ASSERT_EQ(prompts.questions.size(), 1u);
    EXPECT_EQ(prompts.questions[0], L"Continuing will reset the values for \"Pair\" to their default!\n\nAre "
                                    L"you sure you want to do this?");
    EXPECT_FALSE(config.graph__checkbox_show_key.value);
    EXPECT_EQ(changes, 0);

    // A queued true answers "Yes" to the next question only; later questions fall back to "No".
    prompts.answers = {true};
    restore_button(0)->click();
    EXPECT_TRUE(config.graph__checkbox_show_key.value);
    EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(config.list__font_size.value, 10u);
    EXPECT_EQ(number->text(), QStringLiteral("10"));
    // Two changes because the row has two variables.
    EXPECT_EQ(changes, 2); // each restored value applied like an edit

    // Without confirmations: no prompt, and every variable of the row is
    // written again even when it is already at its default.
    page->show_single_defaults_confirmation(false);
    // Only the number is changed; the checkbox is already at its default but is written anyway, so
    // there are still two changes.
    number->setText(QStringLiteral("12"));
    changes = 0;
    const size_t asked = prompts.questions.size() + prompts.oks.size();
    restore_button(0)->click();
    EXPECT_EQ(prompts.questions.size() + prompts.oks.size(), asked);
    EXPECT_EQ(config.list__font_size.value, 10u);
    EXPECT_EQ(changes, 2);
}

TEST_F(SettingsPageTest, TabRestoreTouchesOnlyWhatDiffers)
{
    page->add_row({nana_settings__base::checkbox(&config.list__show_PID, L"PID", L"")});
    page->add_row(L"font-size",
                  {nana_settings__base::unsigned_number(&config.list__font_size, L"", 1u, 22u)});
    page->add_row(
        {nana_settings__base::inline_colorpicker(&config.list__bgcolor, nullptr, L"background", 200)});
    // finish adds a spacer row at index 3 and the restore-tab button at index 4.
    page->finish();
    count_changes();
    ASSERT_EQ(impl().rows.size(), 5u);
    auto* restore_tab = qobject_cast<QPushButton*>(impl().rows[4].widgets[0].data());
    ASSERT_NE(restore_tab, nullptr);
    EXPECT_EQ(restore_tab->text(), QStringLiteral("Restore this tab to defaults"));
    // The spacer row has nothing to restore.
    EXPECT_EQ(impl().rows[3].flags & nana_settings_page__Impl::row__restore, 0);

    restore_tab->click();
    ASSERT_EQ(prompts.oks.size(), 1u);
    EXPECT_EQ(prompts.oks[0],
              L"\"ALL\" values in this tab are already the defaults.\n\n-Nothing has been changed.");

    // Colours are stored as "r, g, b" text, and the QColor cache is updated along with it.
    impl().checkboxes.back()->setChecked(false);
    impl().pickers.back()->set_color(QColor(1, 2, 3));
    // " 10 " reads as 10, the default, so the tab restore leaves this box as typed.
    impl().textboxes.back()->setText(QStringLiteral(" 10 ")); // the default, typed otherwise
    EXPECT_EQ(config.list__bgcolor.value, L"1, 2, 3");
    EXPECT_EQ(config.list__bgcolor__cache, QColor(1, 2, 3));
    changes = 0;
    restore_tab->click(); // "No"
    ASSERT_EQ(prompts.questions.size(), 1u);
    EXPECT_EQ(prompts.questions[0], L"Continuing will reset \"ALL\" settings in this tab to their "
                                    L"defaults!\n\nAre you sure you want to do this?");
    EXPECT_FALSE(config.list__show_PID.value);

    // After "Yes" only the checkbox and the colour differ from their defaults, so at least those
    // two are rewritten.
    prompts.answers = {true};
    restore_tab->click();
    EXPECT_TRUE(config.list__show_PID.value);
    EXPECT_EQ(config.list__bgcolor.value, L"250, 250, 210");
    EXPECT_EQ(config.list__bgcolor__cache, QColor(250, 250, 210));
    EXPECT_EQ(impl().pickers.back()->get_color(), QColor(250, 250, 210));
    EXPECT_GE(changes, 2);
    // The font size was at its default: its box is not rewritten.
    EXPECT_EQ(impl().textboxes.back()->text(), QStringLiteral(" 10 "));

    // Without the confirmation it resets at once, also with nothing to do.
    page->show_ALL_defaults_confirmation(false);
    // With the confirmation off, the first click resets the checkbox and the second finds nothing
    // to reset, and neither one shows a prompt.
    impl().checkboxes.back()->setChecked(false);
    const size_t asked = prompts.questions.size() + prompts.oks.size();
    restore_tab->click();
    restore_tab->click();
    EXPECT_EQ(prompts.questions.size() + prompts.oks.size(), asked);
    EXPECT_TRUE(config.list__show_PID.value);
}

TEST_F(SettingsPageTest, LayoutPlacesRowsAndReportsHeight)
{
    page->add_row(L"label", {nana_settings__base::checkbox(&config.list__show_PID, L"PID", L"")});
    page->add_row({nana_settings__base::header(L"h", L"")});
    page->add_row({nana_settings__base::checkbox(&config.list__show_User, L"a", L""),
                   nana_settings__base::checkbox(&config.list__show_Bit, L"b", L""),
                   nana_settings__base::checkbox(&config.list__show_3D, L"c", L"")});
    // Three rows of height 25 give 75.
    EXPECT_EQ(page->content_height(25), 75u);
    // The result is the start y plus the content height: 10 + 75 = 85.
    EXPECT_EQ(page->layout(0, 10, 25, -1), 85u);
    const auto& row0 = impl().rows[0].widgets;
    EXPECT_EQ(row0[0]->geometry(), QRect(0, 10, 80, 25));
    // The restore button takes 80 and the label its 150, which leaves 600 - 230 = 370 for the
    // checkbox.
    EXPECT_EQ(row0[1]->geometry(), QRect(80, 10, 150, 25));
    // The checkbox takes all of the 370 pixels left by the restore button and the label.
    EXPECT_EQ(row0[2]->geometry(), QRect(230, 10, 370, 25));
    EXPECT_EQ(impl().rows[1].widgets[0]->geometry(), QRect(0, 35, 600, 25));
    // 520 pixels after the restore button split in three without gaps.
    const auto& row2 = impl().rows[2].widgets;
    // 520 / 3 gives 173 each, and the last widget takes the spare pixel, so 173 + 173 + 174 = 520.
    EXPECT_EQ(row2[1]->geometry(), QRect(80, 60, 173, 25));
    EXPECT_EQ(row2[2]->geometry(), QRect(253, 60, 173, 25));
    EXPECT_EQ(row2[3]->geometry(), QRect(426, 60, 174, 25));

    nana_settings_page empty(&host, true, 150);
    // An empty page lays out nothing and returns its start y unchanged.
    EXPECT_EQ(empty.layout(3, 7, 25, 100), 7u);
    EXPECT_EQ(empty.content_height(25), 0u);
}

TEST_F(SettingsPageTest, ClearAndRebuildMakeTheSameRowsWithoutCallbacks)
{
    page->add_row({nana_settings__base::checkbox(&config.list__show_PID, L"PID", L"")});
    page->add_row(L"font", {nana_settings__base::unsigned_number(&config.list__font_size, L"", 1u, 22u)});
    page->finish();
    count_changes();
    // rebuild does nothing while rows exist; the four rows are the two added plus the two from
    // finish.
    page->rebuild(); // rows exist: nothing happens
    EXPECT_EQ(impl().rows.size(), 4u);
    QPointer<QCheckBox> old_box = impl().checkboxes.back();

    config.list__show_PID.set(false);
    page->clear();
    EXPECT_TRUE(old_box.isNull());
    EXPECT_TRUE(impl().rows.empty());
    // clear deletes every widget it made, so the host has no children left.
    EXPECT_EQ(host.findChildren<QWidget*>().size(), 0);
    page->rebuild();
    // Rebuilding reads the current values (PID now off) without firing change callbacks, yet edits
    // made afterwards still reach the configuration and the callback.
    EXPECT_EQ(changes, 0);
    ASSERT_EQ(impl().rows.size(), 4u);
    ASSERT_EQ(impl().checkboxes.size(), 1u);
    EXPECT_FALSE(impl().checkboxes[0]->isChecked());
    EXPECT_EQ(impl().groups.size(), 4u);
    impl().checkboxes[0]->setChecked(true);
    EXPECT_TRUE(config.list__show_PID.value);
    EXPECT_EQ(changes, 1);
}

TEST_F(SettingsPageTest, WheelOverFieldsGoesToThePage)
{
    page->add_row(L"font", {nana_settings__base::unsigned_number(&config.list__font_size, L"", 1u, 22u)});
    page->add_row({nana_settings__base::inline_colorpicker(&config.list__fgcolor, nullptr, L"fg", 200)});
    page->add_row({nana_settings__base::colorpicker(&config.graph__bg_color, nullptr, L"bg", 200)});
    int wheels = 0;
    // Wheel events over a number box, a picker's slider or a row slider go to the page's wheel
    // handlers instead of the widget under the cursor.
    page->add_on_wheel([&](QWheelEvent*) { ++wheels; });
    auto* picker = impl().pickers.back().data();
    QSlider* picker_slider = &picker->slider(0);
    QSlider* row_slider = impl().sliders.back().data();
    const int before = picker_slider->value();
    const int row_before = row_slider->value();
    for (QWidget* target : {static_cast<QWidget*>(impl().textboxes.back().data()),
                            static_cast<QWidget*>(picker_slider), static_cast<QWidget*>(row_slider)}) {
        QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &wheel);
    }
    EXPECT_EQ(wheels, 3);
    // The sliders keep their values, so scrolling the page cannot change a colour by accident.
    EXPECT_EQ(picker_slider->value(), before);
    EXPECT_EQ(row_slider->value(), row_before);
}

TEST_F(SettingsPageTest, SliderRowWritesTheColourAndCaption)
{
    QColor cache;
    page->add_row({nana_settings__base::colorpicker(&config.graph__grid_color, &cache, L" grid ", 200)});
    count_changes();
    // The 200 passed to the descriptor becomes the row's label width.
    EXPECT_EQ(impl().rows[0].label_width, 200);
    auto* caption = impl().labels.back().data();
    // The caption is trimmed of spaces and followed by the colour, and the cache pointer is filled
    // as soon as the row is built.
    EXPECT_EQ(caption->text(), QStringLiteral("grid | RGB(0, 80, 0)"));
    EXPECT_EQ(cache, QColor(0, 80, 0));
    // Slider 0 is red, so moving it to 9 gives "9, 80, 0".
    impl().sliders[0]->setValue(9);
    EXPECT_EQ(config.graph__grid_color.value, L"9, 80, 0");
    EXPECT_EQ(config.graph__grid_color__cache, QColor(9, 80, 0));
    EXPECT_EQ(caption->text(), QStringLiteral("grid | RGB(9, 80, 0)"));
    EXPECT_EQ(changes, 1);
    // With an empty name the caption is only the RGB part.
    EXPECT_EQ(nana_settings_page__Impl::color_row__caption(L"", QColor(1, 2, 3)), L"RGB(1, 2, 3)");
}

} // namespace
