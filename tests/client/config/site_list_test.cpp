/*
 * Tests the site list container against the client configuration: packing records to hex text,
 * unpacking stored text (including damaged text), trimming and case-blind uniqueness of names,
 * renaming of clashing names, and natural ordering. Each test gets a fresh configuration rooted in
 * its own temporary directory, with a log sink attached that collects each line's text and its
 * named colours. TearDown detaches the sink before dropping the configuration and the directory.
 * record_hex builds the stored record form by hand, so tests can write texts that the container
 * would never produce itself.
 */
#include "client/config/client_config.h"
#include "client/config/site_list.h"
#include "client/net/client_log.h"
#include "foundation/encoding.h"

#include <gtest/gtest.h>

#include <set>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

using names_t = std::vector<CStdStr<wchar_t>>;

struct SiteList : ::testing::Test {
    fs::path root;
    std::unique_ptr<QUM__client_config> config;
    std::vector<std::wstring> log_lines;
    std::vector<std::wstring> log_levels;

    void SetUp() override
    {
        // The process id plus a counter shared by every test keeps each test's directory apart,
        // both within one run and across runs of the binary at the same time.
        static std::atomic<int> n{0};
        root = fs::temp_directory_path() /
               ("qum_site_list_" + std::to_string(getpid()) + "_" + std::to_string(n++));
        config = std::make_unique<QUM__client_config>(true, ss_utf8_to_wide(root.string()) + L"/");
        // Each log line is stored as text, and each chunk of the named-colour kind adds its colour
        // name to log_levels. Tests count the "WARNING" names there to see at what level a line
        // was logged.
        client_log__attach([this](const logbuf& line, bool) {
            log_lines.push_back(line.to_text());
            for (const auto& chunk : line.chunks())
                if (chunk->type_id() == logbuf::kind__color_named)
                    log_levels.push_back(static_cast<const logbuf::color_named&>(*chunk).name);
        });
        // Only lines logged by the test body itself are counted.
        log_lines.clear();
        log_levels.clear();
    }
    void TearDown() override
    {
        // Detaching first stops the sink, which writes into this fixture's vectors, from running
        // during or after teardown.
        client_log__detach();
        config.reset();
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing inside TearDown.
        fs::remove_all(root, ec);
    }
    // Unpacks `packed` as if it were the stored value.
    bool unpack_text(SiteManager__container& sites, const CStdStr<wchar_t>& packed)
    {
        // Writes the stored value directly, so a test can feed any text.
        // DamagedTextsKeepWhatWasRead shows that unpack leaves this value as written.
        config->SiteManager__packed.value = packed;
        return sites.unpack(*config);
    }
};

// The stored form of one record, for building test texts.
std::string record_hex(const std::string& name, const std::string& address, const std::string& phrase)
{
    // Writes the low byte first, two lowercase hex digits per byte: 3 gives "03000000", 8000 gives
    // "401f0000".
    auto u32 = [](size_t v) {
        char b[9];
        snprintf(b, sizeof b, "%02x%02x%02x%02x", unsigned(v & 0xFF), unsigned((v >> 8) & 0xFF),
                 unsigned((v >> 16) & 0xFF), unsigned((v >> 24) & 0xFF));
        return std::string(b);
    };
    // A length prefix, then each byte as hex: "abc" gives "03000000" followed by "616263".
    auto str = [&](const std::string& s) {
        std::string out = u32(s.size());
        for (unsigned char c : s) {
            char b[3];
            snprintf(b, sizeof b, "%02x", c);
            out += b;
        }
        return out;
    };
    // A record is a leading "03" byte, then name, address and passphrase. The "tag not checked"
    // case shows unpack accepts another leading byte.
    return "03" + str(name) + str(address) + str(phrase);
}

CStdStr<wchar_t> wide(const std::string& s)
{
    return ss_utf8_to_wide(s);
}

} // namespace

