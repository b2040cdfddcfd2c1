/*
 * Tests the process actions that a client offers for the processes selected in its list: the text
 * helpers, and the Immediate Actions and Profile Actions menus that Setup_ActionsMenu builds from
 * a process_actions__inputs. The fixture swaps the user-facing parts for recorders.
 * scripted_prompts answers each question from a queue and keeps every message, the sender lambda
 * stores each batch of network commands, and a rule adder lambda stands in for the rule editor. A
 * test builds a menu, finds an item by its path with find_action, triggers it, and then checks the
 * prompts and batches it caused. dialog_answer drives the affinity dialog through a hook while the
 * dialog is open.
 */
#include "client/process_view/process_actions.h"

#include "client/net/network_client.h"
#include "client/process_view/affinity_dialog.h"
#include "client/process_view/process_list.h"
#include "foundation/os_helpers.h"
#include "protocol/path_cut.h"
#include "protocol/process_snapshot.h"

#include "tests/client/scripted_prompts.h"

#include "tests/client/process_view/find_action.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>

#include <deque>
#include <string>
#include <vector>

namespace
{

// Installs a dialog hook for one scope.
class dialog_answer
{
  public:
    // set_hook returns the hook it replaces, and the constructor keeps it. Scopes can therefore
    // nest, and each one restores what was installed before it.
    explicit dialog_answer(client__affinity_dialog::hook h)
        : previous(client__affinity_dialog::set_hook(std::move(h)))
    {
    }
    // Putting the previous hook back means that a dialog opened later in this test, or in another
    // test, does not run this scope's answers.
    ~dialog_answer() { client__affinity_dialog::set_hook(previous); }

  private:
    client__affinity_dialog::hook previous;
};

// The start time is derived from the pid, so pid 10 gets 1010. Two calls with the same pid and
// path build equal identifiers, which lets a test compare a command's target with a fresh id_of.
process_identifier id_of(uint32_t pid, const wchar_t* path)
{
    return process_identifier(pid, path, 1000 + pid);
}

class ProcessActionsTest : public ::testing::Test
{
  protected:
    // Members are built in their declared order (owner, client, actions, prompts), and actions
    // needs client to exist first. The prompts and sender are attached in the body, after every
    // member exists.
    ProcessActionsTest() : client({}, {}, {}), actions(&owner, &owner, client)
    {
        // Every question goes to the scripted prompts. With no queued answers a question is
        // refused, so a test that queues nothing sees the question but no commands.
        actions.set_prompts(prompts.calls());
        actions.set_sender([this](const std::vector<process__network_command>& c) { batches.push_back(c); });
        // Four CPUs by default, so the affinity presets come out as four flags, for example "All
        // odd" as 0101.
        set_cpus(4);
    }
    // The tests treat the number of load entries as the server's CPU count: set_cpus(1) leaves
    // "All odd" with no CPU, and set_cpus(0) allows none. The entries are written under the
    // statistics lock.
    void set_cpus(size_t n)
    {
        auto& stats = client.cpu_stats();
        CriticalSection_EntryWrapper guard(stats.lock);
        stats.loads.assign(n, 10.0);
    }
    // pid 10 is allowed CPUs 0 and 1, and pid 11 is allowed CPU 2. The Specify test relies on this
    // union, so its dialog opens with exactly boxes 0 to 2 checked. The two priority classes make
    // both High and Normal checked in the menu.
    process_actions__inputs two_processes()
    {
        process_actions__inputs in;
        byte_vector a(64, 0), b(64, 0);
        a[0] = a[1] = 1;
        b[2] = 1;
        in.add(id_of(10, L"/usr/bin/high"), a, HIGH_PRIORITY_CLASS, true);
        in.add(id_of(11, L"/opt/tools/normal"), b, NORMAL_PRIORITY_CLASS, true);
        return in;
    }
    // With the rule editor open: what is added to it goes to added.
    void collect_rules()
    {
        // Returning true stands for an open editor. Patterns are stored as wide strings in the
        // order the action hands them over.
        actions.set_rule_adder([this](const std::vector<CStdStr<wchar_t>>& patterns) {
            for (const auto& p : patterns)
                added.push_back(p.c_str());
            return true;
        });
    }

    QWidget owner;
    CQUM_Client client;
    client__process_actions actions;
    scripted_prompts prompts;
    std::vector<std::vector<process__network_command>> batches;
    std::vector<std::wstring> added;
};

} // namespace

