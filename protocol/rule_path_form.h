#pragma once
// The text of a program path as a rule line can hold it. A rule's match text
// is split into lines, trimmed of blanks and tabs and has "\" turned into "/",
// "*" in it is a wildcard, and the editor it is typed into gives some
// characters back as others (line and paragraph separators and two
// noncharacters as line breaks, a no-break space as a blank, a byte-order
// mark at the start not at all). A path holding any of those could never be
// matched by a line made of it, and a line made of it could match other
// programs, another user's included. So rules are matched against this form
// of a path, and a pattern made from a path is made of it: every such
// character stands as U+FFFD, which a wildcard matches and no other
// character does; the list draws control characters so too.
#include "foundation/std_str.h"

#include <string_view>

inline constexpr wchar_t rule_path__stand_in = L'\uFFFD';

// The same length as path: character for character, either itself or the
// stand-in.
CStdStr<wchar_t> rule_path__form(std::wstring_view path);
// Whether the form of path is path itself, as it is for nearly every path.
bool rule_path__is_own_form(std::wstring_view path);
// For a form kept beside its path: form becomes the path's form, or empty
// (its memory given back) where that is the path itself, so that a list of
// long paths is not held twice.
void rule_path__keep_form(std::wstring_view path, CStdStr<wchar_t>& form);
