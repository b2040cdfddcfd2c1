#pragma once
// Name and address patterns in which "*" stands for any run of characters.
// A pattern is split once, when its rule or list is loaded, into literal
// pieces and markers; every match afterwards works on the pieces.
#include "foundation/std_str.h"

#include <vector>

class argument_list
{
  public:
    argument_list() = default;
    ~argument_list() = default;

    // Replaces the pieces with text cut at every occurrence of delimiter
    // (case-sensitive). Each run of directly following delimiters becomes one
    // empty piece (a marker); literal pieces are never empty. An empty
    // delimiter leaves the whole text as one literal piece.
    void parse(const CStdStr<wchar_t>& text, const CStdStr<wchar_t>& delimiter);

    const std::vector<CStdStr<wchar_t>>& pieces() const { return pieces_; }
    size_t size() const { return pieces_.size(); }
    bool empty() const { return pieces_.empty(); }
    const CStdStr<wchar_t>& operator[](size_t i) const { return pieces_[i]; }
    auto begin() const { return pieces_.begin(); }
    auto end() const { return pieces_.end(); }

    bool operator==(const argument_list&) const = default;

  private:
    std::vector<CStdStr<wchar_t>> pieces_;
};

// True when the whole text matches a pattern parsed with "*". Letters A to Z
// match their small forms; no other character folds.
bool wildcard_match__any(const argument_list& pattern, const CStdStr<wchar_t>& text);
