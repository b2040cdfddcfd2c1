#pragma once
// Process rules: which processes (wildcard patterns over the image path) get
// which affinity and priority, and when the Pacekeeper is requested. Rules
// travel in a versioned record; whole lists are stored as lower-case
// hexadecimal text of their list record.
#include "foundation/network_packet.h"
#include "foundation/std_str.h"
#include "foundation/wildcard.h"

#include <array>
#include <cstdint>
#include <vector>

enum process_rule__trigger : uint8_t {
    process_rule__trigger_startup = 0,
    process_rule__trigger_constantly = 1,
    process_rule__trigger_none = 2,
};

enum process_rule__scope : uint8_t {
    process_rule__scope_foreground = 0,
    process_rule__scope_background = 1,
    process_rule__scope_both = 2,
    process_rule__scope_none = 3,
};

// Kinds of the lines of a match text.
enum process_rule__line_kind : uint8_t {
    process_rule__line_target = 1,
    process_rule__line_if = 2,
    process_rule__line_ifnot = 3,
    process_rule__line_junction_parallel = 4,
    process_rule__line_junction_topdown = 5,
};

struct process_rule__line {
    uint8_t kind = process_rule__line_target;
    argument_list pattern; // split at "*"
};

class process_rule
{
  public:
    // The number of fields this code reads and writes.
    static constexpr uint16_t field_count = 15;

    CStdStr<wchar_t> name;
    uint8_t is_divider = 0;
    uint8_t enabled = 1;
    uint8_t only_3d = 0;
    uint8_t trigger = process_rule__trigger_none;
    uint8_t scope = process_rule__scope_none;
    uint32_t delay = 0; // ms before a startup rule acts
    uint8_t apply_affinity = 0;
    byte_vector affinity_flags; // one byte per logical processor, nonzero allows it
    uint8_t apply_priority = 0;
    uint64_t target_priority = 0;
    uint8_t pacekeeper = 0;
    std::array<double, 4> colour{255, 255, 255, 1}; // red, green, blue 0..255, alpha 0..1
    uint8_t inherit_colour = 1;

    process_rule() = default;

    // Fields 4 to 9 and 11 to 15 to their defaults and an empty match text;
    // the name, the divider flag and the affinity flags stay.
    void reset();

    // Stores the match text and rebuilds the line lists from it.
    void parse_text(const CStdStr<wchar_t>& text);
    const CStdStr<wchar_t>& text() const { return text_; }
    const std::vector<process_rule__line>& targets() const { return targets_; }
    const std::vector<process_rule__line>& conditions() const { return conditions_; }

    // True when the path matches a plain target line.
    bool matches(const CStdStr<wchar_t>& path) const;

    // Compares the stored fields; the line lists follow from the match text.
    bool operator==(const process_rule& other) const;

    void write_packet(Network_Packet& packet) const;
    // Whatever the outcome, this rule is replaced: by the fields read, and
    // defaults for the rest. A record with more fields than this code knows
    // is refused, as its further fields cannot be skipped.
    bool read_packet(Network_Packet& packet);

  private:
    CStdStr<wchar_t> text_;
    std::vector<process_rule__line> targets_;
    std::vector<process_rule__line> conditions_;
};

CStdStr<wchar_t> process_rule__trigger_to_text(uint8_t trigger);
uint8_t process_rule__trigger_from_text(const CStdStr<wchar_t>& text);
CStdStr<wchar_t> process_rule__scope_to_text(uint8_t scope);
uint8_t process_rule__scope_from_text(const CStdStr<wchar_t>& text);

class process_rule__list
{
  public:
    std::vector<process_rule> rules;

    process_rule__list() = default;

    // Replaces the first rule whose trimmed name equals the rule's name key
    // (ignoring case), else appends; false for an empty key.
    bool put(const process_rule& rule);
    // As put, but a new rule goes directly after the rule at index (an index
    // at or past the last rule appends).
    bool put_at(const process_rule& rule, uint32_t index);
    // Removes every rule named so (trimmed, ignoring case).
    bool erase(const CStdStr<wchar_t>& name);
    process_rule* find(const CStdStr<wchar_t>& name);
    process_rule* rule_named(const CStdStr<wchar_t>& name);
    // The first rule whose name equals the name key of name, ignoring case;
    // its index goes to *index when given. Null when none or the key is empty.
    process_rule* lookup(const CStdStr<wchar_t>& name, size_t* index = nullptr);
    const process_rule* lookup(const CStdStr<wchar_t>& name, size_t* index = nullptr) const;
    // The first line of name that is not blank, trimmed.
    static CStdStr<wchar_t> name_key(const CStdStr<wchar_t>& name);
    bool move_up(const CStdStr<wchar_t>& name);
    bool move_down(const CStdStr<wchar_t>& name);

    void write_packet(Network_Packet& packet) const;
    // The new list replaces this one only when every record was read.
    bool read_packet(Network_Packet& packet);

    CStdStr<wchar_t> to_hex_text() const;
    bool from_hex_text(const CStdStr<wchar_t>& text);
};

inline const std::vector<process_rule>& process_rule__identity(const process_rule__list& list)
{
    return list.rules;
}
