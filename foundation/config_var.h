#pragma once
// One typed setting of a configuration file (string, bool or unsigned 32-bit):
// its value, an optional range, a few flags and the indices of its name and
// comment in the owning configuration's name table. Every variable reads and
// writes itself as text; an assignment that really changes the value marks the
// owning configuration dirty, which drives its periodic saving.
// No lock inside: the configuration's users serialise access.
#include "foundation/std_str.h"

#include <cstdint>
#include <vector>

class CBase_ConfigFile;
using config_name_table = std::vector<CStdStr<wchar_t>>;

class FlaggedVar_Base
{
  public:
    enum : uint8_t { flag__assigned = 1, flag__range = 2, flag__clamped = 4 };
    static constexpr uint16_t no_index = 0xFFFF;

    virtual bool is_assigned() const = 0;
    virtual void set_comment_index(uint16_t index) = 0;
    virtual const CStdStr<wchar_t>& comment(const config_name_table& names) const = 0;
    virtual void set_name_index(uint16_t index) = 0;
    virtual const CStdStr<wchar_t>& name(const config_name_table& names) const = 0;
    // Parses the text for the type and assigns it; false when it was clamped.
    virtual bool set__text(const CStdStr<wchar_t>& text) = 0;
    virtual bool was_clamped() const = 0;
    virtual CStdStr<wchar_t> min_text() const = 0;
    virtual CStdStr<wchar_t> max_text() const = 0;
    virtual CStdStr<wchar_t> text() const = 0;

    // The text forms of any two variables, compared whole and ignoring case.
    virtual bool differs(const FlaggedVar_Base& other) const;
    virtual bool not_equal(const FlaggedVar_Base& other) const;
    virtual bool less(const FlaggedVar_Base& other) const;
    virtual bool greater(const FlaggedVar_Base& other) const;

    virtual int type_id() const = 0;

    // The text form read as a number, whatever the process locale: leading
    // blanks skipped, reading stops at the first character that does not fit,
    // no number gives 0, values beyond the type saturate.
    virtual int32_t as_int() const;
    virtual uint64_t as_u64() const; // negative gives 0
    virtual float as_float() const;
    virtual double as_double() const;

    virtual CBase_ConfigFile* config_owner() const = 0;

    // The text of the variable of the same name in the owner's defaults
    // instance; empty when there is none.
    static CStdStr<wchar_t> default_text(const FlaggedVar_Base& variable);
    // Assigns that text (an empty one when there is no default).
    static void reset_to_default(FlaggedVar_Base& variable);

  protected:
    ~FlaggedVar_Base() = default;
};

template <typename T> class FlaggedVar_internal : public FlaggedVar_Base
{
  public:
    CBase_ConfigFile* owner = nullptr;
    T value{};
    T min{};
    T max{};
    uint8_t flags = 0;
    uint16_t comment_index = no_index;
    uint16_t name_index = no_index;

    FlaggedVar_internal() = default;
    FlaggedVar_internal(const FlaggedVar_internal&) = delete;
    FlaggedVar_internal& operator=(const FlaggedVar_internal&) = delete;

    // Assigns a typed value; false when it had to be clamped into the range.
    bool set(const T& new_value);
    // Enables the range check.
    void set_range(const T& lowest, const T& highest)
    {
        min = lowest;
        max = highest;
        flags |= flag__range;
    }

    bool is_assigned() const override { return (flags & flag__assigned) != 0; }
    void set_comment_index(uint16_t index) override { comment_index = index; }
    const CStdStr<wchar_t>& comment(const config_name_table& names) const override;
    void set_name_index(uint16_t index) override { name_index = index; }
    const CStdStr<wchar_t>& name(const config_name_table& names) const override;
    bool set__text(const CStdStr<wchar_t>& text) override;
    bool was_clamped() const override { return (flags & flag__clamped) != 0; }
    CStdStr<wchar_t> min_text() const override;
    CStdStr<wchar_t> max_text() const override;
    CStdStr<wchar_t> text() const override;
    int type_id() const override { return 0; }
    CBase_ConfigFile* config_owner() const override { return owner; }
};

template <typename T> class FlaggedVar;

template <> class FlaggedVar<CStdStr<wchar_t>> : public FlaggedVar_internal<CStdStr<wchar_t>>
{
  public:
    int type_id() const override { return 5; }
};
template <> class FlaggedVar<bool> : public FlaggedVar_internal<bool>
{
  public:
    int type_id() const override { return 2; }
};
template <> class FlaggedVar<unsigned int> : public FlaggedVar_internal<unsigned int>
{
  public:
    int type_id() const override { return 3; }
};

extern template class FlaggedVar_internal<CStdStr<wchar_t>>;
extern template class FlaggedVar_internal<bool>;
extern template class FlaggedVar_internal<unsigned int>;

// The C runtime's wide-text number readers, without its locale: leading
// blanks, an optional sign, then as many characters as fit.
int32_t config_var__parse_int(const CStdStr<wchar_t>& text);
int64_t config_var__parse_int64(const CStdStr<wchar_t>& text);
double config_var__parse_double(const CStdStr<wchar_t>& text);
