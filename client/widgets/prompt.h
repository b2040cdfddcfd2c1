#pragma once
// The client's message and confirmation boxes: a modal fading form with the
// message in white 14-point text on black above a strip of coloured buttons,
// one per choice, captioned in the same font. The call blocks in a local event loop (timers and other
// windows keep running) until a button was pressed and the form has faded
// out; the close box does nothing before that. The message is plain text; its
// lines break at CR LF, LF CR, CR or LF. GUI thread only.
#include <QColor>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QWidget;
class nana_FaderForm;

// Blank pixels between the message and the form's edges and the buttons, on
// every side; a prompt without a message has none.
inline constexpr int nana_choice__text_margin = 12;

class np_choice
{
  public:
    // An empty action counts as one that does nothing.
    np_choice(std::wstring label, std::function<void()> action, QColor text_color, QColor button_color);

    const std::wstring& label() const { return choice_label; }
    QColor text_color() const { return choice_text_color; }
    QColor button_color() const { return choice_button_color; }
    std::function<void()> action() const { return choice_action; }

  private:
    std::wstring choice_label;
    QColor choice_text_color;
    QColor choice_button_color;
    std::function<void()> choice_action;
};

// Accepting choice: dark green with contrasting text.
class np_choice__good : public np_choice
{
  public:
    explicit np_choice__good(std::wstring label, std::function<void()> action = {});
};

// Declining choice: dark red with contrasting text.
class np_choice__bad : public np_choice
{
  public:
    explicit np_choice__bad(std::wstring label, std::function<void()> action = {});
};

// The whole prompt runs inside the constructor; read the result afterwards: the
// label of the pressed button, or empty when the form went away unanswered.
class nana_choice__Impl
{
  public:
    // owner may be null (then the prompt is centred on the primary screen);
    // choices must not be empty, or the prompt could never end.
    nana_choice__Impl(QWidget* owner, const std::wstring& title, const std::wstring& message,
                      const std::vector<np_choice>& choices, const QColor& background,
                      const QColor& text_color, int32_t button_width);

    std::wstring result;
};

void nana_choice__ok(QWidget* owner, const std::wstring& title, const std::wstring& message);
// true when "Yes" was pressed; the action runs inside the press.
bool nana_choice__yes_no(QWidget* owner, const std::wstring& title, const std::wstring& message,
                         std::function<void()> action = {});
bool nana_choice__confirm_cancel(QWidget* owner, const std::wstring& title, const std::wstring& message,
                                 std::function<void()> action = {});
std::wstring nana_choice__custom(QWidget* owner, const std::wstring& title, const std::wstring& message,
                                 const std::vector<np_choice>& choices, const QColor& background,
                                 const QColor& text_color, int32_t button_width);

// Tests answer prompts through a hook: it runs once inside each prompt's event
// loop, right after the form was laid out and its fade-in began, and may
// inspect the form, change its clock and press its buttons. Returns the hook
// it replaces; an empty hook restores the normal behaviour.
using nana_choice__hook = std::function<void(nana_FaderForm& form)>;
nana_choice__hook nana_choice__set_hook(nana_choice__hook hook);