TEST(ProcessActionsText, NamesStopAtTen)
{
    std::vector<process_identifier> ids;
    for (uint32_t i = 1; i <= 12; ++i)
        ids.push_back(id_of(i, (L"/bin/p" + std::to_wstring(i)).c_str()));
    // Each line is the base name, a colon and the pid, and lines are joined by \r\n. Twelve ids
    // give ten names and a "... and more ..." line, which is ten line breaks in all.
    const std::wstring twelve = process_actions__names(ids);
    EXPECT_EQ(std::count(twelve.begin(), twelve.end(), L'\n'), 10);
    EXPECT_TRUE(twelve.starts_with(L"p1:1\r\np2:2\r\n"));
    EXPECT_TRUE(twelve.ends_with(L"p10:10\r\n... and more ..."));
    ids.resize(10);
    const std::wstring ten = process_actions__names(ids);
    // With exactly ten names there is no closing line, so only the nine separators remain.
    EXPECT_EQ(std::count(ten.begin(), ten.end(), L'\n'), 9);
    EXPECT_TRUE(ten.ends_with(L"p10:10"));
    // Long paths are never cut: the names are joined, not formatted.
    const std::wstring long_name(3000, L'x');
    EXPECT_EQ(process_actions__names({id_of(7, (L"/" + long_name).c_str())}), long_name + L":7");

    // Odd sets the odd indices and even sets the even ones, up to the CPU count given. "All" with
    // 100 is capped at 64 entries. flag_text writes the first 8 flags as digits and drops the
    // ninth.
    EXPECT_EQ(process_actions__preset_flags(process_actions__preset::odd, 4), (byte_vector{0, 1, 0, 1}));
    EXPECT_EQ(process_actions__preset_flags(process_actions__preset::even, 3), (byte_vector{1, 0, 1}));
    EXPECT_EQ(process_actions__preset_flags(process_actions__preset::all, 100).size(), 64u);
    EXPECT_EQ(process_actions__flag_text({1, 0, 1, 0, 1, 0, 1, 0, 1}, 8), L"10101010");
}

TEST_F(ProcessActionsTest, PriorityChecksFollowTheSelection)
{
    struct case_ {
        std::vector<std::pair<uint32_t, bool>> classes;
        std::vector<const char*> checked;
    };
    // Checked items are collected in the order of process_actions__classes, which puts Normal
    // before High. A class value that matches no item checks nothing of its own, so Realtime is
    // the only item checked in the last case.
    const case_ cases[] = {
        {{{HIGH_PRIORITY_CLASS, true}, {NORMAL_PRIORITY_CLASS, true}}, {"Normal", "High"}},
        {{{IDLE_PRIORITY_CLASS, true}}, {"Idle"}},
        {{{0xFFFFFFFFu, false}}, {}}, // unreadable: nothing checked, not Idle
        {{{0x12345u, true}, {REALTIME_PRIORITY_CLASS, true}}, {"Realtime"}},
    };
    for (const auto& c : cases) {
        process_actions__inputs in;
        for (const auto& [cls, known] : c.classes)
            in.add(id_of(1, L"/bin/x"), byte_vector(64, 1), cls, known);
        QMenu menu;
        actions.Setup_ActionsMenu(menu, in);
        std::vector<std::string> checked;
        for (const auto& cls : process_actions__classes) {
            // The item's path ends in the class's wide name converted to Latin-1, which is how the
            // menu text is looked up.
            QAction* a = find_action(menu, {"Immediate Actions", "Process Priority",
                                            QString::fromWCharArray(cls.name).toLatin1().constData()});
            ASSERT_NE(a, nullptr);
            EXPECT_TRUE(a->isCheckable());
            if (a->isChecked())
                checked.push_back(a->text().toStdString());
        }
        EXPECT_EQ(checked, std::vector<std::string>(c.checked.begin(), c.checked.end()));
    }
}

