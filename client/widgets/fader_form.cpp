/*
 * Fades a top-level window in and out by stepping its opacity from a precise 10 ms timer. Each
 * fade call restarts the stopwatch, sets the target and starts the timer. fade_step then moves
 * current_opacity toward 0 or 1 by the elapsed time and stops the timer at the end. A move
 * requested for after a fade-out waits in pending_rect and move_pending until the window hides or
 * the next fade starts.
 */
#include "client/widgets/fader_form.h"

#include "foundation/stopwatch.h"

#include <QCloseEvent>
#include <QTimer>

namespace
{
// At 3 units per second each 10 ms tick adds about 0.03, so a full fade takes roughly a third of a
// second.
constexpr float fade_rate_per_s = 3.0f;
constexpr int fade_interval_ms = 10;
} // namespace

nana_FaderForm::nana_FaderForm(QWidget* owner, Qt::WindowFlags flags, int64_t (*now_ns)())
    : QWidget(owner, flags | Qt::Window), timer(new QTimer(this)),
      stopwatch(std::make_unique<CStopwatch>(now_ns))
{
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(fade_interval_ms);
    connect(timer, &QTimer::timeout, this, [this] { fade_step(); });
}

nana_FaderForm::~nana_FaderForm()
{
    timer->stop();
}

uint8_t nana_FaderForm::alpha_of(float opacity)
{
    // For example, 0.5 gives 127.5, which becomes 127.
    const float a = opacity * 255.0f;
    if (a >= 255.0f)
        return 255;
    if (a > 0.0f)
        return uint8_t(a);
    return 0; // also NaN
}

void nana_FaderForm::apply_opacity()
{
    const int alpha = alpha_of(current_opacity);
    // Repeated setWindowOpacity calls are skipped while the rounded alpha is unchanged;
    // applied_alpha starts at -1, so the first call always applies.
    if (alpha == applied_alpha)
        return;
    applied_alpha = alpha;
    setWindowOpacity(alpha / 255.0);
}

void nana_FaderForm::apply_pending_move()
{
    if (move_pending) {
        move_pending = false;
        setGeometry(pending_rect);
    }
}

void nana_FaderForm::fade_in()
{
    apply_pending_move();
    pending_rect = QRect();
    stopwatch->Start();
    // The window takes its current opacity before it becomes visible, so a new
    // form never flashes at full strength.
    apply_opacity();
    show();
    target_shown = true;
    timer->start();
}

void nana_FaderForm::fade_in_at(const QRect& r)
{
    apply_pending_move();
    pending_rect = QRect();
    setGeometry(r);
    stopwatch->Start();
    apply_opacity();
    show();
    target_shown = true;
    timer->start();
}

void nana_FaderForm::fade_out()
{
    apply_pending_move();
    pending_rect = QRect();
    stopwatch->Start();
    // Opacity is not touched here, so a fade-out that starts during a fade-in continues from the
    // current level.
    target_shown = false;
    timer->start();
}

void nana_FaderForm::fade_out_on_close(QCloseEvent* event, bool& closing)
{
    if (closing) {
        event->accept();
        return;
    }
    // The close is refused; the form stays up while it fades and is disabled so it takes no input.
    closing = true;
    fade_out();
    setEnabled(false);
    event->ignore();
}

void nana_FaderForm::fade_out_to(const QRect& r)
{
    apply_pending_move();
    move_pending = true;
    pending_rect = r;
    stopwatch->Start();
    target_shown = false;
    timer->start();
}

void nana_FaderForm::set_clock(int64_t (*now_ns)())
{
    stopwatch = std::make_unique<CStopwatch>(now_ns);
    // A running fade measures its next step from now, on the new clock.
    if (timer->isActive())
        stopwatch->Start();
}

bool nana_FaderForm::is_shown() const
{
    return target_shown && isVisible();
}
bool nana_FaderForm::is_fading() const
{
    return timer->isActive();
}
float nana_FaderForm::opacity() const
{
    return current_opacity;
}

void nana_FaderForm::fade_step()
{
    const float step = fade_rate_per_s * stopwatch->Lap_s();
    if (target_shown) {
        if (current_opacity + step > 1.0f) {
            current_opacity = 1.0f;
            timer->stop();
        } else {
            current_opacity += step;
        }
        apply_opacity();
        return;
    }
    if (current_opacity - step <= 0.0f) {
        current_opacity = 0.0f;
        timer->stop();
        apply_opacity();
        apply_pending_move();
        // Last: a hide handler may close or delete this form (through
        // deleteLater) and must find the fade finished.
        hide();
        return;
    }
    current_opacity -= step;
    apply_opacity();
}
