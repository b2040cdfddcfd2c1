// Replacing over whole texts and reading the longest firewall text: the work
// must grow with the text, not with its square (the line ends of a text of
// many short lines, the configuration file's line-break marker).
#include "foundation/std_str.h"
#include "foundation/text.h"
#include "protocol/firewall_rule.h"

#include <benchmark/benchmark.h>

namespace
{

CStdStr<wchar_t> rules_of(size_t chars, const wchar_t* line_end)
{
    CStdStr<wchar_t> text;
    while (text.size() < chars) {
        text += L"allow => 10.1.*.*";
        text += line_end;
    }
    return text;
}

void BM_replace_every_line_end(benchmark::State& state)
{
    const CStdStr<wchar_t> text = rules_of(size_t(state.range(0)), L"\r\n");
    for (auto _ : state) {
        CStdStr<wchar_t> t = text;
        benchmark::DoNotOptimize(t.Replace(L"\r\n", L"\n"));
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * int64_t(sizeof(wchar_t)));
}
BENCHMARK(BM_replace_every_line_end)->RangeMultiplier(4)->Range(1 << 12, 1 << 20)->Complexity(benchmark::oN);

// A replacement longer than what it replaces, as the marker written for
// every line break of a saved text.
void BM_replace_growing(benchmark::State& state)
{
    const CStdStr<wchar_t> text = rules_of(size_t(state.range(0)), L"\n");
    for (auto _ : state) {
        CStdStr<wchar_t> t = text;
        benchmark::DoNotOptimize(t.Replace(L"\n", L"<line-break marker>"));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_replace_growing)->RangeMultiplier(4)->Range(1 << 12, 1 << 20)->Complexity(benchmark::oN);

void BM_normalize_newlines(benchmark::State& state)
{
    const CStdStr<wchar_t> text = rules_of(size_t(state.range(0)), L"\r\n");
    for (auto _ : state)
        benchmark::DoNotOptimize(ss_normalize_newlines(text));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_normalize_newlines)->RangeMultiplier(4)->Range(1 << 12, 1 << 20)->Complexity(benchmark::oN);

void BM_firewall_load_longest_text(benchmark::State& state)
{
    const CStdStr<wchar_t> text = rules_of(firewall_rule__text_limit - 32, L"\n");
    firewall_rule__list list;
    for (auto _ : state)
        benchmark::DoNotOptimize(list.load_text(text));
}
BENCHMARK(BM_firewall_load_longest_text)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
