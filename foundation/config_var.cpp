/*
 * Turns configuration text into numbers and implements the typed variables. The parsers read a
 * leading number and saturate rather than fail: int64 and int32 clamp to their limits, and double
 * follows the C runtime on overflow. FlaggedVar_Base compares variables by their lowercased text
 * and finds defaults through the owner's defaults instance by name. FlaggedVar_internal::set trims
 * strings, clamps to the range and marks the owner dirty only on a real change.
 */
#include "foundation/config_var.h"

#include "foundation/config_file.h"
#include "foundation/text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <locale>
#include <string>

namespace
{

const CStdStr<wchar_t>& empty_text()
{
    static const CStdStr<wchar_t> empty;
    return empty;
}

const CStdStr<wchar_t>& table_entry(const config_name_table& names, uint16_t index)
{
    // An unset index and one past the table both give empty text instead of failing.
    if (index == FlaggedVar_Base::no_index || index >= names.size())
        return empty_text();
    return names[index];
}

bool is_space(wchar_t c)
{
    // Covers space and the control characters tab through carriage return (0x09 to 0x0D).
    return c == L' ' || (c >= L'\t' && c <= L'\r');
}

// Position after leading blanks, and the sign there (consumed).
size_t skip_blanks_and_sign(const CStdStr<wchar_t>& text, bool& negative)
{
    size_t i = 0;
    while (i < text.size() && is_space(text[i]))
        ++i;
    negative = false;
    // Only one sign is taken, so "--5" reaches the digit loop at '-' and parses as 0.
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
        negative = text[i] == L'-';
        ++i;
    }
    return i;
}

// Lower-cases by the classic locale, so the result never depends on the
// locale the process runs under.
std::wstring folded(const CStdStr<wchar_t>& text)
{
    static const std::locale classic = std::locale::classic();
    const auto& ctype = std::use_facet<std::ctype<wchar_t>>(classic);
    std::wstring out(text);
    ctype.tolower(out.data(), out.data() + out.size());
    return out;
}

template <typename T> CStdStr<wchar_t> text_of(const T& v);
template <> CStdStr<wchar_t> text_of(const CStdStr<wchar_t>& v)
{
    return v;
}
template <> CStdStr<wchar_t> text_of(const bool& v)
{
    return ss_from_bool(v);
}
template <> CStdStr<wchar_t> text_of(const unsigned int& v)
{
    // printed as a signed 32-bit number: 4294967295 is "-1"
    return CStdStr<wchar_t>(std::to_wstring(static_cast<int32_t>(v)));
}

} // namespace

int64_t config_var__parse_int64(const CStdStr<wchar_t>& text)
{
    bool negative = false;
    size_t i = skip_blanks_and_sign(text, negative);
    // accumulate as a negative number, which reaches the type's lowest value
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    bool saturated = false;
    // Digits stop at the first non-digit: "12abc" gives 12, and text without digits gives 0.
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        const int digit = text[i] - L'0';
        // The value may not go below lowest. Once it would, the remaining digits are still read
        // but ignored. "9223372036854775808" reaches exactly lowest and returns max, and one more
        // digit saturates.
        if (value < (lowest + digit) / 10) {
            saturated = true;
            continue;
        }
        value = value * 10 - digit;
    }
    if (saturated)
        return negative ? lowest : std::numeric_limits<int64_t>::max();
    if (negative)
        return value;
    return value == lowest ? std::numeric_limits<int64_t>::max() : -value;
}

