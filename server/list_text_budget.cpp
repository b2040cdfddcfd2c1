#include "server/list_text_budget.h"

#include "protocol/path_cut.h"
#include "server/full_state_cache.h"

#include <algorithm>
#include <functional>

// Compressed, a list at its hard bound still leaves the kept list's bound room
// for the differences that follow it: nearly 8 MiB, and a newer list is made
// once they take half of that.
static_assert(full_state__cache::most_state_bytes >=
              list_text_budget__hard_compressed_bytes + (size_t(8) << 20) - (size_t(16) << 10));

namespace
{

// The texts of a record that may be cut.
enum text_field { path_text = 0, line_text = 1, text_fields = 2 };

// What one process is given: the bytes of its path and command line, and its
// icon.
struct share {
    size_t text[text_fields] = {0, 0};
    bool icon = true;
};

// One process of the map as this cycle sees it.
struct entry {
    unsigned long id;
    process_info__snapshot* s;
    const process_info__snapshot* held; // what clients hold of it, when they hold it
    size_t fixed, icon;
    size_t whole[text_fields];
    // Whether the icon stays when only some icons go, under each plan.
    bool keep_icon[2];
    share given;
};

// How the room beside the fixed parts is shared out: everything whole; texts
// whole and some icons dropped; or no icons and texts cut to `level` bytes.
struct plan {
    enum class kind : uint8_t { whole, some_icons, cut_texts } how = kind::whole;
    size_t level = 0;
};

// The largest level at which the texts, each cut to it, take at most room;
// desc holds the texts' bytes, longest first, and takes more than room.
size_t water_level(const std::vector<size_t>& desc, size_t room)
{
    size_t rest = 0;
    for (size_t v : desc)
        rest += v;
    for (size_t j = 1; j <= desc.size(); ++j) {
        rest -= desc[j - 1];
        // The j longest cut to a level between the next text and the j-th one.
        const size_t next = j < desc.size() ? desc[j] : 0;
        if (j * next + rest <= room)
            return std::min(desc[j - 1], (room - rest) / j);
    }
    return 0;
}

struct budget_state {
    std::vector<entry> entries;
    std::vector<size_t> long_texts;
    size_t fixed = 0, icons = 0, texts = 0;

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

    plan make_plan(size_t room, int which, size_t small_texts)
    {
        plan p;
        if (icons + texts <= room)
            return p;
        if (texts <= room) {
            p.how = plan::kind::some_icons;
            drop_icons(icons + texts - room, which);
            return p;
        }
        p.how = plan::kind::cut_texts;
        p.level = water_level(long_texts, room - small_texts);
        return p;
    }

    static share wanted(const entry& e, const plan& p, int which)
    {
        switch (p.how) {
        case plan::kind::whole:
            return {{e.whole[path_text], e.whole[line_text]}, e.icon > 0};
        case plan::kind::some_icons:
            return {{e.whole[path_text], e.whole[line_text]}, e.icon > 0 && e.keep_icon[which]};
        default:
            return {{std::min(e.whole[path_text], p.level), std::min(e.whole[line_text], p.level)}, false};
        }
    }
};

const process_info__snapshot::wire_text& wire_of(const process_info__snapshot& s, int field)
{
    return field == path_text ? s.wire_path : s.wire_command;
}

process_info__snapshot::wire_text& wire_of(process_info__snapshot& s, int field)
{
    return field == path_text ? s.wire_path : s.wire_command;
}

// What clients hold of a process sent before; a process without an icon has
// none to drop.
share held_share(const entry& e)
{
    return {{e.held->wire_path.bytes, e.held->wire_command.bytes}, e.held->wire_icon != 0 && e.icon > 0};
}

// A text clients hold cut goes again when it can go whole, or grows enough to
// be worth a record.
bool worth_growing(size_t whole, size_t held, size_t target)
{
    return target > held &&
           (target >= whole || target >= held + std::max(held / 4, list_text_budget__least_growth));
}

// A record goes again when a text of it is worth growing or its dropped icon
// can go; never while any part of it would shrink.
bool grows(const entry& e, const share& held, const share& target)
{
    if (held.icon && !target.icon)
        return false;
    bool worth = target.icon && !held.icon;
    for (int f = 0; f < text_fields; ++f) {
        if (target.text[f] < held.text[f])
            return false;
        worth = worth || worth_growing(e.whole[f], held.text[f], target.text[f]);
    }
    return worth;
}

// How a text goes out within max_bytes: a path keeps its beginning and its
// program's name around the path mark; a command line its beginning, then
// the cut mark. The poller keeps no more characters of a command line than a
// client shows, the last of them the cut mark when it cut the line; a line
// from elsewhere is held to that here as well.
struct text_cut {
    size_t chars = 0, tail = 0, bytes = 0;
};
text_cut cut_of(const process_info__snapshot& s, int field, size_t max_bytes)
{
    if (field == path_text) {
        const path_cut c = path_cut__within(s.path, max_bytes);
        return {c.whole ? s.path.size() : c.head, c.whole ? 0 : c.tail, c.bytes};
    }
    text_cut c;
    c.chars =
        snapshot__cut_within(s.command_line.str(), max_bytes, c.bytes, message_bound__command_line_chars);
    return c;
}

size_t whole_bytes(const process_info__snapshot& s, int field)
{
    return cut_of(s, field, SIZE_MAX).bytes;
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
        empty.write_packet(packet, path_cut{}, 0, false);
        return packet.payload.size();
    }();
    return bytes;
}

