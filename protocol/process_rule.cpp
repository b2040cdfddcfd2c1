/*
 * Parses a rule's match text into target and condition lines, serializes rules and rule lists, and
 * keeps a list of rules keyed by name. parse_text turns backslashes into slashes, splits the text
 * into trimmed lines and has classify sort them by their case-insensitive prefix. matches then
 * tests a path against the plain target lines only. A rule record starts with a u16 field count,
 * so a shorter record leaves later fields at their defaults. The list writes a u64 record count
 * before its rules, and its hex text is that same packet as two lowercase digits per byte.
 */
#include "protocol/process_rule.h"

#include "foundation/encoding.h"
#include "foundation/text.h"

#include <cstdlib>
#include <cwchar>
#include <utility>

namespace
{

bool is_blank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

bool same_nocase(const CStdStr<wchar_t>& a, const CStdStr<wchar_t>& b)
{
    return ssicmp(a.c_str(), b.c_str()) == 0;
}

struct line_prefix {
    const wchar_t* text;
    uint8_t kind;
};

// In this order: the first that fits decides.
const line_prefix line_prefixes[] = {
    {L"junction[parallel]=>", process_rule__line_junction_parallel},
    {L"junction[topdown]=>", process_rule__line_junction_topdown},
    {L"if=>", process_rule__line_if},
    {L"ifnot=>", process_rule__line_ifnot},
};

// Classifies one trimmed line. The prefix test ignores blanks, so the pattern
// starts after as many non-blank characters of the original line as the
// prefix has; blanks inside the pattern stay, as they do in a plain line.
process_rule__line classify(const CStdStr<wchar_t>& line)
{
    CStdStr<wchar_t> compact;
    for (wchar_t c : line)
        if (!is_blank(c))
            compact.push_back(c);

    process_rule__line out;
    // A line that fits no prefix keeps the default kind, with its whole trimmed text as its
    // pattern.
    CStdStr<wchar_t> pattern = line;
    for (const auto& prefix : line_prefixes) {
        if (!ss_starts_with__nocase(compact, prefix.text))
            continue;
        size_t remaining = std::wcslen(prefix.text);
        size_t at = 0;
        while (remaining > 0 && at < line.size()) {
            if (!is_blank(line[at]))
                --remaining;
            ++at;
        }
        out.kind = prefix.kind;
        pattern = ss_trim(line.substr(at));
        break;
    }
    out.pattern.parse(pattern, L"*");
    return out;
}

} // namespace

void process_rule::reset()
{
    // These are the defaults: enabled, no trigger or scope, no delay, affinity and priority off,
    // colour 255,255,255 with a fourth component of 1, inherited colour. The empty match text also
    // empties the parsed lines.
    enabled = 1;
    only_3d = 0;
    trigger = process_rule__trigger_none;
    scope = process_rule__scope_none;
    delay = 0;
    apply_affinity = 0;
    apply_priority = 0;
    target_priority = 0;
    pacekeeper = 0;
    colour = {255, 255, 255, 1};
    inherit_colour = 1;
    parse_text(CStdStr<wchar_t>());
}

void process_rule::parse_text(const CStdStr<wchar_t>& text)
{
    text_ = text;
    targets_.clear();
    conditions_.clear();

    // Backslashes become "/" before splitting, so patterns written with either separator are
    // parsed in the "/" form, while text_ keeps the text as given.
    CStdStr<wchar_t> slashed = text;
    for (auto& c : slashed)
        if (c == L'\\')
            c = L'/';
    for (const auto& raw : ss_split(ss_normalize_newlines(slashed), L"\n")) {
        const CStdStr<wchar_t> line = ss_trim(raw);
        if (line.empty())
            continue;
        process_rule__line parsed = classify(line);
        // Only if and ifnot lines are conditions. Junction lines and plain lines both go to
        // targets_, where matches skips the junctions.
        if (parsed.kind == process_rule__line_if || parsed.kind == process_rule__line_ifnot)
            conditions_.push_back(std::move(parsed));
        else
            targets_.push_back(std::move(parsed));
    }
}

bool process_rule::matches(const CStdStr<wchar_t>& path) const
{
    // Returns true on the first plain target line whose pattern matches, so a rule with no such
    // line matches nothing.
    for (const auto& line : targets_)
        if (line.kind == process_rule__line_target && wildcard_match__any(line.pattern, path))
            return true;
    return false;
}

