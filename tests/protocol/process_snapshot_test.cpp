/*
 * Tests process_info__snapshot's wire forms. write_packet and read_packet carry a full record,
 * with the pid given by the reader. write_difference and read_difference carry a 16-bit mask,
 * written low byte first, followed by only the changed groups in ascending bit order. It also
 * covers how icon bytes are shared by content and released, how short or unknown records are
 * refused, how the priority class maps to a level and name, and how long texts are cut at a
 * character boundary and marked. expect_same_on_wire compares snapshots through the bytes they
 * write.
 */
#include "protocol/process_snapshot.h"

#include "test_bytes.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{

// Each field is set away from its default so that each one shows in the golden record and in a
// round trip.
process_info__snapshot sample()
{
    process_info__snapshot s;
    s.pid = 42;
    s.owner_user = L"u";
    s.path = L"/p";
    s.is_64bit = 1;
    s.start_time = 0x0102030405060708ull;
    s.priority_class = 0x20;
    s.priority_error = priority_error__none;
    s.cpu_now = 1.0;
    s.handle_count = 5;
    s.thread_count = 2;
    s.affinity = {1, 0};
    s.uses_3d = 1;
    s.icon_width = 1;
    s.icon_height = 2;
    s.icon_pixels = snapshot__icon_share({0xAA});
    s.working_set = 0x10;
    s.private_bytes = 0x20;
    s.pagefile_usage = 0x30;
    s.peak_pagefile_usage = 0x40;
    s.cpu_5min = 0.5;
    s.cpu_1min = 2.0;
    return s;
}

const char* const sample_full_record =
    "01000000 75  00000000  02000000 2f70  00000000"
    "01  0807060504030201  20000000  ffffff7f  000000000000f03f"
    "05000000  02000000  02000000 0100  01  01000000  02000000  01000000 aa"
    "1000000000000000 2000000000000000 3000000000000000 4000000000000000"
    "000000000000e03f 0000000000000040";

// Two snapshots count as equal here when write_packet gives the same bytes for both, so only the
// fields the record carries are compared.
void expect_same_on_wire(const process_info__snapshot& a, const process_info__snapshot& b)
{
    Network_Packet pa, pb;
    a.write_packet(pa);
    b.write_packet(pb);
    EXPECT_EQ(pa.payload, pb.payload);
}

} // namespace

TEST(ProcessSnapshot, FullRecordGoldenBytesAndRoundTrip)
{
    Network_Packet p;
    sample().write_packet(p);
    EXPECT_EQ(p.payload, hex_bytes(sample_full_record));

    // changed_groups and cpu_now are set beforehand to show that read_packet overwrites them and
    // clears the group mask.
    process_info__snapshot r;
    r.changed_groups = 0x12;
    r.cpu_now = 99;
    ASSERT_TRUE(r.read_packet(p, 42));
    EXPECT_EQ(r.pid, 42u);
    EXPECT_EQ(r.changed_groups, 0);
    expect_same_on_wire(r, sample());
    // No bytes left means the read consumed exactly one record.
    EXPECT_EQ(p.remaining(), 0u);

    // A new snapshot: four empty strings, 64 zero affinity bytes.
    Network_Packet fresh;
    process_info__snapshot().write_packet(fresh);
    EXPECT_EQ(byte_vector(fresh.payload.begin(), fresh.payload.begin() + 16), byte_vector(16, 0));
    // The sum of the record's field widths in write order; adding or widening a field changes it.
    EXPECT_EQ(fresh.payload.size(),
              16u + 1 + 8 + 4 + 4 + 8 + 4 + 4 + (4 + 64) + 1 + 4 + 4 + 4 + 4 * 8 + 2 * 8);
}

