/*
 * Holds the saved sites in a map keyed by trimmed name and converts them to and from the
 * hexadecimal text of the client configuration. unpack binds a configuration, decodes its text and
 * renames empty or clashing names; the editing methods then change the map, and store writes
 * pack() back into the bound setting. add and exists compare case-folded names, while get, set and
 * remove match the exact trimmed key. names() returns a natural, case-blind order.
 */
#include "client/config/site_list.h"

#include "client/config/client_config.h"
#include "client/config/natural_compare.h"
#include "client/net/client_log.h"
#include "foundation/encoding.h"
#include "foundation/logbuf.h"
#include "foundation/network_packet.h"
#include "foundation/text.h"

#include <algorithm>
#include <cstdlib>
#include <locale>
#include <map>
#include <set>
#include <string>

class SiteManager__container__Impl
{
  public:
    std::map<CStdStr<wchar_t>, SiteManager__entry> sites; // ordinal order
    QUM__client_config* config = nullptr;                 // not owned
};

namespace
{

// Written before each site record by pack; decode reads a tag but never checks its value.
constexpr uint8_t record_tag = 3;

// Lower-cases through the classic locale's wide ctype, so the fold is the same under any user
// locale; exists and unpack compare names through it.
std::wstring folded(const CStdStr<wchar_t>& text)
{
    static const std::locale classic = std::locale::classic();
    const auto& ctype = std::use_facet<std::ctype<wchar_t>>(classic);
    std::wstring out(text);
    ctype.tolower(out.data(), out.data() + out.size());
    return out;
}

void warn(const CStdStr<wchar_t>& message)
{
    logbuf line = logbuf__WARNING(L"SiteManager__container::unpack(QUM__client_config&)");
    line.append(logbuf::text(std::wstring(message)));
    client_log__write(line, true);
}

} // namespace

bool SiteManager__decode(const CStdStr<wchar_t>& packed, std::vector<SiteManager__record>& out)
{
    out.clear();
    // Each pair is read as the C library reads a base-16 number: stray
    // characters make bytes (and usually a refused record), never a fault.
    const std::string utf8 = ss_wide_to_utf8(packed);
    Network_Packet packet;
    packet.payload.reserve(utf8.size() / 2 + 1);
    // Two UTF-8 characters make one payload byte, and an odd final character is read alone, so
    // "abc" gives 0xab then 0x0c.
    for (size_t i = 0; i < utf8.size(); i += 2) {
        const char pair[3] = {utf8[i], i + 1 < utf8.size() ? utf8[i + 1] : '\0', '\0'};
        packet.payload.push_back(static_cast<uint8_t>(std::strtol(pair, nullptr, 16)));
    }
    uint32_t count = 0;
    if (!packet.read(count))
        return false;
    // The count is not trusted: the list grows only as records arrive.
    for (uint32_t n = 0; n < count; ++n) {
        uint8_t tag = 0;
        packet.read(tag); // not checked; a missing one fails the next read
        SiteManager__record record;
        if (!NetSock__read_string__CStdStr(packet.cursor, packet.payload, record.name) ||
            !NetSock__read_string__CStdStr(packet.cursor, packet.payload, record.entry.address) ||
            !NetSock__read_string__CStdStr(packet.cursor, packet.payload, record.entry.passphrase))
            return false;
        out.push_back(std::move(record));
    }
    return true;
}

// impl_ is created here and never reset, so the members below use it without a null check.
SiteManager__container::SiteManager__container() : impl_(std::make_unique<SiteManager__container__Impl>()) {}

SiteManager__container::~SiteManager__container() = default;

std::vector<CStdStr<wchar_t>> SiteManager__container::names() const
{
    std::vector<std::pair<std::string, CStdStr<wchar_t>>> keyed;
    keyed.reserve(impl_->sites.size());
    for (const auto& [name, entry] : impl_->sites)
        keyed.emplace_back(ss_wide_to_utf8(name), name);
    // A stable sort of UTF-8 copies: names the natural compare finds equal, such as "Site 7" and
    // "site 007", keep the map's ordinal order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return natural_compare__ignore_case(a.first, b.first) < 0;
    });
    std::vector<CStdStr<wchar_t>> out;
    out.reserve(keyed.size());
    for (auto& k : keyed)
        out.push_back(std::move(k.second));
    return out;
}

bool SiteManager__container::add(const CStdStr<wchar_t>& name)
{
    // Trimmed first, so after "Home" is added, "  home " is refused because exists matches it
    // ignoring case.
    const CStdStr<wchar_t> key = ss_trim(name);
    if (key.empty() || exists(key))
        return false;
    impl_->sites.emplace(key, SiteManager__entry{});
    return true;
}

