#pragma once
// The firewall editor's work on the text itself, apart from any widget: which
// lines the server's parser would refuse, and where "block => " lines for
// handed-over addresses go. Lines are checked one by one, so one bad line
// elsewhere in the text never hides the rules of the others.
#include "foundation/std_str.h"
#include "protocol/firewall_rule.h"

#include <string>
#include <vector>

// True for a line the server would take: empty once its "//" comment is cut
// and blanks trimmed, or a rule the parser accepts.
bool firewall_lines__line_accepted(const CStdStr<wchar_t>& line);

// The rules of every accepted line of the text; refused lines are left out.
std::vector<firewall_rule> firewall_lines__rules(const CStdStr<wchar_t>& text);

// Whether a block, deny or reject rule of the list matches the address; allow
// rules never count.
bool firewall_lines__refused_by_any(const std::vector<firewall_rule>& rules, const CStdStr<wchar_t>& address);

// Four decimal numbers 0..255 of one to three digits, joined by dots, and
// nothing else: the only address text that may become a firewall line, so a
// remote text from the network can never smuggle in a line break or a pattern.
bool firewall_lines__is_dotted_quad(const CStdStr<wchar_t>& address);

// Inserts one "block => address" line for every address (trimmed) that no
// refusing rule of the text covers yet, directly above the first rule line
// (at the end when there is none); the lines of one call stand in descending
// natural order. Addresses that are not dotted quads are skipped. Line ends
// become LF and trailing ones go. False, with out untouched, when nothing was
// added.
bool firewall_lines__add_block_rules(const CStdStr<wchar_t>& text, const std::vector<std::wstring>& addresses,
                                     CStdStr<wchar_t>& out);