// What the owner and domain take. The encoder writes a character it cannot
// encode as U+FFFD (three bytes), which is counted at no less.
size_t name_bytes(const process_info__snapshot& s)
{
    return utf8_bytes(s.owner_user) + utf8_bytes(s.owner_domain);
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
    st.fixed = st.icons = st.texts = 0;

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
                          q->wire_command.chars != process_info__snapshot::wire_unset &&
                          q->wire_path.chars != process_info__snapshot::wire_unset &&
                          q->wire_command.chars <= s->command_line.size() &&
                          q->wire_path.chars + q->wire_path.tail <= s->path.size();
        // Names, path and command line stay what they were for the same
        // process and image.
        entry e{id, s, held ? q : nullptr, 0, s->icon_bytes().size(), {0, 0}, {true, true}, {}};
        for (int f = 0; f < text_fields; ++f) {
            uint32_t& whole = wire_of(*s, f).whole_bytes;
            whole = held ? wire_of(*q, f).whole_bytes : uint32_t(whole_bytes(*s, f));
            e.whole[f] = whole;
            st.texts += whole;
        }
        s->wire_name_bytes = held ? q->wire_name_bytes : uint32_t(name_bytes(*s));
        e.fixed = fixed_bytes(*s, s->wire_name_bytes);
        st.fixed += e.fixed;
        st.icons += e.icon;
        st.entries.push_back(e);
    }

    const size_t room = st.fixed < list_text_budget__bytes ? list_text_budget__bytes - st.fixed : 0;
    const size_t spare_room = room - room / list_text_budget__spare_divisor;
    // A text within its share of the smaller room is never cut: only the
    // longer ones are sorted to find the level.
    size_t small_texts = 0;
    st.long_texts.clear();
    if (st.texts > spare_room) {
        const size_t share_of_room = spare_room / std::max<size_t>(1, text_fields * map.size());
        for (const entry& e : st.entries)
            for (size_t whole : e.whole)
                if (whole > share_of_room)
                    st.long_texts.push_back(whole);
                else
                    small_texts += whole;
        std::sort(st.long_texts.begin(), st.long_texts.end(), std::greater<size_t>());
    }
    // New processes get what the whole room allows, and what clients hold
    // stays: a burst of new long texts then sends about what it started,
    // not every held record again, cut shorter. A held text cut before grows
    // (by the plan that leaves an eighth of the room spare) while the list
    // stays within the room with it. Only past the hard bound is everything
    // cut again, by that plan, in one go: the list then takes the room less
    // its spare eighth, and may grow by more than half the room again before
    // the next.
    const plan full = st.make_plan(room, 0, small_texts);
    const plan spare = st.make_plan(spare_room, 1, small_texts);

    auto size_of = [](const entry& e, const share& given) {
        return given.text[path_text] + given.text[line_text] + (given.icon ? e.icon : 0);
    };
    size_t taken = 0;
    for (entry& e : st.entries) {
        e.given = e.held ? held_share(e) : budget_state::wanted(e, full, 0);
        taken += size_of(e, e.given);
    }
    for (entry& e : st.entries) {
        if (!e.held)
            continue;
        const share target = budget_state::wanted(e, spare, 1);
        if (!grows(e, e.given, target))
            continue;
        const size_t before = size_of(e, e.given), after = size_of(e, target);
        if (taken - before + after <= room) {
            taken = taken - before + after;
            e.given = target;
        }
    }
    if (st.fixed + taken > list_text_budget__hard_bytes) {
        for (entry& e : st.entries) {
            const share target = budget_state::wanted(e, spare, 1);
            for (int f = 0; f < text_fields; ++f)
                e.given.text[f] = std::min(e.given.text[f], target.text[f]);
            e.given.icon = e.given.icon && target.icon;
        }
    }

    // What goes out: the characters that fit each text's share beside the
    // cut mark. A process whose texts and icon come out as clients hold them
    // is not sent again.
    list_text_budget__result result;
    result.bytes = st.fixed;
    for (entry& e : st.entries) {
        process_info__snapshot& s = *e.s;
        s.wire_icon = e.given.icon || e.icon == 0 ? 1 : 0;
        bool changed = e.held && (e.held->wire_icon != 0) != (s.wire_icon != 0);
        for (int f = 0; f < text_fields; ++f) {
            process_info__snapshot::wire_text& w = wire_of(s, f);
            if (e.held && e.given.text[f] == wire_of(*e.held, f).bytes) {
                w.chars = wire_of(*e.held, f).chars;
                w.tail = wire_of(*e.held, f).tail;
                w.bytes = wire_of(*e.held, f).bytes;
            } else {
                const text_cut cut = cut_of(s, f, e.given.text[f]);
                w.chars = uint32_t(cut.chars);
                w.tail = uint32_t(cut.tail);
                w.bytes = uint32_t(cut.bytes);
                changed =
                    changed ||
                    (e.held && (w.chars != wire_of(*e.held, f).chars || w.tail != wire_of(*e.held, f).tail));
            }
            result.bytes += w.bytes;
        }
        result.bytes += s.wire_icon && e.icon > 0 ? e.icon : 0;
        if (changed)
            result.resent.push_back(e.id);
    }
    return result;
}

void list_text_budget__forget(const server__process_map& map)
{
    for (const auto& [id, s] : map) {
        s->wire_command.chars = s->wire_path.chars = process_info__snapshot::wire_unset;
        s->wire_command.tail = s->wire_path.tail = 0;
    }
}
