#pragma once
// Where a character was drawn, told without reading glyphs: a text is drawn
// beside copies that differ from it in one character each, and where the
// pictures differ is where that character stands.
#include <QImage>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

// A text and three copies, each with one character changed: a right-to-left
// letter, a digit of the first number after it, a digit of the last number.
struct stored_order_variants {
    std::wstring stored, letter, first, last;
};
inline const stored_order_variants stored_order__name{L"\u0627 11 22 33", L"\u0628 11 22 33",
                                                      L"\u0627 81 22 33", L"\u0627 11 22 38"};
inline const stored_order_variants stored_order__log_line{
    L"blocked \u0627 10.0.0.1 20.0.0.2", L"blocked \u0628 10.0.0.1 20.0.0.2",
    L"blocked \u0627 90.0.0.1 20.0.0.2", L"blocked \u0627 10.0.0.1 20.0.0.9"};

// The first and last columns where two pictures of the same size differ.
inline std::optional<std::pair<int, int>> stored_order__differing_columns(const QImage& a, const QImage& b)
{
    EXPECT_EQ(a.size(), b.size());
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    std::optional<std::pair<int, int>> out;
    for (int c = 0; c < std::min(x.width(), y.width()); ++c)
        for (int r = 0; r < std::min(x.height(), y.height()); ++r)
            if (x.pixel(c, r) != y.pixel(c, r)) {
                out = out ? std::pair{out->first, c} : std::pair{c, c};
                break;
            }
    return out;
}

// The stored order holds when the changed letter is drawn left of the changed
// first number, and that left of the changed last number. Only where each
// change starts counts: a prompt's line also differs in the process id after
// the name.
inline void expect_stored_order(const QImage& stored, const QImage& letter, const QImage& first,
                                const QImage& last)
{
    const auto at_letter = stored_order__differing_columns(stored, letter);
    const auto at_first = stored_order__differing_columns(stored, first);
    const auto at_last = stored_order__differing_columns(stored, last);
    ASSERT_TRUE(at_letter && at_first && at_last) << "each change is drawn";
    EXPECT_LT(at_letter->first, at_first->first) << "the letter stands left of the first number";
    EXPECT_LT(at_first->first, at_last->first) << "the first number stands left of the last";
}
