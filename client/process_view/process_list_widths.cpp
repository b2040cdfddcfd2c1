/*
 * Keeps, per column, a count of measured rows for each cell width, so that the column's widest
 * cell is known without measuring again. count files a row's width under its bucket, forget takes
 * it back out, and take lowers the widest past buckets that went empty. The width a row stores is
 * the only record of which bucket holds it, so forget must run before the cell's text changes.
 * clear zeroes the counts while rows keep their stored widths; take then ignores those stale
 * widths.
 */
#include "client/process_view/process_list_widths.h"

#include <algorithm>

client__process_list__widths::client__process_list__widths()
{
    for (column_counts& c : columns)
        c.rows_by_width.assign(size_t(client__process_list__widest_cell) + 1, 0);
}

void client__process_list__widths::count(client__process_list__row& row, int column, int width)
{
    column_counts& c = columns[size_t(column)];
    // A row measured again first leaves its old bucket, so it is never counted twice.
    if (row.width[size_t(column)] != client__process_list__unmeasured)
        take(c, row.width[size_t(column)]);
    // A width of 12000 is counted in bucket 10000, and a negative width is counted in bucket 0.
    width = std::clamp(width, 0, client__process_list__widest_cell);
    row.width[size_t(column)] = uint16_t(width);
    ++c.rows_by_width[size_t(width)];
    c.widest = std::max(c.widest, width);
}

void client__process_list__widths::forget(client__process_list__row& row, int column)
{
    uint16_t& width = row.width[size_t(column)];
    if (width == client__process_list__unmeasured)
        return;
    take(columns[size_t(column)], width);
    width = client__process_list__unmeasured;
}

void client__process_list__widths::forget(const client__process_list__row& row)
{
    for (int column = 0; column < client__process_list__column_count; ++column)
        if (row.width[size_t(column)] != client__process_list__unmeasured)
            take(columns[size_t(column)], row.width[size_t(column)]);
}

void client__process_list__widths::clear()
{
    for (column_counts& c : columns) {
        std::fill(c.rows_by_width.begin(), c.rows_by_width.end(), 0);
        c.widest = 0;
    }
}

int client__process_list__widths::widest(int column) const
{
    return columns[size_t(column)].widest;
}

void client__process_list__widths::take(column_counts& c, int width)
{
    uint32_t& n = c.rows_by_width[size_t(width)];
    if (n == 0)
        return; // counted before a clear
    --n;
    // Down past widths no row has: a walk over at most the column's widest
    // width, a few microseconds, and only when its last row of that width went.
    while (c.widest > 0 && c.rows_by_width[size_t(c.widest)] == 0)
        --c.widest;
}
