#include "server/list_text_budget.h"

#include <algorithm>
#include <functional>

namespace
{

// What one process is given: the bytes of its command line and its icon.
struct share {
    size_t line = 0;
    bool icon = true;
    bool operator==(const share&) const = default;
};

// One process of the map as this cycle sees it.
struct entry {
    unsigned long id;
    process_info__snapshot* s;
    const process_info__snapshot* held; // what clients hold of it, when they hold it
    size_t fixed, icon, whole;
    // Whether the icon stays when only some icons go, under each plan.
    bool keep_icon[2];
    share given;
};

// How the room beside the fixed parts is shared out: everything whole; lines
// whole and some icons dropped; or no icons and lines cut to `level` bytes.
struct plan {
    enum class kind : uint8_t { whole, some_icons, cut_lines } how = kind::whole;
    size_t level = 0;
};

size_t size_of(const entry& e, const share& given)
{
    return given.line + (given.icon ? e.icon : 0);
}

// The largest level at which the lines, each cut to it, take at most room;
// desc holds the lines' bytes, longest first, and takes more than room.
size_t water_level(const std::vector<size_t>& desc, size_t room)
{
    size_t rest = 0;
    for (size_t v : desc)
        rest += v;
    for (size_t j = 1; j <= desc.size(); ++j) {
        rest -= desc[j - 1];
        // The j longest cut to a level between the next line and the j-th one.
        const size_t next = j < desc.size() ? desc[j] : 0;
        if (j * next + rest <= room)
            return std::min(desc[j - 1], (room - rest) / j);
    }
    return 0;
}

struct budget_state {
    std::vector<entry> entries;
    std::vector<size_t> long_lines;
    size_t fixed = 0, icons = 0, lines = 0;

    // Icons go in this order: those clients do not hold already (nothing
    // needs sending again), then those of processes not yet sent, then the
    // rest; from the highest id down in each group.
    void drop_icons(size_t excess, int which)
    {
        for (entry& e : entries)
            e.keep_icon[which] = true;
        for (int group = 0; group < 3 && excess > 0; ++group)
            for (auto it = entries.rbegin(); it != entries.rend() && excess > 0; ++it) {
                const int of = !it->held ? 1 : it->held->wire_icon ? 2 : 0;
                if (of != group || it->icon == 0)
                    continue;
                it->keep_icon[which] = false;
                excess -= std::min(excess, it->icon);
            }
    }

    plan make_plan(size_t room, int which, size_t small_lines)
    {
        plan p;
        if (icons + lines <= room)
            return p;
        if (lines <= room) {
            p.how = plan::kind::some_icons;
            drop_icons(icons + lines - room, which);
            return p;
        }
        p.how = plan::kind::cut_lines;
        p.level = water_level(long_lines, room - small_lines);
        return p;
    }

    static share wanted(const entry& e, const plan& p, int which)
    {
        switch (p.how) {
        case plan::kind::whole:
            return {e.whole, e.icon > 0};
        case plan::kind::some_icons:
            return {e.whole, e.icon > 0 && e.keep_icon[which]};
        default:
            return {std::min(e.whole, p.level), false};
        }
    }
};

// What clients hold of a process sent before; a process without an icon has
// none to drop.
share held_share(const entry& e)
{
    return {e.held->wire_command_bytes, e.held->wire_icon != 0 && e.icon > 0};
}

// A line clients hold cut goes again when it can go whole, or grows enough to
// be worth a record; an icon dropped goes again when it can.
bool grows(const entry& e, const share& held, const share& target)
{
    if (target.line < held.line || (held.icon && !target.icon))
        return false;
    if (target.icon && !held.icon)
        return true;
    return target.line > held.line &&
           (target.line >= e.whole ||
            target.line >= held.line + std::max(held.line / 4, list_text_budget__least_growth));
}

// The poller keeps no more characters than a client shows; a line from
// elsewhere is held to that here as well.
std::wstring_view sent_line(const process_info__snapshot& s)
{
    return std::wstring_view(s.command_line.str()).substr(0, message_bound__command_line_chars);
}

size_t utf8_bytes(std::wstring_view text)
{
    size_t bytes = 0;
    snapshot__chars_within(text, SIZE_MAX, bytes);
    return bytes;
}

// A record's bytes beside its texts' characters, the affinity's entries and
// the icon's bytes, as the codec writes them: the texts' and byte lists'
// lengths, the icon's size and every number.
size_t record_numbers()
{
    static const size_t bytes = [] {
        process_info__snapshot empty;
        empty.affinity.clear();
        Network_Packet packet;
        empty.write_packet(packet, 0, false);
        return packet.payload.size();
    }();
    return bytes;
}

// What the owner, domain and path take. The encoder writes a character it
// cannot encode as U+FFFD (three bytes), which is counted at no less.
size_t name_bytes(const process_info__snapshot& s)
{
    return utf8_bytes(s.owner_user) + utf8_bytes(s.owner_domain) + utf8_bytes(s.path);
}

size_t fixed_bytes(const process_info__snapshot& s, size_t names)
{
    return record_numbers() + s.affinity.size() + names + list_text_budget__entry_headers;
}

} // namespace

