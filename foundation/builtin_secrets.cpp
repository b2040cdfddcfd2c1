/*
 * Builds the shared values from fixed defaults, lets environment variables replace each one, and
 * caches the result for the process. builtin_secrets__from_environment takes its lookup as a
 * function, so any source can be passed; builtin_secrets__get passes std::getenv.
 */
#include "foundation/builtin_secrets.h"

#include <cstdlib>

namespace
{

int hex_digit(char c)
{
    // Returns -1 for anything that is not an ASCII hex digit of either case.
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// 32 hex digits are 16 bytes; anything else is text, fitted to 16 bytes the
// way the cipher prepares its key.
byte_vector sixteen_bytes_from(const std::string& value)
{
    byte_vector out;
    // Only a value of exactly 32 characters is tried as hex; one non-hex digit clears what was
    // read, and the value falls through to the text rule, where its 32 bytes are cut to 16.
    if (value.size() == 32) {
        for (size_t i = 0; i < 32; i += 2) {
            const int hi = hex_digit(value[i]), lo = hex_digit(value[i + 1]);
            if (hi < 0 || lo < 0) {
                out.clear();
                break;
            }
            out.push_back(static_cast<uint8_t>(hi * 16 + lo));
        }
        if (out.size() == 16)
            return out;
    }
    // Text: the value's bytes cut or zero-padded to 16, e.g. "abc" gives its three bytes followed
    // by 13 zero bytes.
    out.assign(value.begin(), value.end());
    out.resize(16, 0);
    return out;
}

} // namespace

builtin_secrets builtin_secrets__defaults()
{
    builtin_secrets s;
    s.archive_key = byte_vector__from_list(16, 0xa1, 0x9d, 0x3e, 0x99, 0x05, 0x1b, 0x3c, 0x3a, 0x0d, 0x84,
                                           0x80, 0x29, 0xe3, 0x8c, 0x73, 0x0f);
    s.archive_iv = byte_vector__from_list(16, 0xc4, 0x5d, 0x40, 0xaf, 0x65, 0xf5, 0x4f, 0xa5, 0x31, 0x13,
                                          0x9b, 0x11, 0xcf, 0x14, 0xf9, 0x47);
    s.key_seed = byte_vector__from_list(16, 0xf5, 0xca, 0xb1, 0x44, 0x54, 0xbc, 0xae, 0xdc, 0xc9, 0x30, 0x83,
                                        0xbf, 0x24, 0x1d, 0xb2, 0xd4);
    s.iv_seed = byte_vector__from_list(16, 0x59, 0x96, 0xe7, 0xff, 0x09, 0xc8, 0x1a, 0x13, 0xb8, 0x27, 0x34,
                                       0x2a, 0x74, 0xac, 0x1c, 0x0c);
    s.alphabet = "e8Bp0bK57WkgLmCPIxEJYn4oFfRjracVhSZ29uUsOXwydqAQN6lDTtiz1H3MGv";
    s.auth_token = L"lynx--9aa5e660-467c-42e2-a5f9-68d05374f40f";
    return s;
}

builtin_secrets builtin_secrets__from_environment(const std::function<const char*(const char*)>& lookup)
{
    builtin_secrets s = builtin_secrets__defaults();
    auto set_from = [&](const char* name, byte_vector& target) {
        const char* v = lookup(name);
        // A null or empty result keeps the default already in s.
        if (v && *v)
            target = sixteen_bytes_from(v);
    };
    set_from("QUM_ARCHIVE_KEY", s.archive_key);
    set_from("QUM_ARCHIVE_IV", s.archive_iv);
    set_from("QUM_KEY_SEED", s.key_seed);
    set_from("QUM_IV_SEED", s.iv_seed);
    // The token is converted to a wide string at its full length, not fitted to 16 bytes.
    if (const char* v = lookup("QUM_AUTH_TOKEN"); v && *v)
        s.auth_token = ss_utf8_to_wide(v);
    return s;
}

const builtin_secrets& builtin_secrets__get()
{
    // A function-local static is initialised once, on the first call, even when several threads
    // call at once; later changes to the environment are not seen.
    static const builtin_secrets secrets =
        builtin_secrets__from_environment([](const char* name) { return std::getenv(name); });
    return secrets;
}
