#include "client/process_view/process_list.h"

#include "client/config/client_config.h"
#include "client/process_view/process_list_delegate.h"
#include "client/process_view/process_list_model.h"
#include "client/widgets/ui_helpers.h"

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyleOptionViewItem>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace
{

constexpr int column__min_width = 80;
constexpr int column__max_width = 10000;
constexpr int column__initial_width = 120;
constexpr int refresh_interval_ms = 1000;
// Measuring the cells of a list of tens of thousands of new rows takes
// seconds; it goes in slices this long, with the events between them.
constexpr int fit_slice_ms = 15;
// Texts up to this long have their widths kept per column, this many at most.
constexpr qsizetype measured_text_chars = 64;
constexpr qsizetype measured_texts_kept = 4096;
constexpr int retired_free_ms = 5;
// How long the rows stay through a lost connection while the client connects
// again (a server restarted takes a second or two): what the server then
// lists is shown as what changed, so the rows that are still there hold.
constexpr int lost_connection_hold_ms = 5000;

// Through a scroll that brings a row into view, the columns in view stay
// where the user scrolled them: in a list of rows, a table's scroll to the
// cell's column would show another column than the one the user reads (the
// one sorted by, say) and make the list look sorted by another.
class columns_kept
{
  public:
    explicit columns_kept(QScrollBar* bar) : bar(bar), x(bar->value()), quiet(bar) {}
    ~columns_kept() { bar->setValue(x); }
    columns_kept(const columns_kept&) = delete;
    columns_kept& operator=(const columns_kept&) = delete;

  private:
    QScrollBar* bar;
    int x;
    // The view never hears of the sideways move it undoes.
    const QSignalBlocker quiet;
};

} // namespace

bool client__process_list__selection::priority_known() const
{
    return priority_error == priority_error__none && priority_class != priority_class__unreadable;
}

client__process_list::client__process_list(QWidget* parent, CQUM_Client& client, QUM__client_config& config)
    : client__process_list(
          parent,
          [&client](CQUM_Client::process_data_callback callback) {
              client.set_callback__process_data(callback);
          },
          config)
{
}

client__process_list::client__process_list(QWidget* parent, callback_slot slot_, QUM__client_config& config)
    : QTableView(parent), slot(std::move(slot_)), config(config)
{
    list_model = new client__process_list__model(this);
    delegate = new client__process_list__delegate(*list_model, this);
    setModel(list_model);
    setItemDelegate(delegate);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(false);
    setWordWrap(false);
    setSortingEnabled(false);
    setMouseTracking(true);
    setTabKeyNavigation(false);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    nana__opaque_scroll_bars(*this);

    QHeaderView* header = horizontalHeader();
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setHighlightSections(false);
    header->setMinimumSectionSize(column__min_width);
    header->setMaximumSectionSize(column__max_width);
    header->setDefaultSectionSize(column__initial_width);
    header->setStretchLastSection(false);
    header->setSortIndicator(list_model->sort_column(), Qt::AscendingOrder);
    connect(header, &QHeaderView::sectionClicked, this, &client__process_list::OnHeader__clicked);

    connect(list_model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int) { OnRows__changed(first); });
    connect(list_model, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex&, int first, int) { OnRows__changed(first); });
    connect(list_model, &QAbstractItemModel::modelReset, this, [this] { view_touched = true; });
    connect(list_model, &QAbstractItemModel::layoutChanged, this, [this] { view_touched = true; });
    // A scroll of the user's own (wheel, scroll bar, keys) puts the view where
    // they want it; the view's own, after an update, is only the row at the
    // pointer holding it off its place.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (!applying_update)
            top_held = value == verticalScrollBar()->minimum();
    });

    timer.setInterval(refresh_interval_ms);
    connect(&timer, &QTimer::timeout, this, &client__process_list::OnTimer__refresh);
    timer.start();
    fitting.assign(client__process_list__column_count, 0);
    fit_slice.setSingleShot(true);
    fit_slice.setInterval(0);
    connect(&fit_slice, &QTimer::timeout, this, &client__process_list::OnTimer__fit_slice);
    lost_hold.setSingleShot(true);
    lost_hold.setInterval(lost_connection_hold_ms);
    connect(&lost_hold, &QTimer::timeout, this, [this] {
        // The server stayed away: its rows go.
        list_model->clear_rows();
    });

    apply_settings();
    if (slot)
        slot([this](CQUM_Client__process_data& data) { OnChange__processes(data); });
}