size_t list_text_budget__fixed(const process_info__snapshot& s)
{
    return fixed_bytes(s, name_bytes(s));
}

list_text_budget__result list_text_budget__assign(const server__process_map& map,
                                                  const server__process_map* previous)
{
    // Only the update thread assigns; the vectors keep their room between
    // cycles.
    static thread_local budget_state st;
    st.entries.clear();
    st.entries.reserve(map.size());
    st.fixed = st.icons = st.lines = 0;

    // Both maps are in id order: one walk finds each process's previous
    // snapshot.
    auto p = previous ? previous->begin() : server__process_map::const_iterator();
    for (const auto& [id, s] : map) {
        const process_info__snapshot* q = nullptr;
        if (previous) {
            while (p != previous->end() && p->first < id)
                ++p;
            if (p != previous->end() && p->first == id)
                q = p->second;
        }
        const bool held = q && q->start_time == s->start_time &&
                          q->identity_generation == s->identity_generation &&
                          q->wire_command_chars != process_info__snapshot::wire_command_unset &&
                          q->wire_command_chars <= s->command_line.size();
        // Names, path and command line stay what they were for the same
        // process and image.
        if (held) {
            s->whole_command_bytes = q->whole_command_bytes;
            s->wire_name_bytes = q->wire_name_bytes;
        } else {
            s->whole_command_bytes = uint32_t(utf8_bytes(sent_line(*s)));
            s->wire_name_bytes = uint32_t(name_bytes(*s));
        }
        entry e{id,
                s,
                held ? q : nullptr,
                fixed_bytes(*s, s->wire_name_bytes),
                s->icon_bytes().size(),
                s->whole_command_bytes,
                {true, true},
                {}};
        st.fixed += e.fixed;
        st.icons += e.icon;
        st.lines += e.whole;
        st.entries.push_back(e);
    }

    const size_t room = st.fixed < list_text_budget__bytes ? list_text_budget__bytes - st.fixed : 0;
    const size_t spare_room = room - room / list_text_budget__spare_divisor;
    // A line within its share of the smaller room is never cut: only the
    // longer ones are sorted to find the level.
    size_t small_lines = 0;
    st.long_lines.clear();
    if (st.lines > spare_room) {
        const size_t share_of_room = spare_room / std::max<size_t>(1, map.size());
        for (const entry& e : st.entries)
            if (e.whole > share_of_room)
                st.long_lines.push_back(e.whole);
            else
                small_lines += e.whole;
        std::sort(st.long_lines.begin(), st.long_lines.end(), std::greater<size_t>());
    }
    // New processes get what the whole room allows; what clients hold grows
    // and, once the list passes the room, is cut, by the plan that leaves an
    // eighth of it spare.
    const plan full = st.make_plan(room, 0, small_lines);
    const plan spare = st.make_plan(spare_room, 1, small_lines);

    size_t taken = 0;
    for (entry& e : st.entries) {
        if (!e.held) {
            e.given = budget_state::wanted(e, full, 0);
        } else {
            const share held = held_share(e);
            const share target = budget_state::wanted(e, spare, 1);
            e.given = grows(e, held, target) ? target : held;
        }
        taken += size_of(e, e.given);
    }
    if (taken > room) {
        taken = 0;
        for (entry& e : st.entries) {
            const share target = budget_state::wanted(e, spare, 1);
            e.given.line = std::min(e.given.line, target.line);
            e.given.icon = e.given.icon && target.icon;
            taken += size_of(e, e.given);
        }
    }

    list_text_budget__result result;
    result.bytes = st.fixed + taken;
    for (entry& e : st.entries) {
        process_info__snapshot& s = *e.s;
        s.wire_icon = e.given.icon || e.icon == 0 ? 1 : 0;
        if (e.held && e.given == held_share(e)) {
            s.wire_command_chars = e.held->wire_command_chars;
            s.wire_command_bytes = e.held->wire_command_bytes;
            continue;
        }
        size_t bytes = 0;
        s.wire_command_chars = uint32_t(snapshot__chars_within(sent_line(s), e.given.line, bytes));
        s.wire_command_bytes = uint32_t(bytes);
        if (e.held)
            result.resent.push_back(e.id);
    }
    return result;
}

void list_text_budget__forget(const server__process_map& map)
{
    for (const auto& [id, s] : map)
        s->wire_command_chars = process_info__snapshot::wire_command_unset;
}