TEST(ProcessSnapshot, RecordsWithEqualIconsShareOneCopyUntilTheLastGoes)
{
    auto with_icon = [](const byte_vector& icon) {
        process_info__snapshot s = sample();
        s.icon_pixels = icon.empty() ? nullptr : std::make_shared<const byte_vector>(icon);
        Network_Packet p;
        s.write_packet(p);
        return p;
    };
    const byte_vector one(700, 0x11), other(700, 0x12);
    // Counted against the number held before, so icons held elsewhere do not change the result.
    const size_t held_before = snapshot__icons_held();
    {
        // The scope ends before the final check, so the snapshots and packets holding the icons
        // are gone by then.
        std::vector<process_info__snapshot> read(4);
        Network_Packet p1 = with_icon(one), p2 = with_icon(one), p3 = with_icon(other), p4 = with_icon({});
        ASSERT_TRUE(read[0].read_packet(p1, 1) && read[1].read_packet(p2, 2) && read[2].read_packet(p3, 3) &&
                    read[3].read_packet(p4, 4));
        EXPECT_EQ(read[0].icon_pixels, read[1].icon_pixels) << "equal bytes, one copy";
        EXPECT_NE(read[0].icon_pixels, read[2].icon_pixels);
        EXPECT_EQ(read[2].icon_bytes(), other);
        EXPECT_EQ(read[3].icon_pixels, nullptr) << "no icon holds nothing";
        EXPECT_TRUE(read[3].icon_bytes().empty());
        // Two distinct icon contents are held, one for the two equal ones and one for the other;
        // the empty icon adds none.
        EXPECT_EQ(snapshot__icons_held(), held_before + 2);
        // What a sender holds is the same shared copy.
        EXPECT_EQ(snapshot__icon_share(one), read[0].icon_pixels);
    }
    EXPECT_EQ(snapshot__icons_held(), held_before) << "an icon nobody holds is not kept";
}

// The mask has bits 0x2, 0x10 and 0x800 set, and their groups follow in that order: cpu_now, the
// affinity count with its bytes, then cpu_1min.
TEST(ProcessSnapshot, DifferenceGoldenBytes)
{
    const process_info__snapshot before = sample();
    process_info__snapshot after = sample();
    after.cpu_now = 2.0;
    after.affinity = {1, 1};
    after.cpu_1min = 1.0;
    after.path = L"/other"; // outside every group: never sent

    Network_Packet p;
    after.write_difference(p, before);
    EXPECT_EQ(p.payload, hex_bytes("1208  0000000000000040  02000000 0101  000000000000f03f"));

    Network_Packet same;
    // With nothing changed only a zero mask is written.
    before.write_difference(same, before);
    EXPECT_EQ(same.payload, hex_bytes("0000"));
}

// The affinity group is a 4-byte count then one byte per entry, so growing it from two entries to
// three adds one byte.
TEST(ProcessSnapshot, EachDifferenceGroupRoundTrips)
{
    struct Case {
        uint16_t bit;
        std::function<void(process_info__snapshot&)> change;
        size_t bytes_after_mask;
    } cases[] = {
        {0x1, [](auto& s) { s.priority_class = 0x100; }, 4},
        {0x2, [](auto& s) { s.cpu_now = 12.25; }, 8},
        {0x4, [](auto& s) { s.handle_count = 900; }, 4},
        {0x8, [](auto& s) { s.thread_count = 7; }, 4},
        {0x10, [](auto& s) { s.affinity[1] = 1; }, 4 + 2},
        {0x10, [](auto& s) { s.affinity.push_back(0); }, 4 + 3},
        {0x20, [](auto& s) { s.uses_3d = 0; }, 1},
        {0x40, [](auto& s) { s.working_set = 1ull << 40; }, 8},
        {0x80, [](auto& s) { s.private_bytes = 3; }, 8},
        {0x100, [](auto& s) { s.pagefile_usage = 4; }, 8},
        {0x200, [](auto& s) { s.peak_pagefile_usage = 5; }, 8},
        {0x400, [](auto& s) { s.cpu_5min = 70.0; }, 8},
        {0x800, [](auto& s) { s.cpu_1min = 33.5; }, 8},
    };
    for (const auto& c : cases) {
        const process_info__snapshot before = sample();
        process_info__snapshot after = sample();
        c.change(after);

        Network_Packet p;
        after.write_difference(p, before);
        ASSERT_EQ(p.payload.size(), 2 + c.bytes_after_mask) << c.bit;
        EXPECT_EQ(p.payload[0] | (p.payload[1] << 8), c.bit);

        // The receiver starts from the earlier state, so applying just the sent groups must give
        // the changed snapshot, and changed_groups reports the mask read.
        process_info__snapshot receiver = sample();
        ASSERT_TRUE(receiver.read_difference(p)) << c.bit;
        EXPECT_EQ(receiver.changed_groups, c.bit);
        expect_same_on_wire(receiver, after);
    }
}