TEST_F(SiteList, PackedFormMatchesTheStoredRecord)
{
    SiteManager__container sites;
    // An empty container packs to just the count, zero in four little-endian bytes.
    EXPECT_EQ(sites.pack(), L"00000000");
    ASSERT_TRUE(sites.add(L"abc"));
    sites.set(L"abc", {L"h:1", L""});
    // Traced: count 01000000, tag 03, name 03000000 616263, address 03000000 683a31 ("h:1"), empty
    // passphrase 00000000.
    EXPECT_EQ(sites.pack(), L"01000000030300000061626303000000683a3100000000");

    // Records go in ordinal name order whatever the order of insertion.
    SiteManager__container a, b;
    // Ordinal order compares code units, so "B" (0x42) comes before "a" (0x61), which comes before
    // "b".
    for (const wchar_t* n : {L"b", L"B", L"a"})
        a.set(n, {n, L"p"});
    for (const wchar_t* n : {L"a", L"b", L"B"})
        b.set(n, {n, L"p"});
    EXPECT_EQ(a.pack(), b.pack());
    EXPECT_EQ(a.pack(), wide("03000000" + record_hex("B", "B", "p") + record_hex("a", "a", "p") +
                             record_hex("b", "b", "p")));
}

TEST_F(SiteList, RoundTripThroughTheConfiguration)
{
    SiteManager__container sites;
    sites.store(); // not bound: nothing happens
    // Clearing flags lets the is_dirty checks below see only what store does.
    config->flags = 0;
    ASSERT_TRUE(sites.unpack(*config)); // replaces what the container held
    // The stored value of a fresh configuration unpacks to a single "DEFAULT" site.
    EXPECT_EQ(sites.names(), names_t{L"DEFAULT"});
    // A name that is not present is skipped without disturbing the others.
    sites.remove({L"DEFAULT", L"missing"});
    // Characters outside ASCII, one beyond the Basic Multilingual Plane, must survive pack and
    // unpack unchanged.
    sites.set(L"home", {L"192.168.1.2:1021", L"\u00fcber \u5bc6 \U0001F511"});
    sites.set(L"work", {L"w.example:7", L""});
    sites.set(L"", {L"x", L"y"}); // empty name: nothing
    const CStdStr<wchar_t> packed = sites.pack();
    // pack alone leaves the configuration untouched.
    EXPECT_FALSE(config->is_dirty());
    sites.store();
    EXPECT_TRUE(config->is_dirty());
    EXPECT_EQ(config->SiteManager__packed.value, packed);
    config->flags = 0;
    sites.store(); // same text: nothing to save
    EXPECT_FALSE(config->is_dirty());

    SiteManager__container copy;
    ASSERT_TRUE(copy.unpack(*config));
    EXPECT_EQ(copy.names(), (names_t{L"home", L"work"}));
    EXPECT_EQ(copy.get(L"home").passphrase, L"\u00fcber \u5bc6 \U0001F511");
    EXPECT_EQ(copy.get(L"work").address, L"w.example:7");
    EXPECT_EQ(copy.pack(), packed);
    // Clean names produce no log line.
    EXPECT_TRUE(log_lines.empty());
}

