#pragma once
// The live process list: a table of the server's processes, nineteen columns,
// fed only by the process-data callback it installs on the network client
// (and removes again when it is destroyed).
//
// - Updates arrive on the GUI thread from CQUM_Client::ProcessIncoming. While
//   the window holding the list is hidden they are dropped, and the first one
//   after it is shown again rebuilds every row from the whole map.
// - Each applied update marks drawing paused until resume_drawing, which the
//   main window calls after ProcessIncoming. Qt paints once the event loop
//   runs again, so the updates of one call are drawn together; only the cells
//   that changed are painted (the viewport's updates are switched off only
//   around a scroll of the view, which repaints everything in view anyway).
// - A header click sorts by that column (again: toggles descending).
// - Keys: arrows move the single selection one row; a letter or digit selects
//   the next row whose executable starts with it (either case), wrapping.
//   Every other key (page keys, Home, End, Ctrl+A, ...) does what it does in
//   any list.
// - After a header click the selected row is scrolled into view. Bringing a
//   row into view (sorting, Home, End, the arrows, the page keys) scrolls up
//   or down only: the columns the user scrolled to stay in view.
// - While the pointer rests on a row, that row stays under it whatever comes,
//   goes or moves around it, and whatever moved the row itself (its own sort
//   key too): the next click reaches the process the user aimed at. The view
//   leaves the top of the list for it if need be, and goes back there when
//   the pointer leaves a view that was at the top when the pointer came. It
//   moves only where the view cannot scroll far enough: rows that went above
//   it with the view at the top of the list, or below it at the bottom. When
//   that process ends, the row nearest to it stays instead. A menu opened
//   on the rows (the actions menu) holds it while open.
// - With the pointer elsewhere, rows that come, go or move outside the view
//   leave the rows in view where they are on screen: after an update the view
//   scrolls by as many rows as most rows in view moved, rows whose sort key
//   the update wrote not counted. A view at the top of the list stays at the
//   top, showing the rows that come there.
// - A full list (each connection's first, a server that resends it) is
//   taken as what differs from the rows shown: a process still there keeps
//   its row, its selection and its place. Through a lost connection the rows
//   stay while the client connects again, up to a few seconds.
// - The rows and the scroll position change together: no frame shows one
//   without the other.
// - A right press never changes the selection; a right release over the rows
//   emits actions_menu_requested, and the actions menu works on
//   selected_processes(). It does not while the last update said the server
//   cannot read priorities (the lowest id's unknown): its commands would fail.
// - Columns whose content changed (a row's text, or a row that went) are
//   fitted once a second when the setting asks for it, to the widest cell of
//   all their rows; auto_fit_columns fits every visible column now. Scrolling
//   never changes a width. Each cell's width is measured once after its text
//   changed; a list of many new rows is measured a slice at a time between
//   events, and its columns take their widths together once all are measured.
#include "client/net/network_client.h"
#include "client/process_view/process_list_columns.h"

#include <QHash>
#include <QPointer>
#include <QTableView>
#include <QTimer>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QUM__client_config;
class client__process_list__model;
class client__process_list__delegate;

// One selected process as the actions menu needs it, copied at the moment.
struct client__process_list__selection {
    uint32_t pid = 0;
    CStdStr<wchar_t> executable;
    CStdStr<wchar_t> full_path;
    uint64_t start_time = 0;
    uint32_t priority_class = 0;
    uint32_t priority_error = 0;
    byte_vector affinity;
    bool priority_known() const;
};

class client__process_list : public QTableView
{
    Q_OBJECT

  public:
    // Where the list installs its process-data callback; called with an empty
    // function when the list goes.
    using callback_slot = std::function<void(CQUM_Client::process_data_callback)>;

    client__process_list(QWidget* parent, CQUM_Client& client, QUM__client_config& config);
    client__process_list(QWidget* parent, callback_slot slot, QUM__client_config& config);
    ~client__process_list() override;

    // True while rows of a replaced list wait to be freed by later calls.
    bool resume_drawing();
    void apply_settings();
    void auto_fit_columns();

    // The update handler the callback runs; public for the main window's tests.
    void OnChange__processes(CQUM_Client__process_data& data);

