#pragma once
// Natural order for the client's lists: a run of decimal digits compares by its
// value (item9 before item10), every other character by its code. The results
// carry only a sign. Each comparison is a total order, so any sort may use it:
// - a digit run sorts before any other character at the same place;
// - runs of different value compare by value at any length (no wrap); runs of
//   equal value but different leading zeros are equal (007 and 7);
// - in the UTF-8 forms a byte that is not part of a valid sequence counts as a
//   character of its own, above every code point (U+110000 + the byte), and a
//   text that ends first sorts after the longer one;
// - in the wide form a text that ends first (at its end or a NUL) sorts first.
#include <string>

int natural_compare(const std::string& left, const std::string& right);
// A to Z count as a to z; nothing else folds.
int natural_compare__ignore_case(const std::string& left, const std::string& right);
int natural_compare__wide(const std::wstring& left, const std::wstring& right);

// Sort predicates for list columns: "first sorts before second", or after it
// when reverse is set.
bool listbox_compare__natural(const std::string& first, const std::string& second, bool reverse);
bool listbox_compare__natural_ignore_case(const std::string& first, const std::string& second, bool reverse);

bool is_digit(wchar_t c);
bool is_digit(char32_t c);
char32_t to_upper(char32_t c);
char32_t to_lower(char32_t c);
