#pragma once
// Where a table's header last drew each column's section and where its cells
// were last drawn, seen from the paint events of both viewports: a column
// counts as drawn at some bounds once a paint covered all of it in view. A
// frame that shows a section at other bounds than the cells under it leaves
// the two apart until the cells are drawn again; watch_frames checks them at
// the end of every frame of the window.
#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QPaintEvent>
#include <QPointer>
#include <QRegion>
#include <QTableView>

#include <vector>

class painted_columns : public QObject
{
  public:
    struct bounds {
        int x = -1, width = -1;
        bool operator==(const bounds&) const = default;
    };

    explicit painted_columns(QTableView& view)
        : view(&view), header(view.horizontalHeader()->viewport()), cells(view.viewport()),
          header_drawn(size_t(view.model()->columnCount())), cells_drawn(header_drawn.size())
    {
        header->installEventFilter(this);
        cells->installEventFilter(this);
    }
    ~painted_columns() override
    {
        if (window)
            window->removeEventFilter(this);
        if (header)
            header->removeEventFilter(this);
        if (cells)
            cells->removeEventFilter(this);
    }

    // Columns in view whose section and cells were last drawn apart.
    std::vector<int> apart() const
    {
        std::vector<int> out;
        if (!view)
            return out;
        for (int c = 0; c < int(header_drawn.size()); ++c)
            if (in_view(c, cells->height()).isValid() && header_drawn[size_t(c)] != cells_drawn[size_t(c)])
                out.push_back(c);
        return out;
    }
    bounds header_at(int column) const { return header_drawn[size_t(column)]; }
    bounds cells_at(int column) const { return cells_drawn[size_t(column)]; }
    int header_paints = 0, cell_paints = 0;

    // From now on the columns are compared as each frame of the window ends.
    void watch_frames()
    {
        window = view->window();
        window->installEventFilter(this);
    }
    int frames = 0, apart_frames = 0;
    std::vector<int> first_apart; // the columns apart in the first such frame

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!view)
            return false;
        // A window draws its frame on this event: let it, then compare.
        if (watched == window && event->type() == QEvent::UpdateRequest && !in_frame) {
            in_frame = true;
            QApplication::sendEvent(window, event);
            in_frame = false;
            ++frames;
            const std::vector<int> now = apart();
            if (!now.empty() && apart_frames++ == 0)
                first_apart = now;
            return true;
        }
        if (event->type() != QEvent::Paint || (watched != header && watched != cells))
            return false;
        const bool is_header = watched == header;
        QWidget* painted = is_header ? header.data() : cells.data();
        ++(is_header ? header_paints : cell_paints);
        const QRegion& region = static_cast<QPaintEvent*>(event)->region();
        std::vector<bounds>& drawn = is_header ? header_drawn : cells_drawn;
        for (int c = 0; c < int(drawn.size()); ++c) {
            const QRect shown = in_view(c, painted->height());
            if (shown.isValid() && (QRegion(shown) - region).isEmpty())
                drawn[size_t(c)] = {view->horizontalHeader()->sectionViewportPosition(c),
                                    view->horizontalHeader()->sectionSize(c)};
        }
        return false;
    }

  private:
    // The part of the column in view, at the given height; invalid for none.
    QRect in_view(int column, int height) const
    {
        const QHeaderView& h = *view->horizontalHeader();
        if (h.isSectionHidden(column) || h.sectionSize(column) <= 0)
            return {};
        const QRect all(h.sectionViewportPosition(column), 0, h.sectionSize(column), height);
        return all & QRect(0, 0, cells->width(), height);
    }

    QPointer<QTableView> view;
    QPointer<QWidget> header, cells, window;
    bool in_frame = false;
    std::vector<bounds> header_drawn, cells_drawn;
};
