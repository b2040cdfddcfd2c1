#include "server/list_text_budget.h"

#include <algorithm>

namespace
{

void cut(process_info__snapshot& s, size_t max_bytes)
{
    // The poller keeps no more characters than a client shows; a line from
    // elsewhere is held to that here as well.
    const std::wstring_view line =
        std::wstring_view(s.command_line.str()).substr(0, message_bound__command_line_chars);
    size_t bytes = 0;
    s.wire_command_chars = uint32_t(snapshot__chars_within(line, max_bytes, bytes));
    s.wire_command_bytes = uint32_t(bytes);
}

} // namespace

size_t list_text_budget__fixed(const process_info__snapshot& s)
{
    // Four bytes a character: the most UTF-8 takes, and more than a client
    // counts (a character each).
    return 4 * (s.owner_user.size() + s.owner_domain.size() + s.path.size()) + s.icon_bytes().size() +
           s.affinity.size() + list_text_budget__record_overhead;
}

std::vector<unsigned long> list_text_budget__assign(const server__process_map& map,
                                                    const server__process_map* previous)
{
    size_t fixed = 0;
    for (const auto& [id, s] : map)
        fixed += list_text_budget__fixed(*s);
    const size_t room = fixed < list_text_budget__bytes ? list_text_budget__bytes - fixed : 0;
    const size_t share = room / std::max<size_t>(1, map.size());

    std::vector<bool> carried;
    carried.reserve(map.size());
    size_t held = 0;
    for (const auto& [id, s] : map) {
        const process_info__snapshot* q = nullptr;
        if (previous) {
            auto it = previous->find(id);
            if (it != previous->end())
                q = it->second;
        }
        const bool keep = q && q->start_time == s->start_time &&
                          q->identity_generation == s->identity_generation &&
                          q->wire_command_chars != process_info__snapshot::wire_command_unset &&
                          q->wire_command_chars <= s->command_line.size();
        if (keep) {
            s->wire_command_chars = q->wire_command_chars;
            s->wire_command_bytes = q->wire_command_bytes;
        } else {
            cut(*s, share);
        }
        carried.push_back(keep);
        held += s->wire_command_bytes;
    }

    std::vector<unsigned long> shortened;
    if (held <= room)
        return shortened;
    const size_t half = share / 2;
    size_t i = 0;
    for (const auto& [id, s] : map) {
        if (s->wire_command_bytes > half) {
            cut(*s, half);
            if (carried[i])
                shortened.push_back(id);
        }
        ++i;
    }
    return shortened;
}

void list_text_budget__forget(const server__process_map& map)
{
    for (const auto& [id, s] : map)
        s->wire_command_chars = process_info__snapshot::wire_command_unset;
}