int32_t config_var__parse_int(const CStdStr<wchar_t>& text)
{
    const int64_t v = config_var__parse_int64(text);
    // For example, "3000000000" gives 2147483647 and "-3000000000" gives -2147483648.
    if (v > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

double config_var__parse_double(const CStdStr<wchar_t>& text)
{
    bool negative = false;
    const size_t start = skip_blanks_and_sign(text, negative);
    // from_chars takes no sign and no wide text; the candidate is copied as
    // ASCII and parsed without any locale
    std::string ascii;
    // Copying stops at the first NUL or non-ASCII character, or after 512 characters. from_chars
    // then takes the longest valid prefix.
    for (size_t i = start; i < text.size() && text[i] > 0 && text[i] < 0x80 && ascii.size() < 512; ++i)
        ascii.push_back(static_cast<char>(text[i]));
    // A second sign, as in "+-1", and blank text both give 0.0.
    if (ascii.empty() || ascii[0] == '-' || ascii[0] == '+')
        return 0.0;
    double value = 0.0;
    const auto r =
        std::from_chars(ascii.data(), ascii.data() + ascii.size(), value, std::chars_format::general);
    // Out of range, the matched prefix decides the result. "1e999" becomes infinity, while
    // "1e-999" and "0.0…e999" become 0.
    if (r.ec == std::errc::result_out_of_range) {
        // as the C runtime: too large saturates to infinity, too small is 0
        const std::string matched(ascii.c_str(), static_cast<size_t>(r.ptr - ascii.c_str()));
        const size_t e = matched.find_first_of("eE");
        const bool negative_exponent =
            e != std::string::npos && e + 1 < matched.size() && matched[e + 1] == '-';
        const bool zero_integer_part = matched.find_first_not_of('0') == std::string::npos ||
                                       matched[matched.find_first_not_of('0')] == '.' ||
                                       matched.find_first_not_of('0') == e;
        value = negative_exponent || zero_integer_part ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (r.ec != std::errc()) {
        return 0.0;
    }
    // The sign is applied after parsing, so "-1e999" gives negative infinity.
    return negative ? -value : value;
}

bool FlaggedVar_Base::differs(const FlaggedVar_Base& other) const
{
    // Compares the text forms after classic lowercasing, so "True" and "true" count as equal.
    return folded(text()) != folded(other.text());
}
bool FlaggedVar_Base::not_equal(const FlaggedVar_Base& other) const
{
    return differs(other);
}
bool FlaggedVar_Base::less(const FlaggedVar_Base& other) const
{
    return folded(text()) < folded(other.text());
}
bool FlaggedVar_Base::greater(const FlaggedVar_Base& other) const
{
    return folded(other.text()) < folded(text());
}

int32_t FlaggedVar_Base::as_int() const
{
    return config_var__parse_int(text());
}
uint64_t FlaggedVar_Base::as_u64() const
{
    const int64_t v = config_var__parse_int64(text());
    // Negative values become 0 instead of wrapping around to huge unsigned numbers.
    return v < 0 ? 0 : static_cast<uint64_t>(v);
}
float FlaggedVar_Base::as_float() const
{
    return static_cast<float>(as_double());
}
double FlaggedVar_Base::as_double() const
{
    return config_var__parse_double(text());
}

CStdStr<wchar_t> FlaggedVar_Base::default_text(const FlaggedVar_Base& variable)
{
    // Gives empty text when the variable has no owner, no name table or a blank name, or when the
    // defaults instance has no variable of that name.
    CBase_ConfigFile* owner = variable.config_owner();
    if (!owner || !owner->names)
        return {};
    const CStdStr<wchar_t> name = ss_trim(variable.name(*owner->names));
    if (name.empty())
        return {};
    CBase_ConfigFile* defaults = owner->defaults_instance().instance;
    const FlaggedVar_Base* found = defaults ? defaults->find(name) : nullptr;
    return found ? found->text() : CStdStr<wchar_t>();
}

void FlaggedVar_Base::reset_to_default(FlaggedVar_Base& variable)
{
    // Going through set__text applies trimming, range clamping and change notification as for any
    // other assignment.
    variable.set__text(default_text(variable));
}

template <typename T>
const CStdStr<wchar_t>& FlaggedVar_internal<T>::comment(const config_name_table& names) const
{
    return table_entry(names, comment_index);
}

template <typename T>
const CStdStr<wchar_t>& FlaggedVar_internal<T>::name(const config_name_table& names) const
{
    return table_entry(names, name_index);
}

template <typename T> bool FlaggedVar_internal<T>::set(const T& given)
{
    // The previous value is kept so that dirty marking and notification happen only when the value
    // really changes.
    const T previous = value;
    flags |= flag__assigned;
    T next = given;
    if constexpr (std::is_same_v<T, CStdStr<wchar_t>>)
        next = ss_trim(given);
    // The clamped flag is cleared on every call, so it only reflects the latest assignment.
    flags &= static_cast<uint8_t>(~flag__clamped);
    bool taken = true;
    // With range 1 to 10, set(0) stores 1, sets flag__clamped and returns false.
    if (flags & flag__range) {
        if (next < min) {
            next = min;
            taken = false;
        } else if (max < next) {
            next = max;
            taken = false;
        }
        if (!taken)
            flags |= flag__clamped;
    }
    value = next;
    // The assigned flag is set even when nothing changes, but the owner is only told about a real
    // change.
    if (value != previous && owner) {
        owner->mark_dirty();
        owner->on_variable_changed(*this);
    }
    return taken;
}

template <typename T> bool FlaggedVar_internal<T>::set__text(const CStdStr<wchar_t>& text)
{
    // Unsigned variables parse as a signed int, so "-1" stores 4294967295, which text_of prints
    // back as "-1". Unparsable text stores 0.
    if constexpr (std::is_same_v<T, CStdStr<wchar_t>>)
        return set(text);
    else if constexpr (std::is_same_v<T, bool>)
        return set(ss_is_true(text));
    else
        return set(static_cast<unsigned int>(config_var__parse_int(ss_trim(text))));
}

template <typename T> CStdStr<wchar_t> FlaggedVar_internal<T>::min_text() const
{
    return text_of(min);
}
template <typename T> CStdStr<wchar_t> FlaggedVar_internal<T>::max_text() const
{
    return text_of(max);
}
template <typename T> CStdStr<wchar_t> FlaggedVar_internal<T>::text() const
{
    return text_of(value);
}

// The member templates are defined only in this file, so only these three value types can be used.
template class FlaggedVar_internal<CStdStr<wchar_t>>;
template class FlaggedVar_internal<bool>;
template class FlaggedVar_internal<unsigned int>;
