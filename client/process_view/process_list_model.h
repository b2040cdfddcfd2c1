#pragma once
// The process list's table: one row per process of the server's list, kept
// in the order of the sort column. Rows are found by pid through a hash; a
// difference rewrites only the columns whose group changed. Removed rows
// leave the others in order, new rows are inserted at their places, and a
// row whose sort key was written moves to its place: the whole list is
// sorted again only on request or when a full list is complete; many rows
// at once are sorted among themselves and merged in. Sorting
// moves persistent indexes (layoutAboutToBeChanged / layoutChanged), so the
// view's selection and current row follow their processes. An id listed
// again with another start time is another process: its row goes, with its
// selection, and a new one comes. A full list that arrives in parts is
// built apart and shown once complete, the previous list shown meanwhile; a
// new sort order reaches it too, its rows sorted again a share per part.
// A full list (or a rebuild) over rows shown keeps the row of each process
// still listed with the same start and image, and reaches the view as the
// rows that went, came, changed or moved; only over no rows is it a reset.
// GUI thread only.
#include "client/net/network_client.h"
#include "client/process_view/process_list_columns.h"
#include "client/process_view/process_list_widths.h"

#include <QAbstractTableModel>

#include <algorithm>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class client__process_list__model : public QAbstractTableModel
{
    Q_OBJECT

  public:
    explicit client__process_list__model(QObject* parent = nullptr);
    ~client__process_list__model() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Applies one update as the network client left it in the record (called
    // with the record's lock held). With `rebuild` every row is rebuilt from
    // the whole map, whatever kind of update it was; the record's added list
    // is then rewritten to every id in ascending order.
    void apply_update(CQUM_Client__process_data& data, bool rebuild);
    // Removes every row.
    void clear_rows();

    // Sorts by the column (descending with `reverse`) and remembers it.
    void sort_by(int column, bool reverse);
    int sort_column() const { return sort_column_; }
    bool sort_reverse() const { return sort_reverse_; }

    // Columns whose cells an update wrote or whose rows went; the view fits
    // them and clears them.
    std::vector<uint8_t>& column_fit_pending() { return column_fit_pending_; }
    // The widths the rows' cells need, counted per column.
    const client__process_list__widths& widths() const { return widths_; }
    // Measures the cells of the chosen columns not measured since their
    // text changed, as long as go_on() holds (asked before every cell); true
    // when none is left. Only rows written since the last call are looked at:
    // a call after a second of changes costs what the changes cost.
    bool measure_cells(const std::vector<uint8_t>& columns,
                       const std::function<int(const client__process_list__row&, int)>& measure,
                       const std::function<bool()>& go_on);
    // Every cell is to be measured again (the font changed).
    void forget_widths();
    // Every row is looked at again by the next measuring (a column that was
    // not measured while hidden is shown).
    void measure_all_rows();
    // Columns written by the last update.
    const std::vector<uint8_t>& column_changed() const { return column_changed_; }
    // How many times all rows were sorted (tests see which updates re-sorted).
    uint64_t sort_count() const { return sort_count_; }
    // A full list is arriving in parts: the rows shown are the previous list's.
    bool building() const { return staging; }
    // Frees rows of a replaced list for up to about this long; true when
    // some are left.
    bool free_retired(int budget_ms);

    // Whether the last update wrote this row's sort key: such a row may have
    // moved for its own sake, where the others moved only as rows came or
    // went before them.
    bool sort_key_written(const client__process_list__row* row) const
    {
        return std::binary_search(key_written.begin(), key_written.end(), row);
    }

    const client__process_list__row* row_at(int position) const;
    // Null when no row has that pid.
    const client__process_list__row* row_of(uint32_t pid) const;

  private:
    // Up to this many rows are placed one by one; more are sorted at once.
    static constexpr size_t place_one_by_one_limit = 64;
    // Rows a part of a full list merges at most (a few milliseconds).
    static constexpr size_t merge_rows_per_part = 8192;
    // Rows of a list in the making sorted again per part after the order
    // changed (about as long as a merge of the rows above).
    static constexpr size_t resort_rows_per_part = 1024;
    // The position of a row not yet in the list.
    static constexpr int not_placed = -1;

    using pid_index = std::unordered_map<uint32_t, client__process_list__row*>;
    std::unique_ptr<client__process_list__row> new_row(uint32_t pid, pid_index& index);
    // Rows for these ids of the record, into the list given (an id already
    // there is rewritten, not listed twice).
    // Returns how many were rewritten.
    size_t build_rows(const CQUM_Client__process_data& data, const std::vector<uint32_t>& pids,
                      std::vector<std::unique_ptr<client__process_list__row>>& into, pid_index& index);
    // An empty staged list, a merge left over from an earlier one dropped.
    void begin_staging();
    // The staged list, sorted once, takes the place of the rows shown.
    void install_staged();
    // The staged list becomes the list shown row by row: a process still
    // listed keeps its row, rewritten, and the others come and go.
    void take_staged();
    // Sorts the staged rows from `first` on as a run of their own.
    void sort_staged(size_t first);
    // The order changed while a list is in the making: its rows so far queue
    // to be sorted again, a share per part.
    void restart_staged_order();
    // Moves up to a share of the queued rows back as a run of their own;
    // true when none are left.
    bool feed_staged();
    // Merges runs for up to `budget` rows: the newest two when the newer is
    // no shorter (all of them with `whole`). True when no merge is left.
    bool merge_staged(size_t budget, bool whole);
    // Moves rows under the view, the persistent indexes following them.
    template <typename Reorder> void relayout(Reorder reorder);
    // Merges the rows from `first` on, in order among themselves, into the
    // rows before them.
    void merge_tail(size_t first);
    // One cell from the snapshot; a measured width of a text that changed
    // no longer counts. True when the text changed.
    bool write_cell(client__process_list__row& row, int column, const process_info__snapshot& s);
    // Every column of the row from the snapshot.
    void write_row(client__process_list__row& row, const process_info__snapshot& s);
    void remove_rows(const std::vector<uint32_t>& pids);
    // Whether a comes before b in the current order.
    bool before(const client__process_list__row& a, const client__process_list__row& b) const;
    // Where the row belongs among the rows in the list.
    size_t sorted_place(const client__process_list__row& row) const;
    void insert_sorted(std::vector<std::unique_ptr<client__process_list__row>>& fresh, bool in_order);
    // Rows of the list whose sort key was written: each to its place.
    void place_moved(std::vector<client__process_list__row*>& moved);
    void sort_rows();
    void renumber(size_t from);

    std::vector<std::unique_ptr<client__process_list__row>> rows; // display order
    pid_index by_pid;
    // A full list arriving in parts is built here, apart from the rows shown,
    // and takes their place once complete.
    std::vector<std::unique_ptr<client__process_list__row>> staged;
    pid_index staged_by_pid;
    bool staging = false;
    // Where each sorted run of the staged rows begins: each part is sorted as
    // it comes and merged with runs no longer than itself, so the sort of the
    // whole list is spread over its parts.
    std::vector<size_t> staged_runs;
    // A staged row was written twice: its run may be out of order.
    bool staged_rewritten = false;
    // Rows of the list in the making waiting to be sorted in the order now in
    // force, from `requeued_next` on, in the order they came (those of parts
    // that arrive meanwhile queue behind the others).
    std::vector<std::unique_ptr<client__process_list__row>> requeued;
    size_t requeued_next = 0;
    // The merge under way, a few thousand rows per call: runs [a, b) and
    // [b, end) of the staged rows into `out`, which then takes their place.
    struct merge_job {
        bool active = false;
        size_t a = 0, b = 0, end = 0, ia = 0, ib = 0;
        std::vector<std::unique_ptr<client__process_list__row>> out;
    };
    merge_job merging;
    // Rows of a replaced list, freed a few at a time.
    std::vector<std::unique_ptr<client__process_list__row>> retired;
    int sort_column_ = plc__executable;
    bool sort_reverse_ = false;
    // Rows whose sort key the last update wrote, in address order.
    std::vector<const client__process_list__row*> key_written;
    std::vector<uint8_t> column_changed_;
    std::vector<uint8_t> column_fit_pending_;
    client__process_list__widths widths_;
    // Rows that may have cells to measure, by pid, from measure_next on (one
    // may be listed more than once). Bounded: past twice the rows it becomes
    // the list of every row.
    std::vector<uint32_t> measure_queue;
    size_t measure_next = 0;
    void queue_measure(uint32_t pid);
    uint64_t sort_count_ = 0;
    uint64_t rows_added_ = 0;
};
