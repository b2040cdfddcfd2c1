/*
 * Drives the fading form's opacity from a fake clock: each fade_step reads the clock and moves
 * opacity towards its target at 0.003 per millisecond, so a full fade takes about 333 ms and a
 * partial one proportionally less. fade_in shows the form at once, while fade_out clears is_shown
 * at once but hides the form only when opacity reaches zero. fade_out_to carries a geometry that
 * is applied on hiding or at the next fade_in, whichever comes first, and only once. The last test
 * lets the form's own timer run through the real event loop.
 */
#include "client/widgets/fader_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>

#include <atomic>
#include <functional>

namespace
{

// Shared by all tests here and only ever advanced, so each fade reads just the time passed since
// it started.
std::atomic<int64_t> fake_now{1'000'000'000};
int64_t fake_clock()
{
    return fake_now.load();
}
void advance_ms(int64_t ms)
{
    // Converts milliseconds to the clock's ticks at 1,000,000 per millisecond: 100 ms adds
    // 100,000,000.
    fake_now += ms * 1'000'000;
}

// Pumps events until done() holds; false after a generous deadline.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout_ms)
            return false;
        // Waits at most 5 ms per pass, so the deadline is checked often.
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

TEST(fader_form, alpha_from_opacity)
{
    struct {
        float opacity;
        int alpha;
    } const cases[] = {{0.999f, 254}, {1.0f, 255}, {0.003f, 0}, {0.0f, 0}, {-0.5f, 0},
                       {0.5f, 127},   {1.7f, 255}, {0.004f, 1}, {NAN, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(nana_FaderForm::alpha_of(c.opacity), c.alpha) << c.opacity;
}

TEST(fader_form, fade_in_then_out_on_the_injected_clock)
{
    nana_FaderForm form(nullptr, {}, fake_clock);
    form.resize(120, 80);
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(form.is_fading());

    form.fade_in();
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.is_fading());
    EXPECT_FLOAT_EQ(form.opacity(), 0.0f);
    EXPECT_EQ(nana_FaderForm::alpha_of(float(form.windowOpacity())), 0);

    advance_ms(100);
    form.fade_step();
    // 100 ms at 0.003 per ms gives 0.3.
    EXPECT_NEAR(form.opacity(), 0.3f, 1e-4);
    advance_ms(200);
    form.fade_step();
    EXPECT_NEAR(form.opacity(), 0.9f, 1e-4);
    EXPECT_TRUE(form.is_fading());
    // Another 40 ms would reach 1.02, so opacity clamps at 1 and the fade ends.
    advance_ms(40);
    form.fade_step();
    EXPECT_FLOAT_EQ(form.opacity(), 1.0f);
    EXPECT_FALSE(form.is_fading());
    EXPECT_TRUE(form.is_shown());
    EXPECT_DOUBLE_EQ(form.windowOpacity(), 1.0);

    form.fade_out();
    EXPECT_FALSE(form.is_shown()); // already during the fade-out
    EXPECT_TRUE(form.isVisible());
    advance_ms(300);
    form.fade_step();
    // 300 ms down from 1.0 leaves 0.1; another 34 ms would pass zero, so opacity clamps and the
    // form hides.
    EXPECT_NEAR(form.opacity(), 0.1f, 1e-4);
    EXPECT_TRUE(form.isVisible());
    advance_ms(34);
    form.fade_step();
    EXPECT_FLOAT_EQ(form.opacity(), 0.0f);
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(form.is_fading());
}

TEST(fader_form, fade_in_reverses_a_fade_out_from_where_it_is)
{
    nana_FaderForm form(nullptr, {}, fake_clock);
    form.fade_in();
    advance_ms(400);
    form.fade_step();
    ASSERT_FLOAT_EQ(form.opacity(), 1.0f);

    form.fade_out();
    advance_ms(200);
    form.fade_step();
    // 200 ms down from 1.0 gives 0.4, and the fade-in that follows starts from there, not from
    // zero.
    EXPECT_NEAR(form.opacity(), 0.4f, 1e-4);

    form.fade_in();
    EXPECT_TRUE(form.isVisible());
    advance_ms(100);
    form.fade_step();
    EXPECT_NEAR(form.opacity(), 0.7f, 1e-4);
    advance_ms(100);
    form.fade_step();
    EXPECT_NEAR(form.opacity(), 1.0f, 1e-4);
    advance_ms(1);
    form.fade_step();
    EXPECT_FALSE(form.is_fading()); // about 200 ms from 0.4, not 333
    EXPECT_TRUE(form.is_shown());
}

TEST(fader_form, fade_out_to_moves_before_hiding_or_at_the_next_fade_in)
{
    const QRect target(200, 150, 140, 90);
    {
        nana_FaderForm form(nullptr, {}, fake_clock);
        form.setGeometry(10, 20, 100, 60);
        form.fade_in();
        advance_ms(400);
        form.fade_step();
        form.fade_out_to(target);
        advance_ms(100);
        form.fade_step();
        // Mid-fade the form keeps its old place; the pending move lands when fade_in is called.
        EXPECT_EQ(form.geometry(), QRect(10, 20, 100, 60)); // not yet
        form.fade_in();
        EXPECT_EQ(form.geometry(), target);
        EXPECT_TRUE(form.isVisible());
    }
    {
        nana_FaderForm form(nullptr, {}, fake_clock);
        form.setGeometry(10, 20, 100, 60);
        form.fade_in();
        advance_ms(400);
        form.fade_step();
        form.fade_out_to(target);
        advance_ms(400);
        form.fade_step();
        EXPECT_FALSE(form.isVisible());
        EXPECT_EQ(form.geometry(), target);
        // The move is used up: a later fade-in stays where it is.
        form.setGeometry(5, 5, 50, 50);
        form.fade_in();
        EXPECT_EQ(form.geometry(), QRect(5, 5, 50, 50));
    }
    {
        nana_FaderForm form(nullptr, {}, fake_clock);
        form.fade_in_at(target);
        EXPECT_EQ(form.geometry(), target);
        EXPECT_TRUE(form.isVisible());
    }
}

TEST(fader_form, fade_out_of_a_hidden_form_ends_at_once)
{
    nana_FaderForm form(nullptr, {}, fake_clock);
    // The fade starts even with nothing shown, and the first step finds opacity already at zero
    // and ends it.
    form.fade_out();
    EXPECT_TRUE(form.is_fading());
    form.fade_step();
    EXPECT_FALSE(form.is_fading());
    EXPECT_FALSE(form.isVisible());
}

TEST(fader_form, real_timer_fades_in_and_out)
{
    // With the default constructor, the real clock and the form's own timer drive fade_step.
    nana_FaderForm form;
    form.resize(100, 50);
    form.fade_in();
    ASSERT_TRUE(wait_until([&] { return !form.is_fading(); }));
    EXPECT_TRUE(form.is_shown());
    EXPECT_FLOAT_EQ(form.opacity(), 1.0f);
    form.fade_out();
    ASSERT_TRUE(wait_until([&] { return !form.is_fading(); }));
    EXPECT_FALSE(form.isVisible());
    EXPECT_FLOAT_EQ(form.opacity(), 0.0f);
}

} // namespace
