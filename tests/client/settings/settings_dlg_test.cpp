/*
 * Tests for the settings dialog and the host that opens it, driven through a fixture that stands
 * in for the server, the firewall panel, the rule editor and the modal prompts. The host builds
 * dialogs through make_dialog, which counts them in `made`, hands each one the fake server link
 * and the shared editor, and records the firewall that the dialog creates. Prompts answer at once:
 * nana choice forms get their last button clicked by a hook, and the other prompts are recorded by
 * settings__prompt_log. Most tests call settle() after a show or click so that queued Qt events
 * run before the checks.
 */
#include "client/settings/settings_dlg.h"

#include "client/editors/rule_editor.h"
#include "client/editors/rule_editor__impl.h"
#include "client/editors/rules_list__impl.h"
#include "client/settings/settings_dlg__impl.h"
#include "client/settings/settings_host.h"
#include "client/settings/settings_page__impl.h"
#include "client/widgets/fader_form.h"
#include "client/widgets/prompt.h"
#include "client/widgets/simple_blitter.h"
#include "foundation/os_helpers.h"
#include "settings_fixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QWheelEvent>

#include <map>

namespace
{

// Records every variable name the dialog asks for, keeps listeners under handles counted up from
// 1, and does nothing for writes or incoming data.
struct fake_server {
    std::vector<std::wstring> requests;
    std::map<uint32_t, client__server_variables::listener> listeners;
    uint32_t next = 1;
    client__server_variables link()
    {
        client__server_variables v;
        v.request_variable = [this](const std::wstring& n) { requests.push_back(n); };
        v.write_variable = [](const std::wstring&, const std::wstring&) {};
        v.ProcessIncoming = [] { return false; };
        // Each listener is stored under the current handle, and that handle is returned before the
        // counter moves on, so the first registration gets handle 1.
        v.add_variable_listener = [this](client__server_variables::listener l) {
            listeners[next] = std::move(l);
            return next++;
        };
        // Reports success only when the handle was still registered, so removing the same handle
        // twice gives false the second time.
        v.remove_variable_listener = [this](uint32_t h) { return listeners.erase(h) == 1; };
        v.process_data_received = [] { return true; };
        return v;
    }
};

// A firewall panel that writes its refresh request into the fake server's request log, so the
// tests see it in the same order as the dialog's other requests.
struct fake_firewall : client__settings_dlg__firewall {
    fake_server& server;
    std::vector<std::wstring> blocked;
    explicit fake_firewall(fake_server& s) : server(s) {}
    void request_refresh() override { server.requests.push_back(L"SERVER__whitelist_blacklist"); }
    bool add_block_rules(const std::vector<std::wstring>& addresses) override
    {
        bool added = false;
        for (const auto& a : addresses)
            if (std::find(blocked.begin(), blocked.end(), a) == blocked.end()) {
                blocked.push_back(a);
                added = true;
            }
        return added;
    }
};

class SettingsDlgTest : public ::testing::Test
{
  protected:
    settings__temp_config tmp;
    QUM__client_config& config = *tmp.config;
    QWidget main_form;
    fake_server server;
    fake_firewall* firewall = nullptr;
    settings__prompt_log prompts;
    std::unique_ptr<client__rule_editor> editor;
    int made = 0;
    int graph_changes = 0, misc_changes = 0;
    std::unique_ptr<client__settings_host> host;
    // Holds the hook that was installed before SetUp so TearDown can put it back.
    nana_choice__hook previous_hook;