TEST_F(SiteList, DamagedTextsKeepWhatWasRead)
{
    const std::string two = record_hex("one", "a:1", "p") + record_hex("two", "b:2", "q");
    // complete is the expected result of unpack, and names is what the container holds afterwards.
    // In "cut inside a record", dropping the last four digits removes part of the phrase length of
    // "two", so only "one" survives. In "length beyond the text", a name length of ffffffff is
    // given with only two bytes after it.
    const struct {
        const char* label;
        std::string text;
        bool complete;
        names_t names;
    } cases[] = {
        {"empty text", "", false, {}},
        {"short count", "010000", false, {}},
        {"no record", "01000000", false, {}},
        {"three announced, two present", "03000000" + two, false, {L"one", L"two"}},
        {"cut inside a record", "02000000" + two.substr(0, two.size() - 4), false, {L"one"}},
        {"length beyond the text",
         "01000000"
         "03"
         "ffffffff"
         "6161",
         false,
         {}},
        {"empty list", "00000000", true, {}},
        {"bytes after the last record", "02000000" + two + "ffff", true, {L"one", L"two"}},
        {"tag not checked", "01000000" + ("07" + record_hex("x", "", "").substr(2)), true, {L"x"}},
        {"stray characters", "01000000zz", false, {}},
    };
    // Each case starts with a "left over" site. That it never shows up in names proves unpack
    // clears the old entries even when reading fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SiteManager__container sites;
        sites.set(L"left over", {L"old", L""});
        // true only when every announced record was read. Trailing bytes after the last record do
        // not count against it.
        EXPECT_EQ(unpack_text(sites, wide(c.text)), c.complete);
        EXPECT_EQ(sites.names(), c.names);
        EXPECT_EQ(config->SiteManager__packed.value, wide(c.text)); // reading changes nothing
    }
}

// Names read from the configuration must stay reachable by the trimmed,
// case-blind lookups: they are trimmed, and a name that is empty or clashes
// gets a generated one instead of losing the site.
TEST_F(SiteList, UnpackTrimsNamesAndRenamesClashes)
{
    SiteManager__container sites;
    // Six records: a tab-only name, " Home " next to "HOME", and three spellings of "Office".
    const std::string text = "06000000" + record_hex("\t", "e:0", "") + record_hex(" Home ", "h:1", "p1") +
                             record_hex("HOME", "h:2", "p2") + record_hex("Office", "o:3", "") +
                             record_hex("office", "o:4", "") + record_hex("OFFICE", "o:5", "");
    EXPECT_TRUE(unpack_text(sites, wide(text)));
    names_t names = sites.names();
    std::sort(names.begin(), names.end());
    // A name that trims to empty becomes "NEW_ENTRY 1". The n-th record of a clashing name gets "
    // (n)" and keeps its own case, so the third spelling of Office becomes "OFFICE (3)" and the
    // second becomes "office (2)".
    EXPECT_EQ(names,
              (names_t{L"HOME (2)", L"Home", L"NEW_ENTRY 1", L"OFFICE (3)", L"Office", L"office (2)"}));
    EXPECT_EQ(sites.get(L"Home").address, L"h:1");
    // Lookups trim the asked name as well, so "  Home" finds "Home".
    EXPECT_EQ(sites.get(L"  Home").passphrase, L"p1");
    EXPECT_EQ(sites.get(L"HOME (2)").passphrase, L"p2");
    EXPECT_EQ(sites.get(L"NEW_ENTRY 1").address, L"e:0");
    EXPECT_EQ(sites.get(L"Office").address, L"o:3");
    EXPECT_EQ(sites.get(L"OFFICE (3)").address, L"o:5");
    // Each of the four renames logs one warning, in record order: first the nameless record, then
    // "HOME".
    ASSERT_EQ(log_lines.size(), 4u);
    EXPECT_EQ(std::count(log_levels.begin(), log_levels.end(), L"WARNING"), 4);
    EXPECT_NE(log_lines[0].find(L"without a name was renamed \"NEW_ENTRY 1\""), std::wstring::npos);
    EXPECT_NE(log_lines[1].find(L"\"HOME\" repeats"), std::wstring::npos);
    EXPECT_NE(log_lines[1].find(L"renamed \"HOME (2)\""), std::wstring::npos);
    // remove trims too, so "Home " removes "Home" and leaves five sites.
    sites.remove({L"Home "});
    EXPECT_EQ(sites.names().size(), 5u);
}

