#pragma once
// Texts a server sends (log lines, process names, paths and command lines)
// are shown so that they cannot reorder or hide what the user reads. The
// direction controls (embeddings, overrides, isolates and marks) become a
// visible mark each, so the characters after an override show in the order
// they are stored ("\u202Eexe.txt" reads as a mark and "exe.txt", never as
// "txt.exe"); letters of right-to-left scripts still read in their own
// direction. Texts set into a text of the client's own are isolated as well,
// so they cannot pull the characters round them into their direction.
#include <QString>

#include <string>

// The mark that stands in for a direction control or a control character.
inline constexpr char16_t shown_text__mark = 0xFFFD;

// Whether the code unit is an explicit direction control.
bool shown_text__is_direction_control(char16_t c);

// The text with each direction control replaced by the mark.
QString shown_text__stored_order(const QString& text);

// One name set into a line of the client's own: direction controls, line
// breaks and other control characters become the mark, and a name with
// anything beyond printable ASCII is wrapped in a first-strong isolate.
std::wstring shown_text__name(const std::wstring& name);
