/*
 * Exercises the inline colour picker strip: a caption label, a text field and three red, green and
 * blue sliders laid side by side and kept in step. A slider move rewrites the field, typing moves
 * the sliders without rewriting what was typed, and every change reaches on_change. A table drives
 * the free parser color_picker__parse through accepted and refused forms, while the text setter
 * color() is checked on its own, including what it writes to the client log. The fixture shows its
 * host window so resize and layout run, and the last tests cover the nana__color_picker wrapper,
 * whose handle goes null once its window is destroyed.
 */
#include "client/widgets/color_picker.h"

#include "client/net/client_log.h"
#include "client/widgets/ui_helpers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>

#include <cstdlib>
#include <memory>
#include <vector>

namespace
{

// Sends the press and then the release straight to the widget with sendEvent, so the key is
// handled before this returns and no event loop has to run.
void press(QWidget* widget, int key)
{
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &up);
}

// One parser input: whether it is accepted, and the colour expected in the output either way;
// every refused row expects black.
struct parse_case {
    const wchar_t* text;
    bool ok;
    int r, g, b;
};

// Missing or empty components count as zero, so 255 alone is pure red; surrounding blanks and
// nested whole-tuple parentheses are dropped; short hex is padded on the right with zeros, so #FFF
// reads as FF, F0, 00, that is 255, 240, 0, and a bare # is black. Refused forms are a fourth
// component, values outside 0 to 255, a 0x prefix, more than six hex digits, non-hex letters, two
// tuples, numbers split by blanks, and a number too long for 64 bits.
const parse_case parse_cases[] = {
    {L"255", true, 255, 0, 0},
    {L"12, , 7", true, 12, 0, 7},
    {L"", true, 0, 0, 0},
    {L"  ( 1 , 2 , 3 )  ", true, 1, 2, 3},
    {L"((4,5,6))", true, 4, 5, 6},
    {L"\t(( (7, 8, 9) ))", true, 7, 8, 9},
    {L"#00ff7F", true, 0, 255, 127},
    {L"#12345", true, 18, 52, 80},
    {L"#FFF", true, 255, 240, 0},
    {L"#", true, 0, 0, 0},
    {L"0,0,255", true, 0, 0, 255},
    {L"1,2,3,4", false, 0, 0, 0},
    {L"256, 0, 0", false, 0, 0, 0},
    {L"-1, 0, 0", false, 0, 0, 0},
    {L"0x10, 0, 0", false, 0, 0, 0},
    {L"#1234567", false, 0, 0, 0},
    {L"#GG0000", false, 0, 0, 0},
    {L"(1)(2)", false, 0, 0, 0},
    {L"1 2, 3", false, 0, 0, 0},
    {L"99999999999999999999, 0, 0", false, 0, 0, 0},
};

class ColorPickerTest : public ::testing::Test
{
  protected:
    // The host is 600 by 25, the caption width asked for is 200 and the start colour is (10, 20,
    // 30); on_change is attached only after construction, so changes holds only what each test
    // itself causes.
    ColorPickerTest()
    {
        host.resize(600, 25);
        picker = std::make_unique<inline__color_picker>(&host, L"background", 200, QColor(10, 20, 30));
        picker->resize(600, 25);
        host.show(); // resize events reach hidden widgets only when shown
        picker->on_change = [this](const QColor& c) { changes.push_back(c); };
    }

    QColor slider_color()
    {
        // Reads the three slider positions as a colour, so a test can see where typing moved them
        // without going through get_color.
        return QColor(picker->slider(0).value(), picker->slider(1).value(), picker->slider(2).value());
    }
    // The Base role is the field's background, which the picker sets to color__good() or
    // color__bad() depending on whether the text parses.
    QColor field_background() { return picker->text_field().palette().color(QPalette::Base); }
    std::wstring field_text() { return picker->text_field().text().toStdWString(); }

    QWidget host;
    std::unique_ptr<inline__color_picker> picker;
    std::vector<QColor> changes;
};

} // namespace

