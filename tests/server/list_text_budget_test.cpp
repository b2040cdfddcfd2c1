// What the list's budget counts of each record against what the snapshot
// codec writes for it, and which texts it cuts.
#include "server/list_text_budget.h"

#include "foundation/crypto.h"
#include "foundation/network_packet.h"
#include "protocol/message_bounds.h"
#include "protocol/net_frame.h"
#include "server/full_state_cache.h"
#include "tests/support/cut_texts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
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
    s.write_wire(packet);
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
        ASSERT_EQ(s.wire_command.chars, c.command_line.size()) << "a list this small goes whole";
        ASSERT_EQ(s.wire_path.chars, c.path.size());
        ASSERT_EQ(s.wire_icon, 1);
        const size_t wire = sent_again(42, s);
        EXPECT_EQ(budget.bytes, wire + c.over);
        EXPECT_EQ(list_text_budget__fixed(s) + s.wire_path.bytes + s.wire_command.bytes +
                      s.icon_bytes().size(),
                  budget.bytes);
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
        ASSERT_EQ(s->wire_command.chars, 200u) << id;
        ASSERT_EQ(s->wire_path.chars, 116u) << id;
        ASSERT_EQ(s->wire_icon, 0) << id;
    }

    Network_Packet full, difference;
    full.append(uint8_t(4));
    full.append(uint32_t(now.map.size()));
    difference.append(uint8_t(5));
    difference.append(uint32_t(2 * now.map.size()));
    for (const auto& [id, s] : now.map) {
        full.append(uint32_t(id));
        s->write_wire(full);
        difference.append(uint8_t(2));
        difference.append(uint32_t(id));
        difference.append(uint8_t(0));
        difference.append(uint32_t(id));
        s->write_wire(difference);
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
        ASSERT_EQ(s->wire_command.chars, 200u) << id;
}

namespace
{

// Processes of one user, all run from one path with one command line.
struct crowd {
    const wchar_t* owner;
    uint32_t count;
    size_t path_bytes, line_bytes;
    // Whether the budget is to cut this crowd's paths and lines.
    bool paths_cut, lines_cut;
};

// A path of folders of 240 characters, as deep as path_bytes.
std::wstring deep_path(wchar_t letter, size_t bytes)
{
    std::wstring path = L"/home";
    while (path.size() + 241 < bytes)
        path += L"/" + std::wstring(240, letter);
    path += L"/" + std::wstring(bytes - path.size() - 1, letter);
    return path;
}

struct crowd_map {
    std::vector<std::unique_ptr<process_info__snapshot>> held;
    std::vector<size_t> crowd_of; // by place in the map
    server__process_map map;
    explicit crowd_map(const std::vector<crowd>& crowds)
    {
        unsigned long id = 100;
        for (size_t c = 0; c < crowds.size(); ++c) {
            const crowd& k = crowds[c];
            const std::wstring path = deep_path(wchar_t(L'a' + c), k.path_bytes);
            const snapshot__text line(std::wstring(k.line_bytes, wchar_t(L'A' + c)));
            for (uint32_t i = 0; i < k.count; ++i, ++id) {
                auto s = std::make_unique<process_info__snapshot>();
                s->owner_user = k.owner;
                s->path = path;
                s->command_line = line;
                s->start_time = 1700000000;
                map[id] = s.get();
                held.push_back(std::move(s));
                crowd_of.push_back(c);
            }
        }
    }
    // What clients hold of this cycle's list, for the next one: everything
    // but the texts themselves.
    std::vector<std::unique_ptr<process_info__snapshot>> sent_held;
    server__process_map sent()
    {
        server__process_map out;
        sent_held.clear();
        for (const auto& [id, s] : map) {
            auto q = std::make_unique<process_info__snapshot>();
            q->start_time = s->start_time;
            q->wire_path = s->wire_path;
            q->wire_command = s->wire_command;
            q->wire_name_bytes = s->wire_name_bytes;
            q->wire_icon = s->wire_icon;
            out[id] = q.get();
            sent_held.push_back(std::move(q));
        }
        return out;
    }
};

// How a text reached the client: whole, or cut (what it kept, then the mark);
// anything else fails.
struct text_seen {
    bool cut = false;
    size_t wire_bytes = 0;
};
text_seen seen(const std::wstring& got, const std::wstring& whole, bool path)
{
    size_t bytes = 0;
    snapshot__chars_within(got, SIZE_MAX, bytes);
    const text_held held = path ? path_held_of(got, whole) : text_held_of(got, whole);
    EXPECT_NE(held, text_held::other)
        << "a text sent shorter is the cut of its whole one and carries the mark";
    if (path) {
        EXPECT_TRUE(got.ends_with(whole.substr(whole.rfind(L'/')))) << "a path keeps its program's name";
    }
    return {held == text_held::cut, bytes};
}

} // namespace

