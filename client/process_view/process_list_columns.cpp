/*
 * Holds the per-column logic of the process list: the column table, turning one field of a process
 * snapshot into a row's text and sort key, ordering two rows by a column, and sharing and decoding
 * icons. set_cell stores both the cell's text and the typed key for its column, and less for that
 * column reads only that stored key. Text columns go through text_forms, which caps the drawn text
 * but keeps the whole UTF-8 form for sorting. Icons are shared between rows through a
 * function-local cache keyed by the address of their packed bytes, and are inflated and decoded
 * only when decode_icon is called.
 */
#include "client/process_view/process_list_columns.h"
#include "client/process_view/process_list_delegate.h"

#include "client/config/natural_compare.h"
#include "client/widgets/image_picture.h"
#include "foundation/crypto.h"
#include "foundation/date_time.h"
#include "foundation/encoding.h"
#include "foundation/text.h"
#include "protocol/process_command.h"

#include <cmath>
#include <tuple>
#include <unordered_map>

namespace
{

QString qs(const CStdStr<wchar_t>& text)
{
    return QString::fromStdWString(text);
}

QString load_text(double value)
{
    // Always two decimals, so 3.5 shows as "3.50" and 0 as "0.00".
    return QString::number(value, 'f', 2);
}

// The cell's text and the UTF-8 form its column sorts by, in one pass over
// the wide text: a list of tens of thousands of rows pays for each text once.
// The cell keeps no more than it can draw (and one character to tell it was
// cut); the sort form is whole. Code points no text may hold show as U+FFFD.
void text_forms(const std::wstring& wide, QString& text, std::string& utf8)
{
    // Plain pointer loops: texts run to a million characters, and a debug
    // build pays for every iterator call.
    const wchar_t* const first = wide.data();
    // The first pass only sizes the buffers. The second pass must replace characters and test the
    // limit in exactly the same way, so that it writes exactly `units` UTF-16 units and `bytes`
    // bytes.
    const wchar_t* const last = first + wide.size();
    constexpr qsizetype cell_limit = client__process_list__cell_chars + 1;
    qsizetype units = 0;
    size_t bytes = 0;
    for (const wchar_t* p = first; p != last; ++p) {
        uint32_t c = static_cast<uint32_t>(*p);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        // Counting stops at the limit, but a character above U+FFFF counted at cell_limit - 1 adds
        // 2 and goes one past. The second pass writes that pair whole, because q_end is set from
        // this same count.
        if (units < cell_limit)
            units += c > 0xFFFF ? 2 : 1;
        // UTF-8 length per code point: U+00E9 takes 2 bytes, U+20AC takes 3, U+1F600 takes 4.
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    // Left uninitialized, because the second loop overwrites every one of the `units` units.
    text = QString(units, Qt::Uninitialized);
    utf8.resize(bytes);
    char16_t* q = reinterpret_cast<char16_t*>(text.data());
    char16_t* const q_end = q + units;
    char* u = utf8.data();
    for (const wchar_t* p = first; p != last; ++p) {
        uint32_t c = static_cast<uint32_t>(*p);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        // Once the cell text is full, only the UTF-8 sort form goes on growing.
        if (q != q_end) {
            // Surrogate pair, for example U+1F600: 0xF600 >> 10 = 0x3D gives 0xD83D, and 0xF600 &
            // 0x3FF = 0x200 gives 0xDE00.
            if (c > 0xFFFF) {
                *q++ = char16_t(0xD800 + ((c - 0x10000) >> 10));
                *q++ = char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                *q++ = char16_t(c);
            }
        }
        // For example U+20AC: 0x20AC >> 12 = 2 gives 0xE2, (0x20AC >> 6) & 0x3F = 0x02 gives 0x82,
        // and 0x2C gives 0xAC.
        if (c < 0x80) {
            *u++ = char(c);
        } else if (c < 0x800) {
            *u++ = char(0xC0 | (c >> 6));
            *u++ = char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *u++ = char(0xE0 | (c >> 12));
            *u++ = char(0x80 | ((c >> 6) & 0x3F));
            *u++ = char(0x80 | (c & 0x3F));
        } else {
            *u++ = char(0xF0 | (c >> 18));
            *u++ = char(0x80 | ((c >> 12) & 0x3F));
            *u++ = char(0x80 | ((c >> 6) & 0x3F));
            *u++ = char(0x80 | (c & 0x3F));
        }
    }
}

} // namespace

const std::array<client__process_list__column, client__process_list__column_count>&
client__process_list__columns()
{
    constexpr uint32_t none = client__process_list__no_difference_bit;
    // Entry i describes column i. The table is built once, on the first call, and returned by
    // reference. The second member is a number from 0 to 11, or `none` for columns without one.
    static const std::array<client__process_list__column, client__process_list__column_count> columns = {{
        {L"PID", none},
        {L"Executable", none},
        {L"Start-Time", none},
        {L"User", none},
        {L"Bit [Arch]", none},
        {L"Priority", 0},
        {L"Affinity", 4},
        {L"CPU% [now]", 1},
        {L"CPU% [1min]", 11},
        {L"CPU% [5min]", 10},
        {L"Handles", 2},
        {L"Threads", 3},
        {L"Private KiB", 7},
        {L"Working-Set KiB", 6},
        {L"Pagefile", 8},
        {L"Pagefile *Peak*", 9},
        {L"3D", 5},
        {L"Full-Path", none},
        {L"cmdline", none},
    }};
    return columns;
}

// NaN, infinities and negatives all become 0: -0.5 gives 0, while 250.0 is kept as it is.
double client__process_list__clean_load(double value)
{
    // A NaN key would break the sort's ordering; an infinite one prints badly.
    if (!std::isfinite(value) || value < 0)
        return 0;
    return value;
}

// Runs of nonzero flags become ranges. Flags 1,1,1,0,1 give "0-2, 4": i=0 extends last to 2, i=3
// is skipped, and i=4 stands alone. Flags past snapshot__affinity_entries are ignored, and
// all-zero or empty flags give an empty string.
QString client__process_list__affinity_text(const byte_vector& flags)
{
    QString out;
    const int count = int(std::min<size_t>(flags.size(), snapshot__affinity_entries));
    int i = 0;
    while (i < count) {
        if (flags[size_t(i)] == 0) {
            ++i;
            continue;
        }
        int last = i;
        while (last + 1 < count && flags[size_t(last) + 1] != 0)
            ++last;
        if (!out.isEmpty())
            out += QStringLiteral(", ");
        out += QString::number(i);
        // A single CPU prints alone, as "4" and not "4-4".
        if (last > i)
            out += QStringLiteral("-") + QString::number(last);
        i = last + 1;
    }
    return out;
}

// Integer division truncates: 1536 bytes show as 1 KiB and 1023 bytes as 0 KiB.
QString client__process_list__kib_text(uint64_t bytes)
{
    return qs(ss_format_thousands(bytes / 1024)) + QStringLiteral(" KiB");
}

// Writes the cell's text together with the key that less reads for that column, so each sort
// always matches what is drawn. For a column it does not handle, no key is written.
void client__process_list__set_cell(client__process_list__row& row, int column,
                                    const process_info__snapshot& s)
{
    QString& text = row.text[size_t(column)];
    switch (column) {
    case plc__pid:
        row.pid = s.pid;
        text = QString::number(s.pid);
        break;
    case plc__executable: {
        text_forms(process_path__name(s.path), text, row.exe_utf8);
        // The executable cell also carries the icon, shared with every other row whose packed
        // bytes are the same object.
        row.icon = client__process_list__share_icon(s.icon_pixels, s.icon_width, s.icon_height);
        break;
    }
    case plc__start_time: {
        CDateTime when;
        // Clamped to INT64_MAX before the signed cast, so that a huge value cannot turn negative.
        when.FromTime(int64_t(std::min<uint64_t>(s.start_time, uint64_t(INT64_MAX))), false);
        text = qs(when.ToText(true, true));
        row.start_time = s.start_time;
        break;
    }
    case plc__user: {
        CStdStr<wchar_t> user = s.owner_user;
        // With a domain the text reads DOMAIN\name, without one the bare user name.
        if (!s.owner_domain.empty())
            user = s.owner_domain + L"\\" + s.owner_user;
        text_forms(user, text, row.user_utf8);
        break;
    }
    case plc__bit:
        text = s.is_64bit == 0   ? QStringLiteral("32bit")
               : s.is_64bit == 1 ? QStringLiteral("64bit")
                                 : QStringLiteral("UNKNOWN");
        // Unknown takes 0, 32bit 1 and 64bit 2, so in ascending order unknown rows come first.
        row.bit_key = s.is_64bit == 0 ? 1 : s.is_64bit == 1 ? 2 : 0;
        break;
    case plc__priority:
        text = qs(s.priority_name());
        // Sorted by level rather than by name. Class and error are kept for the actions menu's
        // selection copy.
        row.priority_level = s.priority_level();
        row.priority_class = s.priority_class;
        row.priority_error = s.priority_error;
        break;
    case plc__affinity:
        text = client__process_list__affinity_text(s.affinity);
        // Affinity sorts by this text, compared naturally.
        row.affinity_utf8 = text.toStdString();
        row.affinity = s.affinity;
        break;
    case plc__cpu_now:
        // Cleaned once, so the shown text and the sort key agree.
        row.cpu_now = client__process_list__clean_load(s.cpu_now);
        text = load_text(row.cpu_now);
        break;
    case plc__cpu_1min:
        row.cpu_1min = client__process_list__clean_load(s.cpu_1min);
        text = load_text(row.cpu_1min);
        break;
    case plc__cpu_5min:
        row.cpu_5min = client__process_list__clean_load(s.cpu_5min);
        text = load_text(row.cpu_5min);
        break;
    case plc__handles:
        row.handles = s.handle_count;
        text = QString::number(s.handle_count);
        break;
    case plc__threads:
        row.threads = s.thread_count;
        text = QString::number(s.thread_count);
        break;
    case plc__private:
        row.private_bytes = s.private_bytes;
        text = client__process_list__kib_text(s.private_bytes);
        break;
    case plc__working_set:
        row.working_set = s.working_set;
        text = client__process_list__kib_text(s.working_set);
        break;
    case plc__pagefile:
        row.pagefile = s.pagefile_usage;
        text = client__process_list__kib_text(s.pagefile_usage);
        break;
    case plc__pagefile_peak:
        row.pagefile_peak = s.peak_pagefile_usage;
        text = client__process_list__kib_text(s.peak_pagefile_usage);
        break;
    case plc__3d:
        row.uses_3d = s.uses_3d;
        text = s.uses_3d != 0 ? QStringLiteral("true") : QStringLiteral("false");
        break;
    case plc__full_path:
        row.full_path = s.path;
        text_forms(s.path, text, row.path_utf8);
        break;
    case plc__cmdline:
        text_forms(s.command_line, text, row.cmdline_utf8);
        break;
    default:
        break;
    }
}

// A strict less-than on the keys set_cell stored: rows with equal keys compare false both ways.
// For an unknown column every row compares equal.
bool client__process_list__less(const client__process_list__row& a, const client__process_list__row& b,
                                int column)
{
    switch (column) {
    case plc__pid:
        return a.pid < b.pid;
    case plc__executable:
        // Executable, full path and command line ignore case; user and affinity do not.
        return natural_compare__ignore_case(a.exe_utf8, b.exe_utf8) < 0;
    case plc__start_time:
        return a.start_time < b.start_time;
    case plc__user:
        return natural_compare(a.user_utf8, b.user_utf8) < 0;
    case plc__bit:
        return a.bit_key < b.bit_key;
    case plc__priority:
        return a.priority_level < b.priority_level;
    case plc__affinity:
        return natural_compare(a.affinity_utf8, b.affinity_utf8) < 0;
    case plc__cpu_now:
        return a.cpu_now < b.cpu_now;
    case plc__cpu_1min:
        return a.cpu_1min < b.cpu_1min;
    case plc__cpu_5min:
        return a.cpu_5min < b.cpu_5min;
    case plc__handles:
        return a.handles < b.handles;
    case plc__threads:
        return a.threads < b.threads;
    case plc__private:
        return a.private_bytes < b.private_bytes;
    case plc__working_set:
        return a.working_set < b.working_set;
    case plc__pagefile:
        return a.pagefile < b.pagefile;
    case plc__pagefile_peak:
        return a.pagefile_peak < b.pagefile_peak;
    case plc__3d:
        return a.uses_3d < b.uses_3d;
    case plc__full_path:
        return natural_compare__ignore_case(a.path_utf8, b.path_utf8) < 0;
    case plc__cmdline:
        return natural_compare__ignore_case(a.cmdline_utf8, b.cmdline_utf8) < 0;
    default:
        return false;
    }
}

std::shared_ptr<client__process_list__icon> client__process_list__share_icon(const snapshot__icon& packed,
                                                                             uint32_t width, uint32_t height)
{
    // An empty pointer gives no icon and adds no cache entry.
    if (!packed)
        return nullptr;
    // Keyed by the shared bytes' address: equal bytes arrive as one copy, and
    // an entry that is alive keeps its bytes, so the address is not reused.
    struct key_hash {
        size_t operator()(const std::tuple<const void*, uint32_t, uint32_t>& k) const
        {
            // Mixes the address with both sides, so the same bytes at another size get their own
            // entry.
            return std::hash<const void*>()(std::get<0>(k)) ^ (size_t(std::get<1>(k)) << 20) ^ std::get<2>(k);
        }
    };
    static std::unordered_map<std::tuple<const void*, uint32_t, uint32_t>,
                              std::weak_ptr<client__process_list__icon>, key_hash>
        shared;
    // Expired entries are swept once the map reaches this size. The threshold then becomes twice
    // the survivors, but never below 64: with 10 survivors the next sweep comes at 64, with 50
    // survivors at 100.
    static size_t sweep_at = 64;
    const auto key = std::make_tuple(static_cast<const void*>(packed.get()), width, height);
    auto it = shared.find(key);
    // A live entry is reused. An expired one falls through and is overwritten below.
    if (it != shared.end())
        if (auto held = it->second.lock())
            return held;
    if (shared.size() >= sweep_at) {
        for (auto e = shared.begin(); e != shared.end();)
            e = e->second.expired() ? shared.erase(e) : std::next(e);
        sweep_at = std::max<size_t>(64, 2 * shared.size());
    }
    auto made = std::make_shared<client__process_list__icon>();
    made->packed = packed;
    made->width = width;
    made->height = height;
    shared[key] = made;
    return made;
}

QImage client__process_list__decode_icon(const byte_vector& packed, uint32_t width, uint32_t height)
{
    // A zero side, or one past nana__image__max_side, gives a null image.
    if (width < 1 || height < 1 || width > uint32_t(nana__image__max_side) ||
        height > uint32_t(nana__image__max_side))
        return QImage();
    // In 64 bits: a side near 2^30 would wrap a 32-bit product to a small size.
    const uint64_t expected = uint64_t(width) * uint64_t(height) * 4u;
    byte_vector pixels;
    // One byte more than expected tells an over-long member from an exact one;
    // reserved at once, the buffer is not copied as it grows.
    pixels.reserve(size_t(expected) + 1);
    // For a 16×16 icon 1024 bytes are expected, with 1025 given as the limit. Any other size,
    // whether 1000 or 1025, fails here, as does a failed inflate.
    if (!crypto__gunzip_into(packed, pixels, size_t(expected) + 1) || pixels.size() != expected)
        return QImage();
    // Both sides are bounded by max_side above, so the casts keep their values.
    return nana__image__decode(pixels, int32_t(width), int32_t(height));
}