client__process_list::~client__process_list()
{
    // The network client outlives the list; it must not call into a list
    // that is gone.
    if (slot)
        slot(nullptr);
}

void client__process_list::OnChange__processes(CQUM_Client__process_data& data)
{
    // Every update counts here, dropped ones too.
    actions_enabled_ = data.map.empty() || data.map.begin()->second.priority_known();
    // A client that decodes on its own thread must not reach the widgets:
    // drop the update there and rebuild from the whole map on the next one
    // that arrives on the GUI thread.
    if (QThread::currentThread() != thread()) {
        dropped_off_thread = true;
        return;
    }
    if (dropped_off_thread.exchange(false))
        rebuild_pending_ = true;
    // Hidden: the rows would go stale unseen; rebuild once shown again.
    if (!window()->isVisible()) {
        rebuild_pending_ = true;
        return;
    }
    // A lost connection empties the record; the rows stay while the client
    // connects again, and whatever comes next is taken from the whole record.
    if (data.connection_lost && list_model->rowCount() > 0) {
        rebuild_pending_ = true;
        if (!lost_hold.isActive())
            lost_hold.start();
        return;
    }
    lost_hold.stop();
    // Most differences of a quiet machine change nothing shown: switching
    // drawing off and on again would repaint the whole list for nothing.
    if (!rebuild_pending_ && !data.full_update && data.added.empty() && data.removed.empty() &&
        data.changed.empty())
        return;
    // Qt draws what changed once the event loop runs again, after the
    // window's tick has resumed drawing: switching the viewport's updates
    // off would only make it repaint everything in view when they come back
    // on, where the changed cells alone need it.
    drawing_enabled_ = false;
    const std::vector<shown_row> shown = rows_in_view();
    const std::optional<shown_row> pointed = row_at_pointer();
    const int scrolled_to = verticalScrollBar()->value();
    // The rows and the scroll position change in one step, before the event
    // loop can paint either: the view is laid out for the new rows now, not
    // at Qt's deferred layout, so the scroll range already holds them, and
    // every scroll on the way (Qt's own to a current row that went, ours
    // back) repaints the whole view.
    applying_update = true;
    list_model->apply_update(data, rebuild_pending_);
    rebuild_pending_ = false;
    executeDelayedItemsLayout();
    keep_in_view(shown, pointed, scrolled_to);
    applying_update = false;
}

std::vector<client__process_list::shown_row> client__process_list::rows_in_view() const
{
    std::vector<shown_row> shown;
    const int count = list_model->rowCount();
    const int top = rowAt(0);
    if (count == 0 || top < 0)
        return shown;
    int bottom = rowAt(viewport()->height() - 1);
    if (bottom < 0)
        bottom = count - 1;
    shown.reserve(size_t(bottom - top + 1));
    for (int r = top; r <= bottom; ++r) {
        const client__process_list__row* row = list_model->row_at(r);
        shown.push_back({row->pid, row->added, r});
    }
    return shown;
}

std::optional<client__process_list::shown_row> client__process_list::row_at_pointer() const
{
    if (!pointer)
        return std::nullopt;
    const client__process_list__row* row = list_model->row_at(rowAt(pointer->y()));
    if (!row)
        return std::nullopt;
    return shown_row{row->pid, row->added, row->position};
}