TEST(ColorPickerParse, TableOfForms)
{
    for (const auto& c : parse_cases) {
        SCOPED_TRACE(testing::Message() << QString::fromWCharArray(c.text).toStdString());
        // Each output starts at (1, 1, 1), so a parser that left it untouched on refusal would
        // fail the black that those rows expect.
        QColor out(1, 1, 1);
        EXPECT_EQ(color_picker__parse(c.text, out), c.ok);
        EXPECT_EQ(out, QColor(c.r, c.g, c.b));
    }
}

TEST_F(ColorPickerTest, StartsFromTheInitialColourWithReadoutAndGoodField)
{
    // The field shows the colour in parenthesised form, and the label repeats it after the caption
    // and a bar.
    EXPECT_EQ(picker->get_color(), QColor(10, 20, 30));
    EXPECT_EQ(field_text(), L"(10, 20, 30)");
    EXPECT_EQ(field_background(), color__good());
    EXPECT_EQ(picker->label().text().toStdWString(), L"background | RGB(10, 20, 30)");
    // The strip previews its colour with contrasting label text.
    EXPECT_EQ(picker->label().palette().color(QPalette::Window), QColor(10, 20, 30));
    // The dark start colour gets white label text.
    EXPECT_EQ(picker->label().palette().color(QPalette::WindowText), QColor(255, 255, 255));
    EXPECT_EQ(picker->palette().color(QPalette::Window), QColor(10, 20, 30));
}

TEST_F(ColorPickerTest, LayoutPutsLabelFieldAndThreeSlidersSideBySide)
{
    // A caption whose widest readout fits the 200 pixels asked for.
    inline__color_picker short_one(&host, L"", 200, QColor(1, 2, 3));
    short_one.show(); // resize events reach hidden widgets only when shown
    short_one.resize(600, 25);
    // Label first, then a 100-pixel field, then the rest split evenly among three sliders: 600 −
    // 200 − 100 = 300, so 100 each.
    EXPECT_EQ(short_one.label().geometry(), QRect(0, 0, 200, 25));
    EXPECT_EQ(short_one.text_field().geometry(), QRect(200, 0, 100, 25));
    // 300 pixels left for three sliders.
    EXPECT_EQ(short_one.slider(0).geometry(), QRect(300, 0, 100, 25));
    EXPECT_EQ(short_one.slider(2).geometry(), QRect(500, 0, 100, 25));
    // At 601 wide, the odd pixel left over by the even split goes to the last slider, and every
    // slider takes the new height of 20.
    short_one.resize(601, 20);
    EXPECT_EQ(short_one.slider(0).geometry(), QRect(300, 0, 100, 20));
    EXPECT_EQ(short_one.slider(1).geometry(), QRect(400, 0, 100, 20));
    EXPECT_EQ(short_one.slider(2).geometry(), QRect(500, 0, 101, 20));

    // A longer caption widens the label until the widest readout shows whole;
    // a wider width asked for stands.
    inline__color_picker long_one(&host, L"background of the selected row's text", 200, QColor(1, 2, 3));
    long_one.show();
    long_one.resize(700, 25);
    // White makes the readout its longest, three digits per component, and the label must then be
    // at least as wide as its size hint.
    long_one.set_color(QColor(255, 255, 255));
    EXPECT_GT(long_one.label().width(), 200);
    EXPECT_GE(long_one.label().width(), long_one.label().sizeHint().width());
    EXPECT_EQ(long_one.text_field().x(), long_one.label().width());
    // A width asked for that is larger than the readout needs is used exactly.
    long_one.set_caption_width(600);
    EXPECT_EQ(long_one.label().width(), 600);
}

