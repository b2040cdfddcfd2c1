/*
 * Drives the rule engine with synthetic processes and a recording setter in place of the real
 * priority and affinity setters. A world builds a pid map of paths in their rule form, and the
 * fixture runs passes one at a time, collecting each pass's setter calls as one string. Each test
 * compares those strings with the pattern expected for triggers and delays, top-down and parallel
 * lists, scope, condition lines, path lines, 3D-only rules and the pacekeeper request. The last
 * two tests use a real shared block, a named mutex and a child process to check the module stop
 * and the real setters' log lines.
 */
#include "server/rule_engine.h"

#include "foundation/os_helpers.h"
#include "platform/proc_priority.h"
#include "protocol/rule_path_form.h"
#include "protocol/shared_blocks.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/ipc_objects.h"
#include "tests/support/runner_priority.h"
#include "tests/support/test_children.h"

namespace
{

// Records every setter call as "rule:pid:a" or "rule:pid:p".
struct recording_setters : process_rule__setters {
    // Grows in the order the engine calls the setters until take() drains it, so the order within
    // a pass is part of every expected string.
    std::vector<std::wstring> calls;
    // Always reports success, so the engine treats every affinity set as done; the flags, CPU
    // count and last flag are ignored.
    bool set_affinity__use_cache(process_info& p, const CStdStr<wchar_t>& rule, const byte_vector&, int,
                                 bool) override
    {
        calls.push_back(std::wstring(rule) + L":" + std::to_wstring(p.pid) + L":a");
        return true;
    }
    bool set_priority__use_cache(process_info& p, const CStdStr<wchar_t>& rule, uint64_t, bool) override
    {
        calls.push_back(std::wstring(rule) + L":" + std::to_wstring(p.pid) + L":p");
        return true;
    }
    // Joins the recorded calls with single spaces and clears them, so a pass with no calls yields
    // "" and two calls yield e.g. "R1:10:a R1:10:p".
    std::wstring take()
    {
        std::wstring all;
        for (auto& c : calls)
            all += (all.empty() ? L"" : L" ") + c;
        calls.clear();
        return all;
    }
};

// Positional braced lists in the tests fill name, text, trigger, delay, scope, affinity, priority,
// only_3d and pacekeeper in that order; omitted fields keep these defaults (constant trigger, no
// delay, no scope, priority only).
struct rule_spec {
    const wchar_t* name;
    const wchar_t* text;
    uint8_t trigger = process_rule__trigger_constantly;
    uint32_t delay = 0;
    uint8_t scope = process_rule__scope_none;
    bool affinity = false;
    bool priority = true;
    bool only_3d = false;
    bool pacekeeper = false;
};

// Every rule gets the same affinity flags and target class, so an expected string depends only on
// which rule acted on which process and which action.
process_rule make_rule(const rule_spec& s)
{
    process_rule r;
    r.name = s.name;
    r.parse_text(s.text);
    r.trigger = s.trigger;
    r.delay = s.delay;
    r.scope = s.scope;
    r.apply_affinity = s.affinity;
    r.affinity_flags = byte_vector{1};
    r.apply_priority = s.priority;
    r.target_priority = priority_class__below_normal;
    r.only_3d = s.only_3d;
    r.pacekeeper = s.pacekeeper;
    return r;
}

// Rules keep the order of the specs, which decides who wins in both the top-down and the parallel
// list.
process_rule__list make_list(std::initializer_list<rule_spec> specs)
{
    process_rule__list list;
    for (const auto& s : specs)
        list.rules.push_back(make_rule(s));
    return list;
}

// Synthetic processes: never opened, only what the engine reads.
struct world {
    // The map holds raw pointers, so each process_info lives in its own heap object whose address
    // stays put when owned grows.
    std::vector<std::unique_ptr<process_info>> owned;
    process_info__by_pid map;
    process_info& add(uint32_t pid, const wchar_t* path, bool uses_3d = false)
    {
        owned.push_back(std::make_unique<process_info>());
        process_info& p = *owned.back();
        p.pid = pid;
        p.path = path;
        // Stores the path's rule form beside the path, which the engine matches lines made by
        // rule_path__form against.
        rule_path__keep_form(p.path, p.path_rule_form);
        p.uses_3d = uses_3d;
        map[pid] = &p;
        return p;
    }
    // An empty list of pids whose states to drop, the given foreground pid and a CPU count of 4.
    rule_pass pass(uint32_t foreground = 0) const { return rule_pass{&map, {}, foreground, 4}; }
};

struct RuleEngineTest : ::testing::Test {
    recording_setters setters;
    // Declared after setters, so the engine's reference is to an already built object.
    rule_engine engine{setters};
    world procs;
    int off_calls = 0;
    RuleEngineTest()
    {
        // Counts each pacekeeper-off call; the pacekeeper test replaces this handler with its own.
        engine.on_pacekeeper_off = [this] { ++off_calls; };
    }
    // The setter calls of each of n passes.
    std::vector<std::wstring> passes(int n, uint32_t foreground = 0)
    {
        std::vector<std::wstring> out;
        for (int i = 0; i < n; ++i) {
            // One apply_rules per pass, drained at once, so out[i] holds only the calls of pass i
            // + 1.
            engine.apply_rules(procs.pass(foreground));
            out.push_back(setters.take());
        }
        return out;
    }
};

using passes_t = std::vector<std::wstring>;

} // namespace

