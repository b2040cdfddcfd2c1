#pragma once
// The user's saved server sites: a name mapped to the server's address and the
// passphrase of its channel, kept in the client configuration's
// SiteManager__packed as lower-case hexadecimal text of this record:
//   u32 site count, then per site (in ordinal name order): u8 tag 3, then name,
//   address and passphrase, each a u32 byte count and UTF-8 bytes;
// all integers little-endian. GUI thread only; no lock.
#include "foundation/std_str.h"

#include <memory>
#include <vector>

class QUM__client_config;

struct SiteManager__entry {
    CStdStr<wchar_t> address;
    CStdStr<wchar_t> passphrase;
};

class SiteManager__container__Impl;

class SiteManager__container
{
  public:
    SiteManager__container();
    ~SiteManager__container();
    SiteManager__container(const SiteManager__container&) = delete;
    SiteManager__container& operator=(const SiteManager__container&) = delete;

    // Every name, digit runs by value and A..Z as a..z.
    std::vector<CStdStr<wchar_t>> names() const;
    // Names are trimmed of blanks first; add and exists compare ignoring case.
    bool add(const CStdStr<wchar_t>& name);
    // "NEW_ENTRY n" for the first free n; empty when none is free.
    CStdStr<wchar_t> add_new_entry();
    bool exists(const CStdStr<wchar_t>& name) const;
    SiteManager__entry get(const CStdStr<wchar_t>& name) const;
    void set(const CStdStr<wchar_t>& name, const SiteManager__entry& entry);
    void remove(const std::vector<CStdStr<wchar_t>>& names);

    // Binds the configuration and replaces the sites by those of its
    // SiteManager__packed; true when the whole list was read. A damaged text
    // leaves the sites read before the damage.
    bool unpack(QUM__client_config& config);
    CStdStr<wchar_t> pack() const;
    // Writes pack() into the bound configuration; nothing without one.
    void store();

  private:
    std::unique_ptr<SiteManager__container__Impl> impl_;
};

// The text of a packed site list (as SiteManager__packed holds it) into `out`,
// replacing what it held; the site order of the text is kept and the names are
// taken as stored. False when the text is damaged or cut short; the sites before
// the damage are then in `out`.
struct SiteManager__record {
    CStdStr<wchar_t> name;
    SiteManager__entry entry;
};
bool SiteManager__decode(const CStdStr<wchar_t>& packed, std::vector<SiteManager__record>& out);