// Whatever the colour, each slider's groove and handle stand out from the
// strip: a black or white row keeps its sliders in sight.
TEST_F(ColorPickerTest, SlidersStayVisibleOnEveryColour)
{
    for (const QColor colour :
         {QColor(0, 0, 0), QColor(255, 255, 255), QColor(128, 128, 128), QColor(0, 0, 139)}) {
        picker->set_color(colour);
        for (int i = 0; i < 3; ++i) {
            const QImage shot = picker->slider(i).grab().toImage().convertToFormat(QImage::Format_RGB32);
            // Counts pixels whose summed red, green and blue distance from the strip colour
            // exceeds 150; 40 such pixels per slider count as visible.
            int standing_out = 0;
            for (int y = 0; y < shot.height(); ++y)
                for (int x = 0; x < shot.width(); ++x) {
                    const QColor c(shot.pixel(x, y));
                    standing_out += std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                                        std::abs(c.blue() - colour.blue()) >
                                    150;
                }
            EXPECT_GE(standing_out, 40) << colour.name().toStdString() << " slider " << i;
        }
    }
}

TEST_F(ColorPickerTest, SliderMoveRewritesTextAndReportsEveryWay)
{
    picker->text_field().setText(QStringLiteral("#GG")); // bad, so the rewrite must mark it good again
    changes.clear();
    picker->slider(1).setValue(200); // as the mouse, keys or wheel would
    // The invalid text had already made the colour black, so only green is set by the move: (0,
    // 200, 0).
    EXPECT_EQ(field_text(), L"(0, 200, 0)");
    EXPECT_EQ(field_background(), color__good());
    // Exactly one report for one slider move; rewriting the field must not report a second change.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes.back(), QColor(0, 200, 0));
    EXPECT_EQ(picker->label().text().toStdWString(), L"background | RGB(0, 200, 0)");

    // The keyboard reaches the slider through valueChanged too.
    picker->slider(0).setFocus();
    // One Right press steps the red slider by one, from 0 to 1.
    press(&picker->slider(0), Qt::Key_Right);
    EXPECT_EQ(picker->get_color(), QColor(1, 200, 0));
    EXPECT_EQ(field_text(), L"(1, 200, 0)");
}

TEST_F(ColorPickerTest, TypingMovesSlidersWithoutRewritingTheText)
{
    changes.clear();
    // A single number sets red and leaves green and blue at zero.
    picker->text_field().setText(QStringLiteral("255"));
    EXPECT_EQ(slider_color(), QColor(255, 0, 0));
    EXPECT_EQ(field_text(), L"255"); // what the user typed stays
    EXPECT_EQ(field_background(), color__good());
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), QColor(255, 0, 0));

    // Out of range: the sliders go to black and the change is still reported, while the typed text
    // stays on the bad background with white text.
    picker->text_field().setText(QStringLiteral("256, 0, 0"));
    EXPECT_EQ(slider_color(), QColor(0, 0, 0));
    EXPECT_EQ(field_text(), L"256, 0, 0");
    EXPECT_EQ(field_background(), color__bad());
    EXPECT_EQ(picker->text_field().palette().color(QPalette::Text), QColor(255, 255, 255));
    EXPECT_EQ(changes.back(), QColor(0, 0, 0));

    // Valid text clears the bad mark again.
    picker->text_field().setText(QStringLiteral("#00ff7F"));
    EXPECT_EQ(picker->get_color(), QColor(0, 255, 127));
    EXPECT_EQ(field_background(), color__good());
}

TEST_F(ColorPickerTest, PasteKeepsOnlyTheFirstNonBlankLine)
{
    picker->text_field().clear();
    // The blank first line, the CRLF endings and the lines after the value are all dropped.
    QGuiApplication::clipboard()->setText(QStringLiteral("  \r\n10, 20, 30\r\n\r\nfurther line"));
    picker->text_field().paste();
    EXPECT_EQ(field_text(), L"10, 20, 30");
    EXPECT_EQ(picker->get_color(), QColor(10, 20, 30));

    // The same for a block set by other means (drops, input methods).
    picker->text_field().setText(QStringLiteral("1, 2, 3\n\nx"));
    EXPECT_EQ(field_text(), L"1, 2, 3");
    EXPECT_EQ(picker->get_color(), QColor(1, 2, 3));
}

TEST_F(ColorPickerTest, EnterInsertsNothing)
{
    picker->text_field().setText(QStringLiteral("1, 2, 3"));
    picker->text_field().setFocus();
    // Both the main Return key and the keypad Enter are tried.
    press(&picker->text_field(), Qt::Key_Return);
    press(&picker->text_field(), Qt::Key_Enter);
    EXPECT_EQ(field_text(), L"1, 2, 3");
}

