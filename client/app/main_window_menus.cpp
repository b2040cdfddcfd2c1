// The main window's menu bar and its commands.
#include "client/app/main_window.h"

#include "client/app/about_page.h"
#include "client/app/autostart.h"
#include "client/app/connect_dialog.h"
#include "client/app/help_pages.h"
#include "client/app/log_panel.h"
#include "client/editors/connection_viewer.h"
#include "client/process_view/process_list.h"
#include "client/widgets/fader_form.h"
#include "client/widgets/ui_helpers.h"
#include "foundation/logbuf.h"
#include "platform/folders.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

// Builds six top-level menus in the order File, Rules, Export, Startup, List and Help. Each
// entry's triggered signal calls its handler through a lambda, with `this` as the connection
// context. menu_action looks entries up by these exact texts, so renaming an entry changes which
// paths resolve.
void QUM__client_instance__Impl::build_menus()
{
    // First group: File, Rules, Export.
    QMenu* file = menubar->addMenu(QStringLiteral("File"));
    connect(file->addAction(QStringLiteral("Site Manager")), &QAction::triggered, this,
            [this] { OnMenu__SiteManager(); });
    connect(file->addAction(QStringLiteral("Connect")), &QAction::triggered, this,
            [this] { OnMenu__Connect(); });
    file->addSeparator();
    // From File, Settings opens the first settings tab. The three Rules entries open the same
    // settings through OnMenu__Settings, each with its own tab.
    connect(file->addAction(QStringLiteral("Settings")), &QAction::triggered, this,
            [this] { OnMenu__Settings(client__settings_tab__first); });
    file->addSeparator();
    connect(file->addAction(QStringLiteral("Close")), &QAction::triggered, this, [this] { OnMenu__Close(); });

    QMenu* rules = menubar->addMenu(QStringLiteral("Rules"));
    connect(rules->addAction(QStringLiteral("Top-Down")), &QAction::triggered, this,
            [this] { OnMenu__Settings(client__settings_tab__topdown); });
    connect(rules->addAction(QStringLiteral("Parallel")), &QAction::triggered, this,
            [this] { OnMenu__Settings(client__settings_tab__parallel); });
    connect(rules->addAction(QStringLiteral("Firewall")), &QAction::triggered, this,
            [this] { OnMenu__Settings(client__settings_tab__firewall); });
    rules->addSeparator();
    connect(rules->addAction(QStringLiteral("Server Connections (view)")), &QAction::triggered, this,
            [this] { OnMenu__ServerConnections(); });

    QMenu* exports = menubar->addMenu(QStringLiteral("Export"));
    QMenu* log = exports->addMenu(QStringLiteral("Log"));
    connect(log->addAction(QStringLiteral("Server")), &QAction::triggered, this,
            [this] { logger->export__server(); });
    connect(log->addAction(QStringLiteral("Client")), &QAction::triggered, this,
            [this] { logger->export__client(); });

    // Second group: Startup, List, Help.
    QMenu* startup = menubar->addMenu(QStringLiteral("Startup"));
    // Kept as a member because OnMenu__StartWithWindows resets its check after every switch.
    start_with_windows = startup->addAction(QStringLiteral("Start at Login"));
    start_with_windows->setCheckable(true);
    // The check shows whether the entry really exists, also after a failed switch.
    start_with_windows->setChecked(autostart_entry->exists());
    connect(start_with_windows, &QAction::triggered, this, [this] { OnMenu__StartWithWindows(); });

    QMenu* list = menubar->addMenu(QStringLiteral("List"));
    connect(list->addAction(QStringLiteral("Auto-Fit")), &QAction::triggered, this,
            [this] { OnMenu__AutoFit(); });

    QMenu* help = menubar->addMenu(QStringLiteral("Help"));
    connect(help->addAction(QStringLiteral("About")), &QAction::triggered, this, [this] { OnMenu__About(); });
    help->addSeparator();
    connect(help->addAction(QStringLiteral("Online Documentation")), &QAction::triggered, this,
            [this] { OnMenu__OnlineDocumentation(); });
    connect(help->addAction(QStringLiteral("Kelvox Forum Discussion")), &QAction::triggered, this,
            [this] { OnMenu__ForumDiscussion(); });
}