TEST(ProcessSnapshot, ShortOrUnknownRecordsFail)
{
    Network_Packet full;
    sample().write_packet(full);
    for (size_t cut = 0; cut < full.payload.size(); ++cut) {
        Network_Packet p;
        p.payload.assign(full.payload.begin(), full.payload.begin() + cut);
        process_info__snapshot r;
        EXPECT_FALSE(r.read_packet(p, 1)) << cut;
    }

    process_info__snapshot before = sample(), after = sample();
    after.cpu_now = 3;
    after.affinity = {0, 0, 1};
    after.cpu_1min = 4;
    Network_Packet diff;
    after.write_difference(diff, before);
    for (size_t cut = 0; cut < diff.payload.size(); ++cut) {
        Network_Packet p;
        p.payload.assign(diff.payload.begin(), diff.payload.begin() + cut);
        // A failed read clears changed_groups even when it held a value before.
        process_info__snapshot r = sample();
        r.changed_groups = 0x4;
        EXPECT_FALSE(r.read_difference(p)) << cut;
        EXPECT_EQ(r.changed_groups, 0) << cut;
    }

    // A group this code does not know has no size, so the record cannot be read.
    Network_Packet unknown;
    unknown.payload = hex_bytes("0110 05000000");
    process_info__snapshot r = sample();
    EXPECT_FALSE(r.read_difference(unknown));
    // handle_count keeps its earlier value of 5, so the refused record's bytes were not applied to
    // it.
    EXPECT_EQ(r.handle_count, 5u);
}

// Classes 0x40, 0x4000, 0x20, 0x8000, 0x80 and 0x100 map to levels 0 to 5. Class 0 gives level 0,
// counted as known, with the name "UNKNOWN". An unmapped class with an error gives the negated
// error as its level, while a mapped class with an error keeps its level and name but is not
// known.
TEST(ProcessSnapshot, PriorityLevelAndName)
{
    struct Case {
        uint32_t cls;
        uint32_t error;
        int32_t level;
        bool known;
        const wchar_t* name;
    } cases[] = {
        {0x40, priority_error__none, 0, true, L"Idle"},
        {0x4000, priority_error__none, 1, true, L"Below Normal"},
        {0x20, priority_error__none, 2, true, L"Normal"},
        {0x8000, priority_error__none, 3, true, L"Above Normal"},
        {0x80, priority_error__none, 4, true, L"High"},
        {0x100, priority_error__none, 5, true, L"Realtime"},
        {0, priority_error__none, 0, true, L"UNKNOWN"},
        {0xFFFFFFFF, priority_error__none, 0, false, L"UNKNOWN"},
        {0xFFFFFFFF, 5, -5, false, L"UNKNOWN"},
        {0xFFFFFFFF, 0x80000000u, INT32_MIN, false, L"UNKNOWN"},
        {0x20, 5, 2, false, L"Normal"},
    };
    for (const auto& c : cases) {
        process_info__snapshot s;
        s.priority_class = c.cls;
        s.priority_error = c.error;
        EXPECT_EQ(s.priority_level(), c.level) << std::hex << c.cls << " " << c.error;
        EXPECT_EQ(s.priority_known(), c.known) << std::hex << c.cls << " " << c.error;
        EXPECT_EQ(s.priority_name(), c.name) << std::hex << c.cls;
    }
}

