/*
 * Checks the program's built-in key material and the rules by which environment variables replace
 * it: the sizes of the default set, and how each variable's text becomes 16 bytes.
 * builtin_secrets__from_environment takes a lookup function instead of reading the real
 * environment, so each case supplies its own values from a map.
 */
#include "foundation/builtin_secrets.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

TEST(BuiltinSecrets, DefaultsHaveTheirShapes)
{
    const builtin_secrets d = builtin_secrets__defaults();
    for (const byte_vector* v : {&d.archive_key, &d.archive_iv, &d.key_seed, &d.iv_seed})
        EXPECT_EQ(v->size(), 16u);
    EXPECT_NE(d.archive_key, d.archive_iv);
    EXPECT_EQ(d.alphabet.size(), 62u);
    ASSERT_EQ(d.auth_token.size(), 42u);
    EXPECT_EQ(d.auth_token.substr(4, 2), L"--");
}

TEST(BuiltinSecrets, EnvironmentOverrides)
{
    const builtin_secrets d = builtin_secrets__defaults();
    // These are the bytes the hex string should decode to: pair i is i·17, so 0x11 = 17 and 0xff =
    // 255.
    byte_vector counting(16);
    for (int i = 0; i < 16; ++i)
        counting[i] = static_cast<uint8_t>(i * 17);
    // Text shorter than 16 bytes is padded with zeros, and longer text is cut to its first 16
    // bytes.
    byte_vector text_pad{'s', 'h', 'o', 'r', 't'};
    text_pad.resize(16, 0);
    const byte_vector text_cut{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h',
                               'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};

    // Unset and empty values both keep the default. Exactly 32 hex digits decode as hex whatever
    // their case. Anything else is taken as raw text.
    struct {
        const char* value; // null: unset
        byte_vector expected;
    } const cases[] = {
        {nullptr, d.archive_key},
        {"", d.archive_key},
        {"00112233445566778899aabbccddeeff", counting},
        {"00112233445566778899AABBCCDDEEFF", counting},
        {"short", text_pad},
        {"abcdefghijklmnopqrstuvwxyz", text_cut},
        // 32 characters that are not all hex digits are text
        {"0011223344556677889900aabbccddeg",
         byte_vector{'0', '0', '1', '1', '2', '2', '3', '3', '4', '4', '5', '5', '6', '6', '7', '7'}},
    };
    for (const auto& c : cases) {
        // The same value goes to QUM_ARCHIVE_KEY and QUM_IV_SEED, so both pass through one rule,
        // while the unset archive IV and key seed keep their defaults.
        std::map<std::string, const char*> env{{"QUM_ARCHIVE_KEY", c.value}, {"QUM_IV_SEED", c.value}};
        const builtin_secrets s = builtin_secrets__from_environment(
            [&](const char* name) { return env.count(name) ? env[name] : nullptr; });
        EXPECT_EQ(s.archive_key, c.expected) << (c.value ? c.value : "(unset)");
        // A null or empty value falls back to iv_seed's own default, not to the archive key's.
        EXPECT_EQ(s.iv_seed, c.value && *c.value ? c.expected : d.iv_seed);
        EXPECT_EQ(s.archive_iv, d.archive_iv);
        EXPECT_EQ(s.key_seed, d.key_seed);
    }

    // The second round sets the other three variables. No variable is given for the alphabet, so
    // it stays at the default.
    std::map<std::string, const char*> env{{"QUM_AUTH_TOKEN", "test--token"},
                                           {"QUM_ARCHIVE_IV", "ffffffffffffffffffffffffffffffff"},
                                           {"QUM_KEY_SEED", "seed"}};
    const builtin_secrets s = builtin_secrets__from_environment(
        [&](const char* name) { return env.count(name) ? env[name] : nullptr; });
    EXPECT_EQ(s.auth_token, L"test--token");
    EXPECT_EQ(s.archive_iv, byte_vector(16, 0xFF));
    // Only the first byte is checked: the seed's text starts the 16 bytes.
    EXPECT_EQ(s.key_seed[0], 's');
    EXPECT_EQ(s.alphabet, d.alphabet);
}
