/*
 * Tests the site manager dialog against a temporary client config. store_sites packs the named
 * sites, each with the address name:1021, and commits them so the config starts clean. open()
 * builds a dialog whose prompts are logged. Tests drive the list, buttons and keys directly, or go
 * through client__site_manager__show with a hook that runs inside the modal dialog and ends it.
 * Renames go through the replaceable rename callback, which gets a validator and an apply step, or
 * through the real prompt via the rename hook. TearDown clears both global hooks, so a hook from
 * one test is not left installed for the next.
 */
#include "client/editors/site_manager.h"

#include "../settings/settings_fixture.h"
#include "client/config/site_list.h"
#include "client/widgets/simple_blitter.h"
#include "foundation/text.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <atomic>

namespace
{

// A clock that moves a second per reading: every fade ends at its next step.
int64_t fast_clock()
{
    // One counter is shared by every reader, so readings only grow, across tests as well.
    static std::atomic<int64_t> now{0};
    return now += 1'000'000'000;
}

std::vector<CStdStr<wchar_t>> list_texts(QListWidget& list)
{
    std::vector<CStdStr<wchar_t>> out;
    for (int i = 0; i < list.count(); ++i)
        out.push_back(CStdStr<wchar_t>(list.item(i)->text().toStdWString()));
    return out;
}

// Converts the names for select_names.
void select(client__site_manager__Impl& d, std::initializer_list<const wchar_t*> names)
{
    std::vector<CStdStr<wchar_t>> wanted;
    for (const wchar_t* n : names)
        wanted.emplace_back(n);
    d.select_names(wanted);
}

// Sends only a key press, with no release.
void press(QWidget* widget, int key)
{
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &down);
}

class SiteManagerTest : public ::testing::Test
{
  protected:
    settings__temp_config tmp;
    QUM__client_config& config = *tmp.config;
    settings__prompt_log prompts;

    void store_sites(std::initializer_list<const wchar_t*> names)
    {
        SiteManager__container sites;
        for (const wchar_t* n : names) {
            sites.add(n);
            sites.set(n, {CStdStr<wchar_t>(n) + L":1021", L"pw"});
        }
        // The assertion confirms the commit left the config clean, so later dirty checks see only
        // the dialog's changes.
        config.SiteManager__packed.set(sites.pack());
        config.commit(nullptr);
        ASSERT_FALSE(config.is_dirty());
    }
    std::unique_ptr<client__site_manager__Impl> open()
    {
        auto d = std::make_unique<client__site_manager__Impl>(nullptr, config);
        d->prompts = prompts.calls();
        return d;
    }
    void TearDown() override
    {
        client__site_manager__set_hook({});
        client__site_manager__set_rename_hook({});
    }
};

TEST_F(SiteManagerTest, AddNamesNewEntriesAndKeepsTheSelection)
{
    store_sites({});
    // Sets a raw packed value that holds no sites, over the empty pack.
    config.SiteManager__packed.set(L"00000000");
    auto d = open();
    d->add_button->click();
    d->add_button->click();
    EXPECT_EQ(list_texts(*d->site_names), (std::vector<CStdStr<wchar_t>>{L"NEW_ENTRY 1", L"NEW_ENTRY 2"}));
    select(*d, {L"NEW_ENTRY 2"});
    prompts.answers = {true};
    // Leaves only NEW_ENTRY 1 selected, so the delete removes it.
    d->site_names->item(0)->setSelected(true);
    d->site_names->item(1)->setSelected(false);
    d->delete_button->click();
    select(*d, {L"NEW_ENTRY 2"});
    // The new entry takes the freed name NEW_ENTRY 1, the list stays sorted, and the selection
    // stays on NEW_ENTRY 2.
    d->add_button->click();
    EXPECT_EQ(list_texts(*d->site_names), (std::vector<CStdStr<wchar_t>>{L"NEW_ENTRY 1", L"NEW_ENTRY 2"}));
    EXPECT_EQ(d->selected_names(), (std::vector<CStdStr<wchar_t>>{L"NEW_ENTRY 2"}));
    // A new site is neither opened nor given anything.
    EXPECT_TRUE(d->current_name.empty());
    EXPECT_EQ(d->title->get_text(), "No selection");
}