CStdStr<wchar_t> SiteManager__container::add_new_entry()
{
    // Tries n = 1, 2, ... in order, so with NEW_ENTRY 1 and 2 taken the result is "NEW_ENTRY 3";
    // add also refuses case variants such as "new_entry 3".
    for (uint32_t n = 1; n < 4294967295u; ++n) {
        const CStdStr<wchar_t> candidate = ssformat(L"NEW_ENTRY %u", n);
        if (add(candidate))
            return candidate;
    }
    return {};
}

bool SiteManager__container::exists(const CStdStr<wchar_t>& name) const
{
    // A linear scan, because the map is ordered by the exact key and cannot find case variants.
    const std::wstring wanted = folded(ss_trim(name));
    return std::any_of(impl_->sites.begin(), impl_->sites.end(),
                       [&](const auto& site) { return folded(site.first) == wanted; });
}

SiteManager__entry SiteManager__container::get(const CStdStr<wchar_t>& name) const
{
    // Exact trimmed key: a name that differs only in case finds nothing and returns an empty
    // address and passphrase.
    const auto it = impl_->sites.find(ss_trim(name));
    return it == impl_->sites.end() ? SiteManager__entry{} : it->second;
}

void SiteManager__container::set(const CStdStr<wchar_t>& name, const SiteManager__entry& entry)
{
    const CStdStr<wchar_t> key = ss_trim(name);
    if (!key.empty())
        impl_->sites[key] = entry;
}

void SiteManager__container::remove(const std::vector<CStdStr<wchar_t>>& names)
{
    // A name that is not found is skipped.
    for (const auto& name : names)
        impl_->sites.erase(ss_trim(name));
}

bool SiteManager__container::unpack(QUM__client_config& config)
{
    // Bound before decoding, so store still works after a damaged text.
    impl_->config = &config;
    impl_->sites.clear();
    std::vector<SiteManager__record> records;
    const bool complete = SiteManager__decode(config.SiteManager__packed.value, records);
    // Every stored name must stay reachable by the trimmed, case-blind lookups
    // that add, get, set and remove use. A name that is empty or clashes
    // after trimming gets a generated one, so that no saved site is lost or
    // merged into another (a later Confirm would store the loss).
    // The names taken so far, case-folded, and per clashing name the next
    // number to try: a damaged file of n equal names costs O(n log n), not a
    // search from " (2)" for each.
    std::set<std::wstring> taken;
    std::map<std::wstring, uint32_t> next_number;
    auto first_free = [&](const CStdStr<wchar_t>& base, const wchar_t* format, uint32_t start) {
        // The counter's key joins the folded base and the format, so "Home" and "HOME" share one
        // counter while the NEW_ENTRY counter stays separate.
        uint32_t& n = next_number.try_emplace(folded(base) + L"\n" + format, start).first->second;
        for (; n < 4294967295u; ++n) {
            const CStdStr<wchar_t> candidate = base + ssformat(format, n);
            if (!taken.count(folded(candidate))) {
                // Moved past the returned number so the next clash with this base starts after it:
                // with "home" and "home (2)" taken, the first call returns "Home (3)" and the next
                // call tries 4.
                ++n;
                return candidate;
            }
        }
        return CStdStr<wchar_t>();
    };
    for (auto& record : records) {
        CStdStr<wchar_t> key = ss_trim(record.name);
        if (key.empty()) {
            key = first_free(CStdStr<wchar_t>(), L"NEW_ENTRY %u", 1);
            // With no free number the record is skipped rather than stored under an empty key.
            if (key.empty())
                continue;
            warn(ssformat(L"A saved site without a name was renamed \"%ls\".", key.c_str()));
        } else if (taken.count(folded(key))) {
            const CStdStr<wchar_t> candidate = first_free(key, L" (%u)", 2);
            if (candidate.empty())
                continue;
            warn(CStdStr<wchar_t>(L"The saved site \"") + record.name +
                 L"\" repeats the name of another site and was renamed \"" + candidate + L"\".");
            key = candidate;
        }
        // The final key, renamed or not, is marked taken so later records cannot clash with it.
        taken.insert(folded(key));
        impl_->sites[key] = std::move(record.entry);
    }
    return complete;
}

CStdStr<wchar_t> SiteManager__container::pack() const
{
    // Lower-case digits as the stored format uses; strtol in decode accepts either case.
    static const wchar_t digits[] = L"0123456789abcdef";
    Network_Packet packet;
    packet.append(static_cast<uint32_t>(impl_->sites.size()));
    for (const auto& [name, entry] : impl_->sites) {
        packet.append(record_tag);
        packet.append(name);
        packet.append(entry.address);
        packet.append(entry.passphrase);
    }
    CStdStr<wchar_t> out;
    out.reserve(packet.payload.size() * 2);
    for (uint8_t b : packet.payload) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

void SiteManager__container::store()
{
    if (impl_->config)
        impl_->config->SiteManager__packed.set(pack());
}