int client__process_list::rows_to_follow(const std::vector<shown_row>& shown,
                                         const std::optional<shown_row>& pointed, bool at_top) const
{
    // How far a row shown before moved; none when it went (or its id is
    // another process's now).
    auto moved = [this](const shown_row& s) -> std::optional<int> {
        const client__process_list__row* row = list_model->row_of(s.pid);
        if (!row || row->added != s.added)
            return std::nullopt;
        return row->position - s.position;
    };
    if (pointed) {
        // The user is about to click the row under the pointer: it stays
        // there, whatever moved it, its own sort key too. Were the view to
        // stay instead, the click would reach whichever process slid under
        // the pointer meanwhile; a view that follows the row far away at
        // worst shows other neighbours around it.
        if (const std::optional<int> by = moved(*pointed))
            return *by;
        // It ended: the row nearest to it stays (the one above on a tie, so
        // the rows below close the gap, as in any list), and with it the
        // rows around the pointer the user was reading.
        std::optional<int> nearest_by;
        int nearest = 0;
        for (const shown_row& s : shown) {
            if (list_model->sort_key_written(list_model->row_of(s.pid)))
                continue;
            const std::optional<int> by = moved(s);
            const int distance = std::abs(s.position - pointed->position);
            if (by && (!nearest_by || distance < nearest)) {
                nearest_by = by;
                nearest = distance;
            }
        }
        if (nearest_by)
            return *nearest_by;
    }
    // A view at the top of the list stays there and shows what came first.
    if (at_top)
        return 0;
    // Elsewhere, rows that came or went above the rows in view moved them
    // all alike, and the view follows: by as many rows as most rows in view
    // moved. A row whose sort key the update wrote may have moved for its
    // own sake and has no say; on a tie the topmost row decides, and with no
    // row to go by the view stays.
    std::vector<std::pair<int, int>> votes; // shift, rows
    for (const shown_row& s : shown) {
        const std::optional<int> by = moved(s);
        if (!by || list_model->sort_key_written(list_model->row_of(s.pid)))
            continue;
        auto it = std::find_if(votes.begin(), votes.end(), [&](const auto& v) { return v.first == *by; });
        if (it == votes.end())
            votes.emplace_back(*by, 1);
        else
            ++it->second;
    }
    if (votes.empty())
        return 0;
    return std::max_element(votes.begin(), votes.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
}

void client__process_list::keep_in_view(const std::vector<shown_row>& shown,
                                        const std::optional<shown_row>& pointed, int scrolled_to)
{
    QScrollBar* bar = verticalScrollBar();
    const int shift = rows_to_follow(shown, pointed, scrolled_to == bar->minimum());
    // Also undoes a scroll of the view's own (to a current row that went).
    // Past either end of the scroll range the view stops there: a row can
    // only be held where there are rows to show around it.
    const int step = verticalScrollMode() == QAbstractItemView::ScrollPerPixel ? row_height() : 1;
    const int target = scrolled_to + shift * step;
    if (bar->value() != target)
        bar->setValue(target);
    // Scrolled by whole rows, the view at the end of its range shows the
    // last row whole at the bottom, so its rows lie a part of a row away
    // from where they lie at any other value: a row held there that moves
    // would come a row off the pointer once the view leaves the end, and
    // the other way round. The view goes on by whole rows until it is under
    // the pointer, as far as the range allows.
    const client__process_list__row* held = pointed ? list_model->row_of(pointed->pid) : nullptr;
    if (pointer && held && held->added == pointed->added) {
        for (int tries = 0; tries < 2; ++tries) {
            const int under = rowAt(pointer->y());
            const int to = bar->value() + (held->position - under) * step;
            if (under < 0 || under == held->position || to < bar->minimum() || to > bar->maximum())
                break;
            bar->setValue(to);
        }
    }
    // The hover shows on the row now under the pointer.
    set_hovered_row(pointer ? rowAt(pointer->y()) : -1);
}

void client__process_list::scrollContentsBy(int dx, int dy)
{
    if (!applying_update) {
        QTableView::scrollContentsBy(dx, dy);
        // Another row came under a resting pointer (a wheel turn).
        if (pointer)
            set_hovered_row(rowAt(pointer->y()));
        return;
    }
    // Qt moves the pixels drawn before at once and paints only the strip
    // uncovered; while an update is applied they show rows that have moved,
    // and until the next paint the window holds rows where the list has
    // others. The whole view is painted again instead, pixels unmoved.
    viewport()->setUpdatesEnabled(false);
    QTableView::scrollContentsBy(dx, dy);
    viewport()->setUpdatesEnabled(true);
    viewport()->update();
}

void client__process_list::dataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right,
                                       const QList<int>& roles)
{
    QTableView::dataChanged(top_left, bottom_right, roles);
    // Qt leaves the cells of one row to a layout it has pending (rows came or
    // went in the same update), counting on that layout to repaint all in
    // view; doItemsLayout lays nothing out when they came or went below the
    // view, so the cells are marked here in any case.
    if (top_left.isValid() && top_left.row() == bottom_right.row() && isVisible()) {
        const QRect cells = (visualRect(top_left) | visualRect(bottom_right)) & viewport()->rect();
        if (!cells.isEmpty())
            viewport()->update(cells);
    }
}

