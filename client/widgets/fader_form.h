#pragma once
// A top-level window that fades in and out instead of popping: a fade-in shows
// the window first, a fade-out hides it last, at 3.0 opacity units per second
// of elapsed time (a late timer makes larger steps). Without a compositor the
// opacity has no effect and the window simply shows and hides. GUI thread only.
#include <QRect>
#include <QWidget>

#include <cstdint>
#include <memory>

class QCloseEvent;
class QTimer;
class CStopwatch;

class nana_FaderForm : public QWidget
{
  public:
    // now_ns replaces the monotonic clock of the fade (nanoseconds), for tests.
    explicit nana_FaderForm(QWidget* owner = nullptr, Qt::WindowFlags flags = {},
                            int64_t (*now_ns)() = nullptr);
    ~nana_FaderForm() override;

    void fade_in();
    void fade_out();
    // Moves the window to r at once, then fades in.
    void fade_in_at(const QRect& r);
    // Fades out; the window moves to r just before it is hidden, or at the
    // start of the next fade if that comes first.
    void fade_out_to(const QRect& r);
    // False as soon as a fade-out starts.
    bool is_shown() const;
    bool is_fading() const;

    float opacity() const;
    // Replaces the fade's clock (nanoseconds; null: the monotonic clock).
    void set_clock(int64_t (*now_ns)());
    // One step of the fade; the timer runs it every 10 ms while fading.
    void fade_step();

    // 0.999 gives 254, 1.0 gives 255: cut towards zero, clamped to 0..255.
    static uint8_t alpha_of(float opacity);

  protected:
    // For a modal form's closeEvent: the first close request starts the
    // fade-out, refused, with the form disabled meanwhile; the one after goes
    // through. closing is the form's own flag, set by the first request.
    void fade_out_on_close(QCloseEvent* event, bool& closing);

  private:
    void apply_pending_move();
    void apply_opacity();

    QTimer* timer;
    std::unique_ptr<CStopwatch> stopwatch;
    float current_opacity = 0.0f;
    int applied_alpha = -1; // none yet
    bool target_shown = true;
    bool move_pending = false;
    QRect pending_rect;
};