// One user's long paths or command lines never shorten another user's shorter
// texts: past the budget the longest texts are cut, paths and lines alike, to
// one length, and every text no longer than that goes whole. The list as the
// codec writes it stays within the budget, and the next cycle sends nothing
// again.
TEST(ListTextBudget, TheLongestTextsAreCutToOneLengthWhateverTheirField)
{
    const struct {
        const char* what;
        std::vector<crowd> crowds;
    } cases[] = {
        {"long paths beside short lines",
         {{L"nobody", 9000, 3886, 16, true, false}, {L"root", 200, 20, 300, false, false}}},
        {"long lines beside short paths",
         {{L"nobody", 1200, 14, 32767, false, true}, {L"root", 200, 20, 2000, false, false}}},
        {"long lines beside long paths",
         {{L"nobody", 1200, 14, 32767, false, true}, {L"root", 2000, 3886, 200, false, false}}},
        {"long paths and lines beside shorter ones",
         {{L"nobody", 6000, 3000, 6000, true, true}, {L"root", 500, 1500, 1500, false, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        crowd_map now(c.crowds);
        const list_text_budget__result budget = list_text_budget__assign(now.map, nullptr);
        EXPECT_LE(budget.bytes, list_text_budget__bytes);

        size_t written = 0, longest_whole = 0, shortest_cut = SIZE_MAX, longest_cut = 0;
        std::vector<size_t> paths_cut(c.crowds.size()), lines_cut(c.crowds.size());
        size_t place = 0;
        for (const auto& [id, s] : now.map) {
            // Through the codec, as a client reads it.
            Network_Packet packet;
            s->write_wire(packet);
            written += packet.payload.size() + list_text_budget__entry_headers;
            process_info__snapshot got;
            ASSERT_TRUE(got.read_packet(packet, uint32_t(id)));
            const size_t k = now.crowd_of[place++];
            const std::pair<text_seen, size_t> texts[] = {
                {seen(got.path, s->path, true), s->wire_path.whole_bytes},
                {seen(got.command_line.str(), s->command_line.str(), false), s->wire_command.whole_bytes}};
            paths_cut[k] += texts[0].first.cut;
            lines_cut[k] += texts[1].first.cut;
            for (const auto& [t, whole] : texts) {
                if (t.cut) {
                    shortest_cut = std::min(shortest_cut, t.wire_bytes);
                    longest_cut = std::max(longest_cut, t.wire_bytes);
                } else {
                    longest_whole = std::max(longest_whole, whole);
                }
            }
            if (HasFailure())
                return;
        }
        EXPECT_LE(written, budget.bytes);
        for (size_t k = 0; k < c.crowds.size(); ++k) {
            EXPECT_EQ(paths_cut[k], c.crowds[k].paths_cut ? c.crowds[k].count : 0) << k;
            EXPECT_EQ(lines_cut[k], c.crowds[k].lines_cut ? c.crowds[k].count : 0) << k;
        }
        // One length for every cut text, and none whole that is longer.
        EXPECT_LE(longest_cut, shortest_cut + 3);
        EXPECT_LE(longest_whole, shortest_cut + 3);
        std::cerr << c.what << ": texts cut to " << shortest_cut << " bytes, the longest whole "
                  << longest_whole << ", list " << budget.bytes << " bytes\n";

        // Clients hold that now: the next cycle keeps it.
        const server__process_map held = now.sent();
        const list_text_budget__result next = list_text_budget__assign(now.map, &held);
        EXPECT_TRUE(next.resent.empty()) << next.resent.size() << " sent again";
        EXPECT_EQ(next.bytes, budget.bytes);
    }
}

// The most processes a client takes, each run from its own path of 820 random
// characters: the paths are cut to one length, and the list, compressed, is
// kept for newcomers with room for the differences behind it (whole, it took
// 66 MB and 46 MB compressed, and the kept list gave it up at once).
TEST(ListTextBudget, AsManyProcessesAsAClientTakesWithRandomPathsFitTheKeptList)
{
    std::mt19937 rng(60);
    std::uniform_int_distribution<int> printable(0x21, 0x7E);
    std::vector<std::unique_ptr<process_info__snapshot>> held;
    server__process_map map;
    const snapshot__text line(L"./worker");
    for (uint32_t i = 0; i < message_bound__processes; ++i) {
        auto s = std::make_unique<process_info__snapshot>();
        s->owner_user = L"nobody";
        std::wstring path(820, L'/');
        for (size_t j = 1; j < path.size(); ++j)
            path[j] = wchar_t(printable(rng));
        s->path = path;
        s->command_line = line;
        s->start_time = 1700000000 + i;
        map[300 + i] = s.get();
        held.push_back(std::move(s));
    }
    const list_text_budget__result budget = list_text_budget__assign(map, nullptr);
    EXPECT_LE(budget.bytes, list_text_budget__bytes);
    // Random characters hold slashes anywhere: the name, and so the head,
    // differs from path to path; what each keeps does not.
    const uint32_t kept = map.begin()->second->wire_path.chars + map.begin()->second->wire_path.tail;
    EXPECT_LT(kept, 820u);
    for (const auto& [id, s] : map) {
        ASSERT_EQ(s->wire_path.chars + s->wire_path.tail, kept) << id;
        ASSERT_EQ(s->wire_command.chars, line.size()) << id;
    }

    Network_Packet list;
    list.append(uint8_t(4));
    list.append(uint32_t(map.size()));
    for (const auto& [id, s] : map) {
        list.append(uint32_t(id));
        s->write_wire(list);
    }
    EXPECT_LE(list.payload.size(), budget.bytes);
    full_state__cache cache;
    NetSock__stream stream;
    Network_Packet history, log, pacekeeper;
    history.append(uint8_t(9));
    history.append(uint32_t(0));
    log.append(uint8_t(7));
    log.append(uint32_t(0));
    pacekeeper.append(uint8_t(1));
    pacekeeper.append(uint8_t(0));
    cache.build(list, history, log, pacekeeper, stream.end(), 1, false);
    for (int i = 0; i < 6000 && cache.building(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cache.collect(stream);
    }
    ASSERT_NE(cache.ready(), nullptr) << "the list was not kept";
    const size_t compressed = cache.ready()->list->compressed().size();
    std::cerr << map.size() << " paths cut to " << kept << " characters: list " << budget.bytes << " bytes, "
              << compressed << " compressed\n";
    EXPECT_LE(compressed, list_text_budget__compressed_bytes);
    EXPECT_GE(full_state__cache::most_state_bytes - compressed, size_t(8) << 20);

    // A cycle's differences follow it, and it stays.
    Network_Packet difference;
    difference.append(uint8_t(5));
    difference.append(uint32_t(0));
    NetSock__compress(difference);
    stream.append(NetSock__share(difference));
    cache.collect(stream);
    EXPECT_NE(cache.ready(), nullptr);
}

// What the bound on the kept list counts on: a list at the budget that does
// not compress at all grows by no more than zlib's bound.
TEST(ListTextBudget, AListAtTheBudgetThatDoesNotCompressStaysWithinItsCompressedBound)
{
    std::mt19937_64 rng(60);
    byte_vector noise(list_text_budget__bytes);
    for (size_t i = 0; i + 8 <= noise.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(noise.data() + i, &v, 8);
    }
    byte_vector compressed;
    ASSERT_TRUE(crypto__gzip_into(noise, compressed, NetSock__frame_gzip_level));
    EXPECT_GT(compressed.size(), noise.size());
    EXPECT_LE(compressed.size(), list_text_budget__compressed_bytes);
}

namespace
{

// A list that grows cycle by cycle, and what clients hold of it.
struct growing_list {
    std::vector<std::unique_ptr<process_info__snapshot>> all, held_copies;
    server__process_map map, held;
    unsigned long next_id = 1000;

    void add(uint32_t count, const snapshot__text& line)
    {
        for (uint32_t i = 0; i < count; ++i) {
            auto s = std::make_unique<process_info__snapshot>();
            s->owner_user = L"nobody";
            s->path = L"/usr/bin/sleep";
            s->command_line = line;
            s->start_time = 1700000000;
            map[next_id++] = s.get();
            all.push_back(std::move(s));
        }
    }
    // One cycle: the budget decides, and clients hold it from then on.
    list_text_budget__result cycle()
    {
        const list_text_budget__result r = list_text_budget__assign(map, held.empty() ? nullptr : &held);
        held.clear();
        held_copies.clear();
        for (const auto& [id, s] : map) {
            auto q = std::make_unique<process_info__snapshot>(*s);
            held[id] = q.get();
            held_copies.push_back(std::move(q));
        }
        return r;
    }
};

} // namespace

// Another user's burst of thousands of new processes with long command lines
// beside thousands that fill the budget already: new lines are cut to the
// length of the moment and what clients hold stays, so the differences carry
// what the burst started and not the held records again (before: thousands of
// them, cut shorter, each time the list passed the budget). Only past the
// hard bound is everything cut again, in one go that leaves room for the rest
// of a larger burst.
TEST(ListTextBudget, ABurstOfNewLongLinesSendsNoHeldRecordAgainBeforeTheHardBound)
{
    const snapshot__text held_line(std::wstring(10240, L'h')), burst_line(std::wstring(8192, L'b'));
    growing_list list;
    list.add(3000, held_line);
    const list_text_budget__result start = list.cycle();
    ASSERT_LE(start.bytes, list_text_budget__bytes);
    ASSERT_TRUE(list.map.begin()->second->wire_command.chars == held_line.size()) << "it fits whole";

    const struct {
        const char* what;
        uint32_t processes, per_cycle;
        size_t most_cuts; // cycles that send held records again, shorter
    } bursts[] = {
        {"2,400 beside them", 2400, 100, 0},
        {"10,600 more", 10600, 200, 2},
    };
    for (const auto& b : bursts) {
        SCOPED_TRACE(b.what);
        size_t cuts = 0, resent = 0, most = 0;
        for (uint32_t started = 0; started < b.processes; started += b.per_cycle) {
            list.add(b.per_cycle, burst_line);
            const list_text_budget__result r = list.cycle();
            ASSERT_LE(r.bytes, list_text_budget__hard_bytes);
            resent += r.resent.size();
            cuts += r.resent.size() > 0;
            most = std::max(most, r.bytes);
            if (!r.resent.empty()) {
                // In one go, to the room less its spare eighth.
                EXPECT_LE(r.bytes, list_text_budget__bytes);
                EXPECT_GT(r.resent.size(), size_t(3000));
            }
        }
        std::cerr << b.what << ": " << resent << " held records sent again in " << cuts
                  << " cycles, the list at most " << most << " bytes\n";
        EXPECT_LE(cuts, b.most_cuts);
    }
}
