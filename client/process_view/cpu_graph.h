#pragma once
// The running CPU and memory graph, fed only by the statistics callback it
// installs on the network client (and removes again when it is destroyed).
//
// Each sample goes into one history per CPU (0 to 255), an average history and
// a memory history (cpu_graph_history.h). A sample that asks for a redraw
// draws one pass while the window is visible, else marks the picture for a
// full rebuild at the next paint; an empty sample (the client's reset) clears
// every history. Samples are handled on the GUI thread: one delivered on any
// other thread is copied and handled there later, so a reset never frees a
// history that a drawing pass is reading.
//
// A pass renders the whole picture into a QImage (the canvas); painting only
// copies it. The line plot keeps its own image and, between two samples, is
// scrolled by one sample and only its two newest segments are drawn, unless
// fewer than four CPUs are plotted or something forces a full rebuild. Lines
// and grid are written straight into the pixels, clipped to the image.
//
// Every pixel painted travels to the display, so after a sample's pass only
// what differs from the picture on screen is repainted: the plot on screen
// moves by one sample (the display copies it; the key over its corner
// stays), and the new columns, bars, gauge figure and labels whose pixels
// changed are sent (cpu_graph_damage.h).
#include "client/net/network_client.h"
#include "client/process_view/cpu_graph_history.h"
#include "client/process_view/cpu_graph_layout.h"
#include "client/widgets/laid_out_texts.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRect>
#include <QString>
#include <QWidget>

#include <ctime>
#include <functional>
#include <memory>
#include <vector>

class QUM__client_config;

// Histories and rendering, without a widget.
class client__cpu_graph__Impl
{
  public:
    client__cpu_graph__Impl(QUM__client_config& config, const QFont& base_font);

    // Stores one sample (a record with CPU values).
    void add_sample(const std::vector<double>& loads, uint64_t total, uint64_t used);
    void clear_histories();
    // Renders the area (0, 0, W, H) into the canvas; W and H above 0.
    void draw(int32_t W, int32_t H);

    const QImage& canvas() const { return canvas_image; }
    const QImage& plot() const { return plot_image; }
    const QImage& key() const { return key_image; }
    const cpu_graph__layout& layout() const { return last_layout; }
    // Where the last pass put each key entry's text (in the key's own
    // coordinates; the key stands at (0, title_h)) and each time label's
    // text (in the canvas).
    struct key_entry {
        QRect rect;
        QString text;
    };
    const std::vector<key_entry>& key_entry_rects() const { return key_entries; }
    const std::vector<QRect>& time_label_rects() const { return time_labels; }
    // Where the last pass put the key on the canvas (empty without one), and
    // the pixels between two samples it drew with.
    QRect key_rect() const { return key_on_canvas; }
    int32_t spacing() const { return spacing_drawn; }

    bool dirty = true;
    std::vector<std::unique_ptr<cpu_graph__history>> cpu_history;
    cpu_graph__history average_history;
    cpu_graph__history memory_history;
    // Local time for the labels; replaced by tests.
    std::function<std::time_t()> clock;
    // Passes that rebuilt the plot in full, and that scrolled it.
    uint64_t full_rebuilds = 0;
    uint64_t scrolls = 0;
    uint64_t key_rebuilds = 0;

  private:
    void draw_plot_lines(int64_t left, uint32_t spacing);
    void draw_history(const cpu_graph__history& history, QRgb colour, int64_t left, uint32_t spacing);
    void rebuild_key(const QSize& plot_area);
    QColor cpu_color(size_t k) const;

    QUM__client_config& config;
    QFont title_font, timestamp_font;
    // What is written at every sample, laid out once.
    laid_out_texts title_texts, timestamp_texts, gauge_texts;
    QImage canvas_image, plot_image, gauge_empty, gauge_full, key_image;
    int64_t plot_w = -1, plot_h = -1; // size of plot_image; -1 until the first plot
    uint64_t key_cpu_count = 0;
    QSize key_plot_area;
    std::vector<key_entry> key_entries;
    std::vector<QRect> time_labels;
    cpu_graph__layout last_layout;
    QRect key_on_canvas;
    int32_t spacing_drawn = 1;
};

class client__cpu_graph : public QWidget
{
    Q_OBJECT

  public:
    // Where the graph installs its statistics callback; called with an empty
    // function when the graph goes.
    using callback_slot = std::function<void(CQUM_Client::cpu_stats_callback)>;

    client__cpu_graph(QWidget* parent, CQUM_Client& client, QUM__client_config& config);
    client__cpu_graph(QWidget* parent, callback_slot slot, QUM__client_config& config);
    ~client__cpu_graph() override;

    // After the graph settings changed: rebuild and repaint, visible or not.
    void apply_settings();
    // The statistics callback.
    void OnCpuStats(CQUM_Client__cpu_stats__data& record, bool redraw);

    client__cpu_graph__Impl& state() { return *impl; }
    // Passes run so far (by samples, settings and paints).
    uint64_t draw_count() const { return draws; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void handle_sample(const std::vector<double>& loads, uint64_t total, uint64_t used, bool redraw);
    void draw_at_size();
    // After a pass: the screen follows the canvas, repainting what changed.
    void show_changes();
    // After a pass that may have changed anything: all of it is repainted.
    void show_all();

    callback_slot slot;
    std::unique_ptr<client__cpu_graph__Impl> impl;
    QSize last_area{0, 0};
    uint64_t draws = 0;
    // The picture on screen once the paints asked for are done, the widget's
    // size; null when not known. With it, where its plot and key stood and
    // how far a sample moved the plot, and the samples stored since.
    QImage shown;
    QRect shown_plot, shown_key;
    int32_t shown_spacing = 0;
    uint64_t samples_since_shown = 0;
};
