#pragma once
// Texts a server sends (log lines, process names, paths and command lines,
// rule names, addresses) are shown so that they cannot reorder or hide what
// the user reads: every character stands to the right of the one stored
// before it. The direction controls (embeddings, overrides, isolates and
// marks) become a visible mark each ("\u202Eexe.txt" reads as a mark and
// "exe.txt", never as "txt.exe"), and the text is drawn inside a
// left-to-right override, so that neither a right-to-left letter nor the
// numbers after it change places ("\u0627 11 22 33" reads in that order,
// not "33 22 11 \u0627"). Letters of right-to-left scripts therefore read left to
// right, one after the other as stored. Control characters, line and
// paragraph separators among them, become the mark too: drawn on one line, a
// separator would end the line there and hide the rest behind an ellipsis.
// Only the tab stays, drawn as the space it takes. The override and the
// marks are put in only where a text is drawn or measured; what is kept,
// filtered, sorted or exported is the stored text.
#include <QString>

#include <cstddef>
#include <string>

// The mark that stands in for a direction control or a control character.
inline constexpr char16_t shown_text__mark = 0xFFFD;

// Whether the code unit is an explicit direction control.
bool shown_text__is_direction_control(char16_t c);

// Whether the character is drawn as the mark: a direction control, or a
// control character other than the tab (C0, DEL, C1, U+2028, U+2029).
bool shown_text__is_marked(char32_t c);

// The text with each character that is drawn as the mark replaced by it.
QString shown_text__stored_order(const QString& text);

// What is drawn (and measured) for a text that holds server text: each
// direction control and control character replaced by the mark, inside
// LEFT-TO-RIGHT OVERRIDE ... POP DIRECTIONAL FORMATTING. The two added
// controls take no room.
QString shown_text__drawn(const QString& text);
// The same, made in one pass from n wide characters (code points); one that
// no text may hold (a surrogate, or past U+10FFFF) shows as U+FFFD.
QString shown_text__drawn(const wchar_t* text, size_t n);

// One name set into a line of the client's own (a prompt's question): the
// characters above and the tab become the mark, so the name adds no line and
// no gap and, with the line drawn as above, reads as stored.
std::wstring shown_text__name(const std::wstring& name);
