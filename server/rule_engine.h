#pragma once
// The server's two rule sets applied to the running processes, once per poller
// pass: the top-down list stops at the first rule and process that takes
// effect, the parallel list tries every rule on every process. Delays count in
// the poller's fixed step, not in the time that really passed. Patterns are
// matched against a process's path as a rule line can hold it
// (process_info::path_for_rules), so characters of a path that no line holds
// as themselves are matched by a wildcard only.
#include "foundation/std_str.h"
#include "foundation/sync.h"
#include "protocol/process_rule.h"
#include "protocol/shared_blocks.h"
#include "server/process_actions.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

struct rule_process_state {
    uint8_t started = 0;     // the action step was reached
    uint32_t elapsed_ms = 0; // delay counted so far, saturating
    uint8_t match_state = 0; // 0 unknown, 1 the target lines match, 2 they do not
    // A setter that keeps failing is reported once, until it succeeds or this
    // state is dropped (the process ended or the rules were replaced).
    uint8_t affinity_failure_reported = 0;
    uint8_t priority_failure_reported = 0;
};

// Both lists and their per-(rule, process) states, under one lock.
class server_rule_sets
{
  public:
    CriticalSection_Wrapper lock;
    process_rule__list parallel;
    process_rule__list topdown;
    // Indexed by the rule's position in its list, then by process id.
    std::vector<std::unordered_map<uint32_t, rule_process_state>> parallel_states;
    std::vector<std::unordered_map<uint32_t, rule_process_state>> topdown_states;
};

// What one pass works on.
struct rule_pass {
    const process_info__by_pid* processes = nullptr;
    // Processes that ended since the previous pass: their states are dropped.
    std::vector<uint32_t> ended;
    uint32_t foreground_pid = 0; // 0 when no foreground process is reported
    int cpu_count = 1;
};

class rule_engine
{
  public:
    static constexpr uint32_t step_ms = 250;

    // setters is borrowed and must outlive the engine.
    explicit rule_engine(process_rule__setters& setters);

    // Replaces both lists and forgets every state, so changed rules start
    // afresh (startup rules act once more on running processes).
    void set_rules(const process_rule__list& parallel, const process_rule__list& topdown);
    void apply_rules(const rule_pass& pass, uint32_t step = step_ms);

    // The result of the last pass; read without a lock by other threads.
    uint8_t pacekeeper_requested() const { return m_pacekeeper.load(std::memory_order_relaxed); }

    // Runs after a pass in which no rule asked for the Pacekeeper, once the
    // rule lock is released: it may wait on a named mutex, and set_rules must
    // not wait behind that. By default it tells the compute module of the
    // main block to leave.
    std::function<void()> on_pacekeeper_off;

    // Whether a rule's condition lines hold: a matched "if=>" line decides for,
    // a matched "ifnot=>" line against, in line order; after the last line
    // they hold unless an unmatched "if=>" line was seen.
    static bool rule__conditions_hold(const process_info__by_pid& processes,
                                      const std::vector<process_rule__line>& conditions);

    server_rule_sets& rule_sets() { return m_sets; }

  private:
    struct pass_context;
    // The gate (3D only, scope) and, when apply, the actions. True when the
    // gate passed.
    bool rule__apply_action(pass_context& ctx, const process_rule& rule, process_info& process,
                            rule_process_state& state, bool apply, uint8_t& affinity_done,
                            uint8_t& priority_done);
    // One rule on one process; true when the gate was reached and passed.
    bool evaluate(pass_context& ctx, const process_rule& rule, size_t rule_index, bool topdown,
                  process_info& process, rule_process_state& state, uint8_t& affinity_done,
                  uint8_t& priority_done);

    process_rule__setters& m_setters;
    server_rule_sets m_sets;
    std::atomic<uint8_t> m_pacekeeper{0};
};

// Tells the compute module of a main block to leave (module_enabled 0, both
// stop flags 1) unless it was told already. The fields are written even when
// the control mutex cannot be had within its bounded wait. False when the
// block is not mapped.
bool pacekeeper__tell_module_to_leave(shared_memory_block<shm__main_block>& block,
                                      const CStdStr<wchar_t>& control_mutex_name);
