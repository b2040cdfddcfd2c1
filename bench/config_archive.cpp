// Saving and loading the server's configuration archive holding the longest
// firewall text accepted, in its costliest shape: nearly every character a
// line break, each of which the archive writes as its long marker.
#include "protocol/firewall_rule.h"
#include "server/server_config.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace
{

// Returns text exactly firewall_rule__text_limit characters long: the 18-character first rule,
// then limit minus 35 line breaks, then the 17-character last rule. It assumes the limit is at
// least 35.
CStdStr<wchar_t> longest_text_of_line_breaks()
{
    const CStdStr<wchar_t> first = L"allow => 127.*.*.*", last = L"block => 10.*.*.*";
    CStdStr<wchar_t> text = first;
    text.append(firewall_rule__text_limit - first.size() - last.size(), L'\n');
    text += last;
    return text;
}

// Owns a fresh folder made by mkdtemp, which fills the XXXXXX of the name array with unique
// characters; the destructor removes the folder with everything written into it.
struct archive_folder {
    std::filesystem::path path;
    archive_folder()
    {
        char name[] = "/tmp/qum_bench_archive_XXXXXX";
        path = mkdtemp(name);
    }
    ~archive_folder() { std::filesystem::remove_all(path); }
    // The folder path with a trailing slash, widened, as the config's folder argument.
    CStdStr<wchar_t> folder() const { return CStdStr<wchar_t>((path.string() + "/").c_str()); }
};

void BM_save_longest_firewall_text(benchmark::State& state)
{
    archive_folder dir;
    QUM__server_config__GENERAL config(QUM__server_config__GENERAL::default_log_callback, dir.folder());
    config.SERVER__whitelist_blacklist.set(longest_text_of_line_breaks());
    for (auto _ : state) {
        // Marked dirty before every commit so each timed iteration asks for a save.
        config.mark_dirty();
        if (!config.commit(nullptr))
            state.SkipWithError("commit failed");
    }
    // Size of the archive left by the last commit.
    state.SetLabel(std::to_string(std::filesystem::file_size(dir.path / "server.arc")) + " bytes on disk");
}
BENCHMARK(BM_save_longest_firewall_text)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_load_longest_firewall_text(benchmark::State& state)
{
    archive_folder dir;
    {
        // Writes the archive once in its own scope, so this writer is gone before the config that
        // loads it is built.
        QUM__server_config__GENERAL writer(QUM__server_config__GENERAL::default_log_callback, dir.folder());
        writer.SERVER__whitelist_blacklist.set(longest_text_of_line_breaks());
        if (!writer.commit(nullptr))
            state.SkipWithError("commit failed");
    }
    QUM__server_config__GENERAL config(QUM__server_config__GENERAL::default_log_callback, dir.folder());
    const CStdStr<wchar_t> path = config.path;
    for (auto _ : state) {
        // Every iteration reloads the same file; reading the loaded text's size keeps the result
        // in use.
        if (!config.load(path, nullptr))
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(config.SERVER__whitelist_blacklist.value.size());
    }
}
BENCHMARK(BM_load_longest_firewall_text)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a start does with the loaded text.
void BM_parse_longest_firewall_text(benchmark::State& state)
{
    // The same text parsed directly with no archive involved, so its time can be set beside the
    // load benchmark's.
    const CStdStr<wchar_t> text = longest_text_of_line_breaks();
    firewall_rule__list list;
    for (auto _ : state)
        benchmark::DoNotOptimize(list.load_text(text));
}
BENCHMARK(BM_parse_longest_firewall_text)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
