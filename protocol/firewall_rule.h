#pragma once
// The connection firewall: a text of lines "action => address pattern", "//"
// comments, evaluated top-down for every connecting IPv4 peer before any byte
// of the protocol is read. Actions: allow, or block/deny/reject alike; "*" in
// a pattern stands for any run of characters.
#include "foundation/std_str.h"
#include "foundation/wildcard.h"

#include <cstdint>
#include <memory>

class firewall_rule
{
  public:
    // line: comment removed and trimmed. Returns the error text, empty on
    // success; a failing line leaves the rule without a pattern.
    CStdStr<wchar_t> parse(const CStdStr<wchar_t>& line);
    bool matches(const CStdStr<wchar_t>& address) const;
    // The literal pieces of the pattern without the "*" markers.
    CStdStr<wchar_t> to_text() const;
    // Holds no parsed pattern.
    bool is_empty() const;

    uint8_t allow = 0;
    argument_list pattern;
};

class firewall_rule__list__Impl;

// The longest firewall text accepted, in characters (a line end of CR LF
// counts as one): tens of thousands of
// rules, far more than anyone writes by hand, and it still fits one client
// frame (2 MiB) in UTF-8 when most of it is plain ASCII. A start with a text
// this long parses it in well under a second.
inline constexpr size_t firewall_rule__text_limit = size_t(1) << 20;
// Bad lines reported one by one; the rest are counted in one closing line, so
// that a report stays a few kilobytes whatever the text.
inline constexpr size_t firewall_rule__report_lines = 32;

// Safe to use from any thread: every operation holds the list's lock, so a
// decision sees either the old or the new rules, never a mixture.
class firewall_rule__list
{
  public:
    firewall_rule__list();
    ~firewall_rule__list();
    firewall_rule__list(const firewall_rule__list&) = delete;
    firewall_rule__list& operator=(const firewall_rule__list&) = delete;

    // Returns a report with one "Line %i: reason\r\n" per bad line (numbered
    // from 1; past firewall_rule__report_lines of them one line counts the
    // rest), empty on success. A text longer than firewall_rule__text_limit is
    // refused whole with one line saying so. Only a text without a bad line replaces the
    // rules and the stored text; a refused text leaves both as they were, so a
    // bad write is neither enforced nor kept nor echoed back.
    CStdStr<wchar_t> load_text(const CStdStr<wchar_t>& text);
    CStdStr<wchar_t> parse_lines(const CStdStr<wchar_t>& text);
    // The text of the rules in force, verbatim with its comments.
    CStdStr<wchar_t> to_text() const;
    // The length of to_text's text, without copying it.
    size_t text_size() const;
    // decided: a rule (or the loopback exception) decided; otherwise the
    // peer is refused because nothing matched.
    bool allows(const CStdStr<wchar_t>& address, bool& decided) const;
    // Whether any blocking rule matches, wherever it stands in the list.
    bool any_blocking_match(const CStdStr<wchar_t>& address) const;

  private:
    std::unique_ptr<firewall_rule__list__Impl> impl;
};
