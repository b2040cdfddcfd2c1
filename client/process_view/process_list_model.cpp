#include "client/process_view/process_list_model.h"

#include "client/net/client_log.h"
#include "foundation/logbuf.h"
#include "foundation/sync.h"

#include <QElapsedTimer>

#include <algorithm>

client__process_list__model::client__process_list__model(QObject* parent)
    : QAbstractTableModel(parent), column_changed_(client__process_list__column_count, 0),
      column_fit_pending_(client__process_list__column_count, 0)
{
}

client__process_list__model::~client__process_list__model() = default;

int client__process_list__model::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(rows.size());
}

int client__process_list__model::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : client__process_list__column_count;
}

QVariant client__process_list__model::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= int(rows.size()) ||
        index.column() >= client__process_list__column_count)
        return {};
    return rows[size_t(index.row())]->text[size_t(index.column())];
}

QVariant client__process_list__model::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section < 0 ||
        section >= client__process_list__column_count)
        return {};
    return QString::fromWCharArray(client__process_list__columns()[size_t(section)].caption);
}

const client__process_list__row* client__process_list__model::row_at(int position) const
{
    if (position < 0 || position >= int(rows.size()))
        return nullptr;
    return rows[size_t(position)].get();
}

const client__process_list__row* client__process_list__model::row_of(uint32_t pid) const
{
    auto it = by_pid.find(pid);
    return it == by_pid.end() ? nullptr : it->second;
}

void client__process_list__model::renumber(size_t from)
{
    for (size_t i = from; i < rows.size(); ++i)
        rows[i]->position = int(i);
}

void client__process_list__model::clear_rows()
{
    if (rows.empty())
        return;
    beginResetModel();
    rows.clear();
    by_pid.clear();
    widths_.clear();
    measure_queue.clear();
    measure_next = 0;
    std::fill(column_fit_pending_.begin(), column_fit_pending_.end(), 1);
    endResetModel();
}

void client__process_list__model::remove_rows(const std::vector<uint32_t>& pids)
{
    std::vector<int> positions;
    positions.reserve(pids.size());
    for (uint32_t pid : pids) {
        auto it = by_pid.find(pid);
        if (it == by_pid.end())
            continue;
        positions.push_back(it->second->position);
        widths_.forget(*it->second);
        by_pid.erase(it);
    }
    if (positions.empty())
        return;
    // A row that goes may have been the widest of its columns.
    std::fill(column_fit_pending_.begin(), column_fit_pending_.end(), 1);
    std::sort(positions.begin(), positions.end());
    // From the bottom up in runs of neighbours, so the positions still to
    // remove stay valid.
    size_t end = positions.size();
    while (end > 0) {
        size_t begin = end - 1;
        while (begin > 0 && positions[begin - 1] + 1 == positions[begin])
            --begin;
        const int first = positions[begin], last = positions[end - 1];
        beginRemoveRows({}, first, last);
        rows.erase(rows.begin() + first, rows.begin() + last + 1);
        endRemoveRows();
        end = begin;
    }
    renumber(size_t(positions.front()));
}

std::unique_ptr<client__process_list__row> client__process_list__model::new_row(uint32_t pid,
                                                                                pid_index& index)
{
    auto row = std::make_unique<client__process_list__row>();
    row->position = not_placed;
    row->added = rows_added_++;
    index.emplace(pid, row.get());
    return row;
}

size_t client__process_list__model::build_rows(const CQUM_Client__process_data& data,
                                               const std::vector<uint32_t>& pids,
                                               std::vector<std::unique_ptr<client__process_list__row>>& into,
                                               pid_index& index)
{
    size_t rewritten = 0;
    for (uint32_t pid : pids) {
        // Only ids the record holds get a row: the comparators rely on
        // every row having every key.
        auto snapshot = data.map.find(pid);
        if (snapshot == data.map.end())
            continue;
        auto existing = index.find(pid);
        if (existing != index.end()) {
            // An id added twice is rewritten, not listed twice.
            write_row(*existing->second, snapshot->second);
            ++rewritten;
            continue;
        }
        into.push_back(new_row(pid, index));
        write_row(*into.back(), snapshot->second);
    }
    return rewritten;
}