    void SetUp() override
    {
        // A real prompt would wait for a person: answer "No" or "OK" at once.
        previous_hook = nana_choice__set_hook([](nana_FaderForm& form) {
            // Clicking the last button ends the modal form right away; a form with no buttons is
            // left alone.
            const auto buttons = form.findChildren<QPushButton*>();
            if (!buttons.isEmpty())
                buttons.back()->click();
        });
        main_form.resize(1000, 700);
        editor = std::make_unique<client__rule_editor>(nullptr);
        editor->set_prompts(prompts.calls());
        // The host gets a factory rather than a dialog, so each show_tab on a closed host builds a
        // fresh dialog through make_dialog.
        host = std::make_unique<client__settings_host>(
            [this](std::function<void()> close) { return make_dialog(std::move(close)); }, &main_form,
            prompts.calls());
        // The editor's confirm goes through the host, which refuses while no dialog is open and
        // otherwise passes the rule to the open dialog.
        editor->set_apply([this](const process_rule& rule, uint8_t type, const CStdStr<wchar_t>& name) {
            return host->apply_rule(rule, type, name);
        });
    }
    void TearDown() override
    {
        // The host goes first because its dialog holds a plain pointer to the editor, so the
        // editor must still exist while the dialog is destroyed.
        host.reset();
        editor.reset();
        nana_choice__set_hook(previous_hook);
    }
    std::unique_ptr<client__settings_dlg> make_dialog(std::function<void()> close)
    {
        ++made;
        client__settings_dlg__services services;
        services.server = server.link();
        services.editor = editor.get();
        // Runs when the dialog builds its firewall panel; `firewall` stays null until a dialog has
        // been shown.
        services.make_firewall = [this](QWidget*) {
            auto f = std::make_unique<fake_firewall>(server);
            firewall = f.get();
            return f;
        };
        client__settings_dlg__callbacks callbacks;
        callbacks.on_graph_changed = [this] { ++graph_changes; };
        callbacks.on_misc_changed = [this] { ++misc_changes; };
        return std::make_unique<client__settings_dlg>(std::move(close), &main_form, config,
                                                      std::move(services), std::move(callbacks));
    }
    // Three passes let events posted while other events are being handled also run before the test
    // checks anything.
    static void settle()
    {
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
    }
    static process_rule new_rule(const wchar_t* name)
    {
        process_rule r;
        r.name = name;
        process_rule__set_priority_is_class(r, true);
        r.parse_text(L"*/x.exe");
        // One flag for each of 64 logical cores, all set.
        r.affinity_flags.assign(64, 1);
        r.target_priority = priority_class__normal;
        r.scope = process_rule__scope_both;
        r.trigger = process_rule__trigger_constantly;
        return r;
    }
};

TEST_F(SettingsDlgTest, MenusOpenOneDialogOnTheirTab)
{
    host->show_tab(4); // Rules > Firewall on a closed dialog
    settle();
    // Opening on the firewall tab requests the firewall list and both rule lists, in that order.
    ASSERT_NE(host->dialog(), nullptr);
    auto& dlg = host->dialog()->impl();
    EXPECT_TRUE(dlg.form->isVisible());
    EXPECT_EQ(dlg.form->windowTitle(), QStringLiteral("QUM - Settings"));
    EXPECT_EQ(dlg.tabs->currentIndex(), 4);
    EXPECT_EQ(dlg.caption_bar->get_text(), "firewall");
    EXPECT_TRUE(dlg.firewall_panel->isVisible());
    EXPECT_FALSE(dlg.graph_scroll->panel__outer().isVisible());
    EXPECT_EQ(server.requests,
              (std::vector<std::wstring>{L"SERVER__whitelist_blacklist", L"SERVER__rules_parallel",
                                         L"SERVER__rules_topdown"}));

    host->show_tab(5); // Rules > Parallel while open
    settle();
    // A second show_tab on an open dialog only switches tabs: no new dialog and no new server
    // requests, also when the tab is already current.
    EXPECT_EQ(made, 1);
    EXPECT_EQ(server.requests.size(), 3u);
    EXPECT_EQ(dlg.tabs->currentIndex(), 5);
    EXPECT_EQ(dlg.caption_bar->get_text(), "rules [*parallel*]");
    EXPECT_TRUE(dlg.parallel_panel->isVisible());
    EXPECT_FALSE(dlg.firewall_panel->isVisible());
    host->show_tab(5);
    EXPECT_EQ(server.requests.size(), 3u);

    QStringList captions;
    // Seven tabs, so tab index 4 is the firewall, 5 the parallel rules and 6 the topdown rules.
    for (int i = 0; i < dlg.tabs->count(); ++i)
        captions << dlg.tabs->tabText(i);
    EXPECT_EQ(captions, (QStringList{"graph", "list", "log", "misc", "firewall", "rules [*parallel*]",
                                     "rules [*topdown*]"}));
}

TEST_F(SettingsDlgTest, ClosingRunsTheCloseFunctionOnceAndReopensInPlace)
{
    host->show_tab(0);
    settle();
    QWidget* form = host->dialog()->form();
    // QPointer turns null once the form is deleted, which lets the test see when deletion happens.
    QPointer<QWidget> alive(form);
    const QRect place(40, 50, 640, 380);
    host->dialog()->move(place);
    int closes = 0;
    {
        // The dialog's own bookkeeping, without the host destroying it.
        client__settings_dlg lone([&closes] { ++closes; }, &main_form, config,
                                  client__settings_dlg__services{server.link(), nullptr, {}}, {});
        // The services hold no editor and no firewall factory, so this dialog can be shown without
        // them.
        lone.show_tab(0, true);
        lone.form()->close();
        lone.form()->close();
        EXPECT_EQ(closes, 1);
        EXPECT_FALSE(lone.form()->isVisible());
    }
    // The second close must not run the host's close function again or delete the form twice.
    form->close();
    form->close(); // before the host destroyed it
    // The host drops its pointer at once, while the form itself is only queued for deletion.
    EXPECT_EQ(host->dialog(), nullptr);
    EXPECT_TRUE(alive); // not destroyed inside its own close handler
    settle();
    // Queued deletions are sent explicitly because the event passes in settle() left the form
    // alive.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(alive);
    // The closed dialog's place is kept so the next dialog opens where the last one stood.
    ASSERT_TRUE(host->remembered_rect().has_value());

    server.requests.clear();
    host->show_tab(6);
    settle();
    EXPECT_EQ(made, 2);
    EXPECT_EQ(host->dialog()->window_rect().size(), place.size() + QSize(1, 1)); // the first showing grows it
    EXPECT_EQ(host->dialog()->impl().tabs->currentIndex(), 6);
    EXPECT_EQ(server.requests.size(), 3u); // asked again
}

TEST_F(SettingsDlgTest, BlacklistOutcomes)
{
    // With no dialog there is no firewall to add to, so the host returns the message instead of an
    // empty string.
    EXPECT_EQ(host->add_blacklist_rules({L"10.0.0.1"}), L"Settings panel must be opened first.");
    host->show_tab(0);
    EXPECT_EQ(host->add_blacklist_rules({L"10.0.0.1"}), L"");
    EXPECT_EQ(firewall->blocked, std::vector<std::wstring>{L"10.0.0.1"});
    // The fake firewall returns false because the address is already blocked, and the host turns
    // that into this message.
    EXPECT_EQ(host->add_blacklist_rules({L"10.0.0.1"}),
              L"\"BLOCK\" rules are already defined in the editor for all selected addresses.");
}

TEST_F(SettingsDlgTest, ConfirmedRulesReachTheirList)
{
    // No dialog: refused with a message, and the editor stays open.
    editor->load_rule(new_rule(L"lost"), client__rule_editor__rule_type::topdown, L"");
    settle();
    // The host refuses the rule and shows the message through the OK prompt.
    editor->impl().confirm_button->click();
    settle();
    ASSERT_EQ(prompts.oks.size(), 1u);
    EXPECT_EQ(prompts.oks[0], L"Settings panel must be opened first.");
    EXPECT_TRUE(editor->visible());

    // Tab 3 is the misc page, so the check below shows that applying a rule does not switch tabs.
    host->show_tab(3);
    settle();
    auto& dlg = host->dialog()->impl();
    editor->impl().confirm_button->click();
    settle();
    ASSERT_EQ(dlg.topdown_rules->impl().rules.rules.size(), 1u);
    EXPECT_EQ(dlg.topdown_rules->impl().rules.rules[0].name, L"lost");
    EXPECT_TRUE(dlg.parallel_rules->impl().rules.rules.empty());
    EXPECT_EQ(dlg.tabs->currentIndex(), 3); // the tab stays
    // Type 0 reaches the parallel list; type 2 is refused and leaves both lists unchanged.
    EXPECT_FALSE(host->dialog()->apply_rule(new_rule(L"other"), 2, L""));
    EXPECT_TRUE(host->dialog()->apply_rule(new_rule(L"p"), 0, L""));
    EXPECT_EQ(dlg.parallel_rules->impl().rules.rules.size(), 1u);
}

TEST_F(SettingsDlgTest, PagesApplyLiveAndFollowTheConfirmationSettings)
{
    host->show_tab(0);
    settle();
    auto& dlg = host->dialog()->impl();
    // The graph, list, log and misc pages can each restore their defaults.
    ASSERT_EQ(dlg.restore_pages.size(), 4u);
    // The graph page has 87 rows, and finish adds two more, so 89 rows of height 25 give 2225.
    EXPECT_EQ(dlg.graph_page->content_height(25), 89u * 25);
    auto* key = dlg.graph_page->impl().checkboxes[0].data();
    key->setChecked(!key->isChecked());
    EXPECT_EQ(graph_changes, 1);

    // misc: "defaults => single-item" off reaches every page at once.
    auto& misc = dlg.misc_page->impl();
    QCheckBox* single = nullptr;
    for (auto& box : misc.checkboxes)
        if (box->text() == QStringLiteral("defaults => single-item"))
            single = box.data();
    ASSERT_NE(single, nullptr);
    // Turning this off reaches the misc callback once and clears the single-row confirmation on
    // all four pages, while the whole-tab confirmation stays on.
    single->setChecked(false);
    EXPECT_EQ(misc_changes, 1);
    for (auto* page : dlg.restore_pages) {
        EXPECT_FALSE(page->show_single_defaults_confirmation());
        EXPECT_TRUE(page->show_ALL_defaults_confirmation());
    }

    // A form smaller than the rows: the page leaves room for the bar and scrolls by 25.
    dlg.form->resize(500, 300);
    settle();
    // With the form shorter than its rows, row widgets stop short of the vertical scrollbar so
    // they do not lie under it.
    const int outer_width = dlg.graph_scroll->panel__outer().width();
    EXPECT_EQ(dlg.graph_page->impl().rows[0].widgets[0]->width(),
              outer_width - int(dlg.graph_scroll->scrollbar_size()));
    // A delta of -120 is one wheel notch downwards, which scrolls the page by one row height of
    // 25.
    QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    dlg.graph_scroll->OnWheel(&wheel);
    EXPECT_EQ(dlg.graph_scroll->impl().scrollbar__vertical->value(), 25);
}

TEST_F(SettingsDlgTest, ShowingAgainRebuildsClearedPages)
{
    host->show_tab(1);
    settle();
    auto& dlg = host->dialog()->impl();
    const size_t rows = dlg.list_page->impl().rows.size();
    // clear removes the list page's rows; showing the form again rebuilds them and keeps the
    // current tab.
    dlg.list_page->clear();
    dlg.form->hide();
    dlg.form->show();
    settle();
    EXPECT_EQ(dlg.list_page->impl().rows.size(), rows);
    EXPECT_EQ(dlg.tabs->currentIndex(), 1);
}

} // namespace
