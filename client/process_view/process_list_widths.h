#pragma once
// What the column fit knows of the rows' widths. Each row keeps, per column,
// the width its cell needs, measured once after the cell's text changed; each
// column counts its measured rows by that width. The widest cell of a column
// is then at hand after any change without measuring a row again, however
// many rows the list holds: a row that goes or changes takes its count away,
// and the widest moves down only past widths no row has.
#include "client/process_view/process_list_columns.h"

#include <array>
#include <cstdint>
#include <vector>

// Cells wider than this count as this wide; no column is fitted wider.
inline constexpr int client__process_list__widest_cell = 10000;

class client__process_list__widths
{
  public:
    client__process_list__widths();

    // The row's cell is measured: its width counts from now on.
    void count(client__process_list__row& row, int column, int width);
    // The cell's text is about to change: its width no longer counts.
    void forget(client__process_list__row& row, int column);
    // The row leaves the list: none of its widths count.
    void forget(const client__process_list__row& row);
    // Every row left the list; rows measured before must not be counted off.
    void clear();
    // The widest measured cell of the column; 0 while none is measured.
    int widest(int column) const;

  private:
    struct column_counts {
        std::vector<uint32_t> rows_by_width; // index: width
        int widest = 0;                      // highest width with rows (or 0)
    };
    void take(column_counts& counts, int width);
    std::array<column_counts, client__process_list__column_count> columns;
};
