#pragma once
// The rule editor: the client's one window for creating or changing one
// process rule of the server's parallel or top-down set.
//
// Use: the main window creates one editor (hidden) for its whole life and
// binds `set_apply` to where confirmed rules go (the settings dialog's rule
// list of that type). A rule list opens it with `load_rule` (an empty loaded
// name means a new rule); the process view adds process names or paths to the
// open editor with `add_process`. "Confirm" builds the rule and hands
// (rule, rule type, loaded name) to the apply function; the editor hides only
// when that returns true (the list shows its own message when it refuses).
// "Cancel" and the close box ask before discarding changes, and only hide the
// window. The editor never talks to the server and keeps no rule list.
//
// A rule's priority mode (class constants or a signed number) is its own: the
// editor shows, edits and returns it as loaded and never switches it.
// GUI thread only.
#include "client/widgets/prompt_calls.h"
#include "foundation/std_str.h"
#include "protocol/process_rule.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class QWidget;
class client__rule_editor__Impl;

namespace client__rule_editor__rule_type
{
enum types : uint8_t {
    parallel = 0,
    topdown = 1,
};
}

// The record's second field carries the rule's priority mode for the client:
// 1 when the target priority is a priority class, 0 when it is a signed
// number. The server does not read it.
inline bool process_rule__priority_is_class(const process_rule& rule)
{
    return rule.is_divider != 0;
}
inline void process_rule__set_priority_is_class(process_rule& rule, bool is_class)
{
    rule.is_divider = is_class ? 1 : 0;
}

// A rule that does nothing on the server and only heads and colours the rules
// below it in the lists.
bool process_rule__is_divider(const process_rule& rule);

// The Delay field: empty or an unsigned decimal (or "0x" hexadecimal) number
// that fits in 31 bits, since the server keeps delays as signed milliseconds.
bool rule_editor__delay_acceptable(const CStdStr<wchar_t>& text);

// Where a confirmed rule goes: true when the list took it.
using client__rule_editor__apply =
    std::function<bool(const process_rule& rule, uint8_t rule_type, const CStdStr<wchar_t>& loaded_name)>;
// Asks for an executable on this machine, starting in `start_folder`; an
// empty result means cancelled.
using client__rule_editor__file_chooser = std::function<QString(QWidget* owner, const QString& start_folder)>;

class client__rule_editor
{
  public:
    // The parent is not used: the editor is a top-level window without owner.
    client__rule_editor(QWidget* parent, client__rule_editor__apply apply = {});
    ~client__rule_editor();
    client__rule_editor(const client__rule_editor&) = delete;
    client__rule_editor& operator=(const client__rule_editor&) = delete;

    // Fills every field from the rule and fades the window in, replacing what
    // a shown editor held without asking.
    void load_rule(const process_rule& rule, client__rule_editor__rule_type::types type,
                   CStdStr<wchar_t> loaded_name);
    // Appends a name or path to the criteria unless it is listed already.
    void add_process(const CStdStr<wchar_t>& name);
    bool visible() const;
    // Shutdown: hides the window at once without any question; the editor
    // stays usable until destroyed.
    void close();
    void show();
    void hide();
    void get_rule(process_rule& out) const;
    void set_priority_mode(bool priority_is_class);
    QWidget* handle() const;

    void set_apply(client__rule_editor__apply apply);
    void set_file_chooser(client__rule_editor__file_chooser chooser);
    void set_prompts(prompt_calls prompts);

    client__rule_editor__Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<client__rule_editor__Impl> impl_;
};