    // Selected rows in display order.
    std::vector<client__process_list__selection> selected_processes() const;
    client__process_list__model& model_of_list() { return *list_model; }
    const client__process_list__delegate& delegate_of_list() const { return *delegate; }
    bool drawing_enabled() const { return drawing_enabled_; }
    bool rebuild_pending() const { return rebuild_pending_; }
    bool actions_enabled() const { return actions_enabled_; }
    void fit_columns(bool all);
    // Columns are being measured, their new widths still to come (tests).
    bool fitting_columns() const;
    // The clock of the column-fitting timer, for tests.
    QTimer& refresh_timer() { return timer; }
    // Layouts that kept the rows in view as drawn (tests).
    uint64_t layouts_kept_view() const { return kept_view; }
    void doItemsLayout() override;

  signals:
    // A right release over the rows: open the actions menu there (global position).
    void actions_menu_requested(const QPoint& global_position);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void dataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right,
                     const QList<int>& roles = QList<int>()) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

  private:
    // A row in view before an update: which process row, and where it was.
    struct shown_row {
        uint32_t pid;
        uint64_t added;
        int position;
    };
    std::vector<shown_row> rows_in_view() const;
    // The row under the pointer resting on the rows, if any.
    std::optional<shown_row> row_at_pointer() const;
    // Scrolls back to where the rows in view before an update (the scroll
    // bar then at `scrolled_to`) are where they were: the row that was at
    // the pointer first of all.
    void keep_in_view(const std::vector<shown_row>& shown, const std::optional<shown_row>& pointed,
                      int scrolled_to);
    // How many rows the view follows the rows in view by.
    int rows_to_follow(const std::vector<shown_row>& shown, const std::optional<shown_row>& pointed,
                       bool at_top) const;
    // Scrolls up or down until the row is in view; the columns in view stay.
    void show_row(const QModelIndex& index);
    // The pointer moved to this place of the rows, or (none) left them.
    void OnPointer__moved(std::optional<QPoint> at);
    // After the window system said the pointer left the rows.
    void OnPointer__left();
    void OnHeader__clicked(int column);
    void OnTimer__refresh();
    // Measures the cells of the columns being fitted for a slice of time; once
    // none is left, sets their widths.
    void OnTimer__fit_slice();
    void set_fitted_widths();
    void set_hovered_row(int row);
    // Rows from `first` on were inserted or removed.
    void OnRows__changed(int first);
    void select_only(int row);
    int row_height() const;

    callback_slot slot;
    QUM__client_config& config;
    client__process_list__model* list_model = nullptr;
    client__process_list__delegate* delegate = nullptr;
    QTimer timer;
    // Brings the next slice of measuring after the events waiting.
    QTimer fit_slice;
    // Running while the rows of a lost connection wait for the server's list.
    QTimer lost_hold;
    // The columns being fitted.
    std::vector<uint8_t> fitting;
    // Widths of short texts already measured in the font in force, per
    // column: most cells of a column repeat a few texts (users, loads,
    // priorities, programs). Bounded in entries and in text length.
    std::array<QHash<QString, int>, client__process_list__column_count> measured_texts;
    bool drawing_enabled_ = true;
    bool rebuild_pending_ = true;
    bool font_applied = false;
    // Since the last layout, only rows below the view came or went.
    bool only_below_view = false;
    bool view_touched = false;
    // Inside OnChange__processes: the rows under the view are changing.
    bool applying_update = false;
    // Where the pointer is on the rows (viewport coordinates), while it is.
    std::optional<QPoint> pointer;
    // The view's place is the top of the list, held off it only by the row
    // at the pointer: the view was at the top when the pointer came, and the
    // user has not scrolled elsewhere since.
    bool top_held = false;
    // A menu opened over the rows while the pointer rested on them (the
    // actions menu): the pointer counts as resting there until it closes.
    QPointer<QWidget> menu_over_rows;
    // The pointer left the rows, what took it not yet looked at.
    bool leaving = false;
    uint64_t kept_view = 0;
    std::atomic<bool> dropped_off_thread{false};
    std::atomic<bool> actions_enabled_{false};
};
