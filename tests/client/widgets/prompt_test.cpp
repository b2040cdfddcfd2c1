/*
 * Drives the choice prompts without a user. Each test installs a hook through answer_with that
 * receives the prompt's form, speeds up its fade with a fake clock, reads its size, widgets or a
 * screenshot, and presses a button by index. The prompt call then returns, and the test compares
 * what the hook saw with numbers worked out from a 14-point font of the application's family, the
 * text margin, 40-pixel buttons and a minimum of 100 pixels per choice. Hooks nest: each one
 * restores the one before it when its scope ends.
 */
#include "client/widgets/prompt.h"

#include "client/widgets/fader_form.h"
#include "client/widgets/ui_helpers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include <stdexcept>

namespace
{

// Every read moves 50 ms on, so a fade ends after a handful of timer ticks.
int64_t fast_clock()
{
    // A single counter serves every form and test and is never reset, so each read is 50 ms past
    // the last one, whoever made it.
    static int64_t now = 0;
    now += 50'000'000;
    return now;
}

// Installs a hook for one scope; the hook first speeds up the form's fade.
class answer_with
{
  public:
    explicit answer_with(std::function<void(nana_FaderForm&)> answer)
    {
        // The prior hook is kept and put back by the destructor. The answer is copied into the
        // lambda, so it outlives the constructor's argument.
        previous = nana_choice__set_hook([answer](nana_FaderForm& form) {
            // The clock is swapped before the answer runs, so a fade started by a press finishes
            // within a few ticks.
            form.set_clock(fast_clock);
            answer(form);
        });
    }
    ~answer_with() { nana_choice__set_hook(previous); }

