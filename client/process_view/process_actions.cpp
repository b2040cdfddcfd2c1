/*
 * Builds the process list's actions menu and turns its choices into process commands sent through
 * the network client. attach ties the list's menu request to popup_actions_menu, which gathers the
 * selection into parallel ids, affinities and priority levels, and Setup_ActionsMenu then fills
 * the menu. Each item's lambda holds copies of the ids and the name text, asks through the prompt
 * calls, and sends one command per process as a single batch through send. The profile items
 * instead turn each path into a rule pattern and hand the patterns to the rule adder.
 */
#include "client/process_view/process_actions.h"

#include "client/net/network_client.h"
#include "client/process_view/affinity_dialog.h"
#include "client/process_view/process_list.h"
#include "client/widgets/shown_text.h"
#include "foundation/os_helpers.h"
#include "protocol/path_cut.h"
#include "protocol/process_rule.h"
#include "protocol/rule_path_form.h"

#include <QAction>
#include <QMenu>

#include <algorithm>

// An entry's index is the priority level that add stores and the menu checks; both loop over
// exactly these six entries.
const process_actions__class process_actions__classes[6] = {
    {L"Idle", IDLE_PRIORITY_CLASS},     {L"Below Normal", BELOW_NORMAL_PRIORITY_CLASS},
    {L"Normal", NORMAL_PRIORITY_CLASS}, {L"Above Normal", ABOVE_NORMAL_PRIORITY_CLASS},
    {L"High", HIGH_PRIORITY_CLASS},     {L"Realtime", REALTIME_PRIORITY_CLASS},
};

void process_actions__inputs::add(const process_identifier& id, const byte_vector& affinity,
                                  uint32_t priority_class, bool known)
{
    // A level of -1 marks an unknown priority or a class value missing from the table, so that
    // process checks no menu item; a value listed twice would take the later index.
    int64_t level = -1;
    if (known)
        for (int64_t i = 0; i < 6; ++i)
            if (process_actions__classes[i].value == priority_class)
                level = i;
    // The three vectors grow together, so index i of each describes the same process.
    ids.push_back(id);
    affinities.push_back(affinity);
    levels.push_back(level);
}

process_actions__inputs
process_actions__inputs__of(const std::vector<client__process_list__selection>& selection)
{
    process_actions__inputs inputs;
    for (const auto& s : selection)
        inputs.add(process_identifier(s.pid, s.full_path, s.start_time), s.affinity, s.priority_class,
                   s.priority_known());
    return inputs;
}

std::wstring process_actions__names(const std::vector<process_identifier>& ids)
{
    std::wstring names;
    for (size_t i = 0; i < ids.size(); ++i) {
        // The text stops after ten processes: with 12 selected, ten name:pid lines are followed by
        // one "... and more ..." line.
        if (i == 10) {
            names += L"\r\n... and more ...";
            break;
        }
        if (i > 0)
            names += L"\r\n";
        names += shown_text__name(std::wstring(ids[i].file_name())) + L":" + std::to_wstring(ids[i].pid);
    }
    return names;
}

byte_vector process_actions__preset_flags(process_actions__preset preset, uint32_t cpu_count)
{
    // One byte per CPU, 1 for allowed, for at most 64 CPUs. For 6 CPUs, all gives 111111, even
    // gives 101010 and odd gives 010101; a cpu_count of 0 gives no flags, which confirm__affinity
    // refuses.
    byte_vector flags(std::min<uint32_t>(cpu_count, 64), 0);
    for (size_t i = 0; i < flags.size(); ++i)
        flags[i] = preset == process_actions__preset::all ||
                           (preset == process_actions__preset::even) == (i % 2 == 0)
                       ? 1
                       : 0;
    return flags;
}

std::wstring process_actions__flag_text(const byte_vector& flags, uint32_t cpu_count)
{
    std::wstring text;
    // Flags past cpu_count are left out of the text, and a byte above 1 prints as its whole
    // number.
    for (size_t i = 0; i < flags.size() && i < cpu_count; ++i)
        text += std::to_wstring(unsigned(flags[i]));
    return text;
}

client__process_actions::client__process_actions(QWidget* owner_widget, QWidget* main_window_widget,
                                                 CQUM_Client& network_client, rule_adder adder)
    : owner(owner_widget), main_window(main_window_widget), client(network_client),
      add_to_rules(std::move(adder))
{
}

void client__process_actions::set_prompts(prompt_calls calls)
{
    prompts = std::move(calls);
}

void client__process_actions::set_rule_adder(rule_adder adder)
{
    add_to_rules = std::move(adder);
}

void client__process_actions::attach(client__process_list& list)
{
    // The list is the context object, so the connection ends when the list is destroyed; until
    // then the lambda uses this, which must stay alive.
    QObject::connect(&list, &client__process_list::actions_menu_requested, &list,
                     [this, &list](const QPoint& position) {
                         // The selection is read when the menu is requested, not when attach runs.
                         popup_actions_menu(position, process_actions__inputs__of(list.selected_processes()));
                     });
}

