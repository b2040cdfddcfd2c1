#pragma once
// The values every program of the system must share to read each other's
// archives and to talk to each other: the archive key and IV, the two seeds
// and the alphabet order of passphrase key derivation, and the handshake token.
// Each has a built-in default, and each default can be replaced at start from
// the environment, so an installation can choose its own:
//   QUM_ARCHIVE_KEY, QUM_ARCHIVE_IV, QUM_KEY_SEED, QUM_IV_SEED
//       32 hexadecimal digits (16 bytes), or any other text whose UTF-8 bytes
//       are cut or zero-padded to 16 bytes;
//   QUM_AUTH_TOKEN
//       the handshake token as text.
// An unset or empty variable keeps the default. Every program of one
// installation (client, server, helpers) must see the same values.
#include "foundation/encoding.h"
#include "foundation/std_str.h"

#include <functional>
#include <string>

struct builtin_secrets {
    byte_vector archive_key; // 16 bytes
    byte_vector archive_iv;  // 16 bytes
    byte_vector key_seed;    // 16 bytes
    byte_vector iv_seed;     // 16 bytes
    std::string alphabet;    // the 62 letters and digits in derivation order
    CStdStr<wchar_t> auth_token;
};

// The values built into the programs.
builtin_secrets builtin_secrets__defaults();

// The defaults overridden by the variables that `lookup` returns (null or an
// empty text: not set).
builtin_secrets builtin_secrets__from_environment(const std::function<const char*(const char*)>& lookup);

// The process's values, read from its environment once, on first use; programs
// call it early in main so that later changes of the environment do not count.
const builtin_secrets& builtin_secrets__get();
