#pragma once
// A server rule list: the settings-dialog page that edits one of the server's
// two rule sets ("SERVER__rules_parallel", type 0, or "SERVER__rules_topdown",
// type 1) as a whole.
//
// Use: the settings dialog builds one page per set on a tab page panel and
// calls `request_refresh` whenever it shows its tabs after being hidden; it
// routes every rule confirmed in the rule editor to `apply_rule` of the list
// of that rule type.
//
// The page keeps a local copy of the set, shown one row per rule in server
// order. "+", "D", "C" and "E" (or Enter, a double click) open the shared
// rule editor on a new rule, a new divider, a copy or the selected rule; the
// editor hands the result back through `apply_rule`. "-" (or Delete) and the
// arrows act on the selected rows. "Reload" asks for the server's set again;
// "Submit" writes the local set when it differs from the server copy (the
// button is green while it does, slate grey while it does not). Every
// variable response for the page's variable replaces the list, discarding
// unsubmitted changes; a response that does not decode keeps the list and
// leaves the server copy unknown, so that Submit can send it again.
// GUI thread only.
#include "client/editors/rule_editor.h"
#include "client/net/network_client.h"
#include "client/widgets/prompt_calls.h"
#include "protocol/process_rule.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;
class client__rules_editor__SSIDE__Impl;

// What a rule list needs of the network client: server-variable requests,
// writes and responses, the dispatch pass, and whether process data has been
// received on the current connection (no data: not connected).
struct client__server_variables {
    using listener = std::function<void(const std::wstring& name, const std::wstring& value)>;
    std::function<void(const std::wstring& name)> request_variable;
    std::function<void(const std::wstring& name, const std::wstring& value)> write_variable;
    std::function<bool()> ProcessIncoming;
    std::function<uint32_t(listener)> add_variable_listener;
    std::function<bool(uint32_t handle)> remove_variable_listener;
    std::function<bool()> process_data_received;
};

// The network client's own calls.
client__server_variables client__server_variables__of(CQUM_Client& client);

class client__rules_editor__SSIDE
{
  public:
    // `editor` is the client's one rule editor; null while the client
    // instance is gone (then only Reload and Submit act).
    client__rules_editor__SSIDE(QWidget* parent, client__rule_editor__rule_type::types rule_type,
                                const std::wstring& variable_name, client__rule_editor* editor,
                                client__server_variables server);
    client__rules_editor__SSIDE(QWidget* parent, client__rule_editor__rule_type::types rule_type,
                                const std::wstring& variable_name, client__rule_editor* editor,
                                CQUM_Client& client);
    // Removes the listener and fades the rule editor out, so it does not stay
    // open for a list that is gone.
    ~client__rules_editor__SSIDE();
    client__rules_editor__SSIDE(const client__rules_editor__SSIDE&) = delete;
    client__rules_editor__SSIDE& operator=(const client__rules_editor__SSIDE&) = delete;

    // A rule confirmed in the editor: a new one (empty loaded name) goes below
    // the lowest selected row, or to the top; an edited one replaces the rule
    // it was opened on. False after a message (name blank or in use, edited
    // rule gone).
    bool apply_rule(const process_rule& rule, const CStdStr<wchar_t>& loaded_name);
    // Asks the server for the set; the request leaves at once.
    void request_refresh();

    const std::wstring& variable_name() const;
    CStdStr<wchar_t> rules_hex() const;
    void load_rules_hex(const CStdStr<wchar_t>& text);

    void set_prompts(prompt_calls prompts);
    client__rules_editor__SSIDE__Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<client__rules_editor__SSIDE__Impl> impl_;
};

// "0-3, 6": the runs of allowed CPUs of a flag list (at most 65 flags read).
CStdStr<wchar_t> rules_list__affinity_text(const byte_vector& flags);

// The most rules a page shows, and the longest list text it reads: a
// hand-made rule set has tens of rules; past either the answer is treated as
// unreadable (the page builds a row per rule, a cell per column).
inline constexpr uint64_t rules_list__max_rules = 2048;
inline constexpr size_t rules_list__max_text = size_t(16) << 20;
// The rule count a list text starts with (a little-endian u64 in hex), read
// without decoding the list; false when the text is too short to hold one.
bool rules_list__peek_count(const std::wstring& text, uint64_t& count);