void client__process_list::OnRows__changed(int first)
{
    // The last row drawn, before this change moved any: a row that came or
    // went below it shifts nothing in view.
    const int last = rowAt(viewport()->height() - 1);
    if (last >= 0 && first > last + 1)
        only_below_view = true;
    else
        view_touched = true;
}

void client__process_list::doItemsLayout()
{
    // A process that starts or ends below the rows in view changes the
    // scroll range only; the full layout would repaint everything in view
    // (and Qt fans each tall fill of that paint out over its thread pool).
    const bool keep_view = only_below_view && !view_touched;
    only_below_view = view_touched = false;
    if (keep_view) {
        ++kept_view;
        updateGeometries();
        // As the full layout does after rows were removed.
        if (!verticalHeader()->updatesEnabled())
            verticalHeader()->setUpdatesEnabled(true);
        return;
    }
    QTableView::doItemsLayout();
}

bool client__process_list::resume_drawing()
{
    drawing_enabled_ = true;
    // A replaced list's rows go a few milliseconds' worth per tick.
    return list_model->free_retired(retired_free_ms);
}

void client__process_list::OnHeader__clicked(int column)
{
    if (column < 0 || column >= client__process_list__column_count)
        return;
    const bool reverse = column == list_model->sort_column() ? !list_model->sort_reverse() : false;
    list_model->sort_by(column, reverse);
    horizontalHeader()->setSortIndicator(column, reverse ? Qt::DescendingOrder : Qt::AscendingOrder);
    // The rows moved under the view: bring the row the user is on back into it.
    QModelIndex shown = currentIndex();
    if (!shown.isValid() || !selectionModel()->isRowSelected(shown.row(), {})) {
        const QModelIndexList chosen = selectionModel()->selectedRows();
        shown = chosen.isEmpty() ? QModelIndex()
                                 : *std::min_element(chosen.begin(), chosen.end(),
                                                     [](const QModelIndex& a, const QModelIndex& b) {
                                                         return a.row() < b.row();
                                                     });
    }
    if (shown.isValid())
        show_row(shown);
}

void client__process_list::show_row(const QModelIndex& index)
{
    const columns_kept kept(horizontalScrollBar());
    scrollTo(index);
}

void client__process_list::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    // The keys that move the current row (the page keys, ours) show it up
    // or down only.
    const columns_kept kept(horizontalScrollBar());
    QTableView::currentChanged(current, previous);
}

int client__process_list::row_height() const
{
    return verticalHeader()->defaultSectionSize();
}

void client__process_list::fit_columns(bool all)
{
    // Every row counts, not only those in view: scrolling changes no width,
    // and a wide row far out of view widens its column.
    std::vector<uint8_t>& pending = list_model->column_fit_pending();
    for (int i = 0; i < client__process_list__column_count; ++i) {
        if (pending[size_t(i)] == 0 && !all)
            continue;
        pending[size_t(i)] = 0;
        if (!isColumnHidden(i))
            fitting[size_t(i)] = 1;
    }
    fit_slice.stop();
    OnTimer__fit_slice();
}