// A startup rule with delay 0 acts on pass 1 only, with 250 on pass 3, 1000 on pass 6 and 1100 on
// pass 7; a constant rule acts on every pass whatever its delay; a rule with neither trigger acts
// once at delay 0 and never within 8 passes at delay 500.
TEST_F(RuleEngineTest, TriggerAndDelayDecideThePassesThatAct)
{
    procs.add(10, L"/usr/bin/game");
    struct row {
        uint8_t trigger;
        uint32_t delay;
        std::vector<int> acting; // 1-based passes with a setter call
    } rows[] = {
        {process_rule__trigger_startup, 0, {1}},
        {process_rule__trigger_startup, 250, {3}},
        {process_rule__trigger_startup, 1000, {6}},
        {process_rule__trigger_startup, 1100, {7}},
        {process_rule__trigger_constantly, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
        {process_rule__trigger_constantly, 1000, {1, 2, 3, 4, 5, 6, 7, 8}},
        {process_rule__trigger_none, 0, {1}},
        {process_rule__trigger_none, 500, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "trigger " << int(r.trigger) << " delay " << r.delay);
        // set_rules(parallel, top-down) is called afresh for each row, so no row inherits the
        // startup state of the one before.
        engine.set_rules(make_list({{L"R", L"*game", r.trigger, r.delay}}), {});
        const passes_t got = passes(8);
        for (int pass = 1; pass <= 8; ++pass) {
            const bool acts = std::find(r.acting.begin(), r.acting.end(), pass) != r.acting.end();
            // With only priority enabled, an acting pass yields exactly one priority call for pid
            // 10.
            EXPECT_EQ(got[size_t(pass - 1)], acts ? L"R:10:p" : L"") << "pass " << pass;
        }
    }
}

TEST_F(RuleEngineTest, TopDownEndsAtTheFirstRuleThatTakesEffect)
{
    procs.add(10, L"/bin/a");
    procs.add(20, L"/bin/b");
    procs.add(30, L"/bin/c");
    engine.set_rules({}, make_list({{L"R1", L"*", process_rule__trigger_startup}, {L"R2", L"*"}}));
    // R1 acts on pid 10 in pass 1 and nothing acts after it, so R2 never gets a turn even in later
    // passes.
    EXPECT_EQ(passes(3), (passes_t{L"R1:10:p", L"", L""}));

    // A rule still counting its delay ends the pass too, so R2 waits behind it.
    engine.set_rules({}, make_list({{L"R1", L"*/c", process_rule__trigger_startup, 500}, {L"R2", L"*"}}));
    // R2 acts on pid 10 in pass 1, passes 2 and 3 are empty while R1 waits on pid 30, and R1 acts
    // on pass 4.
    EXPECT_EQ(passes(5), (passes_t{L"R2:10:p", L"", L"", L"R1:30:p", L""}));
}

TEST_F(RuleEngineTest, ParallelFirstRuleWinsEachActionPerProcess)
{
    procs.add(10, L"/bin/a");
    procs.add(20, L"/bin/b");
    // R1 enables both actions, R2 affinity only, R3 priority only.
    engine.set_rules(make_list({{L"R1", L"*", process_rule__trigger_startup, 0, 3, true, true},
                                {L"R2", L"*", process_rule__trigger_constantly, 0, 3, true, false},
                                {L"R3", L"*", process_rule__trigger_constantly, 0, 3, false, true}}),
                     {});
    // Pass 1 belongs wholly to R1; from pass 2 each process gets affinity from R2 and priority
    // from R3, affinity before priority, processes in pid order.
    EXPECT_EQ(passes(3), (passes_t{L"R1:10:a R1:10:p R1:20:a R1:20:p", L"R2:10:a R3:10:p R2:20:a R3:20:p",
                                   L"R2:10:a R3:10:p R2:20:a R3:20:p"}));
}

TEST_F(RuleEngineTest, ScopeFollowsTheForegroundPidOfTheScopeBlock)
{
    shared_memory_block<shm__scope_block> block;
    // The block must exist before the rows write the foreground pid into it.
    ASSERT_TRUE(block.create_sealed(shm__scope__block_name, shm__scope_block::object_size));
    procs.add(10, L"/bin/a");
    procs.add(20, L"/bin/b");
    engine.set_rules(make_list({{L"F", L"*", 1, 0, process_rule__scope_foreground},
                                {L"B", L"*", 1, 0, process_rule__scope_background, true, false}}),
                     {});
    struct row {
        uint32_t foreground;
        std::wstring calls;
    } rows[] = {{20, L"B:10:a F:20:p"}, {10, L"F:10:p B:20:a"}, {0, L"B:10:a B:20:a"}};
    for (const row& r : rows) {
        block.fields().set_foreground_pid(r.foreground);
        // The pid read back from the block becomes the pass's foreground: with 20, F sets pid 20's
        // priority and B sets pid 10's affinity; with 0 no process is foreground and B acts on
        // both.
        EXPECT_EQ(passes(1, block.fields().foreground_pid()), passes_t{r.calls}) << r.foreground;
    }
    block.close();
}

// Rows 6 and 7 run the same two processes with the lines swapped and get opposite results; with a
// running, "if=>*z" before "if=>*a" still holds, while with neither z nor b running, "if=>*z" then
// "ifnot=>*b" fails.
TEST_F(RuleEngineTest, ConditionLinesDecideInLineOrder)
{
    struct row {
        const wchar_t* conditions;
        std::vector<const wchar_t*> running;
        bool holds;
    } rows[] = {
        {L"", {}, true},
        {L"if=>*a", {L"/x/a"}, true},
        {L"if=>*a", {}, false},
        {L"ifnot=>*b", {L"/x/b"}, false},
        {L"ifnot=>*b", {L"/x/a"}, true},
        {L"if=>*a\nifnot=>*b", {L"/x/a", L"/x/b"}, true},
        {L"ifnot=>*b\nif=>*a", {L"/x/a", L"/x/b"}, false},
        {L"if=>*z\nif=>*a", {L"/x/a"}, true},
        {L"if=>*z\nifnot=>*b", {L"/x/a"}, false},
    };
    for (const row& r : rows) {
        // A fresh world per row, pids from 100, so no row sees another row's processes.
        world w;
        uint32_t pid = 100;
        for (const wchar_t* path : r.running)
            w.add(pid++, path);
        process_rule rule;
        // A target line comes first so that conditions() holds only the row's condition lines.
        rule.parse_text(CStdStr<wchar_t>(L"*\n") + r.conditions);
        EXPECT_EQ(rule_engine::rule__conditions_hold(w.map, rule.conditions()), r.holds) << r.conditions;
    }
}

// Another user's folders named with line breaks, "*" or "\\" beside root's
// programs: the line made of a process's path (its rule form, as Profile
// Actions > ADD makes it) reaches that process and no program named inside
// it, as a target and as a condition; hand-written lines match as before.
TEST_F(RuleEngineTest, ALineMadeOfAPathReachesThatProcessOnly)
{
    procs.add(10, L"/usr/bin/sleep");
    // Paths 11 and 16 hold root's sleep path after a line break or a U+2028 separator, 12 holds a
    // literal "*" and 14 a backslash.
    procs.add(11, L"/tmp/x\n/usr/bin/sleep\n/p");
    procs.add(12, L"/tmp/*/p");
    procs.add(13, L"/tmp/a/p");
    procs.add(14, L"/tmp/x\\y");
    procs.add(15, L"/tmp/x/y");
    procs.add(16, L"/tmp/\u2028/usr/bin/sleep");
    struct row {
        std::wstring text;
        std::wstring calls;
    } rows[] = {
        {rule_path__form(L"/tmp/x\n/usr/bin/sleep\n/p"), L"R:11:p"},
        {rule_path__form(L"/tmp/*/p"), L"R:12:p"},
        {rule_path__form(L"/tmp/x\\y"), L"R:14:p"},
        {rule_path__form(L"/tmp/\u2028/usr/bin/sleep"), L"R:16:p"},
        {L"/usr/bin/sleep", L"R:10:p"},
        {L"*/p", L"R:11:p R:12:p R:13:p"},
        {L"/tmp/*/p", L"R:11:p R:12:p R:13:p"},
        {L"/tmp/x\\y", L"R:15:p"},
        {L"*/sleep\nifnot=>" + rule_path__form(L"/tmp/x\n/usr/bin/sleep\n/p"), L""},
        {L"*/sleep\nif=>" + rule_path__form(L"/tmp/x\n/usr/bin/sleep\n/p"), L"R:10:p R:16:p"},
    };
    for (const row& r : rows) {
        engine.set_rules(make_list({{L"R", r.text.c_str()}}), {});
        EXPECT_EQ(passes(1), passes_t{r.calls}) << r.text;
    }
    // Only the map entry goes; the process_info stays in owned, but the engine no longer sees pid
    // 11.
    procs.map.erase(11);
    engine.set_rules(
        make_list({{L"R", (L"*/sleep\nif=>" + rule_path__form(L"/tmp/x\n/usr/bin/sleep\n/p")).c_str()}}), {});
    EXPECT_EQ(passes(1), passes_t{L""}) << "root's sleep alone does not meet the condition";
}

TEST_F(RuleEngineTest, ABlockedRuleDoesNotCountItsDelay)
{
    procs.add(10, L"/bin/game");
    // The rule is blocked only while a process matching *blocker runs.
    engine.set_rules(make_list({{L"R", L"*game\nifnot=>*blocker", process_rule__trigger_startup, 500}}), {});
    EXPECT_EQ(passes(2), (passes_t{L"", L""}));
    procs.add(20, L"/bin/blocker");
    // Had the blocked passes counted toward the delay, R would have acted while the blocker ran.
    EXPECT_EQ(passes(5), (passes_t{L"", L"", L"", L"", L""}));
    procs.map.erase(20);
    // Drops the states kept for pid 20, which has just left the map; R still does not act in this
    // pass.
    engine.apply_rules(rule_pass{&procs.map, {20}, 0, 4});
    EXPECT_EQ(setters.take(), L"");
    // R acts on the second pass after the blocker left, then not again, being a startup rule.
    EXPECT_EQ(passes(2), (passes_t{L"R:10:p", L""}));
}

TEST_F(RuleEngineTest, ThreeDOnlyRulesSkipOtherProcesses)
{
    procs.add(10, L"/bin/editor");
    procs.add(20, L"/bin/game", true);
    // only_3d is set, so pid 10, which is not marked as using 3D, never matches.
    engine.set_rules(make_list({{L"R", L"*", 1, 0, 3, false, true, true}}), {});
    EXPECT_EQ(passes(2), (passes_t{L"R:20:p", L"R:20:p"}));
}

TEST_F(RuleEngineTest, SetRulesLetsStartupRulesActAgain)
{
    procs.add(10, L"/bin/a");
    const process_rule__list list = make_list({{L"S", L"*", process_rule__trigger_startup}});
    engine.set_rules(list, {});
    EXPECT_EQ(passes(3), (passes_t{L"S:10:p", L"", L""}));
    // The same list set again acts on pass 1 once more, as a fresh start.
    engine.set_rules(list, {});
    EXPECT_EQ(passes(2), (passes_t{L"S:10:p", L""}));

    // A process that ended and came back (its states dropped) is new to the rules.
    engine.apply_rules(rule_pass{&procs.map, {10}, 0, 4});
    EXPECT_EQ(setters.take(), L"S:10:p");
}

TEST_F(RuleEngineTest, PacekeeperRequestFollowsTheRulesTakingEffect)
{
    procs.add(10, L"/bin/game", true);
    engine.set_rules(
        make_list({{L"P", L"*game", process_rule__trigger_startup, 0, 3, false, false, true, true}}), {});
    engine.apply_rules(procs.pass());
    // The startup rule acted on a 3D process, so the pacekeeper is requested; no off call yet.
    EXPECT_EQ(engine.pacekeeper_requested(), 1);
    EXPECT_EQ(off_calls, 0);
    engine.apply_rules(procs.pass()); // after the action, the gate still asks
    EXPECT_EQ(engine.pacekeeper_requested(), 1);

    // With no 3D use the pacekeeper rule stops matching, so the next pass withdraws the request.
    procs.owned[0]->uses_3d = 0;
    // The off path runs with the rule lock released: set_rules from another
    // thread must not wait behind it.
    bool set_rules_waited = false;
    engine.on_pacekeeper_off = [&] {
        ++off_calls;
        // Runs set_rules on another thread from inside the off callback; if the rule lock were
        // still held, wait_for would give up after 5 s, and the future's destructor would then
        // block until set_rules ends.
        auto other = std::async(std::launch::async, [&] { engine.set_rules({}, {}); });
        set_rules_waited = other.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
    };
    engine.apply_rules(procs.pass());
    EXPECT_EQ(engine.pacekeeper_requested(), 0);
    EXPECT_EQ(off_calls, 1);
    EXPECT_FALSE(set_rules_waited);
}

TEST(Pacekeeper, OffTellsTheComputeModuleToLeaveOnce)
{
    shared_memory_block<shm__main_block> block;
    // Fails while the control mutex does not exist.
    EXPECT_FALSE(pacekeeper__tell_module_to_leave(block, shm__main__control_mutex_name));
    ASSERT_TRUE(named_mutex::create(shm__main__control_mutex_name));
    ASSERT_TRUE(block.create_sealed(shm__main__block_name));
    block.fields().set_module_enabled(1);
    block.fields().set_stop_flags(0);

    // Succeeds, clears module_enabled and sets the stop request.
    EXPECT_TRUE(pacekeeper__tell_module_to_leave(block, shm__main__control_mutex_name));
    EXPECT_EQ(block.fields().module_enabled(), 0);
    EXPECT_TRUE(block.fields().stop_requested());

    // Already told: nothing is written again.
    block.fields().set_module_enabled(1);
    EXPECT_TRUE(pacekeeper__tell_module_to_leave(block, shm__main__control_mutex_name));
    EXPECT_EQ(block.fields().module_enabled(), 1);

    block.close();
    // Removes the named mutex so a later run starts without it again.
    CNamedMutex::remove(shm__object_name(shm__main__control_mutex_name));
}

// The real setters: their lines, their caches and a failure reported once.
TEST(RuleSetters, LinesCachesAndAFailureReportedOnce)
{
    std::vector<std::wstring> lines;
    process_actions actions([&](const logbuf& line, bool) {
        std::wstring t = line.to_text();
        // Keeps only the text after " --> " (5 characters), dropping the prefix that names the
        // caller.
        lines.push_back(t.substr(t.find(L" --> ") + 5));
    });
    actions.helper_pids = [] { return helper_program_pids{}; };
    rule_engine engine(actions);
    engine.on_pacekeeper_off = nullptr;

    test_child child(std::string(QUM_BIN_DIR) + "/qum_test_target", {});
    ASSERT_EQ(child.read_line(), "ready");
    process_info live;
    byte_vector scratch;
    ASSERT_TRUE(live.open(uint32_t(child.pid), scratch));
    process_info gone; // never opened: every set fails
    // A pid the system never hands out in practice, never opened, so every set on it fails.
    gone.pid = 0x7FFFFF00;
    gone.path = L"/opt/gone";
    process_info__by_pid map{{live.pid, &live}, {gone.pid, &gone}};

    process_rule rule = make_rule({L"Calm", L"*", process_rule__trigger_constantly, 0, 3, true, true});
    // Two flags; the expected text is "10" with at least 2 online CPUs and "1" with one, matching
    // cpu_count.
    rule.affinity_flags = byte_vector{1, 0};
    // A class the child is not in already, so that setting it is news.
    rule.target_priority = class_below_runner();
    // class_below_runner gives 0 when no class is below the runner's.
    if (rule.target_priority == 0)
        GTEST_SKIP() << "the runner is at Idle: no class is lower";
    const std::wstring lower = priority_class__to_name(rule.target_priority);
    process_rule__list list;
    list.rules.push_back(rule);
    engine.set_rules(list, {});
    const std::wstring path = live.path;
    const std::wstring cpus = ::sysconf(_SC_NPROCESSORS_ONLN) >= 2 ? L"10" : L"1";
    const int cpu_count = ::sysconf(_SC_NPROCESSORS_ONLN) >= 2 ? 2 : 1;

    engine.apply_rules(rule_pass{&map, {}, 0, cpu_count});
    // The live process gets two success lines and the unopened one two failure lines, affinity
    // before priority, in map order.
    EXPECT_EQ(
        lines,
        (std::vector<std::wstring>{
            L"Rule \"Calm\" >> Successfully set process \"" + path + L"\" affinity to \"" + cpus + L"\"",
            L"Rule \"Calm\" >> Successfully set process \"" + path + L"\" priority-class to \"" + lower +
                L"\"",
            L"Rule \"Calm\" >> Failed to set process \"/opt/gone\" affinity to \"" + cpus + L"\"",
            L"Rule \"Calm\" Failed to set process \"/opt/gone\" priority-class to \"" + lower + L"\"",
        }));
    lines.clear();
    live.priority_class(); // what the next per-process update reads

    for (int i = 0; i < 3; ++i)
        engine.apply_rules(rule_pass{&map, {}, 0, cpu_count});
    // Three more passes log nothing, since the live process already has both values and each
    // failure was already reported.
    EXPECT_TRUE(lines.empty()) << "cached values and repeated failures stay quiet";

    engine.set_rules(list, {});
    engine.apply_rules(rule_pass{&map, {}, 0, cpu_count});
    // The check counts two lines, which its message ties to the failures being reported again
    // under the new rules.
    EXPECT_EQ(lines.size(), 2u) << "new rules report a failure afresh";
}