void client__process_actions::popup_actions_menu(const QPoint& global_position,
                                                 const process_actions__inputs& inputs)
{
    // An empty selection shows no menu at all.
    if (inputs.ids.empty())
        return;
    // exec blocks until the menu closes; the item lambdas use this menu as their context, so their
    // connections end with it.
    QMenu menu(owner);
    Setup_ActionsMenu(menu, inputs);
    menu.exec(global_position);
}

void client__process_actions::Setup_ActionsMenu(QMenu& menu, const process_actions__inputs& inputs)
{
    // Names and ids are copied into each lambda because the lambdas run after this function has
    // returned.
    const std::wstring names = process_actions__names(inputs.ids);
    const std::vector<process_identifier> ids = inputs.ids;

    QMenu* immediate = menu.addMenu(QStringLiteral("Immediate Actions"));
    QMenu* priority = immediate->addMenu(QStringLiteral("Process Priority"));
    for (int64_t level = 0; level < 6; ++level) {
        const auto& c = process_actions__classes[level];
        QAction* item = priority->addAction(QString::fromWCharArray(c.name));
        item->setCheckable(true);
        // An item is checked when any selected process has that level, so a mixed selection checks
        // several items and unknown priorities check none.
        item->setChecked(std::find(inputs.levels.begin(), inputs.levels.end(), level) != inputs.levels.end());
        const uint32_t value = c.value;
        const std::wstring name = c.name;
        QObject::connect(item, &QAction::triggered, &menu, [this, value, name, names, ids] {
            if (confirm__priority(name, names))
                set_priority(value, ids);
        });
    }

    QMenu* affinity = immediate->addMenu(QStringLiteral("Affinity"));
    const std::pair<const char*, process_actions__preset> presets[] = {
        {"Use everything (all cores)", process_actions__preset::all},
        {"All even", process_actions__preset::even},
        {"All odd", process_actions__preset::odd},
    };
    for (const auto& [caption, preset] : presets) {
        // The preset is captured as a new variable because a structured binding cannot be captured
        // directly before C++20.
        QObject::connect(affinity->addAction(QString::fromLatin1(caption)), &QAction::triggered, &menu,
                         [this, preset = preset, names, ids] {
                             // Only the server's CPUs: further flags would ask for CPUs it lacks.
                             const byte_vector flags =
                                 process_actions__preset_flags(preset, client.cpu_count());
                             if (confirm__affinity(flags, names))
                                 set_affinity(flags, ids);
                         });
    }
    affinity->addSeparator();
    // The whole inputs go along because the dialog starts from each process's current affinity.
    QObject::connect(affinity->addAction(QStringLiteral("Specify")), &QAction::triggered, &menu,
                     [this, inputs, names] { SpecifyAffinity__dialog(inputs, names); });
    immediate->addSeparator();
    QMenu* kill = immediate->addMenu(QStringLiteral("Kill Process"));
    QObject::connect(kill->addAction(QStringLiteral("Forceful")), &QAction::triggered, &menu,
                     [this, ids, names] { kill_forceful(ids, names); });

    menu.addSeparator();
    QMenu* profile = menu.addMenu(QStringLiteral("Profile Actions"));
    QMenu* add = profile->addMenu(QStringLiteral("ADD"));
    QObject::connect(add->addAction(QStringLiteral("By filename")), &QAction::triggered, &menu,
                     [this, ids] { add_to_editor(ids, false); });
    QObject::connect(add->addAction(QStringLiteral("By full-path")), &QAction::triggered, &menu,
                     [this, ids] { add_to_editor(ids, true); });
}

bool client__process_actions::confirm__priority(const std::wstring& name, const std::wstring& names)
{
    return prompts.yes_no(owner, L"set \"" + name + L"\" priority for the following processes:\r\n" + names +
                                     L"\r\n\r\nAre you sure you want to do this?");
}

bool client__process_actions::confirm__affinity(const byte_vector& flags, const std::wstring& names)
{
    // Empty or all-zero flags get a notice instead of a question and return false, so nothing is
    // sent; this covers a dialog with no CPU chosen and a server reporting no CPUs.
    if (std::none_of(flags.begin(), flags.end(), [](uint8_t f) { return f != 0; })) {
        prompts.ok(owner,
                   L"The selection allows no CPU.\r\n\r\nA process needs at least one CPU of the server "
                   L"to run on; nothing was sent.");
        return false;
    }
    return prompts.yes_no(owner, L"set affinity to:\r\n" +
                                     process_actions__flag_text(flags, client.cpu_count()) +
                                     L"\r\nfor the following processes:\r\n" + names +
                                     L"\r\n\r\nAre you sure you want to do this?");
}

void client__process_actions::set_priority(uint32_t priority_class,
                                           const std::vector<process_identifier>& ids)
{
    // One command per process, all passed to send together.
    std::vector<process__network_command> commands;
    for (const auto& id : ids)
        commands.emplace_back(process_command__set_priority, uint64_t(priority_class), id);
    send(commands);
}