bool client__process_list::fitting_columns() const
{
    return std::find(fitting.begin(), fitting.end(), 1) != fitting.end();
}

void client__process_list::OnTimer__fit_slice()
{
    if (!fitting_columns())
        return;
    // Every shown column's new cells, whichever are being fitted: a row is
    // looked at once after it was written.
    std::vector<uint8_t> shown(client__process_list__column_count, 0);
    for (int i = 0; i < client__process_list__column_count; ++i)
        shown[size_t(i)] = isColumnHidden(i) ? 0 : 1;
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    QElapsedTimer clock;
    clock.start();
    const bool measured = list_model->measure_cells(
        shown,
        [&](const client__process_list__row& row, int column) {
            const QString& text = row.text[size_t(column)];
            if (text.size() > measured_text_chars)
                return delegate->text_width(option, text);
            QHash<QString, int>& kept = measured_texts[size_t(column)];
            auto it = kept.constFind(text);
            if (it != kept.constEnd())
                return it.value();
            if (kept.size() >= measured_texts_kept)
                kept.clear();
            const int width = delegate->text_width(option, text);
            kept.insert(text, width);
            return width;
        },
        [&] { return clock.elapsed() < fit_slice_ms; });
    if (!measured) {
        fit_slice.start();
        return;
    }
    set_fitted_widths();
}

void client__process_list::set_fitted_widths()
{
    // No column is fitted wider than the view.
    const int widest = std::clamp(viewport()->width(), column__min_width, column__max_width);
    const int height = row_height();
    bool changed = false;
    for (int i = 0; i < client__process_list__column_count; ++i) {
        if (fitting[size_t(i)] == 0)
            continue;
        fitting[size_t(i)] = 0;
        if (isColumnHidden(i))
            continue;
        int width = list_model->widths().widest(i);
        if (i == plc__executable) {
            // The icon takes a square of the row height left of the name.
            if (height <= 0)
                continue;
            width += height;
        } else {
            width = std::max(width, horizontalHeader()->sectionSizeHint(i));
        }
        width = std::clamp(width, column__min_width, widest);
        if (columnWidth(i) != width) {
            setColumnWidth(i, width);
            changed = true;
        }
    }
    if (!changed)
        return;
    // The header repaints its sections at once, the cells only from a timer
    // of the view's own, after a frame may have shown the new sections over
    // the old cells (on a busy GUI thread for a good while). Both go in the
    // same frame, the scroll range with them.
    updateGeometries();
    viewport()->update();
}

void client__process_list::auto_fit_columns()
{
    fit_columns(true);
}

void client__process_list::OnTimer__refresh()
{
    if (isVisible() && config.list__auto_fit_columns.value)
        fit_columns(false);
}

