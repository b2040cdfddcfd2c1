#pragma once
// What the process list puts on screen, frame by frame. Each time its window
// paints, the pixels on the screen (where a scroll moves what was drawn
// before) are compared, one row's height at a time, with the rows drawn
// afresh from the list as it is at that moment.
// A frame in which some row of the view differs shows a row where the list
// no longer has it: a click there reaches another process than the one seen.
#include "client/process_view/process_list.h"
#include "client/process_view/process_list_model.h"

#include <QEvent>
#include <QHeaderView>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstring>
#include <functional>
#include <vector>

class drawn_rows_watch : public QObject
{
  public:
    explicit drawn_rows_watch(client__process_list& list) : list(list), top(list.window())
    {
        top->installEventFilter(this);
    }
    ~drawn_rows_watch() override { top->removeEventFilter(this); }

    // Frames the window drew, and those among them that showed some row of
    // the view otherwise than the list has it.
    int frames = 0;
    int displaced = 0;
    // The process drawn at this height of the view in the last frame, found
    // by its pixels among the rows as the list has them; 0 when no row of the
    // list looks like it (or none was drawn there).
    uint32_t drawn_at(int y) const
    {
        const int band = height > 0 ? y / height : -1;
        return band >= 0 && band < int(drawn.size()) ? drawn[size_t(band)] : 0;
    }
    // Runs after each frame was looked at, with the list as it was drawn.
    std::function<void()> each_frame;

  private:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != top || event->type() != QEvent::UpdateRequest || inside)
            return false;
        // Paint and flush as the window would, then look at what it drew.
        inside = true;
        watched->event(event);
        inside = false;
        check();
        if (each_frame)
            each_frame();
        return true;
    }

    void check()
    {
        // The window's pixels as the display holds them (an X server's copy
        // under X, where a scroll may move them there alone).
        QWidget* viewport = list.viewport();
        QScreen* screen = top->screen();
        if (!screen || !viewport->isVisible())
            return;
        const QPoint at = viewport->mapTo(top, QPoint(0, 0));
        const QImage shown =
            screen->grabWindow(top->winId(), at.x(), at.y(), viewport->width(), viewport->height())
                .toImage()
                .convertToFormat(QImage::Format_RGB32);
        const QImage fresh = viewport->grab().toImage().convertToFormat(QImage::Format_RGB32);
        if (shown.isNull())
            return;
        const qreal ratio = shown.devicePixelRatio();
        if (shown.size() != fresh.size())
            return;
        ++frames;
        height = list.verticalHeader()->defaultSectionSize();
        const int band_pixels = int(height * ratio);
        if (band_pixels <= 0)
            return;
        const int bands = (shown.height() + band_pixels - 1) / band_pixels;
        auto same = [&](int a, int b) { // band a as shown, band b as it is now
            for (int y = 0; y < band_pixels; ++y) {
                const int ya = a * band_pixels + y, yb = b * band_pixels + y;
                if (ya >= shown.height() || yb >= fresh.height())
                    return ya >= shown.height() && yb >= fresh.height();
                if (std::memcmp(shown.constScanLine(ya), fresh.constScanLine(yb),
                                size_t(shown.width()) * 4) != 0)
                    return false;
            }
            return true;
        };
        auto pid_of_band = [&](int band) {
            const client__process_list__row* row =
                list.model_of_list().row_at(list.rowAt(band * height + height / 2));
            return row ? row->pid : 0;
        };
        drawn.assign(size_t(bands), 0);
        bool moved = false;
        for (int band = 0; band < bands; ++band) {
            if (same(band, band)) {
                drawn[size_t(band)] = pid_of_band(band);
                continue;
            }
            moved = true;
            for (int other = 0; other < bands; ++other)
                if (other != band && same(band, other)) {
                    drawn[size_t(band)] = pid_of_band(other);
                    break;
                }
        }
        displaced += moved ? 1 : 0;
    }

    client__process_list& list;
    QWidget* top;
    bool inside = false;
    int height = 0;
    std::vector<uint32_t> drawn; // by band of the view, from the top
};
