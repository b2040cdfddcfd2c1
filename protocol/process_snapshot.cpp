/*
 * Holds icon bytes and command lines once however many snapshots show them, works out how much of
 * a text fits a UTF-8 byte budget beside the cut mark, and writes and reads a process record. A
 * record goes whole (write_packet, write_wire, read_packet) or as a difference (write_difference,
 * read_difference), where a mask patched in front says which field groups follow. The writer and
 * the reader must keep the same field order. The icon pool is the only shared state; its mutex
 * guards it.
 */
#include "protocol/process_snapshot.h"

#include "foundation/os_helpers.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace
{

// Weak entries: an icon no snapshot holds any more is gone, and its entry
// is swept out once the table has doubled since the last sweep.
struct icon_pool {
    // Guards entries and sweep_at, so snapshot__icon_share and snapshot__icons_held may run on any
    // thread.
    std::mutex lock;
    // A multimap because different icons may share a hash; a match is confirmed by comparing the
    // bytes.
    std::unordered_multimap<size_t, std::weak_ptr<const byte_vector>> entries;
    // Size at which the next insertion first sweeps out expired entries.
    size_t sweep_at = 64;
};

icon_pool& pool()
{
    static icon_pool* p = new icon_pool; // outlives every static holder
    return *p;
}

// Hashes the raw bytes, so equal byte vectors always land in the same bucket.
size_t hash_of(const byte_vector& bytes)
{
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace

snapshot__icon snapshot__icon_share(const byte_vector& bytes)
{
    // Empty bytes get no shared copy and no pool entry; icon_bytes then returns its empty vector.
    if (bytes.empty())
        return nullptr;
    const size_t h = hash_of(bytes);
    icon_pool& p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    // Only entries with the same hash are checked; lock() gives null for an icon whose last holder
    // is gone, and the byte comparison rules out a hash collision.
    auto [first, last] = p.entries.equal_range(h);
    for (auto it = first; it != last; ++it)
        if (snapshot__icon held = it->second.lock(); held && *held == bytes)
            return held;
    // Sweeps only when a new entry is about to go in. With 64 entries of which 50 are live, 14 are
    // erased and the next sweep waits for 100; with 10 live, the floor keeps it at 64.
    if (p.entries.size() >= p.sweep_at) {
        for (auto it = p.entries.begin(); it != p.entries.end();)
            it = it->second.expired() ? p.entries.erase(it) : std::next(it);
        p.sweep_at = std::max<size_t>(64, 2 * p.entries.size());
    }
    // The caller owns the copy; the pool keeps only a weak reference, so the bytes go with their
    // last holder.
    snapshot__icon made = std::make_shared<const byte_vector>(bytes);
    p.entries.emplace(h, made);
    return made;
}

// Counts live copies only; expired entries not yet swept are not counted.
size_t snapshot__icons_held()
{
    icon_pool& p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    size_t n = 0;
    for (const auto& [h, weak] : p.entries)
        n += weak.expired() ? 0 : 1;
    return n;
}

const byte_vector& process_info__snapshot::icon_bytes() const
{
    static const byte_vector none;
    // A static empty vector, so the returned reference stays valid when there is no icon.
    return icon_pixels ? *icon_pixels : none;
}

snapshot__text::snapshot__text(CStdStr<wchar_t> text)
{
    // Held for as long as the process lives: no spare room (a line cut from
    // a longer one would keep all of the longer one's).
    text.shrink_to_fit();
    // An empty text keeps no pointer, so size() is 0 and str() returns the static empty text.
    if (!text.empty())
        m_text = std::make_shared<const CStdStr<wchar_t>>(std::move(text));
}

const CStdStr<wchar_t>& snapshot__text::str() const
{
    static const CStdStr<wchar_t> none;
    return m_text ? *m_text : none;
}

namespace
{
size_t utf8_bytes_of(wchar_t c)
{
    const auto v = uint32_t(c);
    // Bytes by code unit value; with a 16-bit wchar_t a surrogate half is below 0x10000 and counts
    // three.
    return v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
}
} // namespace

size_t snapshot__chars_within(std::wstring_view text, size_t max_bytes, size_t& bytes)
{
    bytes = 0;
    size_t n = 0;
    for (; n < text.size(); ++n) {
        const size_t b = utf8_bytes_of(text[n]);
        if (b > max_bytes - bytes)
            break;
        bytes += b;
    }
    return n;
}

size_t snapshot__cut_within(std::wstring_view text, size_t max_bytes, size_t& bytes, size_t max_chars)
{
    // Text within the character limit whose every byte fits goes whole, with no mark.
    if (text.size() <= max_chars) {
        const size_t whole = snapshot__chars_within(text, max_bytes, bytes);
        if (whole == text.size())
            return whole;
    }
    // Leaves room for the seven characters of the mark; a max_chars below seven keeps nothing.
    // With max_chars 100 and a 500-character text, most is 93.
    const size_t most = std::min(text.size(), max_chars - std::min(max_chars, snapshot__cut_mark.size()));
    // The byte budget also gives up the mark's 9 bytes. For 500 ASCII characters and max_bytes 50,
    // 41 are kept and bytes ends at 50.
    const size_t kept = snapshot__chars_within(
        text.substr(0, most), max_bytes > snapshot__cut_mark_bytes ? max_bytes - snapshot__cut_mark_bytes : 0,
        bytes);
    // The mark is counted even when no character was kept.
    bytes += snapshot__cut_mark_bytes;
    return kept;
}

bool snapshot__is_cut(std::wstring_view text)
{
    return text.size() >= snapshot__cut_mark.size() &&
           text.substr(text.size() - snapshot__cut_mark.size()) == snapshot__cut_mark;
}

namespace
{
void append_text(Network_Packet& packet, const CStdStr<wchar_t>& text, size_t chars)
{
    // A count at or past the text's length sends it whole without the mark, which is how the
    // one-argument write_packet sends the full line.
    if (chars >= text.size()) {
        packet.append(text);
        return;
    }
    // One copy of the part kept and the mark: a line may run to tens of
    // thousands of characters, and thousands of them go in one list.
    CStdStr<wchar_t> cut;
    cut.reserve(chars + snapshot__cut_mark.size());
    cut.append(text, 0, chars);
    cut.append(snapshot__cut_mark);
    packet.append(cut);
}
} // namespace

void process_info__snapshot::write_packet(Network_Packet& packet) const
{
    write_packet(packet, path_cut{path.size(), 0, 0, true}, command_line.size());
}

void process_info__snapshot::write_wire(Network_Packet& packet) const
{
    // A path counts as whole when the kept characters cover it, which includes chars still at
    // wire_unset.
    const path_cut sent{wire_path.chars, wire_path.tail, wire_path.bytes, wire_path.chars >= path.size()};
    write_packet(packet, sent, wire_command.chars, wire_icon != 0);
}

void process_info__snapshot::write_packet(Network_Packet& packet, const path_cut& path_sent,
                                          size_t command_chars, bool with_icon) const
{
    static const byte_vector no_icon;
    packet.compact();
    packet.append(owner_user);
    packet.append(owner_domain);
    // The order here must match read_packet.
    if (path_sent.whole)
        packet.append(path);
    else
        packet.append(path_cut__text(path, path_sent));
    append_text(packet, command_line.str(), command_chars);
    // Without the icon, 0 by 0 and empty bytes still go out, so the record keeps the same shape
    // for the reader.
    packet.write(is_64bit, start_time, priority_class, priority_error, cpu_now, handle_count, thread_count,
                 affinity, uses_3d, with_icon ? icon_width : 0u, with_icon ? icon_height : 0u,
                 with_icon ? icon_bytes() : no_icon, working_set, private_bytes, pagefile_usage,
                 peak_pagefile_usage, cpu_5min, cpu_1min);
}

bool process_info__snapshot::read_icon(Network_Packet& packet)
{
    byte_vector bytes;
    // Cleared first, so a failed read leaves no icon from the previous record.
    icon_pixels.reset();
    if (!packet.read(bytes))
        return false;
    // Empty bytes come back as null.
    icon_pixels = snapshot__icon_share(bytes);
    return true;
}

bool process_info__snapshot::read_packet(Network_Packet& packet, uint32_t process_id)
{
    // exit_code and running are not on the wire, so they are cleared here and stay cleared.
    pid = process_id;
    changed_groups = 0;
    is_64bit = 0;
    cpu_now = cpu_1min = cpu_5min = 0;
    icon_width = icon_height = 0;
    handle_count = exit_code = thread_count = 0;
    running = uses_3d = 0;
    start_time = 0;
    priority_class = priority_error = 0;
    working_set = private_bytes = pagefile_usage = peak_pagefile_usage = 0;

    CStdStr<wchar_t> line;
    const bool texts =
        packet.read(owner_user) && packet.read(owner_domain) && packet.read(path) && packet.read(line);
    // Assigned even when one of the text reads failed.
    command_line = std::move(line);
    // && stops at the first failed read; the fields read before it keep their new values.
    if (!(texts && packet.read(is_64bit) && packet.read(start_time) && packet.read(priority_class) &&
          packet.read(priority_error) && packet.read(cpu_now) && packet.read(handle_count) &&
          packet.read(thread_count) && packet.read(affinity) && packet.read(uses_3d) &&
          packet.read(icon_width) && packet.read(icon_height) && read_icon(packet)))
        return false;
    return packet.read(working_set) && packet.read(private_bytes) && packet.read(pagefile_usage) &&
           packet.read(peak_pagefile_usage) && packet.read(cpu_5min) && packet.read(cpu_1min);
}

void process_info__snapshot::write_difference(Network_Packet& packet, const process_info__snapshot& p) const
{
    packet.compact();
    // A zero placeholder for the mask, patched once the changed groups are known. If only cpu_now
    // and affinity changed, the mask is 0x12 and the two values follow it.
    const size_t mask_at = packet.payload.size();
    packet.append(uint16_t(0));
    uint16_t mask = 0;
    // Groups are appended in bit order, which read_difference relies on.
    auto group = [&](uint16_t bit, bool changed, const auto& value) {
        if (changed) {
            mask |= bit;
            packet.append(value);
        }
    };
    group(snapshot_group__priority_class, priority_class != p.priority_class, priority_class);
    group(snapshot_group__cpu_now, cpu_now != p.cpu_now, cpu_now);
    group(snapshot_group__handle_count, handle_count != p.handle_count, handle_count);
    group(snapshot_group__thread_count, thread_count != p.thread_count, thread_count);
    group(snapshot_group__affinity, affinity != p.affinity, affinity);
    group(snapshot_group__uses_3d, uses_3d != p.uses_3d, uses_3d);
    group(snapshot_group__working_set, working_set != p.working_set, working_set);
    group(snapshot_group__private_bytes, private_bytes != p.private_bytes, private_bytes);
    group(snapshot_group__pagefile_usage, pagefile_usage != p.pagefile_usage, pagefile_usage);
    group(snapshot_group__peak_pagefile_usage, peak_pagefile_usage != p.peak_pagefile_usage,
          peak_pagefile_usage);
    group(snapshot_group__cpu_5min, cpu_5min != p.cpu_5min, cpu_5min);
    group(snapshot_group__cpu_1min, cpu_1min != p.cpu_1min, cpu_1min);
    packet.patch_u16(mask_at, mask);
}

bool process_info__snapshot::read_difference(Network_Packet& packet)
{
    changed_groups = 0;
    uint16_t mask = 0;
    // Bits above 0xFFF name groups whose size is unknown.
    if (!packet.read(mask) || (mask & ~uint16_t(snapshot_group__all)) != 0)
        return false;
    // An absent group reads nothing and its field keeps its earlier value.
    auto group = [&](uint16_t bit, auto& field) { return (mask & bit) == 0 || packet.read(field); };
    const bool ok =
        group(snapshot_group__priority_class, priority_class) && group(snapshot_group__cpu_now, cpu_now) &&
        group(snapshot_group__handle_count, handle_count) &&
        group(snapshot_group__thread_count, thread_count) && group(snapshot_group__affinity, affinity) &&
        group(snapshot_group__uses_3d, uses_3d) && group(snapshot_group__working_set, working_set) &&
        group(snapshot_group__private_bytes, private_bytes) &&
        group(snapshot_group__pagefile_usage, pagefile_usage) &&
        group(snapshot_group__peak_pagefile_usage, peak_pagefile_usage) &&
        group(snapshot_group__cpu_5min, cpu_5min) && group(snapshot_group__cpu_1min, cpu_1min);
    // On failure changed_groups stays 0, though groups read before the failure are already
    // applied.
    if (!ok)
        return false;
    changed_groups = mask;
    return true;
}

CStdStr<wchar_t> process_info__snapshot::priority_name() const
{
    return priority_class__to_name(priority_class);
}

int32_t process_info__snapshot::priority_level() const
{
    // Ranks the five listed classes 1 to 5 for sorting; any other class ranks 0.
    switch (priority_class) {
    case 0x4000:
        return 1;
    case 0x20:
        return 2;
    case 0x8000:
        return 3;
    case 0x80:
        return 4;
    case 0x100:
        return 5;
    case priority_class__unreadable:
        // Unreadable classes sort below every real one, by their error code.
        return priority_error == priority_error__none ? 0 : static_cast<int32_t>(0u - priority_error);
    default:
        return 0;
    }
}

bool process_info__snapshot::priority_known() const
{
    // Known only when reading the class raised no error and the class is not the unreadable
    // marker.
    return priority_error == priority_error__none && priority_class != priority_class__unreadable;
}