void client__process_list::apply_settings()
{
    const bool show[client__process_list__column_count] = {
        config.list__show_PID.value,
        config.list__show_Executable.value,
        config.list__show_Start_Time.value,
        config.list__show_User.value,
        config.list__show_Bit.value,
        config.list__show_Priority.value,
        config.list__show_Affinity.value,
        config.list__show_CPU_percent.value,
        config.list__show_CPU_percent_1min.value,
        config.list__show_CPU_percent_5min.value,
        config.list__show_Handles.value,
        config.list__show_Threads.value,
        config.list__show_Private.value,
        config.list__show_WorkingSet.value,
        config.list__show_Pagefile.value,
        config.list__show_Pagefile_Peak.value,
        config.list__show_3D.value,
        config.list__show_Full_Path.value,
        config.list__show_cmdline.value,
    };
    bool shown = false;
    for (int i = 0; i < client__process_list__column_count; ++i)
        if (isColumnHidden(i) == show[i]) {
            setColumnHidden(i, !show[i]);
            shown = shown || show[i];
        }
    // A hidden column's cells were not measured.
    if (shown)
        list_model->measure_all_rows();

    QPalette colours = palette();
    colours.setColor(QPalette::Base, config.list__bgcolor__cache);
    colours.setColor(QPalette::Window, config.list__bgcolor__cache);
    colours.setColor(QPalette::Text, config.list__fgcolor__cache);
    setPalette(colours);

    QFont wanted = font();
    wanted.setPointSizeF(double(client_config__font_size(config.list__font_size)));
    wanted.setWeight(QFont::Normal);
    wanted.setItalic(false);
    wanted.setUnderline(false);
    wanted.setStrikeOut(false);
    const QFont current = font();
    const bool first = !font_applied;
    if (first || std::fabs(wanted.pointSizeF() - current.pointSizeF()) > 1e-9 ||
        wanted.family() != current.family()) {
        setFont(wanted);
        verticalHeader()->setDefaultSectionSize(QFontMetrics(wanted).height() + 4);
        font_applied = true;
        // Every cell's width was measured in the old font.
        list_model->forget_widths();
        for (QHash<QString, int>& kept : measured_texts)
            kept.clear();
        if (!first)
            fit_columns(true);
    }
    viewport()->update();
}

void client__process_list::select_only(int row)
{
    const QModelIndex target = list_model->index(row, 0);
    selectionModel()->setCurrentIndex(target, QItemSelectionModel::NoUpdate);
    selectionModel()->select(target, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    show_row(target);
}

void client__process_list::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    // With Ctrl, Alt or Meta a letter is a command (Ctrl+A selects all).
    const bool typed = (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) == 0;
    int step = 0;
    QChar initial;
    if (key == Qt::Key_Left || key == Qt::Key_Up)
        step = -1;
    else if (key == Qt::Key_Right || key == Qt::Key_Down)
        step = 1;
    else if (typed && key >= Qt::Key_0 && key <= Qt::Key_9) // keypad digits too (KeypadModifier)
        initial = QChar(u'0' + (key - Qt::Key_0));
    else if (typed && key >= Qt::Key_A && key <= Qt::Key_Z)
        initial = QChar(u'a' + (key - Qt::Key_A));
    else if (key == Qt::Key_Home || key == Qt::Key_End) {
        // To the first or last row, as in a list (a table would only change column).
        event->accept();
        const int count = list_model->rowCount();
        if (count == 0)
            return;
        const int target = key == Qt::Key_Home ? 0 : count - 1;
        if (event->modifiers() & Qt::ShiftModifier) {
            const QModelIndex anchor = currentIndex().isValid() ? currentIndex() : list_model->index(0, 0);
            const QModelIndex to = list_model->index(target, 0);
            selectionModel()->select(QItemSelection(anchor, to),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
            selectionModel()->setCurrentIndex(to, QItemSelectionModel::NoUpdate);
            show_row(to);
        } else {
            select_only(target);
        }
        return;
    } else {
        // Page keys, select-all and the rest work as in any list.
        QTableView::keyPressEvent(event);
        return;
    }
    event->accept();
    const int count = list_model->rowCount();
    if (count == 0)
        return;

    int start = count;
    for (const QModelIndex& i : selectionModel()->selectedRows())
        start = std::min(start, i.row());
    if (start == count)
        start = 0;

    if (step != 0) {
        const int target = start + step;
        if (target >= 0 && target < count)
            select_only(target);
        return;
    }
    const QChar upper = initial.toUpper();
    auto matches = [&](int r) {
        const QString& name = list_model->row_at(r)->text[plc__executable];
        return !name.isEmpty() && (name[0] == initial || name[0] == upper) &&
               !selectionModel()->isRowSelected(r, {});
    };
    for (int r = start; r < count; ++r)
        if (matches(r)) {
            select_only(r);
            return;
        }
    for (int r = 0; r < count; ++r)
        if (matches(r)) {
            select_only(r);
            return;
        }
}

void client__process_list::mousePressEvent(QMouseEvent* event)
{
    // The actions menu acts on the rows selected before the right click.
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    QTableView::mousePressEvent(event);
}

void client__process_list::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton) {
        event->accept();
        if (actions_enabled_)
            emit actions_menu_requested(event->globalPosition().toPoint());
        return;
    }
    QTableView::mouseReleaseEvent(event);
}

