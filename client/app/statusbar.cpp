/*
 * Builds the two-row status strip as a private QWidget that the public class owns and forwards
 * every call to. The top row holds two fixed-width SEND and RECV indicators and three count
 * labels, and the bottom row holds a status line. layout_rows places them on every resize and on
 * each move. An indicator lights when flashed and goes dark only through a later decay call made
 * after its stopwatch passes 50 ms, so the caller has to call decay repeatedly for lit indicators
 * to go dark.
 */
#include "client/app/statusbar.h"

#include "client/widgets/simple_blitter.h"
#include "client/widgets/ui_helpers.h"
#include "foundation/std_str.h"
#include "foundation/stopwatch.h"

#include <QEvent>
#include <QWidget>

#include <QFont>
#include <QFontMetrics>

#include <algorithm>

namespace
{

// An indicator stays lit until more than this has passed since its last flash; at exactly 50 ms it
// is still lit.
constexpr uint32_t decay_ms = 50;
constexpr int indicator_width = 50;
const QColor idle_background(0, 0, 0);
const QColor idle_text(255, 255, 255);

// Colours compare by their packed pixel values, so an alpha difference counts.
bool same_pixel(const QColor& a, const QColor& b)
{
    return a.rgba() == b.rgba();
}

// Pairs one label with the colours it shows when lit and the time of its last flash. The label
// belongs to the Qt widget tree, not to this struct.
struct indicator {
    QColor lit_text{0, 0, 0, 0};
    QColor lit_background{0, 0, 0, 0};
    SimpleBlitter* label = nullptr;
    CStopwatch stopwatch;

    explicit indicator(int64_t (*now_ns)()) : stopwatch(now_ns) {}

    void flash()
    {
        // The colours are written only when the background is not already the lit one, so a
        // repeated flash costs only a stopwatch restart. A new lit_text on its own therefore shows
        // only after the indicator has gone dark and been flashed again.
        if (!same_pixel(label->get_bgcolor(), lit_background)) {
            label->set_bgcolor(lit_background);
            label->set_fgcolor(lit_text);
        }
        stopwatch.Start();
    }

    // Changes the label only while the indicator is still lit, so calling it often on a dark
    // indicator writes nothing.
    void decay()
    {
        if (stopwatch.Elapsed_ms() > decay_ms && lit()) {
            label->set_bgcolor(idle_background);
            label->set_fgcolor(idle_text);
        }
    }

    // Dark means exactly the opaque black idle background. A lit_background of that same colour
    // leaves the indicator reading as dark even after a flash.
    bool lit() const { return !same_pixel(label->get_bgcolor(), idle_background); }
};

// 14 points, or less where the font is wider than the one the 50-pixel
// indicators were drawn for: "SEND" and "RECV" never run into each other.
double indicator_font_size(const SimpleBlitter& label)
{
    QFont font(label.font().family());
    // Example: an inset of 3 leaves the text 50 - 6 - 2 = 42 pixels.
    const int room = indicator_width - 2 * int(label.get_inset()) - 2;
    double size = 14.0;
    // Tries 14, 13.5 and so on down to 6.5. If none of them fits, the loop stops at 6.0 and
    // returns that size without measuring it.
    for (; size > 6.0; size -= 0.5) {
        font.setPointSizeF(size);
        const QFontMetrics metrics(font);
        if (std::max(metrics.horizontalAdvance(QStringLiteral("SEND")),
                     metrics.horizontalAdvance(QStringLiteral("RECV"))) <= room)
            break;
    }
    return size;
}

} // namespace

class client__statusbar__Impl : public QWidget
{
  public:
    client__statusbar__Impl(QWidget* parent, int64_t (*now_ns)())
        : QWidget(parent), top_row(new QWidget(this)), send(now_ns), recv(now_ns)
    {
        send.label = new SimpleBlitter(top_row);
        recv.label = new SimpleBlitter(top_row);
        // Measured on one label before any text is set, since only its font family and inset
        // count. Both indicators get the same size so that they match.
        const double size = indicator_font_size(*send.label);
        for (auto [item, text] : {std::pair{&send, "SEND"}, std::pair{&recv, "RECV"}}) {
            item->label->set_text(text);
            item->label->set_centered(true);
            item->label->set_font_size(size);
        }
        processes = new SimpleBlitter(top_row);
        threads = new SimpleBlitter(top_row);
        handles = new SimpleBlitter(top_row);
        status = new SimpleBlitter(this);
        // Lit once with the colours as they stand; the first decay darkens them.
        send.flash();
        recv.flash();
        top_row->show();
        show();
    }

