#pragma once
// Two kinds of randomness. The program-wide engine (a Mersenne Twister behind
// one lock) serves ordinary draws such as handles and jitter; it is predictable
// and must never produce secrets. Keys, IVs and tokens come from the
// random__secure_* functions, which read the kernel's secure generator.
#include "foundation/std_str.h"

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

class random_charset
{
  public:
    random_charset();

    // The process-wide instance, built on first use.
    static random_charset& instance();

    CStdStr<wchar_t> letters;  // a..z then A..Z
    CStdStr<wchar_t> digits;   // 0..9
    CStdStr<wchar_t> alphabet; // letters then digits
};

// Uniform integer between the two bounds, both included, in either order,
// from the program-wide engine. The charset object is not consulted.
int random__int_range(const random_charset& charset, int a, int b);
int random__int(int a, int b);
// The same draw on a given engine, so the mapping can be checked against the
// engine's own outputs.
int random__int_range_on(std::mt19937& engine, int a, int b);

// Fills with bytes from the kernel's secure generator; throws
// std::runtime_error when it cannot deliver (no silent weak fallback).
void random__secure_bytes(void* out, std::size_t count);
// count characters, each drawn uniformly from alphabet (must not be empty).
std::string random__secure_string(const std::string& alphabet, std::size_t count);
// Letters and digits: "a".."z", "A".."Z", "0".."9".
std::string random__secure_alnum(std::size_t count);