void client__process_list__model::sort_staged(size_t first)
{
    if (first >= staged.size())
        return;
    std::stable_sort(staged.begin() + std::ptrdiff_t(first), staged.end(),
                     [this](const auto& a, const auto& b) { return before(*a, *b); });
    staged_runs.push_back(first);
}

bool client__process_list__model::merge_staged(size_t budget, bool whole)
{
    merge_job& m = merging;
    while (budget > 0) {
        if (!m.active) {
            if (staged_runs.size() < 2)
                return true;
            const size_t b = staged_runs.back(), a = staged_runs[staged_runs.size() - 2];
            if (!whole && staged.size() - b < b - a)
                return true;
            m.active = true;
            m.a = m.ia = a;
            m.b = m.ib = b;
            m.end = staged.size();
            m.out.clear();
            m.out.reserve(m.end - m.a);
        }
        // Equal rows keep the order they came in: the earlier run's first.
        for (; budget > 0 && (m.ia < m.b || m.ib < m.end); --budget) {
            const bool take_b = m.ia == m.b || (m.ib < m.end && before(*staged[m.ib], *staged[m.ia]));
            m.out.push_back(std::move(staged[take_b ? m.ib++ : m.ia++]));
        }
        if (m.ia < m.b || m.ib < m.end)
            return false;
        std::move(m.out.begin(), m.out.end(), staged.begin() + std::ptrdiff_t(m.a));
        m.out.clear();
        m.active = false;
        staged_runs.erase(std::find(staged_runs.begin(), staged_runs.end(), m.b));
    }
    return !m.active && staged_runs.size() < 2;
}

void client__process_list__model::begin_staging()
{
    staging = true;
    staged.clear();
    staged_by_pid.clear();
    staged_runs.clear();
    staged_rewritten = false;
    merging = merge_job();
    requeued.clear();
    requeued_next = 0;
}

void client__process_list__model::restart_staged_order()
{
    // Runs sorted by another column cannot be merged by this one: every row
    // so far queues again, the merge under way put back where it began.
    std::vector<std::unique_ptr<client__process_list__row>> queue;
    queue.reserve(staged.size() + requeued.size() - requeued_next);
    for (size_t i = 0; i < staged.size(); ++i) {
        if (merging.active && i == merging.a)
            for (auto& row : merging.out)
                queue.push_back(std::move(row));
        if (staged[i])
            queue.push_back(std::move(staged[i]));
    }
    for (size_t i = requeued_next; i < requeued.size(); ++i)
        queue.push_back(std::move(requeued[i]));
    requeued = std::move(queue);
    requeued_next = 0;
    staged.clear();
    staged_runs.clear();
    merging = merge_job();
}

bool client__process_list__model::feed_staged()
{
    if (requeued_next < requeued.size()) {
        const size_t first = staged.size();
        const size_t end = std::min(requeued.size(), requeued_next + resort_rows_per_part);
        for (; requeued_next < end; ++requeued_next)
            staged.push_back(std::move(requeued[requeued_next]));
        sort_staged(first);
    }
    if (requeued_next < requeued.size())
        return false;
    requeued.clear();
    requeued_next = 0;
    return true;
}

void client__process_list__model::install_staged()
{
    staging = false;
    // Rows still queued (only when the list is sorted whole below anyway).
    if (requeued_next < requeued.size()) {
        for (size_t i = requeued_next; i < requeued.size(); ++i)
            staged.push_back(std::move(requeued[i]));
        staged_rewritten = true;
    }
    requeued.clear();
    requeued_next = 0;
    const bool written = !staged.empty();
    if (written)
        ++sort_count_;
    // A merge under way is finished first: its rows are out of the list.
    merge_staged(staged.size() + 1, !staged_rewritten);
    if (staged_runs.empty() || staged_rewritten)
        std::stable_sort(staged.begin(), staged.end(),
                         [this](const auto& a, const auto& b) { return before(*a, *b); });
    staged_runs.clear();
    staged_rewritten = false;
    if (!rows.empty()) {
        take_staged();
        return;
    }
    beginResetModel();
    rows.swap(staged);
    by_pid.swap(staged_by_pid);
    renumber(0);
    // Nothing was shown: every row is new.
    widths_.clear();
    measure_all_rows();
    std::fill(column_fit_pending_.begin(), column_fit_pending_.end(), 1);
    endResetModel();
    // Freeing tens of thousands of rows at once would hold the GUI thread.
    for (auto& row : staged)
        retired.push_back(std::move(row));
    staged.clear();
    staged_by_pid.clear();
    std::fill(column_changed_.begin(), column_changed_.end(), written ? 1 : 0);
}

