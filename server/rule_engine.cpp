/*
 * Applies two rule lists to each pass's process table. set_rules replaces both lists under
 * m_sets.lock and drops all per-rule, per-process state. apply_rules takes the same lock and first
 * forgets ended pids. It then tries the topdown rules in order until one matches, and then runs
 * every enabled parallel rule on every process. Whether any applicable rule asked for Pacekeeper
 * is stored, and when none did, on_pacekeeper_off runs after the lock is released.
 */
#include "server/rule_engine.h"

#include "foundation/wildcard.h"

#include <limits>

// Lives for one apply_rules call; step is the milliseconds a waiting startup delay grows by in
// this pass.
struct rule_engine::pass_context {
    pass_context(const rule_pass& p, uint32_t s) : pass(p), step(s) {}
    const rule_pass& pass;
    uint32_t step;
    // Set by any Pacekeeper rule that passes its filters, even in a pass where it applies nothing.
    uint8_t pacekeeper_asked = 0;
    // Condition lines look at the whole process table, not at the process
    // being tested: one answer per rule and pass (-1 not yet known).
    std::vector<int8_t> topdown_conditions;
    std::vector<int8_t> parallel_conditions;
};

namespace
{

// Keeps one state map per rule, so apply_rules can index states by rule number; existing maps keep
// their entries.
void fit_states(std::vector<std::unordered_map<uint32_t, rule_process_state>>& states, size_t rules)
{
    if (states.size() != rules)
        states.resize(rules);
}

} // namespace

rule_engine::rule_engine(process_rule__setters& setters) : m_setters(setters)
{
    // The default hook asks the shared-memory module to leave; it runs in every pass where no rule
    // asked for Pacekeeper.
    on_pacekeeper_off = [] { pacekeeper__tell_module_to_leave(shm__main(), shm__main__control_mutex_name); };
}

void rule_engine::set_rules(const process_rule__list& parallel, const process_rule__list& topdown)
{
    CriticalSection_EntryWrapper hold(m_sets.lock);
    m_sets.parallel = parallel;
    m_sets.topdown = topdown;
    // Clearing before resizing resets every process: matches are tested again and delays count
    // from zero.
    m_sets.parallel_states.clear();
    m_sets.topdown_states.clear();
    m_sets.parallel_states.resize(parallel.rules.size());
    m_sets.topdown_states.resize(topdown.rules.size());
}

// Only if and ifnot lines count, taken in order. An if line matching a running process makes the
// result true at once, and a matching ifnot line makes it false at once. Otherwise the result is
// false only if some if line went unmet. Example: [if A, ifnot B] with only B running gives false.
// With no such lines, the result is true.
bool rule_engine::rule__conditions_hold(const process_info__by_pid& processes,
                                        const std::vector<process_rule__line>& conditions)
{
    bool unmet_if = false;
    for (const process_rule__line& line : conditions) {
        if (line.kind != process_rule__line_if && line.kind != process_rule__line_ifnot)
            continue;
        bool running = false;
        for (const auto& [pid, process] : processes) {
            if (process && wildcard_match__any(line.pattern, process->path_for_rules())) {
                running = true;
                break;
            }
        }
        if (line.kind == process_rule__line_if) {
            if (running)
                return true;
            unmet_if = true;
        } else if (running) {
            return false;
        }
    }
    return !unmet_if;
}

bool rule_engine::rule__apply_action(pass_context& ctx, const process_rule& rule, process_info& process,
                                     rule_process_state& state, bool apply, uint8_t& affinity_done,
                                     uint8_t& priority_done)
{
    // Failing a filter returns false, so a topdown rule that fails here lets the search move on to
    // the next process or rule.
    if (rule.only_3d && !process.uses_3d)
        return false;
    if (rule.scope == process_rule__scope_foreground && process.pid != ctx.pass.foreground_pid)
        return false;
    if (rule.scope == process_rule__scope_background && process.pid == ctx.pass.foreground_pid)
        return false;
    if (rule.pacekeeper)
        ctx.pacekeeper_asked = 1;
    if (!apply)
        return true;
    // The done flags make the first rule that applies affinity or priority to a process win. In
    // the parallel loop they are shared by all rules for one process.
    if (rule.apply_affinity && !affinity_done) {
        affinity_done = 1;
        // The last argument lets the setter report a failure only after a success or at first, and
        // the result rearms or silences it.
        const bool ok = m_setters.set_affinity__use_cache(
            process, rule.name, rule.affinity_flags, ctx.pass.cpu_count, !state.affinity_failure_reported);
        state.affinity_failure_reported = ok ? 0 : 1;
    }
    if (rule.apply_priority && !priority_done) {
        priority_done = 1;
        const bool ok = m_setters.set_priority__use_cache(process, rule.name, rule.target_priority,
                                                          !state.priority_failure_reported);
        state.priority_failure_reported = ok ? 0 : 1;
    }
    return true;
}

