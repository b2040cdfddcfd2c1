// What the list's budget counts of each record against what the snapshot
// codec writes for it.
#include "server/list_text_budget.h"

#include "foundation/network_packet.h"
#include "protocol/message_bounds.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace
{

struct record_case {
    const char* what;
    std::wstring owner, domain, path, command_line;
    bool icon;
    // Bytes counted beyond those written: the encoder writes a character it
    // cannot encode as U+FFFD (three bytes); one past U+10FFFF is counted as
    // four.
    size_t over = 0;
};

// The record as a difference sends it again: its removal, then its addition.
size_t sent_again(uint32_t id, const process_info__snapshot& s)
{
    Network_Packet packet;
    packet.append(uint8_t(2));
    packet.append(id);
    packet.append(uint8_t(0));
    packet.append(id);
    s.write_packet(packet, s.wire_command_chars, s.wire_icon != 0);
    return packet.payload.size();
}

} // namespace

// Every byte a record takes on the wire is counted, and no more: texts at
// their UTF-8 bytes (not four bytes a character), the numbers, affinity and
// icon as the codec writes them, and the entry headers of a record sent
// again.
TEST(ListTextBudget, ARecordIsCountedAtWhatItTakesOnTheWire)
{
    const record_case cases[] = {
        {"empty", L"", L"", L"", L"", false},
        {"ordinary", L"www-data", L"", L"/usr/sbin/nginx", L"nginx: worker process", true},
        {"two- and three-byte characters", L"j\u00fcrgen", L"", L"/home/j\u00fcrgen/\u65e5\u672c/run",
         L"run --name=\u00e9t\u00e9 \u20ac", true},
        {"four-byte characters", L"\U0001F600", L"", L"/tmp/\U0001F600", L"\U0001F600\U0001F601", false},
        {"characters the encoder replaces", L"u", L"", std::wstring(L"/tmp/") + wchar_t(0xD800),
         std::wstring(L"x") + wchar_t(0x110000), true, 1},
    };
    const snapshot__icon icon = snapshot__icon_share(byte_vector(777, 3));
    for (const record_case& c : cases) {
        SCOPED_TRACE(c.what);
        process_info__snapshot s;
        s.owner_user = c.owner;
        s.owner_domain = c.domain;
        s.path = c.path;
        s.command_line = c.command_line;
        s.start_time = 1700000000;
        if (c.icon) {
            s.icon_pixels = icon;
            s.icon_width = s.icon_height = 32;
        }
        server__process_map map{{42, &s}};
        const list_text_budget__result budget = list_text_budget__assign(map, nullptr);
        ASSERT_EQ(s.wire_command_chars, c.command_line.size()) << "a list this small goes whole";
        ASSERT_EQ(s.wire_icon, 1);
        const size_t wire = sent_again(42, s);
        EXPECT_EQ(budget.bytes, wire + c.over);
        EXPECT_EQ(list_text_budget__fixed(s) + s.wire_command_bytes + s.icon_bytes().size(), budget.bytes);
    }
}

namespace
{

// A cycle's map of as many processes as a client takes, each with a command
// line of 200 characters and an owner and path of 124 bytes together.
struct large_list {
    std::vector<std::unique_ptr<process_info__snapshot>> held;
    server__process_map map;
    explicit large_list(const snapshot__icon& icon)
    {
        for (uint32_t i = 0; i < message_bound__processes; ++i) {
            auto s = std::make_unique<process_info__snapshot>();
            s->owner_user = L"www-data";
            s->path = L"/srv/tenants/customer-" + std::to_wstring(i % 500) + L"/bin/worker";
            s->path.resize(116, L'x');
            std::wstring line = std::wstring(s->path) + L" --instance=" + std::to_wstring(i);
            line.resize(200, L'-');
            s->command_line = line;
            s->start_time = 1700000000 + i;
            s->icon_pixels = icon;
            s->icon_width = s->icon_height = 32;
            map[2 + i] = s.get();
            held.push_back(std::move(s));
        }
    }
};

} // namespace

// At that size every line goes whole (the icons do not fit beside them), and
// what the budget decided, written by the codec as a full list or as a
// difference that replaces every process, stays within the budget and what a
// client accepts. The next cycle keeps it so without sending anything again.
TEST(ListTextBudget, AsManyProcessesAsAClientTakesWithOrdinaryLinesGoWhole)
{
    const snapshot__icon icon = snapshot__icon_share(byte_vector(1024, 7));
    large_list now(icon), next(icon);
    const list_text_budget__result budget = list_text_budget__assign(now.map, nullptr);
    EXPECT_LE(budget.bytes, list_text_budget__bytes);
    for (const auto& [id, s] : now.map) {
        ASSERT_EQ(s->wire_command_chars, 200u) << id;
        ASSERT_EQ(s->wire_icon, 0) << id;
    }

    Network_Packet full, difference;
    full.append(uint8_t(4));
    full.append(uint32_t(now.map.size()));
    difference.append(uint8_t(5));
    difference.append(uint32_t(2 * now.map.size()));
    for (const auto& [id, s] : now.map) {
        full.append(uint32_t(id));
        s->write_packet(full, s->wire_command_chars, s->wire_icon != 0);
        difference.append(uint8_t(2));
        difference.append(uint32_t(id));
        difference.append(uint8_t(0));
        difference.append(uint32_t(id));
        s->write_packet(difference, s->wire_command_chars, s->wire_icon != 0);
    }
    EXPECT_LE(full.payload.size(), budget.bytes);
    EXPECT_LE(difference.payload.size(), budget.bytes + 5);
    EXPECT_LE(difference.payload.size(), message_bound__payload_bytes);
    std::cerr << now.map.size() << " processes: budget " << budget.bytes << " bytes, full list "
              << full.payload.size() << ", difference replacing every process " << difference.payload.size()
              << "\n";

    const list_text_budget__result kept = list_text_budget__assign(next.map, &now.map);
    EXPECT_TRUE(kept.resent.empty());
    for (const auto& [id, s] : next.map)
        ASSERT_EQ(s->wire_command_chars, 200u) << id;
}