TEST_F(ProcessActionsTest, PriorityItemAsksThenSendsOneCommandPerProcess)
{
    QMenu menu;
    actions.Setup_ActionsMenu(menu, two_processes());
    QAction* below = find_action(menu, {"Immediate Actions", "Process Priority", "Below Normal"});
    // Refusing the question sends nothing, but the message is still recorded, listing every
    // selected process.
    below->trigger(); // answered No
    EXPECT_TRUE(batches.empty());
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_EQ(prompts.messages[0],
              L"set \"Below Normal\" priority for the following processes:\r\nhigh:10\r\n"
              L"normal:11\r\n\r\nAre you sure you want to do this?");
    prompts.answers = {true};
    // Once confirmed, one batch holds one set_priority command per process, in selection order,
    // each carrying the chosen class value.
    below->trigger();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 2u);
    EXPECT_EQ(batches[0][0].opcode(), process_command__set_priority);
    EXPECT_EQ(batches[0][0].value(), BELOW_NORMAL_PRIORITY_CLASS);
    EXPECT_EQ(batches[0][0].target(), id_of(10, L"/usr/bin/high"));
    EXPECT_EQ(batches[0][1].target(), id_of(11, L"/opt/tools/normal"));
}

TEST_F(ProcessActionsTest, AffinityPresetsAreMaskedToTheServersCpus)
{
    QMenu menu;
    actions.Setup_ActionsMenu(menu, two_processes());
    prompts.answers = {true};
    // With four CPUs, "All odd" becomes 0101. The question shows that mask, and each command
    // carries the same four bytes.
    find_action(menu, {"Immediate Actions", "Affinity", "All odd"})->trigger();
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_EQ(prompts.messages[0], L"set affinity to:\r\n0101\r\nfor the following processes:\r\nhigh:10\r\n"
                                   L"normal:11\r\n\r\nAre you sure you want to do this?");
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 2u);
    EXPECT_EQ(batches[0][0].opcode(), process_command__set_affinity);
    EXPECT_EQ(batches[0][0].bytes(), (byte_vector{0, 1, 0, 1}));

    // One CPU: "All odd" allows none and is refused without a question.
    set_cpus(1);
    prompts.messages.clear();
    // The mask is worked out before asking. An empty one gives a notice instead of a question and
    // adds no batch, so the count stays at one.
    find_action(menu, {"Immediate Actions", "Affinity", "All odd"})->trigger();
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_TRUE(prompts.messages[0].starts_with(L"The selection allows no CPU."));
    EXPECT_EQ(batches.size(), 1u);
    // No statistics yet: no CPU is known, so nothing can be allowed.
    set_cpus(0);
    // With no load entries, even the all-cores item masks to nothing and nothing is sent.
    find_action(menu, {"Immediate Actions", "Affinity", "Use everything (all cores)"})->trigger();
    EXPECT_EQ(batches.size(), 1u);
}

TEST_F(ProcessActionsTest, ForcefulTerminatesAllInOneBatch)
{
    process_actions__inputs in = two_processes();
    in.add(id_of(12, L"/bin/third"), byte_vector(64, 1), NORMAL_PRIORITY_CLASS, true);
    QMenu menu;
    actions.Setup_ActionsMenu(menu, in);
    prompts.answers = {true};
    // The three processes are terminated by a single batch of three commands, not by one batch per
    // process.
    find_action(menu, {"Immediate Actions", "Kill Process", "Forceful"})->trigger();
    EXPECT_EQ(prompts.messages.back(),
              L"forcedly-terminate the following processes:\r\nhigh:10\r\nnormal:11\r\n"
              L"third:12\r\n\r\nAre you sure you want to do this?");
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 3u);
    for (const auto& c : batches[0])
        EXPECT_EQ(c.opcode(), process_command__terminate);
}

TEST_F(ProcessActionsTest, TwelveSelectedAreNamedAsTenAndAllAreSent)
{
    process_actions__inputs in;
    for (uint32_t i = 1; i <= 12; ++i)
        in.add(id_of(i, (L"/bin/p" + std::to_wstring(i)).c_str()), byte_vector(64, 1), NORMAL_PRIORITY_CLASS,
               true);
    QMenu menu;
    actions.Setup_ActionsMenu(menu, in);
    prompts.answers = {true};
    // The prompt stops naming processes at ten, but the batch still holds all twelve, each with
    // the chosen class.
    find_action(menu, {"Immediate Actions", "Process Priority", "High"})->trigger();
    ASSERT_EQ(prompts.messages.size(), 1u);
    const std::wstring& q = prompts.messages[0];
    EXPECT_NE(q.find(L"p10:10\r\n... and more ...\r\n\r\nAre you sure"), std::wstring::npos);
    EXPECT_EQ(q.find(L"p11:11"), std::wstring::npos);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].size(), 12u);
    EXPECT_EQ(batches[0][11].value(), HIGH_PRIORITY_CLASS);
}

