/*
 * Shows modal prompts. Each is a stay-on-top, application-modal form with the message in a scroll
 * area above a strip of equally wide buttons, one per choice. nana_choice__Impl's constructor
 * builds the form and sizes it to the text and the buttons, bounded by the screen. It places the
 * form over the owner's window and runs a local event loop. The loop ends when the form has faded
 * out after a press or has been destroyed, and the pressed label is then in result. The wrappers
 * build standard choices and compare result with their labels.
 */
#include "client/widgets/prompt.h"

#include "client/widgets/fader_form.h"
#include "client/widgets/shown_text.h"
#include "client/widgets/ui_helpers.h"
#include "foundation/std_str.h"
#include "foundation/text.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>

#include <algorithm>
#include <stdexcept>

namespace
{

// The form is never shorter than this strip.
constexpr int button_strip_height = 40;
// Room for the title bar and frame that the window manager adds round the
// client area: the client area stays inside the screen's available area less
// these margins, so a form as large as the screen allows keeps its buttons on it.
const QMargins frame_allowance(8, 40, 8, 8);

// A function-local static that nana_choice__set_hook replaces and each prompt reads.
nana_choice__hook& test_hook()
{
    static nana_choice__hook hook;
    return hook;
}

QString to_qstring(const std::wstring& text)
{
    return QString::fromStdWString(text);
}

// The message field: one plain line per row, top-aligned, nothing wrapped.
class prompt_message : public QWidget
{
  public:
    // Keeps the lines, the row height, the inset and both colours for paintEvent.
    prompt_message(QWidget* parent, QStringList message_lines, const QFont& message_font, int row_height,
                   int margin, const QColor& background, const QColor& text_color)
        : QWidget(parent), lines(std::move(message_lines)), line_height(row_height), inset(margin),
          bg(background), fg(text_color)
    {
        setObjectName(QStringLiteral("prompt_message"));
        setFont(message_font);
    }

  protected:
    // Row i is drawn at the height inset plus i times line_height. For example, with rows of 20
    // pixels, an inset of 10 and an exposed area from 0 to 99, rows 0 to 4 are drawn, fewer if the
    // message has fewer. The check below keeps the divisions from dividing by zero.
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), bg);
        if (line_height <= 0)
            return;
        painter.setPen(fg);
        painter.setLayoutDirection(Qt::LeftToRight);
        // Only the rows in view: a long message must not cost a pass over all.
        const int first = std::max(0, (event->rect().top() - inset) / line_height);
        const int last =
            std::min<qsizetype>(lines.size() - 1, (event->rect().bottom() - inset) / line_height);
        for (int i = first; i <= last; ++i) {
            // A line paints only its own band, whatever marks it stacks.
            painter.setClipRect(QRect(0, inset + i * line_height, width(), line_height));
            painter.drawText(
                QRect(inset, inset + i * line_height, std::max(0, width() - 2 * inset), line_height),
                Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip, lines[i]);
        }
    }

  private:
    QStringList lines;
    int line_height;
    int inset;
    QColor bg;
    QColor fg;
};

// done is set by the first button press; on_hidden runs once the form hides after that press.
class prompt_form : public nana_FaderForm
{
  public:
    using nana_FaderForm::nana_FaderForm;

    bool done = false;
    std::function<void()> on_hidden;

  protected:
    // Until done is set, the window's close button does nothing.
    void closeEvent(QCloseEvent* event) override
    {
        // Only a button ends a prompt: the caller waits for an answer.
        if (!done)
            event->ignore();
        else
            event->accept();
    }
    // on_hidden runs only once done is set, so a hide before any press does not end the wait.
    void hideEvent(QHideEvent* event) override
    {
        nana_FaderForm::hideEvent(event);
        if (done && on_hidden)
            on_hidden();
    }
};

// The lines as they are drawn and measured: each left to right in the order
// stored, so a name a line holds reads as stored whatever its letters.
QStringList split_lines(const std::wstring& message)
{
    QStringList lines;
    if (message.empty())
        return lines;
    for (const CStdStr<wchar_t>& line : ss_split(ss_normalize_newlines(CStdStr<wchar_t>(message)), L"\n"))
        lines.push_back(shown_text__drawn(to_qstring(line)));
    return lines;
}

// The colours are written into the style sheet as the QColor names.
QString button_style(const np_choice& choice)
{
    return QStringLiteral("QPushButton { background-color: %1; color: %2; border: none; }")
        .arg(choice.button_color().name(), choice.text_color().name());
}

} // namespace