bool process_rule::operator==(const process_rule& o) const
{
    // The parsed target and condition lines are not compared because they follow from text_, which
    // is.
    return name == o.name && is_divider == o.is_divider && text_ == o.text_ && enabled == o.enabled &&
           only_3d == o.only_3d && trigger == o.trigger && scope == o.scope && delay == o.delay &&
           apply_affinity == o.apply_affinity && affinity_flags == o.affinity_flags &&
           apply_priority == o.apply_priority && target_priority == o.target_priority &&
           pacekeeper == o.pacekeeper && colour == o.colour && inherit_colour == o.inherit_colour;
}

void process_rule::write_packet(Network_Packet& packet) const
{
    // This order is the record order read_packet numbers from 1 (name) to 15 (inherit_colour). The
    // colour's four components share number 14.
    packet.write(field_count, name, is_divider, text_, enabled, only_3d, trigger, scope, delay,
                 apply_affinity, affinity_flags, apply_priority, target_priority, pacekeeper, colour[0],
                 colour[1], colour[2], colour[3], inherit_colour);
}

bool process_rule::read_packet(Network_Packet& packet)
{
    // Reading into a fresh rule means fields beyond the record's count take the defaults, not this
    // rule's old values. A count above field_count is refused.
    process_rule r;
    const bool ok = [&] {
        uint16_t count = 0;
        if (!packet.read(count) || count > field_count)
            return false;
        CStdStr<wchar_t> match_text;
        // One step per field, in record order; a record stops after `count`.
        auto field = [&](uint16_t number, auto& target) { return count < number || packet.read(target); };
        if (!field(1, r.name) || !field(2, r.is_divider))
            return false;
        if (count >= 3) {
            if (!packet.read(match_text))
                return false;
            // The match text goes through parse_text so that the parsed lines are rebuilt along
            // with it.
            r.parse_text(match_text);
        }
        return field(4, r.enabled) && field(5, r.only_3d) && field(6, r.trigger) && field(7, r.scope) &&
               field(8, r.delay) && field(9, r.apply_affinity) && field(10, r.affinity_flags) &&
               field(11, r.apply_priority) && field(12, r.target_priority) && field(13, r.pacekeeper) &&
               (count < 14 || (packet.read(r.colour[0]) && packet.read(r.colour[1]) &&
                               packet.read(r.colour[2]) && packet.read(r.colour[3]))) &&
               field(15, r.inherit_colour);
    }();
    *this = std::move(r);
    // This rule has been replaced whether or not reading succeeded. On false it holds the fields
    // read before the failure and defaults for the rest.
    return ok;
}

CStdStr<wchar_t> process_rule__trigger_to_text(uint8_t trigger)
{
    switch (trigger) {
    case process_rule__trigger_startup:
        return L"startup";
    case process_rule__trigger_constantly:
        return L"constantly";
    // Unknown values give an empty string. from_text compares case-insensitively and gives
    // trigger_none for any text it does not know.
    default:
        return L"";
    }
}

uint8_t process_rule__trigger_from_text(const CStdStr<wchar_t>& text)
{
    if (same_nocase(text, L"startup"))
        return process_rule__trigger_startup;
    if (same_nocase(text, L"constantly"))
        return process_rule__trigger_constantly;
    return process_rule__trigger_none;
}

CStdStr<wchar_t> process_rule__scope_to_text(uint8_t scope)
{
    switch (scope) {
    case process_rule__scope_foreground:
        return L"foreground";
    case process_rule__scope_background:
        return L"background";
    case process_rule__scope_both:
        return L"both";
    default:
        return L"";
    }
}

uint8_t process_rule__scope_from_text(const CStdStr<wchar_t>& text)
{
    if (same_nocase(text, L"foreground"))
        return process_rule__scope_foreground;
    if (same_nocase(text, L"background"))
        return process_rule__scope_background;
    if (same_nocase(text, L"both"))
        return process_rule__scope_both;
    return process_rule__scope_none;
}

CStdStr<wchar_t> process_rule__list::name_key(const CStdStr<wchar_t>& name)
{
    // The key is the first line of the name that is not empty after trimming: "\n  Games \nold"
    // gives "Games". A name with no such line gives an empty key.
    for (const auto& line : ss_split(ss_normalize_newlines(name), L"\n")) {
        CStdStr<wchar_t> trimmed = ss_trim(line);
        if (!trimmed.empty())
            return trimmed;
    }
    return CStdStr<wchar_t>();
}

bool process_rule__list::put(const process_rule& rule)
{
    return put_at(rule, UINT32_MAX);
}

