#include "foundation/builtin_secrets.h"
#include "foundation/channel_key.h"
#include "foundation/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace
{

bool same_material(const channel_key& a, const channel_key& b)
{
    return a.key == b.key && a.iv == b.iv;
}

channel_key derived(const std::wstring& passphrase)
{
    channel_key k;
    k.derive_from_passphrase(passphrase);
    return k;
}

void expect_alnum16(const channel_key& k, const std::string& alphabet)
{
    ASSERT_EQ(k.key.size(), 16u);
    ASSERT_EQ(k.iv.size(), 16u);
    for (uint8_t c : k.key)
        EXPECT_NE(alphabet.find(static_cast<char>(c)), std::string::npos);
    for (uint8_t c : k.iv)
        EXPECT_NE(alphabet.find(static_cast<char>(c)), std::string::npos);
}

} // namespace

TEST(ChannelKey, DerivationIsStableAndInAlphabet)
{
    const std::string& alphabet = builtin_secrets__get().alphabet;
    std::string sorted = alphabet;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");

    for (const wchar_t* p : {L"", L"x", L"correct horse battery staple", L"  padded  "}) {
        const channel_key a = derived(p), b = derived(p);
        EXPECT_TRUE(same_material(a, b)) << p;
        expect_alnum16(a, alphabet);
        EXPECT_TRUE(a.matches_passphrase(p));
    }
    // used untrimmed, and a single differing byte changes the material
    EXPECT_FALSE(derived(L"  padded  ").matches_passphrase(L"padded"));
    EXPECT_FALSE(derived(L"abc").matches_passphrase(L"abd"));
    EXPECT_FALSE(channel_key().matches_passphrase(L""));
}

// Answers computed apart from this code, from the derivation with the built-in seeds and
// alphabet: a change to either, or to how the units are summed, would leave
// every other test green and no client could talk to a server built apart.
TEST(ChannelKey, KnownAnswersWithTheBuiltInValues)
{
    const builtin_secrets defaults = builtin_secrets__defaults();
    const builtin_secrets& in_force = builtin_secrets__get();
    if (in_force.key_seed != defaults.key_seed || in_force.iv_seed != defaults.iv_seed)
        GTEST_SKIP() << "QUM_KEY_SEED or QUM_IV_SEED replaces the built-in seeds in this environment";
    const struct {
        std::wstring passphrase;
        const char* key;
        const char* iv;
    } cases[] = {
        {L"7_CalmAnySeas%", "dX3XKXtL05Ahj0iR", "YMwZztab6GaPqorL"},
        {L"", "MItK4BlZPN5b9aiR", "jRq5WCRJGsTwiNrL"},
        {L"passphrase longer than sixteen units", "51L4u4BTXmoYe8Hl", "q00PhZNqF0CpkLsd"},
        // eight UTF-16 units: the last character is a surrogate pair
        {L"Gr\u00FC\u00DFe \U0001F600", "GG62vZ6ZPN5b9aiR", "97X9NAfJGsTwiNrL"},
    };
    for (const auto& c : cases) {
        const channel_key k = derived(c.passphrase);
        EXPECT_EQ(std::string(k.key.begin(), k.key.end()), c.key) << testing::PrintToString(c.passphrase);
        EXPECT_EQ(std::string(k.iv.begin(), k.iv.end()), c.iv) << testing::PrintToString(c.passphrase);
    }
}

// Passphrases the derivation cannot tell apart, by construction of the sum.
TEST(ChannelKey, CollidingPassphrases)
{
    const builtin_secrets& s = builtin_secrets__get();
    // first characters c and c + 62 give position-0 values 62 apart when both
    // sums fall in the same 256-wide span (wrap or not alike)
    auto same_span = [](int seed, int c) { return (seed + c) / 256 == (seed + c + 62) / 256; };
    int b = -1;
    for (int c = 0x21; c + 62 <= 0xFF; ++c)
        if (same_span(s.key_seed[0], c) && same_span(s.iv_seed[0], c)) {
            b = c;
            break;
        }
    ASSERT_GE(b, 0) << "no non-wrapping pair for these seeds";

    struct {
        std::wstring a, b;
    } const cases[] = {
        {std::wstring(1, wchar_t(b)) + L"rest", std::wstring(1, wchar_t(b + 62)) + L"rest"},
        {L"\x0141"
         L"bc",
         L"\x0041"
         L"bc"},                                      // only the low byte counts
        {L"a0123456789abcdeb", L"b0123456789abcdea"}, // 16 apart, swapped
        // a character beyond U+FFFF is two UTF-16 units: D83D DE00
        {L"\U0001F600z", std::wstring{wchar_t(0x3D), wchar_t(0x00), L'z'}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(same_material(derived(c.a), derived(c.b)));
        EXPECT_TRUE(derived(c.a).matches_passphrase(c.b));
    }
}

TEST(ChannelKey, RandomizeAndCopy)
{
    const channel_key a = channel_key::randomize(), b = channel_key::randomize();
    expect_alnum16(a, crypto__alnum_alphabet);
    EXPECT_FALSE(same_material(a, b));

    channel_key c;
    c = a;
    EXPECT_TRUE(same_material(c, a));
    c = channel_key();
    EXPECT_TRUE(c.key.empty() && c.iv.empty());

    // an empty key cannot encrypt
    byte_vector out;
    EXPECT_FALSE(crypto__twofish_cbc_encrypt_into(byte_vector{1, 2, 3}, out, c.key, c.iv));
    EXPECT_TRUE(crypto__twofish_cbc_encrypt_into(byte_vector{1, 2, 3}, out, a.key, a.iv));
}
