#pragma once
// The client's main window and the owner of everything the running client
// has: its configuration, its connection to the server, the graph, process
// list and log panes, the status bar, the tray icon, the 100 ms tick (run
// only while something waits for it), the 10 s configuration commit and the
// status thread.
//
// Building the window and running it are apart, so tests build and tick a
// window without entering the event loop. run() returns once the shutdown has
// stopped the connection and closed the form. Exit is requested by the user
// (File > Close answered "Yes"), by SIGTERM, SIGINT or SIGHUP through the stop
// guard, or by the session's logout; every one saves a changed configuration.
// A window that has not ended within the guard's grace period is ended by the
// guard, which saves the configuration first.
#include "client/net/client_instance.h"
#include "client/app/help_pages.h"
#include "client/app/tray_icon.h"
#include "foundation/std_str.h"
#include "foundation/sync.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class AboutPage__Impl;
class CQUM_Client;
class QAction;
class __AutoStart;
class client__connection_viewer;
class client__stop_guard;
class client__rule_editor;
class client__settings_host;
class QMenuBar;
class QUM__client_config;
class client__statusbar;
class client__cpu_graph;
class client__process_list;
class client__process_actions;
class client_logger_container;
class nana_FaderForm;
class splitter_container;

inline constexpr int client__menu_height = 25;
inline constexpr int client__statusbar_height = 55;
inline constexpr uint32_t client__tick_ms = 100;
inline constexpr uint32_t client__commit_ms = 10000;

struct client__window_options {
    // The program's arguments, the program path first; "minimized" in any
    // letter case starts the client in the tray.
    std::vector<std::string> args;
    // Where "client.arc" lives; empty: the user's client folder.
    CStdStr<wchar_t> config_folder;
    // The tray icon files; empty: those in the lock folder.
    QString icon_main;
    QString icon_blocked;
    // Null: the desktop's tray.
    std::unique_ptr<client__tray> tray;
    // For this run only, in place of the stored server ("host:port") and
    // passphrase, which stay as they are; empty: the stored ones.
    CStdStr<wchar_t> server;
    CStdStr<wchar_t> passphrase;
    // Where stop signals arrive; null: none.
    client__stop_guard* stop_guard = nullptr;
    // The status bar indicators' clock (nanoseconds); null: the monotonic clock.
    int64_t (*now_ns)() = nullptr;
    // Runs the splash when the configuration asks for it; empty: the real one.
    std::function<void()> splash;
    // The autostart entry that "Start at Login" switches; null: the
    // process-wide one.
    __AutoStart* autostart = nullptr;
    // Opens the Help menu's pages; empty: the desktop's viewer.
    client__url_opener open_url;
    // The program file whose installation holds the documentation; empty:
    // this program.
    std::string program_file;
};

// The settings dialog's tabs that the menus open.
inline constexpr uint32_t client__settings_tab__first = 0;
inline constexpr uint32_t client__settings_tab__firewall = 4;
inline constexpr uint32_t client__settings_tab__parallel = 5;
inline constexpr uint32_t client__settings_tab__topdown = 6;

// Whether the arguments hold "minimized" in any letter case, at any position.
bool client__args__minimized(const std::vector<std::string>& args);

class QUM__client_instance__Impl : public QObject, public QUM__client_instance__window
{
  public:
    QUM__client_instance__Impl(QUM__client_instance& application, client__window_options options);
    ~QUM__client_instance__Impl() override;

    // The event loop, until the shutdown has closed the window.
    int run();

    // Makes sure the file holds exactly these bytes, rewriting it only when it
    // differs; a symbolic link in its place is refused. False when it cannot.
    static bool write_lock_icon(const CStdStr<wchar_t>& path, const unsigned char* bytes, uint32_t count);

    void start_timers();
    void OnTimer__ConfigFile_commit();
    void OnTimer__tick();
    // Applies what the connection decoded (for at most its budget) and
    // brings the status bar's totals up to date.
    void apply_incoming();
    // Connects to the stored address with the stored passphrase (or this run's).
    void DoConnect();
    void OnTray__click();
    void hide_window();
    void show_window();
    void update_title();
    void layout();
    void apply_misc_settings();
    // What "Yes" to the exit question does: the shutdown begins once the
    // caller has returned to the event loop.
    void request_exit();
    // File > Close: asks before it exits.
    void close_main();

    void log__client(const logbuf& line, bool carry_style);
    void log__server(const logbuf& line, bool carry_style) override;
    void clear__server_log() override;
    uint32_t process_data_state() const override;
    QWidget* main_form_widget() const override;

    // What the menus call of the settings dialog and the site manager; the
    // window binds them to its settings host and the site manager, tests may
    // replace them. Opening the settings creates the dialog unless it is open;
    // a tab is then shown (with the focus); the Blacklist action answers an
    // empty text or why nothing was added.
    std::function<void()> open_settings;
    std::function<void(uint32_t tab, bool focus)> settings__show_tab;
    std::function<std::wstring(const std::vector<std::wstring>& addresses)> settings__add_block_rules;
    std::function<void()> site_manager__show;

