// The per-cycle hot paths of the process wire records: a full record and a
// difference per process per client, and the rule match per process per pass.
#include "protocol/process_rule.h"
#include "protocol/process_snapshot.h"

#include <benchmark/benchmark.h>

namespace
{

// Fills every text field, adds a 600-byte icon and sets nonzero CPU and working-set figures, so
// each benchmark codes a record of realistic size rather than an empty one.
process_info__snapshot typical()
{
    process_info__snapshot s;
    s.owner_user = L"someone";
    s.owner_domain = L"host";
    s.path = L"/usr/lib/firefox/firefox-bin";
    s.command_line = L"/usr/lib/firefox/firefox-bin -contentproc -childID 12 -isForBrowser 4096 tab";
    s.icon_pixels = snapshot__icon_share(byte_vector(600, 0x5A));
    s.cpu_now = 3.25;
    // 400 << 20 is 400 MiB, 419,430,400 bytes, which still fits in a 32-bit unsigned value.
    s.working_set = 400u << 20;
    return s;
}

void BM_snapshot_full_record(benchmark::State& state)
{
    const process_info__snapshot s = typical();
    Network_Packet p;
    for (auto _ : state) {
        // Resetting on each pass keeps the packet from growing across iterations, so each pass
        // writes one record into an empty packet.
        p.reset();
        s.write_packet(p);
        benchmark::DoNotOptimize(p.payload.data());
    }
}
BENCHMARK(BM_snapshot_full_record);

void BM_snapshot_difference(benchmark::State& state)
{
    const process_info__snapshot before = typical();
    // A copy with only cpu_now and working_set changed, so the strings and the icon are the same
    // in both records and only the two numbers differ.
    process_info__snapshot after = before;
    after.cpu_now = 4.5;
    after.working_set += 4096;
    Network_Packet p;
    for (auto _ : state) {
        p.reset();
        after.write_difference(p, before);
        benchmark::DoNotOptimize(p.payload.data());
    }
}
BENCHMARK(BM_snapshot_difference);

void BM_snapshot_read_full_record(benchmark::State& state)
{
    Network_Packet p;
    // The packet is written once, outside the loop, so only decoding is timed.
    typical().write_packet(p);
    process_info__snapshot s;
    for (auto _ : state) {
        // Rewinding the cursor makes each pass read the same bytes from the start.
        p.cursor = 0;
        benchmark::DoNotOptimize(s.read_packet(p, 1));
    }
}
BENCHMARK(BM_snapshot_read_full_record);

void BM_rule_match(benchmark::State& state)
{
    process_rule rule;
    // Parsed once outside the loop, so only the matching of one path against the parsed patterns
    // is timed.
    rule.parse_text(L"/opt/games/*/bin/*.x86_64\n*/steamapps/common/*\nif=>*/obs\n/usr/bin/*blender*");
    const CStdStr<wchar_t> path = L"/home/someone/.local/share/Steam/steamapps/common/Game/game.bin";
    for (auto _ : state)
        benchmark::DoNotOptimize(rule.matches(path));
}
BENCHMARK(BM_rule_match);

} // namespace

BENCHMARK_MAIN();