    // Two rows sharing the height; on top two 50-pixel indicators, then the
    // totals sharing what is left.
    void layout_rows()
    {
        const int w = width(), h = height();
        // On odd heights the top row gets the smaller half: h = 41 gives 20 pixels on top and 21
        // for the status line.
        const int top = h / 2;
        top_row->setGeometry(0, 0, w, top);
        status->setGeometry(0, top, w, h - top);
        // This is zero when the window is narrower than both indicators, and the totals then get
        // no width.
        const int rest = std::max(0, w - 2 * indicator_width);
        int x = 0;
        send.label->setGeometry(x, 0, std::min(indicator_width, w), top);
        x += indicator_width;
        // Clamped so that a window narrower than 100 pixels gives recv the remainder or nothing,
        // never a negative width.
        recv.label->setGeometry(x, 0, std::max(0, std::min(indicator_width, w - x)), top);
        x += indicator_width;
        SimpleBlitter* totals[] = {processes, threads, handles};
        for (int i = 0; i < 3; ++i) {
            // Boundaries from integer division meet end to end and add up to rest. For example,
            // rest = 301 gives 0-100, 100-200 and 200-301, so the last total takes the spare
            // pixel.
            const int from = x + rest * i / 3, to = x + rest * (i + 1) / 3;
            totals[i]->setGeometry(from, 0, to - from, top);
        }
    }

    QWidget* top_row;
    indicator send;
    indicator recv;
    SimpleBlitter* processes = nullptr;
    SimpleBlitter* threads = nullptr;
    SimpleBlitter* handles = nullptr;
    SimpleBlitter* status = nullptr;

  protected:
    void resizeEvent(QResizeEvent*) override { layout_rows(); }
};

client__statusbar::client__statusbar(QWidget* parent, int64_t (*now_ns)())
    : impl(new client__statusbar__Impl(parent, now_ns))
{
}

client__statusbar::~client__statusbar()
{
    // The labels are Qt children of the private widget, so deleting it frees them too.
    delete impl;
}

void client__statusbar::set_top_colors(const QColor& background, const QColor& text)
{
    for (SimpleBlitter* total : {impl->processes, impl->threads, impl->handles}) {
        total->set_bgcolor(background);
        total->set_fgcolor(text);
    }
}

void client__statusbar::set_bottom_colors(const QColor& background, const QColor& text)
{
    impl->status->set_bgcolor(background);
    impl->status->set_fgcolor(text);
}

void client__statusbar::set_send_colors(const QColor& background, const QColor& text)
{
    impl->send.lit_background = background;
    impl->send.lit_text = text;
}

void client__statusbar::set_recv_colors(const QColor& background, const QColor& text)
{
    impl->recv.lit_background = background;
    impl->recv.lit_text = text;
}

void client__statusbar::flash_send()
{
    impl->send.flash();
}

void client__statusbar::flash_recv()
{
    impl->recv.flash();
}

void client__statusbar::decay()
{
    impl->send.decay();
    impl->recv.decay();
}

bool client__statusbar::lit() const
{
    return impl->send.lit() || impl->recv.lit();
}

namespace
{
void set_count(SimpleBlitter& label, const wchar_t* format, uint64_t count)
{
    CStdStr<wchar_t> text;
    // Widened to unsigned long long so that the variadic argument matches %llu for both the 32-bit
    // and the 64-bit counts.
    text.Format(format, static_cast<unsigned long long>(count));
    label.set_text(static_cast<const std::wstring&>(text));
}
} // namespace

void client__statusbar::set_processes(uint32_t count)
{
    set_count(*impl->processes, L"Processes: %llu", count);
}

void client__statusbar::set_threads(uint64_t count)
{
    set_count(*impl->threads, L"Threads: %llu", count);
}

void client__statusbar::set_handles(uint64_t count)
{
    set_count(*impl->handles, L"Handles: %llu", count);
}

void client__statusbar::set_status(const std::wstring& text)
{
    impl->status->set_text(L"Status: " + text);
}

void client__statusbar::move(int32_t x, int32_t y, int32_t width, int32_t height)
{
    nana__set_rect(*impl, x, y, width, height);
    // A hidden widget gets its resize event only when shown.
    impl->layout_rows();
}

QWidget* client__statusbar::widget() const
{
    // Returns the private widget itself, so the caller can parent or embed it.
    return impl;
}

SimpleBlitter& client__statusbar::send_indicator() const
{
    return *impl->send.label;
}

SimpleBlitter& client__statusbar::recv_indicator() const
{
    return *impl->recv.label;
}

SimpleBlitter& client__statusbar::processes_total() const
{
    return *impl->processes;
}

SimpleBlitter& client__statusbar::threads_total() const
{
    return *impl->threads;
}

SimpleBlitter& client__statusbar::handles_total() const
{
    return *impl->handles;
}

SimpleBlitter& client__statusbar::status_line() const
{
    return *impl->status;
}