    // The menu commands.
    void OnMenu__SiteManager();
    void OnMenu__Connect();
    void OnMenu__Settings(uint32_t tab);
    void OnMenu__Close();
    void OnMenu__ServerConnections();
    void OnMenu__StartWithWindows();
    void OnMenu__AutoFit();
    void OnMenu__About();
    void OnMenu__OnlineDocumentation();
    void OnMenu__ForumDiscussion();
    // The connection viewer's Blacklist action: empty, or why nothing was added.
    std::wstring add_blacklist_rules(const std::vector<std::wstring>& addresses);

    nana_FaderForm& main_form() const { return *form; }
    QMenuBar& menu_bar() const { return *menubar; }
    QWidget& content_panel() const { return *content; }
    QWidget& graph_pane() const { return *graph_pane_; }
    QWidget& list_pane() const { return *list_pane_; }
    QWidget& log_pane() const { return *log_pane_; }
    client__cpu_graph& cpu_graph() const { return *graph; }
    client__process_list& processes() const { return *process_list; }
    // The process list's actions menu; tests answer its prompts through it.
    client__process_actions& actions() const { return *process_actions; }
    client__rule_editor& rules_editor() const { return *rule_editor; }
    client__statusbar& statusbar() const { return *status_bar; }
    AboutPage__Impl& about() const { return *about_page; }
    client__connection_viewer& connections() const { return *connection_viewer; }
    client__settings_host& settings() const { return *settings_host; }
    __AutoStart& autostart() const { return *autostart_entry; }
    // The menu's action for a path such as "File/Connect"; null when none.
    QAction* menu_action(const QString& path) const;
    client__tray& tray() const { return *tray_icon; }
    client_logger_container& log_panel() const { return *logger; }
    splitter_container& splitter() const { return *splitter_; }
    CQUM_Client& network() const { return *client; }
    QUM__client_config& config() const { return *configuration; }
    bool exit_requested() const { return exit_requested_; }
    bool finished() const { return finished_; }
    const QString& icon_file__main() const { return icon_main; }
    const QString& icon_file__blocked() const { return icon_blocked; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void build();
    void build_menus();
    void shutdown_step();
    // Whether the tick has anything to do; the tick stops itself otherwise,
    // and what gives it something to do starts it again.
    bool wants_tick() const;
    void tick_when_wanted();
    bool OnUnload__main();
    void StatusThread__callback();
    void on_session_end();
    // The stop guard's last save, on its thread, when the GUI thread did not end in time.
    void save_before_the_end();

    struct status_thread_holder;
    struct log_attachment;

    bool pacekeeper_state = false;
    bool tray_state_shown = false;
    QUM__client_instance self;
    QUM__client_instance* application;
    client__window_options options_;
    QString icon_main;
    QString icon_blocked;
    std::unique_ptr<QUM__client_config> configuration;
    bool exit_requested_ = false;
    bool close_allowed = false;
    bool finished_ = false;
    CWaitableObject stop_event;
    QTimer commit_timer;
    QTimer refresh_timer;
    bool close_flag = false;
    bool totals_stale = false;
    bool tick_connected = false;
    // Rows of a replaced list are freed a slice per tick.
    bool rows_to_free = false;
    bool shutdown_begun = false;
    bool shutdown_recheck_queued = false;
    // A call that applies what came in waits in the GUI thread's queue; set
    // from the network threads too.
    std::atomic<bool> apply_queued{false};
    std::unique_ptr<nana_FaderForm> form;
    QMenuBar* menubar = nullptr;
    QWidget* content = nullptr;
    std::unique_ptr<client__statusbar> status_bar;
    std::unique_ptr<client__tray> tray_icon;
    std::unique_ptr<CQUM_Client> client;
    QWidget* graph_pane_ = nullptr;
    // The views go before the network client: they remove their callbacks from it.
    std::unique_ptr<client__cpu_graph> graph;
    QWidget* list_pane_ = nullptr;
    // Goes after the list, whose right releases reach it until the list is gone.
    std::unique_ptr<client__process_actions> process_actions;
    std::unique_ptr<client__process_list> process_list;
    QWidget* log_pane_ = nullptr;
    std::unique_ptr<client_logger_container> logger;
    std::unique_ptr<log_attachment> logger_attachment;
    std::unique_ptr<splitter_container> splitter_;
    std::unique_ptr<AboutPage__Impl> about_page;
    std::unique_ptr<client__connection_viewer> connection_viewer;
    // Both go before the views and the connection that their dialogs reach.
    std::unique_ptr<client__rule_editor> rule_editor;
    std::unique_ptr<client__settings_host> settings_host;
    __AutoStart* autostart_entry = nullptr;
    QAction* start_with_windows = nullptr;
    std::wstring last_status_text;
    std::unique_ptr<status_thread_holder> status_thread;
};
