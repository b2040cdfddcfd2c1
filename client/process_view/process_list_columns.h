#pragma once
// The nineteen columns of the process list: caption, the difference group
// that covers each value, the cell text and the typed key the column sorts by.
// A row keeps every column's text and key, written from a snapshot; a
// difference rewrites only the columns whose group changed.
#include "foundation/network_packet.h"
#include "protocol/process_snapshot.h"

#include <QImage>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

enum client__process_list__column_index : int {
    plc__pid = 0,
    plc__executable,
    plc__start_time,
    plc__user,
    plc__bit,
    plc__priority,
    plc__affinity,
    plc__cpu_now,
    plc__cpu_1min,
    plc__cpu_5min,
    plc__handles,
    plc__threads,
    plc__private,
    plc__working_set,
    plc__pagefile,
    plc__pagefile_peak,
    plc__3d,
    plc__full_path,
    plc__cmdline,
};
inline constexpr int client__process_list__column_count = 19;
// Columns whose value never changes during a process's life.
inline constexpr uint32_t client__process_list__no_difference_bit = 0xFFFFFFFF;

struct client__process_list__column {
    const wchar_t* caption;
    uint32_t difference_bit;
};
const std::array<client__process_list__column, client__process_list__column_count>&
client__process_list__columns();

// One icon as the rows hold it: the bytes as received, still packed. Every
// row with the same icon holds the same one; the decoded pictures are the
// delegate's, and only for rows in view (process_list_icons.h).
struct client__process_list__icon {
    snapshot__icon packed;
    uint32_t width = 0, height = 0;
};
// The shared icon for these bytes and sides (GUI thread only); null for none.
std::shared_ptr<client__process_list__icon> client__process_list__share_icon(const snapshot__icon& packed,
                                                                             uint32_t width, uint32_t height);

// A cell whose text changed since its width was last measured.
inline constexpr uint16_t client__process_list__unmeasured = 0xFFFF;
constexpr std::array<uint16_t, client__process_list__column_count> client__process_list__unmeasured_widths()
{
    std::array<uint16_t, client__process_list__column_count> widths{};
    widths.fill(client__process_list__unmeasured);
    return widths;
}

// One process as the list holds it: the texts shown and the keys sorted by.
struct client__process_list__row {
    uint32_t pid = 0;
    std::array<QString, client__process_list__column_count> text;
    // The width each cell's text needs as the view draws it, measured once
    // after the text changed (process_list_widths.h).
    std::array<uint16_t, client__process_list__column_count> width =
        client__process_list__unmeasured_widths();

    // typed keys
    uint64_t start_time = 0;
    uint8_t bit_key = 0; // 32-bit 1, 64-bit 2, not determined 0
    int32_t priority_level = 0;
    double cpu_now = 0, cpu_1min = 0, cpu_5min = 0; // finite, never below 0
    uint32_t handles = 0, threads = 0;
    uint64_t private_bytes = 0, working_set = 0, pagefile = 0, pagefile_peak = 0;
    uint8_t uses_3d = 0;
    // the natural-order columns compare these UTF-8 forms
    std::string exe_utf8, user_utf8, affinity_utf8, path_utf8, cmdline_utf8;

    // what the actions menu acts on
    CStdStr<wchar_t> full_path;
    uint32_t priority_class = 0;
    uint32_t priority_error = 0;
    byte_vector affinity;

    // Shared with every row showing the same icon; null without one.
    std::shared_ptr<client__process_list__icon> icon;

    // Display position in the model, kept current by the model.
    int position = 0;
    // When the row came into the list, counting up: the actions menu takes
    // the selected processes in this order, whatever the sort.
    uint64_t added = 0;
};

// Writes the cell text and key of one column from the snapshot.
void client__process_list__set_cell(client__process_list__row& row, int column,
                                    const process_info__snapshot& s);
// "key(a) < key(b)" of one column (the text columns in natural order).
bool client__process_list__less(const client__process_list__row& a, const client__process_list__row& b,
                                int column);

// Helpers of the cell texts.
QString client__process_list__affinity_text(const byte_vector& flags);
QString client__process_list__kib_text(uint64_t bytes);
// A load the server sent: non-finite and negative values become 0.
double client__process_list__clean_load(double value);

// The icon as drawn: the server's pixels, or a null image when they do not
// inflate to exactly width × height × 4 bytes or a side is 0 or above 256.
QImage client__process_list__decode_icon(const byte_vector& packed, uint32_t width, uint32_t height);
