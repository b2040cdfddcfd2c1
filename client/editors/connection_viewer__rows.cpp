/*
 * Turns a recent-connections reply into display rows, formats tick ages as seconds, and derives
 * the IPv4 addresses to block from remote texts.
 */
#include "client/editors/connection_viewer__rows.h"

#include "client/editors/firewall_lines.h"
#include "foundation/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>

bool connection_viewer__rows_from_reply(const std::wstring& value, std::vector<RecentClient__entry>& rows)
{
    rows.clear();
    std::vector<RecentClient__entry> received;
    if (!RecentClient__from_hex_text(CStdStr<wchar_t>(value), received))
        return false;
    std::map<std::wstring, size_t> index;
    for (auto& entry : received) {
        // The first occurrence of a remote fixes its position; later ones overwrite the values
        // there.
        const auto [it, inserted] = index.emplace(entry.remote, rows.size());
        if (inserted)
            rows.push_back(std::move(entry));
        else
            rows[it->second] = std::move(entry);
    }
    // The order comes from the entry type's operator<, and the sort is stable, so equal entries
    // keep their arrival order.
    std::stable_sort(rows.begin(), rows.end());
    return true;
}

std::wstring connection_viewer__age_text(uint32_t age_ticks)
{
    char text[32];
    // A quarter second per tick: 10 ticks give "2.50".
    std::snprintf(text, sizeof(text), "%.2f", double(age_ticks) * 0.25);
    return std::wstring(text, text + std::char_traits<char>::length(text));
}

std::vector<std::wstring> connection_viewer__blacklist_addresses(const std::vector<std::wstring>& remotes)
{
    std::set<std::wstring> addresses;
    for (const auto& remote : remotes) {
        // At most two parts, so anything after the first ":" stays in the port part.
        const auto parts = ss_trim_all(ss_split(CStdStr<wchar_t>(remote), L":", false, 2));
        if (parts.size() == 2 && firewall_lines__is_dotted_quad(parts[0]))
            addresses.insert(parts[0]);
    }
    addresses.erase(L"127.0.0.1");
    return {addresses.begin(), addresses.end()};
}
