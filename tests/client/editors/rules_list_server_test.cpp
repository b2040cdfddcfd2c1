// The rule list and the rule editor against the real server on loopback,
// driven as a user drives them, with the GUI timer's dispatch pass on the
// test's thread.
#include "client/editors/rule_editor__impl.h"
#include "client/editors/rules_list.h"
#include "client/editors/rules_list__impl.h"
#include "foundation/os_helpers.h"
#include "server/server_config.h"
#include "tests/client/net/client_server_host.h"
#include "tests/client/net/pump_client.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>

#include <chrono>
#include <deque>
#include <thread>

namespace
{

// Drives the rule list page and its rule editor against a live server, using scripted prompt
// callbacks in place of dialogs. A variable listener counts each reply for the top-down rules
// variable and keeps the last value. Every wait passes pump a predicate over that counter, and its
// result is asserted, so each round trip is awaited by state and not by time. The editor's apply
// callback feeds confirmed rules back into the list, so a click travels list, editor, list as it
// does in the GUI. At the end the page is torn down before the listener is removed and the client
// disconnects.
const wchar_t topdown[] = L"SERVER__rules_topdown";

} // namespace

TEST(RulesListServer, FetchEditReorderSubmitAndTheServersEcho)
{
    client_server_host host;
    CQUM_Client client({}, {}, {});
    // Connect reports success as 0. The first pump waits until process_data_received reports true,
    // so the session is up before any request is made.
    ASSERT_EQ(client.Connect(host.address(), server_config__default_passphrase), 0);
    ASSERT_TRUE(pump(client, [&] { return client.process_data_received(); }));

    int responses = 0;
    std::wstring last_value;
    // The handle is kept so the listener can be removed at the end. The lambda captures responses
    // and last_value by reference, so both must outlive it.
    const uint32_t counter =
        client.add_variable_listener([&](const std::wstring& name, const std::wstring& value) {
            if (name == topdown) {
                ++responses;
                last_value = value;
            }
        });

    // Queued answers for yes_no, taken front first. An empty queue answers No, so any confirmation
    // with no queued answer declines.
    std::deque<bool> answers;
    prompt_calls prompts;
    std::vector<std::wstring> messages;
    prompts.ok = [&](QWidget*, const std::wstring& m) { messages.push_back(m); };
    prompts.yes_no = [&](QWidget*, const std::wstring& m) {
        messages.push_back(m);
        const bool a = !answers.empty() && answers.front();
        if (!answers.empty())
            answers.pop_front();
        return a;
    };

    QWidget tab;
    tab.resize(900, 400);
    // The editor has no parent and the list holds a pointer to it. The list is reset at the end,
    // before the editor leaves scope.
    client__rule_editor editor(nullptr);
    editor.set_prompts(prompts);
    auto list = std::make_unique<client__rules_editor__SSIDE>(&tab, client__rule_editor__rule_type::topdown,
                                                              topdown, &editor, client);
    list->set_prompts(prompts);
    // The editor must report the top-down type. The list's result goes back to the editor, which
    // stays open when apply refuses.
    editor.set_apply([&](const process_rule& r, uint8_t type, const CStdStr<wchar_t>& name) {
        EXPECT_EQ(type, client__rule_editor__rule_type::topdown);
        return list->apply_rule(r, name);
    });
    auto& ui = list->impl();
    auto& form = editor.impl();
    // Reads names from the list's rule model, not from the table cells.
    auto names = [&] {
        std::vector<std::wstring> out;
        for (const auto& r : ui.rules.rules)
            out.push_back(r.name);
        return out;
    };

    // Fetch: the server starts without rules.
    list->request_refresh();
    ASSERT_TRUE(pump(client, [&] { return responses == 1; }));
    // The text the server sends for an empty rule set.
    EXPECT_EQ(last_value, L"0000000000000000");
    EXPECT_TRUE(ui.rules.rules.empty());
    EXPECT_FALSE(ui.is_dirty());

    // New rule through the editor.
    ui.add_button->click();
    ASSERT_TRUE(editor.visible());
    form.name_field->setText(QStringLiteral("Games"));
    form.criteria->setPlainText(QStringLiteral("*/game.bin"));
    form.apply_priority->setChecked(true);
    form.target_priority->setCurrentText(QStringLiteral("Below Normal"));
    form.confirm_button->click();
    EXPECT_FALSE(editor.visible());
    // A divider goes to the top with nothing selected.
    ui.divider_button->click();
    form.name_field->setText(QStringLiteral("-- play --"));
    form.confirm_button->click();
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"-- play --", L"Games"}));

    // Copy the selected rule: the copy lands below it.
    ui.select_rows({1});
    ui.copy_button->click();
    // Copy opens the editor prefilled with a "COPY -- " name, and confirming adds the copy.
    form.confirm_button->click();
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"-- play --", L"Games", L"COPY -- Games"}));
    // Edit the copy's name.
    ui.select_rows({2});
    ui.edit_button->click();
    form.name_field->setText(QStringLiteral("Tools"));
    form.confirm_button->click();
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"-- play --", L"Games", L"Tools"}));
    // Moves with a selection, then a delete.
    ui.select_rows({1, 2});
    // "Games" and "Tools" move up one row as a block, past the divider at row 0.
    ui.up_button->click();
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"Games", L"Tools", L"-- play --"}));
    ui.select_rows({0});
    ui.down_button->click();
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"Tools", L"Games", L"-- play --"}));
    ui.select_rows({0});
    answers = {true};
    ui.delete_button->click();
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"Games", L"-- play --"}));
    EXPECT_TRUE(ui.is_dirty());

    // Submit: the server stores the set and echoes it; the page is then clean.
    const CStdStr<wchar_t> submitted = list->rules_hex();
    ui.submit_button->click();
    ASSERT_TRUE(pump(client, [&] { return responses == 2; }));
    EXPECT_EQ(last_value, submitted);
    EXPECT_FALSE(ui.is_dirty());
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"Games", L"-- play --"}));
    // "Below Normal", chosen in the combo box, comes back from the server as
    // BELOW_NORMAL_PRIORITY_CLASS.
    EXPECT_EQ(ui.rules.rules[0].target_priority, BELOW_NORMAL_PRIORITY_CLASS);

    // Unsubmitted changes go when the server's copy is fetched again.
    ui.select_rows({1});
    // Two Yes answers: one for the delete question, one for the reload question.
    answers = {true};
    ui.delete_button->click();
    answers = {true};
    ui.reload_button->click();
    ASSERT_TRUE(pump(client, [&] { return responses == 3; }));
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"Games", L"-- play --"}));
    EXPECT_EQ(ui.table->rowCount(), 2);
    // At least the two questions above were recorded.
    EXPECT_TRUE(messages.size() >= 2u);

    // The page goes first, so no listener of its own outlives the client session.
    list.reset();
    client.remove_variable_listener(counter);
    client.Disconnect();
}
