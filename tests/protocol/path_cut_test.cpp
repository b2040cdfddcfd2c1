// How a program path is cut to fit the list, and which cut texts name which
// processes.
#include "protocol/path_cut.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

const std::wstring mark(path_cut__mark);
const std::wstring deep = L"/home/u/" + std::wstring(300, L'd') + L"/run";
// An anonymous file's name may hold anything, the mark too.
const std::wstring anonymous = L"/memfd:a" + mark + L"/x (deleted)";

size_t utf8_size(const std::wstring& text)
{
    size_t bytes = 0;
    for (wchar_t c : text)
        bytes += uint32_t(c) < 0x80 ? 1 : uint32_t(c) < 0x800 ? 2 : uint32_t(c) < 0x10000 ? 3 : 4;
    return bytes;
}

} // namespace

// A cut keeps the beginning and the program's name around the mark, within
// the bytes it is given, and reads as what it is.
TEST(PathCut, ACutKeepsTheBeginningAndTheProgramsName)
{
    const struct {
        const char* what;
        std::wstring path;
        size_t max;
        bool chars;
        std::wstring sent;
    } cases[] = {
        {"fits", L"/usr/bin/prog", 13, false, L"/usr/bin/prog"},
        {"the name with its slash", deep, 40, false, L"/home/u/" + std::wstring(14, L'd') + mark + L"/run"},
        {"a name too long keeps its end", L"/a/" + std::wstring(100, L'n'), 30, false,
         L"/" + mark + std::wstring(15, L'n')},
        {"characters of several bytes stay whole", L"/opt/\u20ac\u20ac\u20ac/\u65e5\u672c", 20, false,
         L"/op" + mark + L"\u672c"},
        {"a name standing in for a path keeps its beginning", L"kworker/0:1-events_unbound", 20, false,
         L"kworke" + mark},
        {"no room but for the mark", deep, 5, false, mark},
        {"a path holding the mark never goes whole", anonymous, 1000, false,
         L"/memfd:" + mark + L"/x (deleted)"},
        {"counted in characters, for a log line", L"/a/" + std::wstring(2000, L'\u00e9') + L"/prog", 1024,
         true, L"/a/" + std::wstring(1024 - 3 - mark.size() - 5, L'\u00e9') + mark + L"/prog"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const path_cut cut =
            c.chars ? path_cut__within_chars(c.path, c.max) : path_cut__within(c.path, c.max);
        const std::wstring sent = path_cut__text(c.path, cut);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(cut.whole, sent == c.path);
        EXPECT_EQ(cut.bytes, c.chars ? sent.size() : utf8_size(sent));
        if (!cut.whole)
            EXPECT_TRUE(path_cut__names(sent, c.path)) << "a cut names its own path";
    }
    EXPECT_EQ(path_cut__mark_bytes, utf8_size(mark));
}

// A command names its process by the text the list carried: the whole path,
// or the very cut the list makes of the path the process runs now. A whole
// path that only looks cut, a cut of another name or another beginning, and
// the old form of a cut name nothing else.
TEST(PathCut, ACommandNamesItsProcessOnlyByTheServersOwnCut)
{
    const std::wstring at40 = path_cut__text(deep, path_cut__within(deep, 40)),
                       at100 = path_cut__text(deep, path_cut__within(deep, 100)),
                       anonymous_sent = path_cut__text(anonymous, path_cut__within(anonymous, 1000));
    const std::wstring forged_whole = L"/tmp/ \u2026[cut]";
    const struct {
        std::wstring text, whole;
        bool names;
    } cases[] = {
        {deep, deep, true},
        {at40, deep, true},
        {at100, deep, true},
        {mark, deep, true}, // all of it cut: the id and start time go on
        {anonymous, anonymous, true},
        {anonymous_sent, anonymous, true},
        // Another program with the same beginning, or the same name elsewhere.
        {at40, L"/home/u/" + std::wstring(300, L'd') + L"/walk", false},
        {at40, L"/home/v/" + std::wstring(300, L'd') + L"/run", false},
        {at40, L"/home/u/" + std::wstring(14, L'd') + L"/run", false}, // fits whole: never cut so
        // The mark somewhere the list never puts it.
        {L"/home/u/" + std::wstring(13, L'd') + mark + L"d/run", deep, false},
        {deep.substr(0, 100) + L" \u2026[cut]", deep, false},
        {deep + L"x", deep, false},
        {deep.substr(0, deep.size() - 1), deep, false},
        {L"", deep, false},
        // A file really named so is compared whole.
        {forged_whole, forged_whole, true},
        {forged_whole, L"/tmp/evil", false},
        {forged_whole, L"/tmp/ \u2026[cut]/evil", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path_cut__names(c.text, c.whole), c.names) << c.text.size() << " of " << c.whole.size();
}