// Resolves a slash-separated path of entry texts, such as "Export/Log/Server". The first part is
// matched among the menu bar's top-level actions, and each later part among the submenu of the
// previous match. Separators are skipped, and the first action with equal text wins. Returns null
// as soon as any part has no match.
QAction* QUM__client_instance__Impl::menu_action(const QString& path) const
{
    const QStringList parts = path.split(QLatin1Char('/'));
    QList<QAction*> actions = menubar->actions();
    QAction* found = nullptr;
    for (const QString& part : parts) {
        found = nullptr;
        for (QAction* action : actions)
            if (!action->isSeparator() && action->text() == part) {
                found = action;
                break;
            }
        if (!found)
            return nullptr;
        // An entry without a submenu leaves an empty list, so any further part fails and the whole
        // path yields null.
        actions = found->menu() ? found->menu()->actions() : QList<QAction*>();
    }
    return found;
}

// The callback may be unset, and the entry then does nothing.
void QUM__client_instance__Impl::OnMenu__SiteManager()
{
    if (site_manager__show)
        site_manager__show();
}

void QUM__client_instance__Impl::OnMenu__Connect()
{
    // The connect dialog is parented to the form and works on the shared configuration. The
    // closure runs when the user confirms it.
    client__connect_dialog__run(form.get(), *configuration, [this] {
        // What the user confirmed replaces this run's server and passphrase.
        options_.server.clear();
        options_.passphrase.clear();
        // The clearing must come before DoConnect, or the connection would still use the previous
        // server and passphrase.
        DoConnect();
    });
}

// open_settings runs first so that the panel exists before a tab is picked. Either callback may be
// unset, and is then skipped.
void QUM__client_instance__Impl::OnMenu__Settings(uint32_t tab)
{
    if (open_settings)
        open_settings();
    if (settings__show_tab)
        settings__show_tab(tab, true);
}

void QUM__client_instance__Impl::OnMenu__Close()
{
    close_main();
}

void QUM__client_instance__Impl::OnMenu__ServerConnections()
{
    connection_viewer->request_refresh();
}

// The switch direction comes from whether the entry exists now, not from the menu's check.
// Existence is then read again, so a failed add or remove leaves the check matching the real
// state.
void QUM__client_instance__Impl::OnMenu__StartWithWindows()
{
    if (autostart_entry->exists())
        autostart_entry->remove();
    else
        autostart_entry->add();
    start_with_windows->setChecked(autostart_entry->exists());
}

void QUM__client_instance__Impl::OnMenu__AutoFit()
{
    process_list->auto_fit_columns();
}

void QUM__client_instance__Impl::OnMenu__About()
{
    // nana__center_rect gives a rectangle in the form's coordinates. mapToGlobal turns its corner
    // into the screen position that move needs.
    const QRect inside = nana__center_rect(*form, about_page->width(), about_page->height());
    about_page->move(form->mapToGlobal(inside.topLeft()));
    // After the fade starts, focus, raise and activation bring the page in front with keyboard
    // focus.
    about_page->fade_in();
    about_page->setFocus();
    about_page->raise();
    about_page->activateWindow();
}

namespace
{
// The header of the menu entries' closures, as the log has always named them.
const CStdStr<wchar_t>& menu_header()
{
    // A function-local static, built once on first use and shared by both documentation entries.
    static const CStdStr<wchar_t> header = logbuf__function_header(
        "operator()",
        "QUM__client_instance__Impl::QUM__client_instance__Impl(QUM__client_instance&)::<lambda(nana::"
        "menu::item_proxy&)>");
    return header;
}
} // namespace

void QUM__client_instance__Impl::OnMenu__OnlineDocumentation()
{
    // When options_ leaves open_url or program_file empty, the desktop URL opener and the program
    // file from folders are used instead.
    client__open_documentation(menu_header(), L"Opening Online Documentation",
                               options_.open_url ? options_.open_url : client__url_opener__desktop(),
                               options_.program_file.empty() ? folders__program_file()
                                                             : options_.program_file);
}

void QUM__client_instance__Impl::OnMenu__ForumDiscussion()
{
    // The same as the online documentation entry; only the log message differs.
    client__open_documentation(menu_header(), L"Opening Kelvox Discussion",
                               options_.open_url ? options_.open_url : client__url_opener__desktop(),
                               options_.program_file.empty() ? folders__program_file()
                                                             : options_.program_file);
}

std::wstring QUM__client_instance__Impl::add_blacklist_rules(const std::vector<std::wstring>& addresses)
{
    // Until the settings panel has supplied its callback, the method returns this message instead
    // of adding rules. Otherwise the panel's own result is passed through unchanged.
    if (!settings__add_block_rules)
        return L"Settings panel must be opened first.";
    return settings__add_block_rules(addresses);
}
