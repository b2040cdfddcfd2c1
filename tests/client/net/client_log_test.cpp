/*
 * Checks the pending list that holds client log lines while no tab is attached. Lines written with
 * no tab wait there. The next tab to attach gets them first, in write order and with their carry
 * flag. The list keeps only the newest client__pending_limit lines.
 */
#include "client/net/client_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Wraps plain text as a logbuf with a single text chunk, so to_text on the result gives the same
// text back.
logbuf line_of(const std::wstring& text)
{
    logbuf line;
    line.append(logbuf::text(text));
    return line;
}
} // namespace

TEST(ClientLog, LinesWaitForTheClientTabAndArriveInOrder)
{
    client_log__detach();
    // Attaching hands the new sink every pending line, so this empty sink throws away lines left
    // by earlier tests before anything is counted.
    client_log__attach([](const logbuf&, bool) {}); // drop what others left
    client_log__detach();

    client_log__write(line_of(L"first"), true);
    client_log__accessor()(line_of(L"second"), false);
    EXPECT_EQ(client_log__pending_count(), 2u);

    std::vector<std::pair<std::wstring, bool>> tab;
    // Attaching this sink delivers "first" and "second" at once, which is why the pending count
    // drops straight to zero.
    client_log__attach([&](const logbuf& line, bool carry) { tab.emplace_back(line.to_text(), carry); });
    EXPECT_EQ(client_log__pending_count(), 0u);
    client_log__write(line_of(L"third"), true);
    const std::vector<std::pair<std::wstring, bool>> expected = {
        {L"first", true}, {L"second", false}, {L"third", true}};
    EXPECT_EQ(tab, expected);

    client_log__detach();
    client_log__write(line_of(L"kept again"), true);
    EXPECT_EQ(tab.size(), 3u);
    EXPECT_EQ(client_log__pending_count(), 1u);

    // Without a window for a long time, the oldest lines go first.
    for (size_t i = 0; i < client_log__pending_limit + 5; ++i)
        client_log__write(line_of(std::to_wstring(i)), true);
    EXPECT_EQ(client_log__pending_count(), client_log__pending_limit);
    tab.clear();
    client_log__attach([&](const logbuf& line, bool carry) { tab.emplace_back(line.to_text(), carry); });
    ASSERT_EQ(tab.size(), client_log__pending_limit);
    // Writing limit + 5 lines drops the five oldest, 0 to 4, so with a limit of 100 the tab gets
    // "5" first and "104" last.
    EXPECT_EQ(tab.front().first, L"5");
    EXPECT_EQ(tab.back().first, std::to_wstring(client_log__pending_limit + 4));
    client_log__detach();
}