TEST_F(ProcessActionsTest, ProfileActionsNeedTheOpenEditor)
{
    QMenu menu;
    actions.Setup_ActionsMenu(menu, two_processes());
    // No rule adder is set yet, so the action only reports that the editor must be open.
    find_action(menu, {"Profile Actions", "ADD", "By filename"})->trigger();
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_EQ(prompts.messages[0],
              L"Rule-editor must be open first.\n\nYou can open the rule-editor by adding, "
              L"copying, or editing a rule.");

    // The window hands over a function that adds to its editor while one is open.
    bool editor_open = false;
    std::vector<std::wstring> added;
    // An adder that returns false is treated like a closed editor: the same message is shown again
    // and nothing is kept.
    actions.set_rule_adder([&](const std::vector<CStdStr<wchar_t>>& patterns) {
        if (!editor_open)
            return false;
        for (const auto& p : patterns)
            added.push_back(p.c_str());
        return true;
    });
    find_action(menu, {"Profile Actions", "ADD", "By filename"})->trigger();
    EXPECT_EQ(prompts.messages.size(), 2u); // still closed
    EXPECT_TRUE(added.empty());

    editor_open = true;
    find_action(menu, {"Profile Actions", "ADD", "By filename"})->trigger();
    find_action(menu, {"Profile Actions", "ADD", "By full-path"})->trigger();
    EXPECT_EQ(prompts.messages.size(), 2u);
    EXPECT_EQ(added,
              (std::vector<std::wstring>{L"*/high", L"*/normal", L"/usr/bin/high", L"/opt/tools/normal"}));
}

// A kernel thread's name has slashes of its own: prompts show it whole and a
// rule by file name matches it whole.
TEST_F(ProcessActionsTest, AKernelThreadIsNamedWhole)
{
    process_actions__inputs in;
    in.add(id_of(7, L"kworker/0:1-events"), byte_vector(64, 1), NORMAL_PRIORITY_CLASS, true);
    QMenu menu;
    actions.Setup_ActionsMenu(menu, in);
    // A refused question still records the prompt, which is all this part reads.
    prompts.answers = {false};
    find_action(menu, {"Immediate Actions", "Process Priority", "High"})->trigger();
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_NE(prompts.messages[0].find(L"kworker/0:1-events:7"), std::wstring::npos) << prompts.messages[0];

    collect_rules();
    find_action(menu, {"Profile Actions", "ADD", "By filename"})->trigger();
    EXPECT_EQ(added, std::vector<std::wstring>{L"kworker/0:1-events"});
}