  private:
    nana_choice__hook previous;
};

QList<QPushButton*> buttons_of(nana_FaderForm& form)
{
    return form.findChildren<QPushButton*>();
}

void press(nana_FaderForm& form, int index)
{
    // Buttons are indexed in findChildren order, which the tests take as the choice order: 0 is
    // the first choice (yes, OK or confirm) and 1 is the second.
    buttons_of(form).at(index)->click();
}

int line_height()
{
    // This is the font the prompts are checked against, for both message and buttons: the
    // application's family at 14 points.
    QFont font(QApplication::font().family());
    font.setPointSizeF(14.0);
    return QFontMetrics(font).height();
}

QRect screen_area()
{
    return QGuiApplication::primaryScreen()->availableGeometry();
}

TEST(prompt, message_lines_break_at_every_kind_of_line_end)
{
    struct {
        const wchar_t* message;
        int lines;
    } const cases[] = {{L"a\r\nb\rc\n", 4}, {L"", 0}, {L"one", 1}, {L"x\n\ry", 2}, {L"\n\n", 3}};
    for (const auto& c : cases) {
        int seen_height = -1, panel_height = -1;
        {
            answer_with hook([&](nana_FaderForm& form) {
                seen_height = form.height();
                panel_height = form.findChild<QWidget*>(QStringLiteral("prompt_message"))->height();
                press(form, 0);
            });
            // The call returns once the hook presses OK, and the heights were captured inside the
            // hook.
            nana_choice__ok(nullptr, L"t", c.message);
        }
        // An empty message has no lines and no margins. Otherwise a margin is added above and
        // below, and the form is 40 pixels taller for the button row.
        const int margins = c.lines > 0 ? 2 * nana_choice__text_margin : 0;
        EXPECT_EQ(seen_height, c.lines * line_height() + margins + 40) << c.lines;
        EXPECT_EQ(panel_height, c.lines * line_height() + margins) << c.lines;
    }
}

// The message keeps clear of the form's edges and of the buttons on every
// side, and the buttons speak in the message's font.
TEST(prompt, message_has_a_margin_on_every_side_and_buttons_share_its_font)
{
    for (const wchar_t* message : {L"WgjqyW", L"Wide first line WWWW\nj\ngyp last Wj"}) {
        QImage shot;
        QRect field;
        std::vector<double> button_points;
        answer_with hook([&](nana_FaderForm& form) {
            shot = form.grab().toImage();
            QWidget* scroller = form.findChild<QWidget*>(QStringLiteral("prompt_scroller"));
            field = QRect(scroller->mapTo(&form, QPoint(0, 0)), scroller->size());
            for (QPushButton* b : buttons_of(form))
                button_points.push_back(b->font().pointSizeF());
            press(form, 0);
        });
        nana_choice__yes_no(nullptr, L"", message);
        ASSERT_FALSE(shot.isNull());
        // The grab is in device pixels, so each logical point is scaled by the ratio before it is
        // read.
        const qreal ratio = shot.devicePixelRatio();
        QRect ink;
        // Every non-black pixel inside the scroller counts as text ink. Their bounding box must
        // stay at least half the text margin away from each edge of the scroller.
        for (int y = field.top(); y <= field.bottom(); ++y)
            for (int x = field.left(); x <= field.right(); ++x)
                if (QColor(shot.pixel(int(x * ratio), int(y * ratio))) != QColor(Qt::black))
                    ink |= QRect(x, y, 1, 1);
        ASSERT_FALSE(ink.isEmpty()) << "the message is drawn";
        const int least = nana_choice__text_margin / 2;
        EXPECT_GE(ink.left() - field.left(), least);
        EXPECT_GE(ink.top() - field.top(), least);
        EXPECT_GE(field.right() - ink.right(), least);
        EXPECT_GE(field.bottom() - ink.bottom(), least) << "clear of the buttons";
        // A yes/no prompt has two buttons, and each must use the 14-point message size.
        ASSERT_EQ(button_points.size(), 2u);
        for (double points : button_points)
            EXPECT_EQ(points, 14.0);
    }
}

TEST(prompt, yes_runs_its_action_once_while_fading_out_and_the_close_box_is_ignored)
{
    int runs = 0;
    bool close_accepted = true;
    bool visible_after_close = false;
    {
        answer_with hook([&](nana_FaderForm& form) {
            // close() is refused while the prompt waits, and the form stays shown.
            close_accepted = form.close();
            visible_after_close = form.isVisible();
            press(form, 0);
            press(form, 0); // the form no longer takes input
            // Pressing the second button after the first also has no effect: the call still
            // returns true, and the action ran only once.
            press(form, 1);
        });
        EXPECT_TRUE(nana_choice__yes_no(nullptr, L"", L"Sure?", [&] { ++runs; }));
    }
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(close_accepted);
    EXPECT_TRUE(visible_after_close);

    {
        answer_with hook([&](nana_FaderForm& form) { press(form, 1); });
        // Choosing the second button returns false and skips the action.
        EXPECT_FALSE(nana_choice__yes_no(nullptr, L"", L"Sure?", [&] { ++runs; }));
    }
    EXPECT_EQ(runs, 1);
    {
        answer_with hook([&](nana_FaderForm& form) { press(form, 0); });
        // confirm_cancel behaves like yes_no: its first button returns true and runs the action.
        EXPECT_TRUE(nana_choice__confirm_cancel(nullptr, L"", L"Go?", [&] { ++runs; }));
    }
    EXPECT_EQ(runs, 2);
}

TEST(prompt, action_runs_before_the_form_has_faded)
{
    bool fading = false, shown = false;
    nana_FaderForm* seen = nullptr;
    answer_with hook([&](nana_FaderForm& form) {
        seen = &form;
        press(form, 0);
    });
    // The action runs while the form is still shown and fading out, not after it is gone.
    nana_choice__yes_no(nullptr, L"", L"m", [&] {
        fading = seen->is_fading();
        shown = seen->isVisible();
    });
    EXPECT_TRUE(fading);
    EXPECT_TRUE(shown);
}

TEST(prompt, widths_caption_and_buttons)
{
    struct {
        int choices;
        std::wstring message;
        int min_width;
    } const cases[] = {{1, L"hi", 100}, {2, L"hi", 200}, {2, std::wstring(40, L'W'), 0}};
    for (const auto& c : cases) {
        QSize form_size;
        std::vector<int> widths;
        answer_with hook([&](nana_FaderForm& form) {
            form_size = form.size();
            for (QPushButton* b : buttons_of(form))
                widths.push_back(b->width());
            press(form, 0);
        });
        if (c.choices == 1)
            nana_choice__ok(nullptr, L"", c.message);
        else
            nana_choice__yes_no(nullptr, L"", c.message);
        QFont font(QApplication::font().family());
        font.setPointSizeF(14.0);
        const int text_width = QFontMetrics(font).horizontalAdvance(QString::fromStdWString(c.message));
        // Form width is the larger of the message width plus two margins and 100 per button, so
        // "hi" gives 100 with one button and 200 with two.
        EXPECT_EQ(form_size.width(), std::max(text_width + 2 * nana_choice__text_margin, c.choices * 100));
        ASSERT_EQ(int(widths.size()), c.choices);
        int sum = 0;
        for (int w : widths) {
            // Buttons share the form width evenly, each within one pixel of width / choices, and
            // together they fill it exactly.
            EXPECT_LE(std::abs(w - form_size.width() / c.choices), 1);
            sum += w;
        }
        EXPECT_EQ(sum, form_size.width());
    }

    struct {
        const wchar_t* title;
        const char* caption;
    } const titles[] = {
        {L"", "PROMPT"}, {L" \t ", "PROMPT"}, {L"  Exit \t", "Exit"}, {L"<b>x</b>", "<b>x</b>"}};
    for (const auto& t : titles) {
        QString caption;
        QColor button_colour;
        answer_with hook([&](nana_FaderForm& form) {
            caption = form.windowTitle();
            button_colour = buttons_of(form).at(0)->palette().color(QPalette::Button);
            press(form, 0);
        });
        nana_choice__ok(nullptr, t.title, L"m");
        EXPECT_EQ(caption.toStdString(), t.caption);
        // The OK button takes the good colour.
        EXPECT_EQ(button_colour.rgb(), color__good().rgb());
    }
}

TEST(prompt, custom_returns_the_label_and_refuses_an_empty_choice_list)
{
    // An empty choice list throws instead of showing a prompt with no way to answer it.
    EXPECT_THROW(nana_choice__custom(nullptr, L"", L"stuck", {}, Qt::black, Qt::white, 100),
                 std::runtime_error);

    // Pressing the third button returns its label as given, ampersand included.
    answer_with hook([&](nana_FaderForm& form) { press(form, 2); });
    const std::vector<np_choice> choices = {np_choice__good(L"A"), np_choice__bad(L"B"),
                                            np_choice(L"R&D", {}, Qt::black, Qt::yellow)};
    EXPECT_EQ(nana_choice__custom(nullptr, L"", L"pick", choices, Qt::darkGray, Qt::white, 60), L"R&D");
}

TEST(prompt, unanswered_prompt_whose_owner_goes_returns_empty)
{
    auto* owner = new QWidget;
    owner->setGeometry(100, 100, 300, 200);
    owner->show();
    // The owner is deleted while the prompt waits unanswered, and the prompt then returns an empty
    // label instead of a choice.
    answer_with hook([&](nana_FaderForm&) { owner->deleteLater(); });
    EXPECT_EQ(nana_choice__custom(owner, L"", L"m", {np_choice__good(L"A")}, Qt::black, Qt::white, 100), L"");
}

TEST(prompt, tall_and_wide_messages_keep_their_buttons_on_screen)
{
    std::wstring tall;
    for (int i = 0; i < 400; ++i)
        tall += L"line " + std::to_wstring(i) + L"\r\n";
    // 400 CRLF lines make the message too tall for the screen, and a 3000-letter path makes it too
    // wide.
    std::wstring wide = L"C:\\" + std::wstring(3000, L'x') + L"\\file.exe";
    for (std::wstring* message : {&tall, &wide}) {
        QRect form_rect;
        std::vector<QRect> button_rects;
        int scroll_range = 0;
        answer_with hook([&](nana_FaderForm& form) {
            form_rect = QRect(form.pos(), form.size());
            for (QPushButton* b : buttons_of(form))
                button_rects.push_back(QRect(b->mapToGlobal(QPoint(0, 0)), b->size()));
            auto* scroller = form.findChild<QScrollArea*>(QStringLiteral("prompt_scroller"));
            scroll_range =
                scroller->verticalScrollBar()->maximum() + scroller->horizontalScrollBar()->maximum();
            press(form, 0);
        });
        EXPECT_TRUE(nana_choice__yes_no(nullptr, L"", *message));
        // The form is fitted inside the available screen area, and the buttons stay there at their
        // full 40-pixel height while the message's scroll area takes the overflow.
        EXPECT_TRUE(screen_area().contains(form_rect))
            << form_rect.x() << "," << form_rect.y() << " " << form_rect.width() << "x" << form_rect.height();
        ASSERT_EQ(button_rects.size(), 2u);
        for (const QRect& r : button_rects) {
            EXPECT_TRUE(screen_area().contains(r));
            EXPECT_GT(r.width(), 0);
            EXPECT_EQ(r.height(), 40);
        }
        EXPECT_GT(scroll_range, 0); // the message scrolls instead
    }
}

TEST(prompt, opens_centred_over_its_owner_or_the_screen)
{
    QWidget owner;
    owner.setGeometry(500, 300, 240, 160);
    owner.show();
    // The prompt's parent becomes the owner, the window the passed child sits in, so centring is
    // measured on the owner rather than on the small child.
    QWidget* inner = new QWidget(&owner); // any widget of the owner stands for it
    inner->setGeometry(10, 10, 20, 20);

    QRect form_rect;
    QWidget* parent = nullptr;
    {
        answer_with hook([&](nana_FaderForm& form) {
            form_rect = QRect(form.pos(), form.size());
            parent = form.parentWidget();
            press(form, 0);
        });
        nana_choice__ok(inner, L"", L"centred");
    }
    EXPECT_EQ(parent, &owner);
    const QPoint owner_centre = owner.mapToGlobal(QPoint(owner.width() / 2, owner.height() / 2));
    // The centres may differ by up to two pixels, which allows for halving odd sizes.
    EXPECT_LE((form_rect.center() - owner_centre).manhattanLength(), 2)
        << form_rect.center().x() << "," << form_rect.center().y();

    {
        answer_with hook([&](nana_FaderForm& form) {
            form_rect = QRect(form.pos(), form.size());
            parent = form.parentWidget();
            press(form, 0);
        });
        // With no owner the form has no parent and is centred horizontally on the available screen
        // area.
        nana_choice__ok(nullptr, L"", L"centred");
    }
    EXPECT_EQ(parent, nullptr);
    EXPECT_TRUE(screen_area().contains(form_rect));
    EXPECT_LE(std::abs(form_rect.center().x() - screen_area().center().x()), 2);
}

} // namespace