// A path or command line cut for the wire keeps whole characters: the byte
// budget of the cut counts each character's UTF-8 length, the mark takes its
// place at the end, and the record read back holds exactly the characters
// that were kept, then the mark.
TEST(ProcessSnapshot, TextsAreCutAtACharacterBoundaryAndMarked)
{
    // a (1 byte), é (2), € (3), 𝄞 (4)
    const std::wstring line = L"a\u00e9\u20ac\U0001D11Ea";
    // Counts whole characters whose UTF-8 lengths fit the budget. With 5 bytes, "a" and "é" take
    // 3, and "€" would reach 6, so the answer is 2 characters and 3 bytes.
    struct cut_case {
        size_t max_bytes, chars, bytes;
    } cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 1, 1},   {3, 2, 3},   {5, 2, 3},
                 {6, 3, 6}, {9, 3, 6}, {10, 4, 10}, {11, 5, 11}, {100, 5, 11}};
    for (const cut_case& c : cases) {
        // Preset to 99 to show that the byte count is always written, even for a zero budget.
        size_t bytes = 99;
        EXPECT_EQ(snapshot__chars_within(line, c.max_bytes, bytes), c.chars) << c.max_bytes;
        EXPECT_EQ(bytes, c.bytes) << c.max_bytes;
    }

    // The cases show a mark of 9 bytes that counts as 7 characters. With 21 bytes, 12 remain after
    // the mark, which holds six characters; with 9 characters allowed, 2 remain. A text already
    // ending in the mark is sent whole if it fits, but a second cut keeps none of its old mark.
    const std::wstring twice = line + line, marked = L"abc" + std::wstring(snapshot__cut_mark);
    const struct {
        std::wstring text;
        size_t max_bytes, max_chars, chars, bytes;
    } cuts[] = {
        {twice, 22, SIZE_MAX, 10, 22}, // fits: whole, no mark
        {twice, 21, SIZE_MAX, 6, 21},  // the first six and the mark; é would pass
        {twice, 18, SIZE_MAX, 3, 15},  // up to €
        {twice, 14, SIZE_MAX, 2, 12},
        {twice, 10, SIZE_MAX, 1, 10},
        {twice, 9, SIZE_MAX, 0, 9}, // only the mark
        {twice, 8, SIZE_MAX, 0, 9}, // not even the mark: the mark alone still goes
        {twice, 100, 10, 10, 22},   // as many characters as allowed
        {twice, 100, 9, 2, 12},     // fewer: the mark takes the place of the rest
        {twice, 100, 4, 0, 9},
        {marked, 100, SIZE_MAX, marked.size(), 3 + snapshot__cut_mark_bytes}, // a cut text goes as it is
        {marked, 11, SIZE_MAX, 2, 11}, // cut again: none of its own mark is kept
        {marked, 100, marked.size() - 1, 2, 11},
    };
    for (const auto& c : cuts) {
        size_t bytes = 99;
        EXPECT_EQ(snapshot__cut_within(c.text, c.max_bytes, bytes, c.max_chars), c.chars)
            << c.text.size() << " " << c.max_bytes << " " << c.max_chars;
        EXPECT_EQ(bytes, c.bytes) << c.text.size() << " " << c.max_bytes << " " << c.max_chars;
    }
    EXPECT_EQ(snapshot__cut_mark_bytes, std::string(" \xE2\x80\xA6[cut]").size());

    process_info__snapshot s = sample();
    s.command_line = line;
    s.path = L"/opt/\u20ac/run";
    // Each keep value is used both as the command line's character limit and to decide whether the
    // path is cut; 1000 leaves both whole.
    for (size_t keep : {size_t(0), size_t(3), line.size(), size_t(1000)}) {
        Network_Packet p;
        // The path keeps its beginning and its name around the path mark.
        const path_cut path_sent = keep < s.path.size() ? path_cut{keep / 2, 4, 0, false} : path_cut{};
        s.write_packet(p, keep < s.path.size() ? path_sent : path_cut{s.path.size(), 0, 0, true}, keep);
        process_info__snapshot r;
        ASSERT_TRUE(r.read_packet(p, 42)) << keep;
        // The mark follows only when keep is below the line's length, and snapshot__is_cut below
        // detects that same mark on the text read back.
        const std::wstring mark = keep < line.size() ? std::wstring(snapshot__cut_mark) : L"";
        EXPECT_EQ(r.command_line.str(), line.substr(0, keep) + mark) << keep;
        EXPECT_EQ(r.path, keep < s.path.size()
                              ? s.path.substr(0, keep / 2) + std::wstring(path_cut__mark) + L"/run"
                              : s.path)
            << keep;
        EXPECT_TRUE(snapshot__is_cut(r.command_line.str()) == (keep < line.size())) << keep;
        EXPECT_EQ(p.remaining(), 0u);
    }
    // A snapshot copied shares its text instead of holding its own.
    const process_info__snapshot copy = s;
    EXPECT_TRUE(copy.command_line.shares(s.command_line));
}