namespace
{

// A row of the list and one of a list sent whole again are the same process:
// the same id, start and image (the server sends a process that ran another
// program as its removal and addition).
bool same_process(const client__process_list__row& a, const client__process_list__row& b)
{
    return a.pid == b.pid && a.start_time == b.start_time && a.full_path == b.full_path;
}

} // namespace

void client__process_list__model::take_staged()
{
    // A list sent whole again (each reconnection, a server that resends it)
    // is mostly the processes shown: each keeps its row, with its selection
    // and place, and the view hears only of what differs, as from a
    // difference, so the rows around the pointer and in view hold.
    std::fill(column_changed_.begin(), column_changed_.end(), 0);
    std::vector<uint32_t> gone;
    for (const auto& row : rows) {
        const auto listed = staged_by_pid.find(row->pid);
        if (listed == staged_by_pid.end() || !same_process(*row, *listed->second))
            gone.push_back(row->pid);
    }
    std::sort(gone.begin(), gone.end());
    remove_rows(gone);
    std::vector<client__process_list__row*> moved;
    std::vector<std::unique_ptr<client__process_list__row>> fresh;
    for (auto& listed : staged) {
        const auto kept = by_pid.find(listed->pid);
        if (kept == by_pid.end()) {
            queue_measure(listed->pid);
            fresh.push_back(std::move(listed));
            continue;
        }
        client__process_list__row& row = *kept->second;
        int first = -1, last = -1;
        for (int c = 0; c < client__process_list__column_count; ++c) {
            if (row.text[size_t(c)] == listed->text[size_t(c)])
                continue;
            widths_.forget(row, c);
            column_changed_[size_t(c)] = 1;
            column_fit_pending_[size_t(c)] = 1;
            if (first < 0)
                first = c;
            last = c;
        }
        if (before(row, *listed) || before(*listed, row))
            moved.push_back(&row);
        // The row takes the new values and keeps what makes it this row.
        const int position = row.position;
        const uint64_t added = row.added;
        const auto width = row.width;
        row = std::move(*listed);
        row.position = position;
        row.added = added;
        row.width = width;
        if (first >= 0) {
            queue_measure(row.pid);
            emit dataChanged(index(position, first), index(position, last));
        }
        retired.push_back(std::move(listed));
    }
    for (auto& row : fresh)
        by_pid[row->pid] = row.get();
    place_moved(moved);
    key_written.assign(moved.begin(), moved.end());
    if (!fresh.empty())
        std::fill(column_changed_.begin(), column_changed_.end(), 1);
    // In order already: the staged list was sorted.
    insert_sorted(fresh, true);
    staged.clear();
    staged_by_pid.clear();
}

bool client__process_list__model::free_retired(int budget_ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!retired.empty()) {
        for (int i = 0; i < 256 && !retired.empty(); ++i)
            retired.pop_back();
        if (clock.elapsed() >= budget_ms)
            break;
    }
    if (retired.empty())
        retired.shrink_to_fit();
    return !retired.empty();
}