TEST_F(ColorPickerTest, SetColorAndTextSetter)
{
    changes.clear();
    picker->set_color(QColor(7, 8, 9));
    EXPECT_EQ(picker->get_color(), QColor(7, 8, 9));
    EXPECT_EQ(field_text(), L"(7, 8, 9)");
    EXPECT_EQ(changes.back(), QColor(7, 8, 9));

    std::vector<std::wstring> logged;
    client_log__attach([&](const logbuf& line, bool) { logged.push_back(line.to_text()); });

    // The setter accepts a tuple without blanks and logs nothing.
    picker->color(L"(1,2,3)");
    EXPECT_EQ(picker->get_color(), QColor(1, 2, 3));
    EXPECT_TRUE(logged.empty());

    // Letters read as black, still without a log line.
    picker->color(L"a, b, c");
    EXPECT_EQ(picker->get_color(), QColor(0, 0, 0));
    EXPECT_TRUE(logged.empty());

    // Unlike color_picker__parse, the setter reads a 0x prefix as hex: 0x10 is 16.
    picker->color(L"0x10, 2, 3");
    EXPECT_EQ(picker->get_color(), QColor(16, 2, 3));

    // The setter refuses the hex form: black, and one malformed-tuple line in the log.
    picker->color(L"#FF0000");
    EXPECT_EQ(picker->get_color(), QColor(0, 0, 0));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(L"RGB tuple is malformed"), std::wstring::npos);

    // Out of range: the formatted text stays, marked bad, and the colour is black.
    picker->color(L"300, 1, 1");
    // The setter writes the numbers back in parenthesised form even when out of range, so the
    // field shows (300, 1, 1) marked bad.
    EXPECT_EQ(field_text(), L"(300, 1, 1)");
    EXPECT_EQ(field_background(), color__bad());
    EXPECT_EQ(picker->get_color(), QColor(0, 0, 0));
    EXPECT_EQ(changes.back(), QColor(0, 0, 0));
    picker->color(L"-1, 1, 1");
    EXPECT_EQ(field_background(), color__bad());
    EXPECT_EQ(picker->get_color(), QColor(0, 0, 0));
    client_log__detach();
}

TEST(ColorPickerWrapper, PassesChangesOnAndEmptyCaptionReadsBare)
{
    QWidget window;
    // The wrapper builds the picker inside the window; an empty caption still keeps the separator,
    // so the label reads " | RGB(...)".
    nana__color_picker wrapper(&window, L"", 200, QColor(200, 200, 200));
    window.show();
    std::vector<QColor> seen;
    wrapper.on_change = [&](const QColor& c) { seen.push_back(c); };
    ASSERT_NE(wrapper.handle(), nullptr);
    EXPECT_EQ(wrapper.handle()->label().text().toStdWString(), L" | RGB(200, 200, 200)");
    EXPECT_EQ(wrapper.get_color(), QColor(200, 200, 200));
    // A move of the blue slider made through the handle reaches the wrapper's own on_change.
    wrapper.handle()->slider(2).setValue(5);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), QColor(200, 200, 5));
    wrapper.set_color(QColor(1, 1, 1));
    EXPECT_EQ(wrapper.get_color(), QColor(1, 1, 1));
    // Resizing through the handle lays the strip out again.
    wrapper.handle()->resize(500, 30);
    EXPECT_EQ(wrapper.handle()->slider(0).height(), 30);
}

TEST(ColorPickerWrapper, SurvivesItsWindowGoingFirst)
{
    auto window = std::make_unique<QWidget>();
    nana__color_picker wrapper(window.get(), L"x", 100, QColor(1, 2, 3));
    // Destroying the window takes the inner picker with it; the wrapper must then return a null
    // handle and do nothing on set_color.
    window.reset();
    EXPECT_EQ(wrapper.handle(), nullptr);
    wrapper.set_color(QColor(4, 5, 6)); // nothing to do, and no crash
}