// ADD's line for a path, by file name and by full path: one line of the path's
// rule form, a cut path's around a "*" where the server cut it; none where a
// line would not name the row's program.
TEST(ProcessActionsText, RulePatternsOfPaths)
{
    // X is the replacement mark that stands in for characters a rule line cannot hold. mark is the
    // server's cut marker, placed between a path's head and its tail.
    const std::wstring X = L"\uFFFD", mark(path_cut__mark);
    struct row {
        std::wstring path, by_name, by_path;
    } rows[] = {
        {L"/usr/bin/high", L"*/high", L"/usr/bin/high"},
        // Line breaks, "*", "\\", controls, U+2028 and end blanks stand as U+FFFD.
        {L"/tmp/x\n/usr/bin/sleep\n/p", L"*/p", L"/tmp/x" + X + L"/usr/bin/sleep" + X + L"/p"},
        {L"/tmp/a/x\n*", L"*/x" + X + X, L"/tmp/a/x" + X + X},
        {L"/tmp/*/p", L"*/p", L"/tmp/" + X + L"/p"},
        {L"/tmp/x\\y", L"*/x" + X + L"y", L"/tmp/x" + X + L"y"},
        {L"/t/\x01p\x7F\x85", L"*/" + X + L"p" + X + X, L"/t/" + X + L"p" + X + X},
        {L"/tmp/a\u2028b/p ", L"*/p" + X, L"/tmp/a" + X + L"b/p" + X},
        // A cut path: its head, "*", its tail; only the path's own ends are ends.
        {L"/home/u/aaa" + mark + L"/prog", L"*/prog", L"/home/u/aaa*/prog"},
        {L"/home/u\n/usr/bin/ " + mark + L"/p\t", L"*/p" + X, L"/home/u" + X + L"/usr/bin/ */p" + X},
        {L"/h/aa" + mark + L"/x\n*", L"*/x" + X + X, L"/h/aa*/x" + X + X},
        // The end of a name too long to keep, and no name at all.
        {L"/home/u/aaa" + mark + L"ngname", L"*ngname", L"/home/u/aaa*ngname"},
        {L"/verylo" + mark, L"/verylo*", L"/verylo*"},
        {L"/" + mark, L"", L""},
        // Only the server's cuts count: the old end mark is part of a name.
        {L"/home/u/aaaa/bb \u2026[cut]", L"*/bb \u2026[cut]", L"/home/u/aaaa/bb \u2026[cut]"},
        // A name standing in for a path is matched whole, unless it reads as
        // another kind of line.
        {L"kworker/0:1-events", L"kworker/0:1-events", L"kworker/0:1-events"},
        {L"k\nif=>x", L"k" + X + L"if=>x", L"k" + X + L"if=>x"},
        {L"if=>/usr/bin/sleep", L"", L""},
        {L"IF = > x", L"", L""},
        {L"ifnot=>x", L"", L""},
        {L"Junction[TopDown]=>x", L"", L""},
        {L"/if=>x", L"*/if=>x", L"/if=>x"},
    };
    for (const row& r : rows) {
        // The case number is the row's offset in the array, so a failure names the row that
        // produced it.
        SCOPED_TRACE(testing::Message() << "case " << (&r - rows));
        // false asks for the rule by file name and true asks for the full path. An empty result
        // means the path gives no line.
        EXPECT_EQ(std::wstring(process_actions__rule_pattern(r.path, false)), r.by_name);
        EXPECT_EQ(std::wstring(process_actions__rule_pattern(r.path, true)), r.by_path);
    }
}

// What ADD hands the editor from rows whose names no line holds as they are:
// one line each, and a message for the one no line can be made of.
TEST_F(ProcessActionsTest, AddMakesOneLinePerRowAndSaysWhichItLeftOut)
{
    const std::wstring X = L"\uFFFD";
    process_actions__inputs in;
    in.add(id_of(7, L"/tmp/x\n/usr/bin/sleep\n/p"), byte_vector(64, 1), NORMAL_PRIORITY_CLASS, true);
    in.add(id_of(8, L"if=>x"), byte_vector(64, 1), NORMAL_PRIORITY_CLASS, true);
    in.add(id_of(9, (L"/home/u/a\n*" + std::wstring(path_cut__mark) + L"/b\n*").c_str()), byte_vector(64, 1),
           NORMAL_PRIORITY_CLASS, true);
    QMenu menu;
    actions.Setup_ActionsMenu(menu, in);
    collect_rules();
    // Full-path lines are added before file-name lines because of the order of the triggers. The
    // "if=>x" row gives no line in either pass.
    find_action(menu, {"Profile Actions", "ADD", "By full-path"})->trigger();
    find_action(menu, {"Profile Actions", "ADD", "By filename"})->trigger();
    EXPECT_EQ(added,
              (std::vector<std::wstring>{L"/tmp/x" + X + L"/usr/bin/sleep" + X + L"/p",
                                         L"/home/u/a" + X + X + L"*/b" + X + X, L"*/p", L"*/b" + X + X}));
    // Each of the two triggers reports the row it left out, naming it with its pid, so two
    // messages are expected.
    ASSERT_EQ(prompts.messages.size(), 2u);
    EXPECT_TRUE(prompts.messages[0].starts_with(L"Not added to the rule:\r\nif=>x:8\r\n\r\n"))
        << prompts.messages[0];
}