// An empty action becomes a function that does nothing, so the click handler can call it without a
// check.
np_choice::np_choice(std::wstring label, std::function<void()> action, QColor text_color, QColor button_color)
    : choice_label(std::move(label)), choice_text_color(text_color), choice_button_color(button_color),
      choice_action(action ? std::move(action) : [] {})
{
}

// Uses color__good for the button and nana__contrast_color of it for the text; the bad choice
// below does the same with color__bad.
np_choice__good::np_choice__good(std::wstring label, std::function<void()> action)
    : np_choice(std::move(label), std::move(action), nana__contrast_color(color__good()), color__good())
{
}

np_choice__bad::np_choice__bad(std::wstring label, std::function<void()> action)
    : np_choice(std::move(label), std::move(action), nana__contrast_color(color__bad()), color__bad())
{
}

nana_choice__Impl::nana_choice__Impl(QWidget* owner, const std::wstring& title, const std::wstring& message,
                                     const std::vector<np_choice>& choices, const QColor& background,
                                     const QColor& text_color, int32_t button_width)
{
    // Without a button the form could not be closed, and the wait would never end.
    if (choices.empty())
        throw std::runtime_error("nana_choice__Impl::nana_choice__Impl : a prompt needs at least one choice");

    // The form is made a child of the owner's root window, so it is destroyed with it; the
    // destroyed connection below then ends the wait.
    QWidget* owner_form = nana__root_window(owner);
    // The title is trimmed, and an empty one falls back to PROMPT.
    QString caption = to_qstring(ss_trim(CStdStr<wchar_t>(title)));
    if (caption.isEmpty())
        caption = QStringLiteral("PROMPT");

    // The QPointer becomes null if the owner deletes the form while the prompt waits.
    QPointer<prompt_form> form =
        new prompt_form(owner_form, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                        Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    form->setWindowTitle(caption);
    form->setWindowModality(Qt::ApplicationModal);

    // A fixed 14-point face of the application font's family, with plain style whatever the
    // application's own size.
    QFont font(QApplication::font().family());
    font.setPointSizeF(14.0);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    font.setUnderline(false);
    font.setStrikeOut(false);

    const QStringList lines = split_lines(message);
    const QFontMetrics metrics(font);
    const int line_height = metrics.height();
    int64_t widest = 0;
    for (const QString& line : lines)
        widest = std::max<int64_t>(widest, metrics.horizontalAdvance(line));
    // Margins are added only when there is text.
    const int margin = lines.isEmpty() ? 0 : nana_choice__text_margin;
    // Three lines at 20 pixels give 60, plus twice the margin.
    const int64_t text_height = int64_t(line_height) * lines.size() + 2 * margin;
    widest += 2 * margin;

    // Each button gets button_width, with a negative value counted as 0. Two choices at 100 give
    // 200.
    const int64_t buttons_width = int64_t(choices.size()) * std::max<int32_t>(button_width, 0);
    int64_t width = std::max(widest, buttons_width);
    int64_t height = text_height + button_strip_height;

    // Bounded to the screen both ways: a message taller or wider than the
    // screen scrolls inside the form, and the buttons stay reachable.
    QScreen* screen = owner_form ? owner_form->screen() : QGuiApplication::primaryScreen();
    // Falls back to 800x600 when no screen is found.
    const QRect bounds = (screen ? screen->availableGeometry() : QRect(0, 0, 800, 600)) - frame_allowance;
    // A message 2500 pixels wide on bounds 1904 wide gives a form 1904 wide; the rest scrolls.
    width = std::clamp<int64_t>(width, 1, std::max(1, bounds.width()));
    height = std::clamp<int64_t>(height, button_strip_height, std::max(button_strip_height, bounds.height()));
    const int w = int(width);
    const int h = int(height);
    form->setFixedSize(w, h);

    auto* scroller = new QScrollArea(form);
    scroller->setObjectName(QStringLiteral("prompt_scroller"));
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(false);
    QPalette palette = scroller->palette();
    palette.setColor(QPalette::Window, background);
    scroller->setPalette(palette);
    scroller->viewport()->setAutoFillBackground(true);
    scroller->viewport()->setPalette(palette);
    // Created without a parent; setWidget then places it in the scroll area. It is at least as
    // wide as the form, so its background fills the view.
    auto* panel = new prompt_message(nullptr, lines, font, line_height, margin, background, text_color);
    panel->resize(int(std::min<int64_t>(std::max<int64_t>(widest, w), QWIDGETSIZE_MAX)),
                  int(std::min<int64_t>(text_height, QWIDGETSIZE_MAX)));
    scroller->setWidget(panel);
    // The scroll area fills the form above the button strip.
    scroller->setGeometry(0, 0, w, h - button_strip_height);

    auto* strip = new QWidget(form);
    strip->setObjectName(QStringLiteral("prompt_buttons"));
    auto* layout = new QHBoxLayout(strip);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (const np_choice& choice : choices) {
        QString label = to_qstring(choice.label());
        // Ampersands are doubled so Qt shows them rather than taking them as a shortcut mark.
        auto* button = new QPushButton(label.replace(QLatin1Char('&'), QStringLiteral("&&")), strip);
        button->setStyleSheet(button_style(choice));
        button->setFont(font);
        // An Ignored policy and a stretch of 1 make the buttons share the width equally, whatever
        // their labels.
        button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        button->setMinimumSize(0, 0);
        layout->addWidget(button, 1);
        const std::wstring pressed = choice.label();
        const std::function<void()> action = choice.action();
        // Only the first press counts. It records the label, disables the form against a second
        // press, starts the fade out and then runs the action. The loop ends when the form hides.
        QObject::connect(button, &QPushButton::clicked, form, [this, form, pressed, action] {
            if (!form || form->done)
                return;
            result = pressed;
            form->done = true;
            form->setEnabled(false);
            form->fade_out();
            action();
        });
    }
    strip->setGeometry(0, h - button_strip_height, w, button_strip_height);
    layout->activate();

    // The form is centred over the owner and mapped to screen coordinates, or centred in the
    // screen's bounds when there is no owner.
    QRect place;
    if (owner_form) {
        const QRect inside = nana__center_rect(*owner_form, w, h);
        place = QRect(owner_form->mapToGlobal(inside.topLeft()), inside.size());
    } else {
        place = QRect(QPoint(0, 0), QSize(w, h));
        place.moveCenter(bounds.center());
    }
    // An owner near the screen's edge must not push the buttons off it.
    place.moveLeft(std::clamp(place.left(), bounds.left(), std::max(bounds.left(), bounds.right() + 1 - w)));
    // The same clamp applies to the top; the max keeps a form taller than the bounds at the top
    // edge.
    place.moveTop(std::clamp(place.top(), bounds.top(), std::max(bounds.top(), bounds.bottom() + 1 - h)));
    form->move(place.topLeft());

    QEventLoop loop;
    // The loop is quit by on_hidden after a press and fade out, or by destroyed if the owner takes
    // the form down.
    form->on_hidden = [&loop] { loop.quit(); };
    QObject::connect(form, &QObject::destroyed, &loop, &QEventLoop::quit);

    form->fade_in();
    // The hook is copied and run from a zero-delay timer tied to the form, so it is dropped if the
    // form is gone first.
    if (const nana_choice__hook hook = test_hook())
        QTimer::singleShot(0, form, [form, hook] {
            if (form)
                hook(*form);
        });
    // Ends when the form has faded out after a press, when it is destroyed with
    // its owner, or when the application exits.
    if (form && !(form->done && !form->isVisible()))
        loop.exec();
    // Deleting a null pointer does nothing, which covers a form the owner already destroyed.
    delete form.data();
}

// Offers a single OK button; the result is not used.
void nana_choice__ok(QWidget* owner, const std::wstring& title, const std::wstring& message)
{
    nana_choice__Impl(owner, title, message, {np_choice__good(L"OK")}, Qt::black, Qt::white, 100);
}

// True only when Yes was pressed, in which case the action has already run.
bool nana_choice__yes_no(QWidget* owner, const std::wstring& title, const std::wstring& message,
                         std::function<void()> action)
{
    nana_choice__Impl prompt(owner, title, message,
                             {np_choice__good(L"Yes", std::move(action)), np_choice__bad(L"No")}, Qt::black,
                             Qt::white, 100);
    return prompt.result == L"Yes";
}

// True only when Confirm was pressed, in which case the action has already run.
bool nana_choice__confirm_cancel(QWidget* owner, const std::wstring& title, const std::wstring& message,
                                 std::function<void()> action)
{
    nana_choice__Impl prompt(owner, title, message,
                             {np_choice__good(L"Confirm", std::move(action)), np_choice__bad(L"Cancel")},
                             Qt::black, Qt::white, 100);
    return prompt.result == L"Confirm";
}

std::wstring nana_choice__custom(QWidget* owner, const std::wstring& title, const std::wstring& message,
                                 const std::vector<np_choice>& choices, const QColor& background,
                                 const QColor& text_color, int32_t button_width)
{
    return nana_choice__Impl(owner, title, message, choices, background, text_color, button_width).result;
}

// Returns the hook it replaces, so a test can put it back.
nana_choice__hook nana_choice__set_hook(nana_choice__hook hook)
{
    nana_choice__hook previous = std::move(test_hook());
    test_hook() = std::move(hook);
    return previous;
}
