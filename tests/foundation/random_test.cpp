/*
 * Checks the random helpers: inclusive ranges given in either order, the exact mapping from raw
 * engine output to a range, concurrent draws from the shared engine, and the secure string
 * generators with their alphabet. The mapping test runs a second engine with the same seed as a
 * mirror. Each expected value is then worked out by hand from the same raw output the helper
 * consumed.
 */
#include "foundation/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <set>
#include <thread>
#include <vector>

TEST(RandomIntRange, BoundsInEitherOrderAllIncluded)
{
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(random__int(5, 5), 5);
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        // The bounds are passed high first. 2000 draws over 10 values should hit every one of
        // them.
        const int v = random__int_range(random_charset::instance(), 10, 1);
        ASSERT_GE(v, 1);
        ASSERT_LE(v, 10);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 10u);
    for (int i = 0; i < 200; ++i) {
        const int v = random__int(-3, -1);
        ASSERT_GE(v, -3);
        ASSERT_LE(v, -1);
    }
}

TEST(RandomIntRange, MapsEngineOutputs)
{
    // Equal seeds make mirror produce the same raw sequence that random__int_range_on reads from
    // engine.
    std::mt19937 engine(12345), mirror(12345);
    // the full range is each engine output shifted by the lower bound
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(random__int_range_on(engine, INT_MIN, INT_MAX),
                  static_cast<int>(static_cast<uint32_t>(mirror()) + static_cast<uint32_t>(INT_MIN)));
    // a narrow range divides by the bucket width and rejects the top remainder
    const uint32_t scale = 0xFFFFFFFFu / 3;
    // For 7..9 the span is 3, so scale is 0xFFFFFFFF / 3 = 1431655765. Outputs at or above 3 *
    // scale are drawn again, both here and inside the helper, and x / scale + 7 then gives 7, 8 or
    // 9.
    for (int i = 0; i < 100; ++i) {
        uint32_t x;
        do
            x = static_cast<uint32_t>(mirror());
        while (x >= 3 * scale);
        EXPECT_EQ(random__int_range_on(engine, 7, 9), static_cast<int>(x / scale + 7));
    }
}

TEST(RandomIntRange, SharedEngineSurvivesConcurrentDraws)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 5000; ++i) {
                // Four threads draw from the shared engine at once. The test passes if every value
                // stays in range and the run completes.
                const int v = random__int(0, 32767);
                ASSERT_TRUE(v >= 0 && v <= 32767);
            }
        });
    for (auto& t : threads)
        t.join();
}

TEST(RandomSecure, StringsUseOnlyTheAlphabetAndDiffer)
{
    EXPECT_TRUE(random__secure_alnum(0).empty());
    const std::string a = random__secure_alnum(256), b = random__secure_alnum(256);
    ASSERT_EQ(a.size(), 256u);
    EXPECT_NE(a, b);
    std::set<char> used(a.begin(), a.end());
    for (char c : a)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    // 256 draws from 62 characters leave almost none unused
    EXPECT_GT(used.size(), 40u);

    // With two symbols each should appear about 500 times in 1000. The window from 350 to 650
    // leaves a wide margin.
    const std::string ab = random__secure_string("xy", 1000);
    const auto xs = std::count(ab.begin(), ab.end(), 'x');
    EXPECT_EQ(std::count(ab.begin(), ab.end(), 'y'), 1000 - xs);
    EXPECT_GT(xs, 350);
    EXPECT_LT(xs, 650);
    // An empty alphabet is refused with runtime_error rather than producing a string.
    EXPECT_THROW(random__secure_string("", 4), std::runtime_error);

    const random_charset& cs = random_charset::instance();
    // The alphabet is the letters followed by the digits, 62 characters in all.
    EXPECT_EQ(cs.alphabet.size(), 62u);
    EXPECT_EQ(cs.alphabet, cs.letters + cs.digits);
}