template <typename Reorder> void client__process_list__model::relayout(Reorder reorder)
{
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    std::vector<client__process_list__row*> owners;
    owners.reserve(size_t(before.size()));
    for (const QModelIndex& i : before)
        owners.push_back(i.row() < int(rows.size()) ? rows[size_t(i.row())].get() : nullptr);
    reorder();
    renumber(0);
    QModelIndexList after;
    after.reserve(before.size());
    for (qsizetype i = 0; i < before.size(); ++i)
        after.push_back(owners[size_t(i)] ? index(owners[size_t(i)]->position, before[i].column())
                                          : QModelIndex());
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void client__process_list__model::merge_tail(size_t first)
{
    // Equal rows keep the listed ones first, as placing each after its
    // equals would.
    relayout([this, first] {
        std::inplace_merge(rows.begin(), rows.begin() + std::ptrdiff_t(first), rows.end(),
                           [this](const auto& a, const auto& b) { return before(*a, *b); });
    });
}

bool client__process_list__model::write_cell(client__process_list__row& row, int column,
                                             const process_info__snapshot& s)
{
    // Most rewrites of a difference group leave some of its texts as they
    // were: those keep their width (only rows shown are measured) and are
    // not painted again.
    const QString before = row.text[size_t(column)];
    client__process_list__set_cell(row, column, s);
    const bool changed = row.text[size_t(column)] != before;
    if (changed && row.width[size_t(column)] != client__process_list__unmeasured)
        widths_.forget(row, column);
    return changed;
}

void client__process_list__model::write_row(client__process_list__row& row, const process_info__snapshot& s)
{
    for (int c = 0; c < client__process_list__column_count; ++c) {
        write_cell(row, c, s);
        column_changed_[size_t(c)] = 1;
        column_fit_pending_[size_t(c)] = 1;
    }
}

void client__process_list__model::queue_measure(uint32_t pid)
{
    // The row may not be among the rows yet (a new one is placed last).
    if (measure_queue.size() - measure_next > 2 * rows.size() + 1024)
        measure_all_rows();
    measure_queue.push_back(pid);
}

void client__process_list__model::measure_all_rows()
{
    measure_queue.clear();
    measure_next = 0;
    measure_queue.reserve(rows.size());
    for (const auto& row : rows)
        measure_queue.push_back(row->pid);
}

bool client__process_list__model::measure_cells(
    const std::vector<uint8_t>& columns,
    const std::function<int(const client__process_list__row&, int)>& measure,
    const std::function<bool()>& go_on)
{
    for (; measure_next < measure_queue.size(); ++measure_next) {
        auto it = by_pid.find(measure_queue[measure_next]);
        if (it == by_pid.end())
            continue; // gone
        client__process_list__row& row = *it->second;
        for (int c = 0; c < client__process_list__column_count; ++c) {
            if (columns[size_t(c)] == 0 || row.width[size_t(c)] != client__process_list__unmeasured)
                continue;
            if (!go_on())
                return false;
            widths_.count(row, c, measure(row, c));
        }
    }
    measure_queue.clear();
    measure_next = 0;
    return true;
}

void client__process_list__model::forget_widths()
{
    widths_.clear();
    for (auto& row : rows)
        row->width = client__process_list__unmeasured_widths();
    measure_all_rows();
}

bool client__process_list__model::before(const client__process_list__row& a,
                                         const client__process_list__row& b) const
{
    return sort_reverse_ ? client__process_list__less(b, a, sort_column_)
                         : client__process_list__less(a, b, sort_column_);
}

size_t client__process_list__model::sorted_place(const client__process_list__row& row) const
{
    // After its equals, as a stable sort would leave a row that came last.
    return size_t(std::upper_bound(rows.begin(), rows.end(), &row,
                                   [this](const client__process_list__row* r, const auto& other) {
                                       return before(*r, *other);
                                   }) -
                  rows.begin());
}

void client__process_list__model::insert_sorted(
    std::vector<std::unique_ptr<client__process_list__row>>& fresh, bool in_order)
{
    if (fresh.empty())
        return;
    if (fresh.size() > place_one_by_one_limit) {
        // Many at once: in order among themselves, then merged in, which
        // costs one pass over the list rather than a sort of all of it.
        if (!in_order)
            std::stable_sort(fresh.begin(), fresh.end(),
                             [this](const auto& a, const auto& b) { return before(*a, *b); });
        const int first = int(rows.size());
        beginInsertRows({}, first, first + int(fresh.size()) - 1);
        for (auto& row : fresh)
            rows.push_back(std::move(row));
        renumber(size_t(first));
        endInsertRows();
        merge_tail(size_t(first));
        return;
    }
    for (auto& row : fresh) {
        const size_t at = sorted_place(*row);
        beginInsertRows({}, int(at), int(at));
        rows.insert(rows.begin() + std::ptrdiff_t(at), std::move(row));
        renumber(at);
        endInsertRows();
    }
}

void client__process_list__model::place_moved(std::vector<client__process_list__row*>& moved)
{
    std::sort(moved.begin(), moved.end());
    moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
    // The rows were in order before and only these changed their keys: the
    // list is still in order when each of them is with its neighbours.
    auto in_place = [this](const client__process_list__row* row) {
        const size_t at = size_t(row->position);
        return (at == 0 || !before(*row, *rows[at - 1])) &&
               (at + 1 >= rows.size() || !before(*rows[at + 1], *row));
    };
    if (std::all_of(moved.begin(), moved.end(), in_place))
        return;
    // Out with the moved rows, which leaves the others in order, and back in
    // at their places: one by one when few, else in order among themselves
    // and merged in; persistent indexes follow their rows.
    relayout([this, &moved] {
        std::vector<std::unique_ptr<client__process_list__row>> taken;
        taken.reserve(moved.size());
        for (auto& row : rows)
            if (std::binary_search(moved.begin(), moved.end(), row.get()))
                taken.push_back(std::move(row));
        rows.erase(std::remove(rows.begin(), rows.end(), nullptr), rows.end());
        if (taken.size() > place_one_by_one_limit) {
            std::stable_sort(taken.begin(), taken.end(),
                             [this](const auto& a, const auto& b) { return before(*a, *b); });
            const size_t first = rows.size();
            for (auto& row : taken)
                rows.push_back(std::move(row));
            std::inplace_merge(rows.begin(), rows.begin() + std::ptrdiff_t(first), rows.end(),
                               [this](const auto& a, const auto& b) { return before(*a, *b); });
            return;
        }
        for (auto& row : taken) {
            const size_t at = sorted_place(*row);
            rows.insert(rows.begin() + std::ptrdiff_t(at), std::move(row));
        }
    });
}

void client__process_list__model::apply_update(CQUM_Client__process_data& data, bool rebuild)
{
    std::fill(column_changed_.begin(), column_changed_.end(), 0);
    key_written.clear();
    // The first part of a list in parts brings the whole list with it.
    if (rebuild && data.full_update && data.list_begins && !data.list_complete)
        rebuild = false;
    if (rebuild) {
        data.added.clear();
        data.added.reserve(data.map.size());
        for (const auto& entry : data.map)
            data.added.push_back(entry.first);
        begin_staging();
        build_rows(data, data.added, staged, staged_by_pid);
        install_staged();
        return;
    }
    if (data.full_update) {
        if (data.list_begins) {
            begin_staging();
            staged.reserve(data.map.size());
            staged_by_pid.reserve(data.map.size());
        }
        // Without its beginning (the window was hidden meanwhile) the rows
        // were rebuilt from the whole map.
        if (!staging)
            return;
        // After a change of order the rows of this part queue behind those
        // to be sorted again, which go back a share per part.
        const bool queued = requeued_next < requeued.size();
        const size_t first = staged.size();
        if (build_rows(data, data.added, queued ? requeued : staged, staged_by_pid) != 0)
            staged_rewritten = true;
        bool fed = !queued;
        if (!staged_rewritten) {
            if (queued)
                fed = feed_staged();
            else
                sort_staged(first);
            merge_staged(merge_rows_per_part, false);
        }
        if (!data.list_complete)
            return;
        // The last merges take a few more calls rather than one long one.
        if (!staged_rewritten && (!fed || !merge_staged(merge_rows_per_part, true))) {
            data.more = true;
            return;
        }
        install_staged();
        return;
    }
    // A list left unfinished (its connection ended): the rows come from the map.
    if (staging) {
        apply_update(data, true);
        return;
    }

    // Removing rows leaves the others in order; new rows go straight to
    // their places, and only rows whose sort key was written may move.
    remove_rows(data.removed);
    // An id listed again with another start time is another process that
    // took the id: the listed row goes, with its selection, and the new
    // process comes as a new row. With the same start time it is the same
    // process (it ran another program) and its row is rewritten below.
    std::vector<uint32_t> replaced;
    for (uint32_t pid : data.added) {
        const auto snapshot = data.map.find(pid);
        const auto listed = by_pid.find(pid);
        if (snapshot != data.map.end() && listed != by_pid.end() &&
            listed->second->start_time != snapshot->second.start_time)
            replaced.push_back(pid);
    }
    std::sort(replaced.begin(), replaced.end());
    remove_rows(replaced);
    std::vector<client__process_list__row*> moved;
    const auto& columns = client__process_list__columns();
    // One line per update, however many entries a broken one names.
    uint32_t missing = 0, first_missing = 0;
    scope_exit report([&] {
        if (missing == 1)
            client_log__write(
                logbuf__WARNING(LOGBUF__HEADER())
                    .append(logbuf::format(L"Entry of PID \"%u\" not found for differential update",
                                           first_missing)),
                true);
        else if (missing > 1)
            client_log__write(logbuf__WARNING(LOGBUF__HEADER())
                                  .append(logbuf::format(L"Entries of %u PIDs (the first \"%u\") not "
                                                         L"found for differential update",
                                                         missing, first_missing)),
                              true);
    });
    for (uint32_t pid : data.changed) {
        auto snapshot = data.map.find(pid);
        if (snapshot == data.map.end())
            continue;
        const uint16_t mask = snapshot->second.changed_groups;
        auto it = by_pid.find(pid);
        if (it == by_pid.end()) {
            // A replaced row is written whole from the record below.
            if (!std::binary_search(replaced.begin(), replaced.end(), pid) && missing++ == 0)
                first_missing = pid;
            continue;
        }
        if (mask == 0)
            continue;
        client__process_list__row& row = *it->second;
        // Each run of cells whose text changed is painted again, and no
        // other cell: every pixel painted goes to the display.
        bool written = false;
        int run = -1;
        for (int c = 1; c <= client__process_list__column_count; ++c) {
            bool text_changed = false;
            const uint32_t bit =
                c < client__process_list__column_count ? columns[size_t(c)].difference_bit : 16;
            if (bit < 16 && (mask & (1u << bit)) != 0) {
                text_changed = write_cell(row, c, snapshot->second);
                written = true;
                column_changed_[size_t(c)] = 1;
                column_fit_pending_[size_t(c)] = 1;
                if (c == sort_column_)
                    moved.push_back(&row);
            }
            if (text_changed && run < 0)
                run = c;
            if (!text_changed && run >= 0) {
                emit dataChanged(index(row.position, run), index(row.position, c - 1));
                run = -1;
            }
        }
        if (written)
            queue_measure(pid);
    }

    std::vector<std::unique_ptr<client__process_list__row>> fresh;
    for (uint32_t pid : data.added) {
        auto snapshot = data.map.find(pid);
        if (snapshot == data.map.end())
            continue;
        auto existing = by_pid.find(pid);
        queue_measure(pid);
        if (existing == by_pid.end()) {
            fresh.push_back(new_row(pid, by_pid));
            write_row(*fresh.back(), snapshot->second);
            continue;
        }
        // A record of a listed process that ran another program, or an id
        // added twice: the row is rewritten, not listed twice.
        client__process_list__row& row = *existing->second;
        write_row(row, snapshot->second);
        if (row.position == not_placed)
            continue;
        emit dataChanged(index(row.position, 0), index(row.position, client__process_list__column_count - 1));
        moved.push_back(&row);
    }
    place_moved(moved);
    key_written.assign(moved.begin(), moved.end());
    insert_sorted(fresh, false);
}

void client__process_list__model::sort_by(int column, bool reverse)
{
    if (column < 0 || column >= client__process_list__column_count)
        return;
    sort_column_ = column;
    sort_reverse_ = reverse;
    sort_rows();
    // A list in the making takes the new order too.
    if (staging)
        restart_staged_order();
}

void client__process_list__model::sort_rows()
{
    ++sort_count_;
    if (rows.size() < 2)
        return;
    const int column = sort_column_;
    const bool reverse = sort_reverse_;
    relayout([this, column, reverse] {
        if (reverse)
            std::stable_sort(rows.begin(), rows.end(), [column](const auto& a, const auto& b) {
                return client__process_list__less(*b, *a, column);
            });
        else
            std::stable_sort(rows.begin(), rows.end(), [column](const auto& a, const auto& b) {
                return client__process_list__less(*a, *b, column);
            });
    });
}