bool process_rule__list::put_at(const process_rule& rule, uint32_t index)
{
    const CStdStr<wchar_t> key = name_key(rule.name);
    if (key.empty())
        return false;
    // An existing rule with the same key is replaced in place and keeps its position, whatever
    // index says.
    for (auto& stored : rules) {
        if (same_nocase(ss_trim(stored.name), key)) {
            stored = rule;
            return true;
        }
    }
    // Otherwise the rule goes after position index, so index 0 inserts it second. An index at or
    // past the end, such as put's UINT32_MAX, appends it.
    if (index >= rules.size())
        rules.push_back(rule);
    else
        rules.insert(rules.begin() + index + 1, rule);
    return true;
}

bool process_rule__list::erase(const CStdStr<wchar_t>& name)
{
    const CStdStr<wchar_t> trimmed = ss_trim(name);
    if (trimmed.empty())
        return false;
    const size_t before = rules.size();
    // Every rule whose name matches is removed, not only the first; the result is true when at
    // least one went.
    std::erase_if(rules, [&](const process_rule& r) { return same_nocase(r.name, trimmed); });
    return rules.size() != before;
}

process_rule* process_rule__list::find(const CStdStr<wchar_t>& name)
{
    return ss_trim(name).empty() ? nullptr : lookup(name);
}

process_rule* process_rule__list::rule_named(const CStdStr<wchar_t>& name)
{
    return lookup(name);
}

const process_rule* process_rule__list::lookup(const CStdStr<wchar_t>& name, size_t* index) const
{
    // The first rule in list order whose name matches the key case-insensitively wins. When index
    // is given, it receives that rule's position.
    const CStdStr<wchar_t> key = name_key(name);
    if (key.empty())
        return nullptr;
    for (size_t i = 0; i < rules.size(); ++i) {
        if (same_nocase(rules[i].name, key)) {
            if (index)
                *index = i;
            return &rules[i];
        }
    }
    return nullptr;
}

process_rule* process_rule__list::lookup(const CStdStr<wchar_t>& name, size_t* index)
{
    // The non-const overload reuses the const search and only drops const from its result.
    return const_cast<process_rule*>(std::as_const(*this).lookup(name, index));
}

bool process_rule__list::move_up(const CStdStr<wchar_t>& name)
{
    size_t i = 0;
    // Returns false when the rule is absent or already first; move_down likewise refuses the last
    // rule.
    if (!lookup(name, &i) || i == 0)
        return false;
    std::swap(rules[i], rules[i - 1]);
    return true;
}

bool process_rule__list::move_down(const CStdStr<wchar_t>& name)
{
    size_t i = 0;
    if (!lookup(name, &i) || i + 1 >= rules.size())
        return false;
    std::swap(rules[i], rules[i + 1]);
    return true;
}

void process_rule__list::write_packet(Network_Packet& packet) const
{
    packet.write(static_cast<uint64_t>(rules.size()));
    for (const auto& rule : rules)
        rule.write_packet(packet);
}

bool process_rule__list::read_packet(Network_Packet& packet)
{
    uint64_t count = 0;
    if (!packet.read(count))
        return false;
    // The count comes from outside: the list grows only as records arrive.
    std::vector<process_rule> read;
    // Records go into a separate vector that is swapped in only once every record has been read,
    // so a failed read leaves the list unchanged.
    for (uint64_t i = 0; i < count; ++i) {
        process_rule rule;
        if (!rule.read_packet(packet))
            return false;
        read.push_back(std::move(rule));
    }
    rules.swap(read);
    return true;
}

CStdStr<wchar_t> process_rule__list::to_hex_text() const
{
    static const wchar_t digits[] = L"0123456789abcdef";
    Network_Packet packet;
    write_packet(packet);
    CStdStr<wchar_t> out;
    out.reserve(packet.payload.size() * 2);
    // The high nibble comes first, in lowercase: byte 0x3A becomes "3a", so the text is twice the
    // payload's length.
    for (uint8_t b : packet.payload) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

bool process_rule__list::from_hex_text(const CStdStr<wchar_t>& text)
{
    // Each pair is read as the C library reads a base-16 number, so stray
    // characters yield bytes (and usually a refused record), never a failure
    // of their own.
    const std::string utf8 = ss_wide_to_utf8(text);
    Network_Packet packet;
    packet.payload.reserve(utf8.size() / 2 + 1);
    for (size_t i = 0; i < utf8.size(); i += 2) {
        // An odd final byte is read alone, so a trailing "a" becomes 0x0a. A pair strtol cannot
        // start on, such as "zz", gives 0.
        const char pair[3] = {utf8[i], i + 1 < utf8.size() ? utf8[i + 1] : '\0', '\0'};
        packet.payload.push_back(static_cast<uint8_t>(std::strtol(pair, nullptr, 16)));
    }
    return read_packet(packet);
}
