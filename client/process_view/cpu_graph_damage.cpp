#include "client/process_view/cpu_graph_damage.h"

#include <algorithm>
#include <cstring>

namespace
{

// Small enough that the newest columns of the plot, a bar and a label each
// come out about their own size; large enough that a region stays a few
// dozen rectangles, each a request of its own to the display.
constexpr int tile_w = 32;
constexpr int tile_h = 16;

struct box {
    int left = 1, right = 0, top = 0, bottom = 0; // inclusive; empty while left > right

    bool empty() const { return left > right; }
    void add(int first, int last, int y)
    {
        if (empty()) {
            *this = {first, last, y, y};
            return;
        }
        left = std::min(left, first);
        right = std::max(right, last);
        bottom = y;
    }
};

} // namespace

QRegion cpu_graph__changed_region(const QImage& before, const QImage& after, const QRect& area)
{
    const QRect r = area & before.rect() & after.rect();
    if (r.isEmpty())
        return {};
    // Only the canvas's own format is compared pixel by pixel.
    if (before.format() != QImage::Format_RGB32 || after.format() != QImage::Format_RGB32)
        return QRegion(r);
    const int tiles = (r.width() + tile_w - 1) / tile_w;
    std::vector<box> boxes(size_t(tiles), box{});
    QRegion changed;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        const auto* a = reinterpret_cast<const QRgb*>(before.constScanLine(y));
        const auto* b = reinterpret_cast<const QRgb*>(after.constScanLine(y));
        for (int t = 0; t < tiles; ++t) {
            const int x0 = r.left() + t * tile_w, x1 = std::min(x0 + tile_w, r.right() + 1);
            if (std::memcmp(a + x0, b + x0, size_t(x1 - x0) * sizeof(QRgb)) == 0)
                continue;
            int first = x0, last = x1 - 1;
            while (a[first] == b[first])
                ++first;
            while (a[last] == b[last])
                --last;
            boxes[size_t(t)].add(first, last, y);
        }
        if ((y - r.top()) % tile_h == tile_h - 1 || y == r.bottom())
            for (box& bx : boxes) {
                if (!bx.empty())
                    changed += QRect(QPoint(bx.left, bx.top), QPoint(bx.right, bx.bottom));
                bx = box{};
            }
    }
    return changed;
}

std::vector<QRect> cpu_graph__scroll_rects(const QRect& plot, const QRect& key)
{
    if (plot.isEmpty())
        return {};
    const QRect k = key & plot;
    if (k.isEmpty())
        return {plot};
    // A key anywhere but the corner would split the plot further: nothing
    // moves, and what changed is sent as it is.
    if (k.topLeft() != plot.topLeft())
        return {};
    std::vector<QRect> rects;
    const QRect beside(QPoint(k.right() + 1, plot.top()), QPoint(plot.right(), k.bottom()));
    const QRect below(QPoint(plot.left(), k.bottom() + 1), plot.bottomRight());
    for (const QRect& part : {beside, below})
        if (part.isValid())
            rects.push_back(part);
    return rects;
}

void cpu_graph__scroll_left(QImage& image, const QRect& rect, int by)
{
    const QRect r = rect & image.rect();
    if (r.isEmpty() || by <= 0 || by >= r.width() || image.depth() != 32)
        return;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y)) + r.left();
        std::memmove(row, row + by, size_t(r.width() - by) * sizeof(QRgb));
    }
}

void cpu_graph__copy_rect(QImage& to, const QImage& from, const QRect& rect)
{
    const QRect r = rect & to.rect() & from.rect();
    if (r.isEmpty() || to.depth() != 32 || from.depth() != 32)
        return;
    for (int y = r.top(); y <= r.bottom(); ++y)
        std::memcpy(reinterpret_cast<QRgb*>(to.scanLine(y)) + r.left(),
                    reinterpret_cast<const QRgb*>(from.constScanLine(y)) + r.left(),
                    size_t(r.width()) * sizeof(QRgb));
}
