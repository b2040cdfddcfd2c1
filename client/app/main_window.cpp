// The main window's construction, its layout and the handle's services.
#include "client/app/main_window.h"
#include "client/app/main_window__parts.h"

#include "client/app/about_page.h"
#include "client/app/autostart.h"
#include "client/net/client_log.h"
#include "client/app/lock_folder.h"
#include "client/app/log_panel.h"
#include "client/net/network_client.h"
#include "client/app/splash_display.h"
#include "client/app/statusbar.h"
#include "client/app/stop_guard.h"
#include "client/app/tray_icon.h"
#include "client/editors/connection_viewer.h"
#include "client/editors/rule_editor.h"
#include "client/editors/site_manager.h"
#include "client/process_view/cpu_graph.h"
#include "client/process_view/process_actions.h"
#include "client/process_view/process_list.h"
#include "client/config/client_config.h"
#include "client/settings/settings_host.h"
#include "client/widgets/fader_form.h"
#include "client/widgets/splitter_container.h"
#include "client/widgets/ui_helpers.h"
#include "foundation/encoding.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>
#include <QVBoxLayout>

#include <atomic>
#include <cctype>

namespace
{

// The default form size; build() centres a rectangle of this size in the primary screen's
// available area, for example 1920x1040 at the origin giving a top-left corner of (560, 270).
constexpr int form_width = 800;
constexpr int form_height = 500;
// Applied in build() only after the form has been shown and filled.
constexpr int form_min_width = 300;
constexpr int form_min_height = 100;
// Handed to the splitter when it attaches to the content panel.
constexpr int splitter_thickness = 15;

// The view takes its pane's whole area.
void fill_pane(QWidget& pane, QWidget& view)
{
    // The layout belongs to the pane, and with no margins or spacing the single view covers every
    // pixel of it.
    auto* layout = new QVBoxLayout(&pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(&view);
}

} // namespace

// Each argument is checked, the program path included, and only an exact length match is compared,
// so "minimized=1" never counts while "MiniMized" does.
bool client__args__minimized(const std::vector<std::string>& args)
{
    static const std::string word = "minimized";
    for (const std::string& arg : args) {
        if (arg.size() != word.size())
            continue;
        bool same = true;
        for (size_t i = 0; same && i < word.size(); ++i)
            same = std::tolower(static_cast<unsigned char>(arg[i])) == word[i];
        if (same)
            return true;
    }
    return false;
}

// The constructor delegates to build(); if build throws, the registrations it made with outside
// objects are withdrawn before rethrowing, so nothing outside keeps a pointer into a half-built
// window.
QUM__client_instance__Impl::QUM__client_instance__Impl(QUM__client_instance& app,
                                                       client__window_options options)
    : application(&app), options_(std::move(options))
{
    try {
        build();
    } catch (...) {
        // Members built so far go in reverse order; the connection is stopped and
        // joined by its own destructor after the views that it no longer reaches.
        QUM__client_instance::set_current(nullptr);
        app.attach(nullptr);
        if (options_.stop_guard) {
            // Both guard callbacks capture this, so they are cleared before the partly built
            // members go.
            options_.stop_guard->set_request({});
            options_.stop_guard->set_last_save({});
        }
        throw;
    }
}

void QUM__client_instance__Impl::build()
{
    self.attach(this);
    // An empty option falls back to the icon path from the lock folder, converted from wide text
    // to UTF-8.
    icon_main = options_.icon_main.isEmpty()
                    ? QString::fromStdString(ss_wide_to_utf8(client__icon_path__main()))
                    : options_.icon_main;
    icon_blocked = options_.icon_blocked.isEmpty()
                       ? QString::fromStdString(ss_wide_to_utf8(client__icon_path__blocked()))
                       : options_.icon_blocked;
    configuration = std::make_unique<QUM__client_config>(true, options_.config_folder);
    // The last save is installed as soon as the configuration exists, so a stop that outlasts the
    // grace period during the splash or the rest of the build can still save.
    if (options_.stop_guard)
        options_.stop_guard->set_last_save([this] { save_before_the_end(); });
    if (configuration->misc__show_splash.value) {
        if (options_.splash) {
            options_.splash();
        } else {
            CSplashDisplay splash;
            splash.DoSplash();
        }
    }
    // Must precede DoConnect at the end of build, which relies on the stored address having been
    // emptied under manual connect.
    client_config__apply_manual_connect(*configuration);
    autostart_entry = options_.autostart ? options_.autostart : &autostart__instance();

    // The main form: decorated, resizable, with a maximise box and no minimise box.
    form = std::make_unique<nana_FaderForm>(nullptr,
                                            Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                                Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    // std::max keeps the corner at or right of and below zero when the screen is smaller than the
    // form: an available width of 600 gives (600 - 800) / 2 = -100, clamped to 0 at the origin.
    QRect place(0, 0, form_width, form_height);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        place.moveTo(std::max(0, available.x() + (available.width() - form_width) / 2),
                     std::max(0, available.y() + (available.height() - form_height) / 2));
    }
    form->setGeometry(place);

    // The session manager emits commitDataRequest at logout; on_session_end turns it into an exit
    // request plus an immediate commit.
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(gui, &QGuiApplication::commitDataRequest, this, [this] { on_session_end(); });

    menubar = new QMenuBar(form.get());
    // A non-native bar stays a child of the form, so layout() can place it in the top strip.
    menubar->setNativeMenuBar(false);
    content = new QWidget(form.get());
    content->show();
    status_bar = std::make_unique<client__statusbar>(form.get(), options_.now_ns);
    tray_icon = options_.tray ? std::move(options_.tray) : client__tray__system();

    CQUM_Client__log_sink sink;
    sink.client = client_log__accessor();
    // The server lines reach the logger created further down; this is safe because the sink runs
    // only inside ProcessIncoming, which is first called once build has finished.
    sink.server = [this](const logbuf& line, bool carry_style) { log__server(line, carry_style); };
    sink.clear__server = [this] { clear__server_log(); };
    // Each runs inside ProcessIncoming, on this thread.
    client = std::make_unique<CQUM_Client>(
        [this](bool on) {
            // The tray icon is swapped in apply_incoming; the tick is started because wants_tick
            // stays true while this flag and tray_state_shown differ.
            pacekeeper_state = on;
            tick_when_wanted();
        },
        [this] {
            // The indicator flashes only when it can be seen; restarting the tick lets decay()
            // turn it off again, since a lit status bar keeps wants_tick true.
            if (form->isVisible())
                status_bar->flash_send();
            tick_when_wanted();
        },
        [this] {
            if (form->isVisible())
                status_bar->flash_recv();
            tick_when_wanted();
        },
        std::move(sink));

    graph_pane_ = new QWidget(content);
    graph_pane_->setAutoFillBackground(true);
    graph = std::make_unique<client__cpu_graph>(graph_pane_, *client, *configuration);
    fill_pane(*graph_pane_, *graph);
    graph_pane_->show();
    list_pane_ = new QWidget(content);
    process_list = std::make_unique<client__process_list>(list_pane_, *client, *configuration);
    fill_pane(*list_pane_, *process_list);
    list_pane_->show();
    log_pane_ = new QWidget(content);
    log_pane_->show();
    logger = std::make_unique<client_logger_container>(log_pane_, *configuration);
    // Created right after the logger and declared after it, so the Client tab is detached from the
    // client log before the tab itself is destroyed.
    logger_attachment = std::make_unique<log_attachment>(*logger);
    splitter_ = std::make_unique<splitter_container>();
    about_page = std::make_unique<AboutPage__Impl>(form.get());
    connection_viewer = std::make_unique<client__connection_viewer>(
        form.get(), *client,
        [this](const std::vector<std::wstring>& addresses) { return add_blacklist_rules(addresses); });
    rule_editor = std::make_unique<client__rule_editor>(
        form.get(), [this](const process_rule& rule, uint8_t type, const CStdStr<wchar_t>& loaded_name) {
            // The settings host is made below; the lambda dereferences it only when a rule is
            // applied, by which time it exists.
            return settings_host->apply_rule(rule, type, loaded_name);
        });
    // The list and the rule editor do not know each other: the menu reaches
    // the editor through this window.
    process_actions = std::make_unique<client__process_actions>(
        list_pane_, form.get(), *client, [this](const std::vector<CStdStr<wchar_t>>& patterns) {
            // False tells the process menu the patterns were not taken because the editor is
            // closed; otherwise every pattern is added.
            if (!rule_editor->visible())
                return false;
            for (const auto& pattern : patterns)
                rule_editor->add_process(pattern);
            return true;
        });
    process_actions->attach(*process_list);
    client__settings_dlg__callbacks callbacks;
    // Each settings group re-applies only the view it changes.
    callbacks.on_graph_changed = [this] { graph->apply_settings(); };
    callbacks.on_list_changed = [this] { process_list->apply_settings(); };
    callbacks.on_log_changed = [this] { logger->apply_settings(); };
    callbacks.on_misc_changed = [this] { apply_misc_settings(); };
    settings_host = std::make_unique<client__settings_host>(
        client__settings_host__factory(
            form.get(), *configuration, *client, rule_editor.get(),
            [this] { connection_viewer->request_refresh(); }, callbacks),
        form.get());
    open_settings = [this] { settings_host->open_settings(); };
    settings__show_tab = [this](uint32_t tab, bool) { settings_host->show_tab(tab); };
    settings__add_block_rules = [this](const std::vector<std::wstring>& addresses) {
        return settings_host->add_blacklist_rules(addresses);
    };
    site_manager__show = [this] { client__site_manager__show(form.get(), *configuration); };

    pacekeeper_state = false;
    tray_state_shown = false;
    application->attach(this);
    form->setMinimumSize(form_min_width, form_min_height);

    close_allowed = false;
    exit_requested_ = false;
    QUM__client_instance::set_current(&self);
    // Must be cleared before the status thread starts below, since its loop ends as soon as this
    // event is set.
    stop_event.Reset();
    close_flag = false;

    tray_icon->set_icon_file(icon_main);
    tray_icon->on_click = [this] { OnTray__click(); };
    update_title();
    tray_icon->show();

    // With "minimized" the window stays hidden in the tray, or is minimized when there is no tray
    // to bring it back from.
    if (!client__args__minimized(options_.args))
        show_window();
    else if (!tray_icon->available())
        form->showMinimized();

    apply_misc_settings();
    // The filter is installed after the window may have been shown, so that showing did not lay it
    // out; the explicit layout() below does.
    form->installEventFilter(this);
    build_menus();
    layout();
    // Needs the connection made above, because start_timers registers the incoming-data wake-up on
    // it.
    start_timers();
    // Outside stop requests take the place of a hidden window closed from outside.
    if (options_.stop_guard)
        options_.stop_guard->set_request([this] { request_exit(); });

    // With manual connect the stored address is empty by now: nothing connects.
    DoConnect();

    splitter_->set_pane(0, graph_pane_);
    splitter_->set_pane(1, list_pane_);
    splitter_->set_pane(2, log_pane_);
    splitter_->attach(*content, 2, true, splitter_thickness);
    splitter_->update();
    // Two divider positions, as fractions, for the three panes set just above.
    splitter_->set_positions({0.2, 0.6});

    // Started last, once the status bar exists and the stop event is reset; the destructor resets
    // it before any member it reads goes.
    status_thread = std::make_unique<status_thread_holder>(*this);
    log__client(
        logbuf__NORMAL(CStdStr<wchar_t>(L"QUM__client_instance__Impl::QUM__client_instance__Impl(QUM__client_"
                                        L"instance&)"))
            .append(logbuf::text(L"Client INIT")),
        true);
    menubar->show();
}

void QUM__client_instance__Impl::update_title()
{
    // One title serves both the form and the tray tooltip, so they never disagree.
    const QString title = client__title_line();
    form->setWindowTitle(title);
    tray_icon->set_tooltip(title);
}

void QUM__client_instance__Impl::apply_misc_settings()
{
    QPalette palette = menubar->palette();
    palette.setColor(QPalette::Window, configuration->misc__menu__bgcolor__cache);
    palette.setColor(QPalette::Button, configuration->misc__menu__bgcolor__cache);
    palette.setColor(QPalette::WindowText, configuration->misc__menu__fgcolor__cache);
    palette.setColor(QPalette::ButtonText, configuration->misc__menu__fgcolor__cache);
    // The highlight is derived from the foreground through nana__contrast_color, while highlighted
    // text keeps the foreground colour.
    palette.setColor(QPalette::Highlight, nana__contrast_color(configuration->misc__menu__fgcolor__cache));
    palette.setColor(QPalette::HighlightedText, configuration->misc__menu__fgcolor__cache);
    menubar->setPalette(palette);
    // Without filling its background the bar would not paint the Window colour just set.
    menubar->setAutoFillBackground(true);
    status_bar->set_top_colors(configuration->misc__statusbar_top__bgcolor__cache,
                               configuration->misc__statusbar_top__fgcolor__cache);
    status_bar->set_bottom_colors(configuration->misc__statusbar_bottom__bgcolor__cache,
                                  configuration->misc__statusbar_bottom__fgcolor__cache);
    status_bar->set_send_colors(configuration->misc__statusbar__send_bgcolor__cache,
                                configuration->misc__statusbar__send_fgcolor__cache);
    status_bar->set_recv_colors(configuration->misc__statusbar__recv_bgcolor__cache,
                                configuration->misc__statusbar__recv_fgcolor__cache);
}

// Frames are not decoded here: resize events arrive synchronously from inside
// callbacks (show, setGeometry), and decoding would re-enter them.
void QUM__client_instance__Impl::layout()
{
    // The menu strip takes the top 25 pixels, the status bar the bottom 55 and the content
    // everything in between: an 800x500 form gives content at y 25 with height 420 and the status
    // bar at y 445; the minimum height of 100 leaves the content 20 pixels.
    const int32_t w = form->width(), h = form->height();
    const int32_t m = client__menu_height;
    const int32_t b = std::max<int32_t>(0, h - client__statusbar_height);
    nana__set_rect(*menubar, 0, 0, w, m);
    nana__set_rect(*content, 0, m, w, b - m);
    status_bar->move(0, b, w, client__statusbar_height);
}

bool QUM__client_instance__Impl::eventFilter(QObject* watched, QEvent* event)
{
    // Only the form's own events are handled: Resize re-lays it out, Show refreshes totals gone
    // stale, Close is decided by OnUnload__main and consumed, and wheel events are swallowed.
    if (watched == form.get()) {
        if (event->type() == QEvent::Resize)
            layout();
        else if (event->type() == QEvent::Show)
            tick_when_wanted(); // totals gone stale while hidden
        else if (event->type() == QEvent::Close) {
            // Accepting lets the form close; ignoring keeps it, after OnUnload__main has hidden it
            // or started the exit.
            if (OnUnload__main())
                event->accept();
            else
                event->ignore();
            return true;
        } else if (event->type() == QEvent::Wheel)
            return true;
    }
    return QObject::eventFilter(watched, event);
}

void QUM__client_instance__Impl::log__client(const logbuf& line, bool carry_style)
{
    // Goes to the process-wide client log, which the log attachment forwards to the Client tab.
    client_log__write(line, carry_style);
}

void QUM__client_instance__Impl::log__server(const logbuf& line, bool carry_style)
{
    logger->add__server(line, carry_style);
}

void QUM__client_instance__Impl::clear__server_log()
{
    logger->clear__server();
}

QWidget* QUM__client_instance__Impl::main_form_widget() const
{
    return &main_form();
}

uint32_t QUM__client_instance__Impl::process_data_state() const
{
    // Zero until process data has arrived; afterwards 1 when priorities are readable and 2 when
    // they are not.
    if (!client->process_data_received())
        return 0;
    return client->priority_readable() ? 1 : 2;
}
