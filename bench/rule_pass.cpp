// One rule pass over a large process table: 2,000 processes, 20 rules split
// between the top-down and parallel lists, with condition lines.
#include "server/rule_engine.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <vector>

namespace
{

// Counts every affinity and priority request and reports success without acting, so the pass costs
// only matching and rule bookkeeping.
struct quiet_setters : process_rule__setters {
    uint64_t calls = 0;
    bool set_affinity__use_cache(process_info&, const CStdStr<wchar_t>&, const byte_vector&, int,
                                 bool) override
    {
        ++calls;
        return true;
    }
    bool set_priority__use_cache(process_info&, const CStdStr<wchar_t>&, uint64_t, bool) override
    {
        ++calls;
        return true;
    }
};

void BM_RulePass(benchmark::State& state)
{
    const int process_count = int(state.range(0));
    std::vector<std::unique_ptr<process_info>> owned;
    process_info__by_pid map;
    // Pids run from 100 upwards; paths spread over 37 vendor folders by i % 37, and every eleventh
    // process uses 3D. The map holds raw pointers into owned, which keeps them alive.
    for (int i = 0; i < process_count; ++i) {
        owned.push_back(std::make_unique<process_info>());
        process_info& p = *owned.back();
        p.pid = uint32_t(100 + i);
        p.path = ssformat(L"/usr/lib/vendor%d/bin/program_%d", i % 37, i);
        p.uses_3d = (i % 11) == 0;
        map[p.pid] = &p;
    }

    process_rule__list parallel, topdown;
    for (int r = 0; r < 20; ++r) {
        process_rule rule;
        rule.name = ssformat(L"rule %d", r);
        CStdStr<wchar_t> text = ssformat(L"*vendor%d/*\n*program_%d1*", r, r);
        if (r % 4 == 0)
            text += L"\nif=>*program_1999";
        if (r % 5 == 0)
            text += L"\nifnot=>*nothing_like_this*";
        rule.parse_text(text);
        // Every third rule triggers at startup, odd rules wait 1000 and set affinity, every
        // seventh applies only to 3D processes, and rule 13 is the pacekeeper; rules 0 to 3 go to
        // the top-down list.
        rule.trigger = (r % 3 == 0) ? process_rule__trigger_startup : process_rule__trigger_constantly;
        rule.delay = (r % 2) ? 1000 : 0;
        rule.apply_priority = 1;
        rule.target_priority = 0x20;
        rule.apply_affinity = r % 2;
        rule.affinity_flags = byte_vector(8, 1);
        rule.only_3d = (r % 7) == 0;
        rule.pacekeeper = (r == 13);
        (r < 4 ? topdown : parallel).rules.push_back(rule);
    }

    quiet_setters setters;
    rule_engine engine(setters);
    engine.on_pacekeeper_off = nullptr;
    engine.set_rules(parallel, topdown);
    const rule_pass pass{&map, {}, 150, 8};
    engine.apply_rules(pass); // first pass settles every match state
    for (auto _ : state)
        engine.apply_rules(pass);
    // Calls summed over the settling pass and every timed pass.
    state.counters["setter_calls"] = double(setters.calls);
}

} // namespace

BENCHMARK(BM_RulePass)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
