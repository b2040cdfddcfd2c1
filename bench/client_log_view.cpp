// The log view under a flood of long rows: storing one line as long as a
// line may be (its row cut to what a row keeps, then measured), and one draw
// of a view full of such rows, at the start of the rows and scrolled into
// their middle. The draw runs on the GUI thread at every repaint; storing
// runs for every line a server sends.
#include "bench/qt_benchmark_main.h"
#include "client/widgets/log_display.h"
#include "client/widgets/log_display__impl.h"
#include "tests/client/widgets/mixed_script_text.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <string>

namespace
{

// Control characters and letters, as a hostile server's line may be.
std::wstring long_text(size_t length)
{
    std::wstring text;
    while (text.size() < length)
        for (wchar_t c = 1; c < 0x20 && text.size() < length; ++c)
            text += c == L'\r' || c == L'\n' ? L'W' : c;
    return text;
}

logbuf long_line()
{
    logbuf line;
    line.append(logbuf::color_named(L"NORMAL")).append(logbuf::text(long_text(size_t(128) << 10)));
    return line;
}

void BM_LogView_StoreLongLine(benchmark::State& state)
{
    log_display view;
    view.set_max_lines(2000);
    const logbuf line = long_line();
    for (auto _ : state)
        view.add_line(line, false);
    state.SetLabel("128 Ki characters, kept as a row of 16 Ki");
}
BENCHMARK(BM_LogView_StoreLongLine)->Unit(benchmark::kMicrosecond);

void BM_LogView_DrawLongRows(benchmark::State& state)
{
    log_display view;
    view.resize(1200, 600);
    view.show();
    const logbuf line = long_line();
    for (int i = 0; i < 2000; ++i)
        view.add_line(line, false);
    log_display__Impl& impl = view.impl();
    impl.on_timer();
    QScrollBar* bar = impl.horizontal_bar();
    if (state.range(0) != 0)
        bar->setValue(bar->maximum() / 2);
    impl.on_timer();
    (void)view.grab();
    for (auto _ : state)
        impl.draw();
    state.SetLabel(state.range(0) != 0 ? "1200 x 600, scrolled to the rows' middle" : "1200 x 600");
}
BENCHMARK(BM_LogView_DrawLongRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A flood of characters beyond the first plane, no two alike within 12,000:
// each line of 50 is stored (and measured) as a server's flood would be.
logbuf astral_line(char32_t& next)
{
    std::wstring text;
    for (int i = 0; i < 50; ++i) {
        text += wchar_t(next++);
        if (next >= 0x20000 + 12000)
            next = 0x20000;
    }
    logbuf line;
    line.append(logbuf::text(text));
    return line;
}

void BM_LogView_StoreAstralFlood(benchmark::State& state)
{
    log_display view;
    view.set_max_lines(2000);
    char32_t next = 0x20000;
    for (auto _ : state)
        view.add_line(astral_line(next), false);
    state.SetLabel("a line of 50 distinct characters beyond the first plane");
}
BENCHMARK(BM_LogView_StoreAstralFlood)->Unit(benchmark::kMicrosecond);

// Lines that never repeat (letters of many scripts, drawn at random): no
// piece is met twice, so each costs its layout.
void BM_LogView_StoreUnrepeatedLine(benchmark::State& state)
{
    log_display view;
    view.set_max_lines(2000);
    uint64_t seed = 88172645463325252ull;
    for (auto _ : state) {
        std::wstring text(size_t(log_display__row_max_chars), L' ');
        for (wchar_t& c : text) {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            const wchar_t bases[] = {L'a', 0x0430, 0x4E00, 0x0915, 0x0E01};
            c = wchar_t(bases[seed % 5] + wchar_t((seed >> 8) % 26));
        }
        logbuf line;
        line.append(logbuf::text(text));
        view.add_line(line, false);
    }
    state.SetLabel("16 Ki characters of five scripts, never the same");
}
BENCHMARK(BM_LogView_StoreUnrepeatedLine)->Unit(benchmark::kMicrosecond);

void BM_LogView_DrawAstralRows(benchmark::State& state)
{
    log_display view;
    view.resize(1200, 600);
    view.show();
    char32_t next = 0x20000;
    for (int i = 0; i < 240; ++i)
        view.add_line(astral_line(next), false);
    log_display__Impl& impl = view.impl();
    impl.on_timer();
    (void)view.grab();
    for (auto _ : state)
        impl.draw();
    state.SetLabel("1200 x 600 of rows holding 12,000 distinct characters beyond the first plane");
}
BENCHMARK(BM_LogView_DrawAstralRows)->Unit(benchmark::kMillisecond);

// Storing a row that changes script at every character; it is measured later,
// in slices (the font change below shows their cost).
void BM_LogView_StoreMixedScriptRow(benchmark::State& state)
{
    log_display view;
    view.set_max_lines(2000);
    uint64_t seed = 88172645463325252ull;
    for (auto _ : state) {
        state.PauseTiming();
        const logbuf line = mixed_script_line(seed);
        state.ResumeTiming();
        view.add_line(line, false);
    }
    state.SetLabel("16,000 characters, the script changing at every one, never the same");
}
BENCHMARK(BM_LogView_StoreMixedScriptRow)->Unit(benchmark::kMicrosecond);

// One whole picture of a view full of rows changing script at every
// character, at the smallest font size the settings allow and at the
// default: the smaller the font, the more characters a picture holds.
void BM_LogView_DrawMixedScriptRows(benchmark::State& state)
{
    log_display view;
    view.set_font(QFont("DejaVu Sans", double(state.range(0))));
    view.resize(1200, 170);
    view.show();
    uint64_t seed = 88172645463325252ull;
    for (int i = 0; i < 200; ++i)
        view.add_line(mixed_script_line(seed), false);
    log_display__Impl& impl = view.impl();
    impl.set_slice_ms(1 << 30);
    impl.on_timer();
    (void)view.grab();
    for (auto _ : state)
        impl.draw();
    state.SetLabel(std::to_string(state.range(0)) + " pt, 1200 x 170");
}
BENCHMARK(BM_LogView_DrawMixedScriptRows)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// A font change with the Server tab full: 2,000 rows, every other one of
// 16,000 characters changing script at every character, the others ordinary.
// Timed: from the change until every row is measured in the new font, events
// running meanwhile; the longest step the GUI thread took without looking at
// its events is the figure that matters.
void BM_LogView_FontChange(benchmark::State& state)
{
    log_display view;
    view.set_max_lines(2000);
    view.resize(1200, 600);
    view.show();
    uint64_t seed = 88172645463325252ull;
    for (int i = 0; i < 2000; ++i)
        view.add_line(i % 2 == 0 ? mixed_script_line(seed) : ordinary_line(i), false);
    log_display__Impl& impl = view.impl();
    while (impl.measuring())
        QCoreApplication::processEvents();
    impl.on_timer();
    (void)view.grab();
    bool larger = false;
    int64_t longest_ns = 0;
    for (auto _ : state) {
        larger = !larger;
        QElapsedTimer step;
        for (const auto& part :
             {std::function<void()>([&] { view.set_font(QFont("DejaVu Sans", larger ? 14 : 10)); }),
              std::function<void()>([&] { impl.on_timer(); }),
              std::function<void()>([&] { (void)view.grab(); })}) {
            step.start();
            part();
            longest_ns = std::max<int64_t>(longest_ns, step.nsecsElapsed());
        }
        while (impl.measuring()) {
            step.restart();
            QCoreApplication::processEvents();
            longest_ns = std::max<int64_t>(longest_ns, step.nsecsElapsed());
        }
    }
    state.counters["longest_step_ms"] = double(longest_ns) / 1e6;
    state.SetLabel("2,000 rows, every other one 16,000 characters changing script at every character");
}
BENCHMARK(BM_LogView_FontChange)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char** argv)
{
    return qt_benchmark_main(argc, argv);
}