void client__process_list::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    QTableView::mouseDoubleClickEvent(event);
}

void client__process_list::set_hovered_row(int row)
{
    const int old = delegate->get_hovered_row();
    if (old == row)
        return;
    delegate->set_hovered_row(row);
    for (int r : {old, row})
        if (r >= 0)
            viewport()->update(visualRect(list_model->index(r, plc__executable)));
}

void client__process_list::mouseMoveEvent(QMouseEvent* event)
{
    OnPointer__moved(event->position().toPoint());
    QTableView::mouseMoveEvent(event);
}

bool client__process_list::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::Enter)
        OnPointer__moved(static_cast<QEnterEvent*>(event)->position().toPoint());
    else if (event->type() == QEvent::Leave) {
        // A menu that opens over the rows takes the pointer before it counts
        // as open: what took it is looked at once the events are through.
        leaving = true;
        QTimer::singleShot(0, this, &client__process_list::OnPointer__left);
    }
    return QTableView::viewportEvent(event);
}

void client__process_list::OnPointer__left()
{
    if (!leaving)
        return; // back already
    leaving = false;
    QWidget* menu = QApplication::activePopupWidget();
    if (!menu || !pointer) {
        OnPointer__moved(std::nullopt);
        return;
    }
    // The menu of the row under the pointer (the actions menu) took the
    // pointer: that row stays where it is while the menu is open, so the
    // pointer is back on it when the menu goes.
    if (menu_over_rows != menu) {
        menu_over_rows = menu;
        menu->installEventFilter(this);
    }
}

bool client__process_list::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == menu_over_rows && event->type() == QEvent::Hide) {
        menu_over_rows->removeEventFilter(this);
        menu_over_rows = nullptr;
        // The pointer may have left with the menu; the window system tells
        // the rows only of its coming back.
        const QPoint at = viewport()->mapFromGlobal(QCursor::pos());
        OnPointer__moved(viewport()->rect().contains(at) ? std::optional<QPoint>(at) : std::nullopt);
    }
    return QTableView::eventFilter(watched, event);
}

void client__process_list::OnPointer__moved(std::optional<QPoint> at)
{
    QScrollBar* bar = verticalScrollBar();
    if (at)
        leaving = false;
    if (at && !pointer)
        top_held = bar->value() == bar->minimum();
    pointer = at;
    set_hovered_row(pointer && list_model->rowCount() > 0 ? rowAt(pointer->y()) : -1);
    // Gone: the rows that came above the row it held while the view was at
    // the top come into view.
    if (!pointer && top_held && bar->value() != bar->minimum())
        bar->setValue(bar->minimum());
}

std::vector<client__process_list__selection> client__process_list::selected_processes() const
{
    // In the order the rows came into the list, not as they are shown.
    std::vector<const client__process_list__row*> chosen;
    for (const QModelIndex& i : selectionModel()->selectedRows())
        if (const client__process_list__row* row = list_model->row_at(i.row()))
            chosen.push_back(row);
    std::sort(chosen.begin(), chosen.end(),
              [](const client__process_list__row* a, const client__process_list__row* b) {
                  return a->added < b->added;
              });
    std::vector<client__process_list__selection> out;
    out.reserve(chosen.size());
    for (const client__process_list__row* row : chosen) {
        client__process_list__selection s;
        s.pid = row->pid;
        s.executable = row->text[plc__executable].toStdWString();
        s.full_path = row->full_path;
        s.start_time = row->start_time;
        s.priority_class = row->priority_class;
        s.priority_error = row->priority_error;
        s.affinity = row->affinity;
        out.push_back(std::move(s));
    }
    return out;
}