// A line of the message paints only its own band: a stack of combining marks
// (a process name from a server) leaves the line above as it is.
TEST(prompt, a_stack_of_combining_marks_paints_only_its_own_line)
{
    auto drawn = [](const std::wstring& message) {
        QImage shot;
        answer_with hook([&](nana_FaderForm& form) {
            shot = form.findChild<QWidget*>(QStringLiteral("prompt_message"))->grab().toImage();
            press(form, 0);
        });
        nana_choice__ok(nullptr, L"", message);
        return shot.convertToFormat(QImage::Format_RGB32);
    };
    const QImage plain = drawn(L"above\na");
    // The 200 combining acute accents on "a" stack far above the line. The message panel stays the
    // same size, and the first band matches the plain one pixel for pixel, while the two images as
    // a whole differ.
    const QImage stacked = drawn(L"above\na" + std::wstring(200, L'\u0301'));
    ASSERT_FALSE(plain.isNull());
    ASSERT_EQ(plain.size(), stacked.size());
    // The band is margin plus one line height, times the ratio, to work in device pixels.
    const int band = int((nana_choice__text_margin + line_height()) * plain.devicePixelRatio());
    EXPECT_EQ(plain.copy(0, 0, plain.width(), band), stacked.copy(0, 0, stacked.width(), band));
    EXPECT_NE(plain, stacked);
}
