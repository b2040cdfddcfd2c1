#include "foundation/wildcard.h"

void argument_list::parse(const CStdStr<wchar_t>& text, const CStdStr<wchar_t>& delimiter)
{
    pieces_.clear();
    if (delimiter.empty()) {
        if (!text.empty())
            pieces_.push_back(text);
        return;
    }
    CStdStr<wchar_t> piece;
    size_t p = 0;
    while (p < text.size()) {
        if (text.compare(p, delimiter.size(), delimiter) == 0) {
            if (!piece.empty())
                pieces_.push_back(piece);
            piece.clear();
            pieces_.emplace_back();
            do
                p += delimiter.size();
            while (text.compare(p, delimiter.size(), delimiter) == 0);
        } else {
            piece.push_back(text[p]);
            ++p;
        }
    }
    if (!piece.empty())
        pieces_.push_back(piece);
}

namespace
{

wchar_t fold(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool equal_at(const CStdStr<wchar_t>& text, size_t at, const CStdStr<wchar_t>& piece)
{
    if (at > text.size() || text.size() - at < piece.size())
        return false;
    for (size_t k = 0; k < piece.size(); ++k)
        if (fold(text[at + k]) != fold(piece[k]))
            return false;
    return true;
}

} // namespace

bool wildcard_match__any(const argument_list& pattern, const CStdStr<wchar_t>& text)
{
    const size_t n = pattern.size();
    const size_t length = text.size();
    size_t p = 0;
    size_t i = 0;
    while (i < n) {
        const auto& piece = pattern[i];
        if (!piece.empty()) {
            if (!equal_at(text, p, piece))
                return false;
            p += piece.size();
            ++i;
            continue;
        }
        // A marker; parse never leaves two in a row, but a run is one marker.
        size_t next = i + 1;
        while (next < n && pattern[next].empty())
            ++next;
        if (next == n)
            return true;
        const auto& literal = pattern[next];
        if (next == n - 1) {
            // The last literal must end the text without reusing characters
            // matched before the marker.
            if (length < literal.size() || length - literal.size() < p)
                return false;
            return equal_at(text, length - literal.size(), literal);
        }
        size_t q = p;
        while (!equal_at(text, q, literal)) {
            if (q + literal.size() >= length)
                return false;
            ++q;
        }
        p = q + literal.size();
        i = next + 1;
    }
    return p == length;
}
