#pragma once
// Divides one parent widget into panes along one axis, separated by bars the
// user drags. Bars keep their positions as fractions of the parent's extent,
// so the panes keep their proportions when the parent is resized, and bars
// never cross. The container owns its bars, never its panes.
#include <QColor>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class splitter_container__Impl;

// One bar: its own child window of the parent.
class nana_splitter
{
  public:
    nana_splitter(splitter_container__Impl* owner, QWidget* parent, int position, bool vertical,
                  int thickness, double initial_fraction);
    ~nana_splitter();
    nana_splitter(const nana_splitter&) = delete;
    nana_splitter& operator=(const nana_splitter&) = delete;

    void init__internal(int position, bool vertical, uint32_t thickness, double initial_fraction);
    // With update_fraction the stored fraction becomes the one that gives this
    // position back.
    void set_position(int position, bool update_fraction);
    int position() const;
    double fraction_of(int position) const;
    QSize parent_size() const;
    void apply_fraction();
    void begin_drag();
    void end_drag();

    uint32_t extent() const;
    QWidget* bar() const { return bar_; }
    QWidget* parent() const { return parent_; }
    bool parent_alive() const { return !parent_.isNull(); }
    bool dragging = false;
    bool vertical = true;
    uint32_t thickness = 0;
    double fraction = 0.0;

  private:
    splitter_container__Impl* owner_;
    // The parent may go first, taking the bar with it.
    QPointer<QWidget> parent_;
    QPointer<QWidget> bar_;
};

class splitter_container__Impl
{
  public:
    splitter_container__Impl();
    ~splitter_container__Impl();

    void attach(QWidget& parent, uint64_t count, bool vertical, int thickness);
    void set_pane(int index, QWidget* widget);
    void update() { relayout(); }
    void relayout();
    void place_splitters();
    void clamp_positions();
    // Fractions are clamped to 0 .. 1; a NaN or infinite one refuses the list.
    void set_positions(const std::vector<double>& fractions);
    void clear();
    std::vector<QRect> pane_rectangles() const;
    QRect splitter_span(const nana_splitter* bar) const;

    // Mouse handling of the bars, in the parent's coordinates where it matters.
    void on_press(nana_splitter* bar);
    void on_move(nana_splitter* bar, const QPoint& local);
    void on_release();

    const std::vector<QColor>& colours_normal;
    const std::vector<QColor>& colours_dragging;
    std::vector<std::unique_ptr<nana_splitter>> splitters;
    std::vector<QWidget*> panes;
    std::unique_ptr<QObject> resize_handle;
    nana_splitter* last_pressed = nullptr;

  private:
    std::vector<int> positions() const;
    nana_splitter* dragging_bar() const;
};

class splitter_container
{
  public:
    splitter_container();
    ~splitter_container();
    splitter_container(const splitter_container&) = delete;
    splitter_container& operator=(const splitter_container&) = delete;

    void attach(QWidget& parent, uint64_t count, bool vertical, int thickness);
    void set_pane(int index, QWidget* widget);
    void update();
    void set_positions(std::vector<double> fractions);
    void clear();
    std::vector<QRect> pane_rectangles() const;
    QRect pane_rectangle(int index) const;
    QRect splitter_span(const nana_splitter* bar) const;
    size_t count() const;
    std::vector<std::unique_ptr<nana_splitter>>& splitters();
    void for_each(const std::function<void(nana_splitter*)>& fn);
    bool is_vertical() const;
    bool is_horizontal() const;
    uint16_t thickness() const;

    splitter_container__Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<splitter_container__Impl> impl_;
};