void client__process_actions::set_affinity(const byte_vector& flags,
                                           const std::vector<process_identifier>& ids)
{
    std::vector<process__network_command> commands;
    for (const auto& id : ids)
        commands.emplace_back(process_command__set_affinity, flags, id);
    send(commands);
}

void client__process_actions::kill_forceful(const std::vector<process_identifier>& ids,
                                            const std::wstring& names)
{
    // Killing confirms here directly, with no separate confirm helper.
    if (!prompts.yes_no(owner, L"forcedly-terminate the following processes:\r\n" + names +
                                   L"\r\n\r\nAre you sure you want to do this?"))
        return;
    std::vector<process__network_command> commands;
    for (const auto& id : ids)
        commands.emplace_back(process_command__terminate, id);
    send(commands);
}

void client__process_actions::SpecifyAffinity__dialog(const process_actions__inputs& inputs,
                                                      const std::wstring& names)
{
    // The dialog lives in its own block, so it is destroyed before the confirmation prompt opens;
    // a cancelled dialog ends the action with nothing sent.
    byte_vector flags;
    {
        client__affinity_dialog dialog(owner, inputs.affinities, client.cpu_count(), names);
        if (!dialog.exec())
            return;
        flags = dialog.result();
    }
    if (confirm__affinity(flags, names))
        set_affinity(flags, inputs.ids);
}

void client__process_actions::set_sender(sender send)
{
    send_override = std::move(send);
}

void client__process_actions::send(const std::vector<process__network_command>& commands)
{
    // A sender set with set_sender replaces the whole network path, including the ProcessIncoming
    // call.
    if (send_override) {
        send_override(commands);
        return;
    }
    client.send_commands(commands);
    // Leaves now rather than on the next tick of the main window's timer.
    client.ProcessIncoming();
}

void client__process_actions::add_to_editor(const std::vector<process_identifier>& ids, bool full_path)
{
    std::vector<CStdStr<wchar_t>> patterns;
    std::wstring refused;
    // A path whose pattern comes back empty is listed as refused, as a name:pid line, while the
    // other patterns are still offered to the editor.
    for (const auto& id : ids) {
        CStdStr<wchar_t> pattern = process_actions__rule_pattern(id.path, full_path);
        if (!pattern.empty())
            patterns.push_back(std::move(pattern));
        else
            refused += L"\r\n" + shown_text__name(std::wstring(id.path)) + L":" + std::to_wstring(id.pid);
    }
    // The adder is called even with no patterns; a missing adder, or one returning false, shows
    // only the editor notice and never the refused list.
    if (!add_to_rules || !add_to_rules(patterns)) {
        prompts.ok(main_window, L"Rule-editor must be open first.\n\nYou can open the rule-editor by adding, "
                                L"copying, or editing a rule.");
        return;
    }
    // The refused list follows only a successful hand-over to the editor.
    if (!refused.empty())
        prompts.ok(
            main_window,
            L"Not added to the rule:" + refused +
                L"\r\n\r\nA rule line made of this name would not name processes: it would read as a "
                L"condition or junction line (\"if=>\", \"ifnot=>\", \"junction[...]=>\"), or too little "
                L"of the path was sent to tell the program.");
}

// Returns the rule text for one path, or an empty string when the text would name every program or
// would not read back as one plain target line.
CStdStr<wchar_t> process_actions__rule_pattern(std::wstring_view path, bool by_full_path)
{
    // The form of the whole text: only the path's own ends are ends of the
    // line, and the mark holds nothing the form changes, so it stays in place.
    const CStdStr<wchar_t> form = rule_path__form(path);
    const std::wstring_view formed(form);
    CStdStr<wchar_t> pattern;
    std::wstring_view head, tail;
    // The head and tail lengths are cut from the formed text, so both keep the form's changes
    // while "*" marks the part left out.
    if (path_cut__split(path, head, tail)) {
        const std::wstring_view kept_head = formed.substr(0, head.size());
        const std::wstring_view kept_tail = formed.substr(formed.size() - tail.size());
        // A tail holds the end of the name, "/" and all of it when it fits;
        // without any tail only the beginning tells the program.
        if (by_full_path || kept_tail.empty())
            pattern = std::wstring(kept_head) + L"*" + std::wstring(kept_tail);
        else
            pattern = L"*" + std::wstring(kept_tail);
    } else if (path.empty() || path.front() != L'/') {
        // A name that stands in for a path (a kernel thread's) is matched whole.
        pattern = form;
    } else {
        pattern = by_full_path
                      ? form
                      : CStdStr<wchar_t>(L"*/" + std::wstring(formed.substr(formed.rfind(L'/') + 1)));
    }

    // Wildcards and separators alone would name every program.
    if (pattern.find_first_not_of(L"*/") == std::wstring::npos)
        return {};
    // Parsing must give exactly one line target and no conditions; text that reads as a condition
    // or junction line fails here, as the editor's refusal notice explains. A full path of "/"
    // never gets this far, because the check above already returns empty for it.
    process_rule line;
    line.parse_text(pattern);
    if (line.targets().size() != 1 || !line.conditions().empty() ||
        line.targets()[0].kind != process_rule__line_target)
        return {};
    return pattern;
}
