#pragma once
// The process list's actions menu: set the priority class or the affinity of
// the selected processes, terminate them, or add them to the open rule
// editor. Every action that changes a process asks first, naming the
// processes (at most ten, then "... and more ..."), and then sends one
// command per process to the server at once (the batch leaves inside the
// same call). Affinities are cut to the server's CPUs; a selection that
// allows no CPU is refused with a message.
//
// Use: the process list asks for the menu on a right release over its rows;
// the owner calls `popup_actions_menu` with the global position and the
// selection copied at that moment (`process_actions__inputs`). The inputs
// are copied into each item, so rows that go meanwhile change nothing.
// GUI thread only.
#include "client/widgets/prompt_calls.h"
#include "foundation/network_packet.h"
#include "foundation/std_str.h"
#include "protocol/process_command.h"

#include <QPoint>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

class CQUM_Client;
class QMenu;
class QWidget;
class client__process_list;
struct client__process_list__selection;

// The selected processes, one entry each in the list's order.
struct process_actions__inputs {
    std::vector<process_identifier> ids;
    std::vector<byte_vector> affinities; // one flag per CPU, as the server sent them
    // 0 Idle, 1 Below Normal, 2 Normal, 3 Above Normal, 4 High, 5 Realtime;
    // negative when the class could not be read.
    std::vector<int64_t> levels;

    void add(const process_identifier& id, const byte_vector& affinity, uint32_t priority_class, bool known);
};

// The process list's selection, copied.
process_actions__inputs
process_actions__inputs__of(const std::vector<client__process_list__selection>& selection);

// The rule line Profile Actions > ADD makes of a process's path, by its file
// name or by its full path. It is made of the path's rule form
// (rule_path__form), so it is one line that matches that path whatever
// characters it holds; of a path the server cut, around a "*" where the cut
// was. Empty when no line made of it would name processes: a name that reads
// as a condition or junction line ("if=>..."), or a cut that kept nothing of
// the path but separators.
CStdStr<wchar_t> process_actions__rule_pattern(std::wstring_view path, bool by_full_path);

// The six classes in menu order, with their names.
struct process_actions__class {
    const wchar_t* name;
    uint32_t value;
};
extern const process_actions__class process_actions__classes[6];

// "name:pid" lines joined by CR LF, at most ten, then "... and more ...".
std::wstring process_actions__names(const std::vector<process_identifier>& ids);
enum class process_actions__preset { all, even, odd };
// One entry per server CPU (at most 64).
byte_vector process_actions__preset_flags(process_actions__preset preset, uint32_t cpu_count);
// The flags as digits, at most cpu_count of them.
std::wstring process_actions__flag_text(const byte_vector& flags, uint32_t cpu_count);

class client__process_actions
{
  public:
    // `owner`: the list's parent panel (owner of the prompts and the dialog);
    // `main_window`: owner of the message about a closed rule editor;
    // `add_to_rules`: hands patterns to the open rule editor (empty: no editor).
    // The window that owns both the list and the editor supplies it.
    using rule_adder = std::function<bool(const std::vector<CStdStr<wchar_t>>& patterns)>;
    client__process_actions(QWidget* owner, QWidget* main_window, CQUM_Client& client,
                            rule_adder add_to_rules = {});

    // Opens the menu on the list's right releases, for the rows selected then.
    void attach(client__process_list& list);
    // Fills the menu and runs it at the global position until it closes.
    void popup_actions_menu(const QPoint& global_position, const process_actions__inputs& inputs);
    void Setup_ActionsMenu(QMenu& menu, const process_actions__inputs& inputs);

    void set_priority(uint32_t priority_class, const std::vector<process_identifier>& ids);
    void set_affinity(const byte_vector& flags, const std::vector<process_identifier>& ids);
    void kill_forceful(const std::vector<process_identifier>& ids, const std::wstring& names);
    bool confirm__priority(const std::wstring& name, const std::wstring& names);
    // False without asking (after a message) when the flags allow no CPU.
    bool confirm__affinity(const byte_vector& flags, const std::wstring& names);
    void SpecifyAffinity__dialog(const process_actions__inputs& inputs, const std::wstring& names);

    void set_prompts(prompt_calls prompts);
    void set_rule_adder(rule_adder add_to_rules);
    // Replaces the hand-over to the network client (tests record the batches).
    using sender = std::function<void(const std::vector<process__network_command>& commands)>;
    void set_sender(sender send);

  private:
    void send(const std::vector<process__network_command>& commands);
    void add_to_editor(const std::vector<process_identifier>& ids, bool full_path);

    QWidget* owner;
    QWidget* main_window;
    CQUM_Client& client;
    rule_adder add_to_rules;
    prompt_calls prompts = prompt_calls::standard();
    sender send_override;
};