TEST_F(SiteManagerTest, FieldsFollowOnlyTheOpenedSite)
{
    store_sites({L"alpha", L"beta"});
    auto d = open();
    EXPECT_EQ(d->passphrase->echoMode(), QLineEdit::Password);
    EXPECT_EQ(d->show_passphrase->text(), QStringLiteral("passphrase hidden [click to show]"));
    // Typing is stored only for the opened site, current_name. A selection alone does not count.
    d->address->setText(QStringLiteral("nowhere:1")); // nothing open: not stored
    select(*d, {L"beta"});
    d->address->setText(QStringLiteral("still nowhere:1")); // selected, not opened
    EXPECT_EQ(d->sites->get(L"beta").address, L"beta:1021");

    // Return opens the selected site, loading its fields and setting the title.
    press(d->site_names, Qt::Key_Return);
    EXPECT_EQ(d->current_name, L"beta");
    EXPECT_EQ(d->address->text(), QStringLiteral("beta:1021"));
    EXPECT_EQ(d->title->get_text(), "Editing \"beta\"");
    d->address->setText(QStringLiteral("10.0.0.2:1022"));
    d->passphrase->setText(QStringLiteral("secret"));
    // Changes are stored in the site as they are typed.
    EXPECT_EQ(d->sites->get(L"beta").address, L"10.0.0.2:1022");
    EXPECT_EQ(d->sites->get(L"beta").passphrase, L"secret");

    // EDIT on the open site leaves the fields; several selected: the last one.
    d->edit_button->click();
    EXPECT_EQ(d->address->text(), QStringLiteral("10.0.0.2:1022"));
    select(*d, {L"alpha", L"beta"});
    // Deselecting beta leaves alpha selected, and Edit then opens alpha.
    d->site_names->item(1)->setSelected(false);
    d->edit_button->click();
    EXPECT_EQ(d->current_name, L"alpha");
    EXPECT_EQ(d->address->text(), QStringLiteral("alpha:1021"));
    // Nothing selected: the open site stays open.
    d->site_names->clearSelection();
    d->edit_button->click();
    EXPECT_EQ(d->current_name, L"alpha");

    d->show_passphrase->setChecked(true);
    EXPECT_EQ(d->passphrase->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(d->show_passphrase->text(), QStringLiteral("passphrase shown [click to hide]"));
}

TEST_F(SiteManagerTest, DeleteListsTenNamesAtMost)
{
    std::vector<CStdStr<wchar_t>> eleven;
    for (int i = 1; i <= 11; ++i)
        eleven.push_back(ssformat(L"s%i", i));
    // Past ten names, a "... and more ..." line stands in for the rest. At exactly ten that line
    // is empty, which leaves three newlines before the question.
    const std::wstring question = client__site_manager__delete_question(eleven);
    EXPECT_EQ(question,
              L"Continuing will delete the site entries for:\ns1\ns2\ns3\ns4\ns5\ns6\ns7\ns8\ns9\ns10\n"
              L"... and more ...\n\nAre you sure you want to do this?");
    eleven.pop_back();
    EXPECT_EQ(
        client__site_manager__delete_question(eleven),
        L"Continuing will delete the site entries for:\ns1\ns2\ns3\ns4\ns5\ns6\ns7\ns8\ns9\ns10\n\n\nAre you "
        L"sure you want to do this?");
    // Names of any length are shown whole.
    const CStdStr<wchar_t> long_name(5000, L'x');
    EXPECT_NE(client__site_manager__delete_question({long_name}).find(std::wstring(long_name) + L"\n\n\nAre"),
              std::wstring::npos);
}

TEST_F(SiteManagerTest, DeleteAsksAndClearsTheOpenSite)
{
    store_sites({L"a", L"b", L"c"});
    auto d = open();
    // With nothing selected, Delete shows an ok message and asks nothing.
    d->delete_button->click();
    ASSERT_EQ(prompts.oks.size(), 1u);
    EXPECT_EQ(prompts.oks[0], L"No site(s) selected to delete.");

    select(*d, {L"b"});
    d->open_for_edit(false);
    select(*d, {L"a"});
    // Delete on the list asks the same question as the button. An empty answer queue means No.
    press(d->site_names, Qt::Key_Delete); // "No"
    ASSERT_EQ(prompts.questions.size(), 1u);
    EXPECT_EQ(d->site_names->count(), 3);

    prompts.answers = {true};
    d->delete_button->click();
    EXPECT_EQ(list_texts(*d->site_names), (std::vector<CStdStr<wchar_t>>{L"b", L"c"}));
    EXPECT_EQ(d->current_name, L"b"); // another site went: the open one stays
    EXPECT_TRUE(d->selected_names().empty());

    select(*d, {L"b"});
    prompts.answers = {true};
    d->delete_button->click();
    EXPECT_TRUE(d->current_name.empty());
    EXPECT_TRUE(d->address->text().isEmpty());
    EXPECT_EQ(d->title->get_text(), "No selection");
}

TEST_F(SiteManagerTest, RenameTable)
{
    // Each case gets a fresh config and dialog with "home" opened.
    struct rename_case {
        const wchar_t* typed;
        const wchar_t* error;                      // empty: accepted
        std::vector<CStdStr<wchar_t>> names_after; // list order
    };
    const rename_case cases[] = {
        {L"Home", L"", {L"Home", L"office"}},
        {L"  home  ", L"", {L"home", L"office"}}, // trimmed by the prompt
        {L"HOME", L"", {L"HOME", L"office"}},     // letter case only
        {L"OFFICE", L"site-name \"OFFICE\" already exists, please pick another.", {L"home", L"office"}},
        {L"   ", L"New site-name must be at least one-character.", {L"home", L"office"}},
        {L"lab", L"", {L"lab", L"office"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(QString::fromWCharArray(c.typed).toUtf8()));
        store_sites({L"home", L"office"});
        auto d = open();
        select(*d, {L"home"});
        d->open_for_edit(false);
        CStdStr<wchar_t> error = L"not asked";
        // The stub stands in for the prompt: it trims the typed text, runs the validator and
        // applies only when no error comes back. error starts as "not asked", so a callback that
        // never runs fails the check.
        d->rename = [&](client__site_manager__Impl&, const CStdStr<wchar_t>& old,
                        const client__site_manager__Impl::validator& check,
                        const client__site_manager__Impl::apply& take) {
            EXPECT_EQ(old, L"home");
            const CStdStr<wchar_t> proposed = ss_trim(CStdStr<wchar_t>(c.typed));
            error = check(proposed);
            if (error.empty())
                take(proposed);
        };
        d->rename_button->click();
        EXPECT_EQ(error, CStdStr<wchar_t>(c.error));
        EXPECT_EQ(list_texts(*d->site_names), c.names_after);
        // The first name after the case is the site now open. It still holds home's address, and
        // the title and selection follow it, whether it was renamed or refused.
        const CStdStr<wchar_t> now = c.names_after[0];
        EXPECT_EQ(d->sites->get(now).address, L"home:1021");
        EXPECT_EQ(d->current_name, now);
        EXPECT_EQ(d->title->get_text(),
                  ("Editing \"" + QString::fromStdWString(std::wstring(now)) + "\"").toStdString());
        EXPECT_EQ(d->selected_names(), (std::vector<CStdStr<wchar_t>>{now}));
    }
}

TEST_F(SiteManagerTest, RenameKeepsOtherSelectedSitesSelected)
{
    store_sites({L"a", L"b", L"c"});
    auto d = open();
    select(*d, {L"a", L"c"});
    // With a and c selected, rename takes the last one, and a keeps its selection.
    d->rename = [](client__site_manager__Impl&, const CStdStr<wchar_t>& old, const auto& check,
                   const auto& take) {
        EXPECT_EQ(old, L"c"); // the last selected
        if (check(L"d").empty())
            take(L"d");
    };
    d->rename_button->click();
    EXPECT_EQ(list_texts(*d->site_names), (std::vector<CStdStr<wchar_t>>{L"a", L"b", L"d"}));
    EXPECT_EQ(d->selected_names(), (std::vector<CStdStr<wchar_t>>{L"a", L"d"}));
    // d carries c's address, so the rename moved the entry's data.
    EXPECT_EQ(d->sites->get(L"d").address, L"c:1021");
}

TEST_F(SiteManagerTest, RealRenamePromptRefusesThenAccepts)
{
    store_sites({L"home", L"office"});
    auto d = open();
    d->set_clock(fast_clock);
    select(*d, {L"home"});
    int runs = 0;
    // The hook receives the real prompt. Its clock is set so the prompt's fades finish, and its
    // field is found by object name.
    client__site_manager__set_rename_hook([&](nana_FaderForm& prompt) {
        ++runs;
        prompt.set_clock(fast_clock);
        EXPECT_EQ(prompt.windowTitle(), QStringLiteral("Rename \"home\""));
        auto* field = prompt.findChild<QLineEdit*>(QStringLiteral("name field"));
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->text(), QStringLiteral("home"));
        QPushButton* ok = nullptr;
        for (auto* b : prompt.findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("Confirm"))
                ok = b;
        ASSERT_NE(ok, nullptr);
        field->setText(QStringLiteral("Office"));
        ok->click(); // refused: the prompt stays
        EXPECT_TRUE(prompt.isEnabled());
        field->setText(QStringLiteral(" lab "));
        ok->click();
    });
    d->rename_button->click();
    EXPECT_EQ(runs, 1);
    ASSERT_EQ(prompts.oks.size(), 1u);
    // The refusal reaches the user as one ok message that quotes the name as typed.
    EXPECT_EQ(prompts.oks[0], L"site-name \"Office\" already exists, please pick another.");
    // " lab " is accepted trimmed as "lab".
    EXPECT_EQ(list_texts(*d->site_names), (std::vector<CStdStr<wchar_t>>{L"lab", L"office"}));
}

TEST_F(SiteManagerTest, CancelAndCloseBoxChangeNothing)
{
    // Way 0 uses Cancel and way 1 closes the window. Both drop the added entry, so the stored
    // value is unchanged and the config stays clean.
    for (int way = 0; way < 2; ++way) {
        store_sites({L"home"});
        const CStdStr<wchar_t> before = config.SiteManager__packed.value;
        client__site_manager__set_hook([way](client__site_manager__Impl& d) {
            d.set_clock(fast_clock);
            d.add_button->click();
            EXPECT_EQ(d.site_names->count(), 2);
            if (way == 0)
                d.cancel_button->click();
            else
                d.close();
            // The dialog is disabled as soon as it starts closing.
            EXPECT_FALSE(d.isEnabled());
        });
        // Runs the dialog modally. The hook acts inside it, and the call returns once the dialog
        // is done.
        client__site_manager__show(nullptr, config);
        EXPECT_EQ(config.SiteManager__packed.value, before);
        EXPECT_FALSE(config.is_dirty());
    }
}

TEST_F(SiteManagerTest, ConfirmStoresOnlyAChange)
{
    store_sites({L"home", L"office"});
    client__site_manager__set_hook([](client__site_manager__Impl& d) {
        d.set_clock(fast_clock);
        EXPECT_EQ(d.windowTitle(), QStringLiteral("Site Manager"));
        d.confirm_button->click();
    });
    client__site_manager__show(nullptr, config);
    // Confirming with no change stores nothing, so the config stays clean.
    EXPECT_FALSE(config.is_dirty());

    client__site_manager__set_hook([](client__site_manager__Impl& d) {
        d.set_clock(fast_clock);
        d.add_button->click();
        d.confirm_button->click();
    });
    client__site_manager__show(nullptr, config);
    EXPECT_TRUE(config.is_dirty());
    SiteManager__container read;
    read.unpack(config);
    EXPECT_EQ(read.names(), (std::vector<CStdStr<wchar_t>>{L"home", L"NEW_ENTRY 1", L"office"}));
}

} // namespace

namespace
{

// The main window may go while the dialog runs (a shutdown from a signal):
// the dialog goes with it and the call returns.
TEST_F(SiteManagerTest, OwnerGoneDuringTheModalRun)
{
    store_sites({L"home"});
    const CStdStr<wchar_t> before = config.SiteManager__packed.value;
    // Owned by no one. deleteLater takes effect in the dialog's own event loop, which ends the run
    // without storing the added entry.
    auto* owner = new QWidget;
    owner->resize(800, 600);
    client__site_manager__set_hook([owner](client__site_manager__Impl& d) {
        d.add_button->click();
        owner->deleteLater();
    });
    client__site_manager__show(owner, config);
    EXPECT_EQ(config.SiteManager__packed.value, before);
}

} // namespace