bool rule_engine::evaluate(pass_context& ctx, const process_rule& rule, size_t rule_index, bool topdown,
                           process_info& process, rule_process_state& state, uint8_t& affinity_done,
                           uint8_t& priority_done)
{
    const uint8_t first_match_state = state.match_state;
    // Computed at most once per rule and pass, however many processes are tested.
    int8_t& conditions = topdown ? ctx.topdown_conditions[rule_index] : ctx.parallel_conditions[rule_index];
    if (conditions < 0)
        conditions = rule__conditions_hold(*ctx.pass.processes, rule.conditions()) ? 1 : 0;
    if (!conditions)
        return false;
    // 0 means not yet tested, 1 a match, 2 no match; the result is kept until set_rules or the pid
    // ends.
    if (state.match_state == 0)
        state.match_state = rule.matches(process.path_for_rules()) ? 1 : 2;
    if (state.match_state != 1)
        return false;

    const bool constantly = rule.trigger == process_rule__trigger_constantly;
    bool apply;
    // Trace with delay 3000, step 1000 and the startup trigger: pass 1 finds the match and returns
    // false. Passes 2 to 4 grow elapsed to 3000 and return true without applying, and pass 5
    // starts the rule and applies.
    if (rule.delay <= state.elapsed_ms || constantly) {
        if (!state.started) {
            state.started = 1;
            apply = true;
        } else {
            // Once started, only the constantly trigger applies again; the others still count as a
            // match.
            apply = constantly;
        }
    } else {
        // The pass that first found the match does not count towards the delay.
        if (first_match_state == 0 || rule.trigger != process_rule__trigger_startup)
            return false;
        const uint64_t grown = uint64_t(state.elapsed_ms) + ctx.step;
        // Saturates at the uint32 maximum instead of wrapping.
        state.elapsed_ms = uint32_t(std::min<uint64_t>(grown, std::numeric_limits<uint32_t>::max()));
        apply = false;
    }
    return rule__apply_action(ctx, rule, process, state, apply, affinity_done, priority_done);
}

void rule_engine::apply_rules(const rule_pass& pass, uint32_t step)
{
    // A pass without a table is run against an empty one.
    static const process_info__by_pid no_processes;
    rule_pass local_pass = pass;
    if (!local_pass.processes)
        local_pass.processes = &no_processes;
    const process_info__by_pid& processes = *local_pass.processes;

    pass_context ctx(local_pass, step);
    {
        CriticalSection_EntryWrapper hold(m_sets.lock);
        auto& topdown = m_sets.topdown.rules;
        auto& parallel = m_sets.parallel.rules;
        fit_states(m_sets.topdown_states, topdown.size());
        fit_states(m_sets.parallel_states, parallel.size());
        // A reused pid then starts with fresh state.
        for (uint32_t pid : pass.ended) {
            for (auto& states : m_sets.topdown_states)
                states.erase(pid);
            for (auto& states : m_sets.parallel_states)
                states.erase(pid);
        }
        ctx.topdown_conditions.assign(topdown.size(), -1);
        ctx.parallel_conditions.assign(parallel.size(), -1);

        bool topdown_done = false;
        // The first topdown rule that evaluate accepts ends the topdown stage, and the break
        // leaves every later process in the table's order untouched by it.
        for (size_t r = 0; r < topdown.size() && !topdown_done; ++r) {
            const process_rule& rule = topdown[r];
            auto& states = m_sets.topdown_states[r];
            for (const auto& [pid, process] : processes) {
                if (!process)
                    continue;
                // State is created even for disabled rules.
                rule_process_state& state = states[pid];
                if (!rule.enabled)
                    continue;
                uint8_t affinity_done = 0, priority_done = 0;
                if (evaluate(ctx, rule, r, true, *process, state, affinity_done, priority_done)) {
                    topdown_done = true;
                    break;
                }
            }
        }

        for (const auto& [pid, process] : processes) {
            if (!process)
                continue;
            uint8_t affinity_done = 0, priority_done = 0;
            for (size_t r = 0; r < parallel.size(); ++r) {
                rule_process_state& state = m_sets.parallel_states[r][pid];
                if (!parallel[r].enabled)
                    continue;
                evaluate(ctx, parallel[r], r, false, *process, state, affinity_done, priority_done);
            }
        }
        m_pacekeeper.store(ctx.pacekeeper_asked, std::memory_order_relaxed);
    }
    // Called outside the lock, in every pass where nothing asked.
    if (!ctx.pacekeeper_asked && on_pacekeeper_off)
        on_pacekeeper_off();
}

// Returns false only when the block is not mapped. If a stop is not already requested, it clears
// the module's enabled flag and sets the stop flags. These are written even when the control mutex
// could not be taken within shm__wait__fields.
bool pacekeeper__tell_module_to_leave(shared_memory_block<shm__main_block>& block,
                                      const CStdStr<wchar_t>& control_mutex_name)
{
    if (!block.is_mapped())
        return false;
    shm__main_block fields = block.fields();
    if (fields.stop_requested())
        return true;
    named_mutex control(control_mutex_name);
    const bool held = control.Lock(shm__wait__fields);
    fields.set_module_enabled(0);
    fields.set_stop_flags(1);
    if (held)
        control.Unlock();
    return true;
}
