#pragma once
// A one-line text label: a 2-pixel black frame (the inset), a filled
// background and one line of plain text at the top, left-aligned or centred.
// Its setters and getters may be called from any thread: the state lives
// under the label's own lock, a setter repaints only on a real change, and a
// repaint requested off the GUI thread is queued to it (at most one waits).
// The ideal height (one line at the font size plus twice the inset) is known
// from construction on, so callers can size a layout row before the first paint.
#include <QColor>
#include <QFont>
#include <QStaticText>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class SimpleBlitter : public QWidget
{
  public:
    // A label needs a parent window.
    explicit SimpleBlitter(QWidget* parent, bool visible = true);
    SimpleBlitter(QWidget* parent, const QRect& rect, bool visible = true);
    ~SimpleBlitter() override;

    void set_text(const std::wstring& text);
    void set_text(const std::string& utf8); // invalid bytes show as U+FFFD
    void set_text(const char* utf8);
    std::string get_text() const;
    void set_inset(uint32_t pixels);
    uint32_t get_inset() const;
    // Sizes that are not finite and positive are ignored.
    void set_font_size(double points);
    double get_font_size() const;
    // Measured at construction and by every paint.
    uint32_t ideal_height() const;
    // Colours count as equal when their 8-bit channels are.
    void set_bgcolor(const QColor& color);
    QColor get_bgcolor() const;
    void set_fgcolor(const QColor& color);
    QColor get_fgcolor() const;
    void set_centered(bool centered);
    bool get_centered() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void request_repaint();
    uint32_t measure_ideal_height(double points, uint32_t inset_px) const;

    mutable std::mutex lock;
    std::string text;
    uint32_t inset = 2;
    QColor frame_color{0, 0, 0};
    uint32_t cached_ideal_height = 0;
    double font_size = 14.0;
    bool centered = false;
    QColor bg_color{255, 255, 255};
    QColor fg_color{0, 0, 0};

    std::atomic<bool> repaint_queued{false};

    // The line as the last paint laid it out, drawn again as it is while
    // text, size and face stay: a label that only changes colour (a traffic
    // indicator, several times a second) lays nothing out. GUI thread only.
    struct laid_out_line {
        std::string text;
        double points = 0;
        QString family;
        QFont font;
        int height = 0;
        int width = 0;
        QStaticText line;
    };
    laid_out_line laid_out;
    bool laid_out_valid = false;
};