TEST_F(ProcessActionsTest, SpecifyDialogStartsFromTheUnionAndSendsTheServersCpusOnly)
{
    // Eight CPUs: box 7 is the last one enabled and box 8 the first one disabled, out of the 64
    // boxes.
    set_cpus(8);
    std::vector<bool> initially;
    bool close_box_closed = true;
    dialog_answer answer([&](client__affinity_dialog& d) {
        for (auto* box : d.boxes)
            initially.push_back(box->isChecked());
        EXPECT_TRUE(d.boxes[7]->isEnabled());
        EXPECT_FALSE(d.boxes[8]->isEnabled());
        EXPECT_EQ(d.windowTitle(), QStringLiteral("Specify Process Affinity"));
        EXPECT_EQ(d.boxes[17]->geometry(), QRect(100, 20, 100, 20));
        // A close event sent to the dialog is not accepted, so the window's close box does not
        // dismiss it. Only the buttons end the dialog.
        QCloseEvent close;
        QApplication::sendEvent(&d, &close);
        close_box_closed = close.isAccepted();
        // Adding box 5 to the union {0,1,2} gives 11100100. Only the server's eight CPUs are sent,
        // as eight bytes.
        d.boxes[5]->setChecked(true);
        d.confirm_button->click();
    });
    QMenu menu;
    actions.Setup_ActionsMenu(menu, two_processes());
    prompts.answers = {true};
    find_action(menu, {"Immediate Actions", "Affinity", "Specify"})->trigger();
    ASSERT_EQ(initially.size(), 64u);
    EXPECT_EQ(std::count(initially.begin(), initially.end(), true), 3);
    EXPECT_TRUE(initially[0] && initially[1] && initially[2]);
    EXPECT_FALSE(close_box_closed);
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_TRUE(prompts.messages[0].starts_with(L"set affinity to:\r\n11100100\r\n"));
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0][0].bytes(), (byte_vector{1, 1, 1, 0, 0, 1, 0, 0}));
}

TEST_F(ProcessActionsTest, SpecifyCancelAndEmptySelection)
{
    {
        dialog_answer answer([](client__affinity_dialog& d) { d.cancel_button->click(); });
        // Cancel ends the action with no question and no command.
        actions.SpecifyAffinity__dialog(two_processes(), L"x");
    }
    EXPECT_TRUE(prompts.messages.empty());
    {
        // Clearing every box and confirming gives the "allows no CPU" notice instead of a
        // question, and no batch.
        dialog_answer answer([](client__affinity_dialog& d) {
            for (auto* box : d.boxes)
                box->setChecked(false);
            d.confirm_button->click();
        });
        actions.SpecifyAffinity__dialog(two_processes(), L"x");
    }
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_TRUE(prompts.messages[0].starts_with(L"The selection allows no CPU."));
    EXPECT_TRUE(batches.empty());
}

TEST(ProcessActionsInputs, FromTheListsSelection)
{
    std::vector<client__process_list__selection> chosen(2);
    chosen[0].pid = 5;
    chosen[0].full_path = L"/usr/bin/a";
    chosen[0].start_time = 77;
    chosen[0].priority_class = IDLE_PRIORITY_CLASS;
    chosen[0].priority_error = 0x7FFFFFFF;
    chosen[0].affinity = byte_vector(64, 1);
    chosen[1].pid = 6;
    chosen[1].full_path = L"/usr/bin/b";
    chosen[1].priority_class = 0xFFFFFFFFu; // unreadable
    chosen[1].priority_error = 5;
    // The identifier takes the pid, full path and start time from each selected row. The test
    // expects level 0 for the Idle row and -1 for the unreadable one.
    const process_actions__inputs in = process_actions__inputs__of(chosen);
    ASSERT_EQ(in.ids.size(), 2u);
    EXPECT_EQ(in.ids[0], process_identifier(5, L"/usr/bin/a", 77));
    EXPECT_EQ(in.affinities[0], byte_vector(64, 1));
    EXPECT_EQ(in.levels, (std::vector<int64_t>{0, -1}));
}

// A name that could pull its line into another direction, or break it, is
// set into the prompt with its controls shown as marks (the prompt draws each
// line in its stored order): the id stays beside its own name and every name
// keeps to one line.
TEST(ProcessActionsText, NamesThatCouldMisleadShowTheirControlsAsMarks)
{
    // The direction override and the line break each become a U+FFFD mark, while the Hebrew
    // letters stay as they are. Each pid therefore stays on the line of its own name.
    const std::wstring names =
        process_actions__names({id_of(5, L"/bin/\u202Eexe.txt"), id_of(6, L"/bin/two\nlines"),
                                id_of(7, L"/bin/\u05D0\u05D1"), id_of(8, L"/bin/sh")});
    EXPECT_EQ(names, L"\uFFFDexe.txt:5\r\ntwo\uFFFDlines:6\r\n\u05D0\u05D1:7\r\nsh:8");
}