// A damaged file of thousands of equal names: each clash finds its number at
// once (trying " (2)" onwards for each took seconds per thousand names).
TEST_F(SiteList, ManyClashingNamesGetConsecutiveNumbers)
{
    constexpr uint32_t count = 4000;
    std::string text;
    static const char digits[] = "0123456789abcdef";
    // 2 × 4000 = 8000 = 0x1F40 gives "401f0000".
    for (int i = 0; i < 4; ++i) { // the record count, little-endian
        const uint8_t b = uint8_t((2 * count) >> (8 * i));
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    for (uint32_t i = 0; i < count; ++i)
        text += record_hex(i % 2 ? "same" : "Same", "a:1", "") + record_hex("", "e:0", "");
    SiteManager__container sites;
    EXPECT_TRUE(unpack_text(sites, wide(text)));
    const names_t names = sites.names();
    ASSERT_EQ(names.size(), 2 * count);
    // The set proves every generated name is distinct.
    EXPECT_EQ(std::set<std::wstring>(names.begin(), names.end()).size(), 2 * count);
    EXPECT_EQ(sites.get(L"same (4000)").address, L"a:1");
    EXPECT_EQ(sites.get(L"NEW_ENTRY 4000").address, L"e:0");
}

TEST_F(SiteList, NamesAreTrimmedAndUniqueIgnoringCase)
{
    SiteManager__container sites;
    EXPECT_TRUE(sites.add(L" Home\t"));
    EXPECT_EQ(sites.names(), names_t{L"Home"});
    // Rejected because it matches "Home" once case is ignored.
    EXPECT_FALSE(sites.add(L"HOME"));
    // Whitespace only trims to empty and is rejected.
    EXPECT_FALSE(sites.add(L" \t "));
    EXPECT_TRUE(sites.exists(L"  hOmE "));
    EXPECT_FALSE(sites.exists(L"Hom"));
    sites.set(L" Home ", {L"h:1", L"p"});
    EXPECT_EQ(sites.get(L"\tHome").address, L"h:1");
    EXPECT_EQ(sites.get(L"home").address, L""); // exact name only
    sites.set(L"HOME", {L"h:2", L""});          // set skips the case check
    // "Home" and "HOME" now exist side by side.
    EXPECT_EQ(sites.names().size(), 2u);

    SiteManager__container generated;
    // add_new_entry takes the lowest free number with case ignored: 1 and 3 are taken, so it
    // returns 2, then 4.
    generated.add(L"new_entry 1");
    generated.add(L"NEW_ENTRY 3");
    EXPECT_EQ(generated.add_new_entry(), L"NEW_ENTRY 2");
    EXPECT_EQ(generated.add_new_entry(), L"NEW_ENTRY 4");
    EXPECT_TRUE(generated.exists(L"NEW_ENTRY 4"));
}

TEST_F(SiteList, NamesComeInNaturalOrder)
{
    SiteManager__container sites;
    // Case is ignored and digit runs compare by value, even past 64 bits (20 nines before 1 with
    // 20 zeros). "site002x" follows "site2a" because 002 equals 2 and then "x" comes after "a".
    // "é" sorts after "z".
    for (const wchar_t* n : {L"site10", L"Site2", L"site1", L"b", L"A", L"site002x", L"site2a",
                             L"s99999999999999999999", L"s100000000000000000000", L"\u00e9", L"z"})
        sites.set(n, {});
    // A name that ends where the other goes on sorts after it ("Site2" after "site2a").
    EXPECT_EQ(sites.names(),
              (names_t{L"A", L"b", L"s99999999999999999999", L"s100000000000000000000", L"site1", L"site2a",
                       L"site002x", L"Site2", L"site10", L"z", L"\u00e9"}));
    // Names that differ only in case stay separate entries.
    SiteManager__container pair;
    pair.set(L"alpha", {});
    pair.set(L"Alpha", {});
    pair.set(L"beta", {});
    const names_t n = pair.names();
    ASSERT_EQ(n.size(), 3u);
    EXPECT_EQ(n[2], L"beta"); // alpha and Alpha side by side, in either order
}
