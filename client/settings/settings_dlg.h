#pragma once
// The settings window "QUM - Settings": seven tabs. Four settings pages
// (graph, list, log, misc) edit the client configuration live, row by row;
// after each change the dialog calls the main window back so it re-applies
// that group. The firewall tab edits the server's connection firewall list,
// and the last two tabs the server's parallel and top-down rule lists.
//
// Use: the main window creates it on demand, moves it to the rectangle it
// remembered, and opens a tab with `show_tab`; the first `show_tab` on a
// hidden dialog asks the server for the firewall list and both rule lists.
// Closing the window hides it and runs the close function once; the owner
// then calls `close` and destroys the dialog later (never inside the close
// function's call, which runs in the window's own close handler).
// GUI thread only.
#include "client/editors/rules_list.h"
#include "protocol/process_rule.h"

#include <QRect>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CQUM_Client;
class QUM__client_config;
class QWidget;
class client__rule_editor;
class client__settings_dlg__Impl;

// The firewall tab's content, built on the tab's panel.
class client__settings_dlg__firewall
{
  public:
    virtual ~client__settings_dlg__firewall() = default;
    virtual void request_refresh() = 0;
    // False when every address is blocked already.
    virtual bool add_block_rules(const std::vector<std::wstring>& addresses) = 0;
};

// What the dialog's server tabs work with.
struct client__settings_dlg__services {
    client__server_variables server;       // the rule lists' requests and writes
    client__rule_editor* editor = nullptr; // the client's one rule editor; may be null
    std::function<std::unique_ptr<client__settings_dlg__firewall>(QWidget* panel)> make_firewall;
};

// The services of a running client: its network client, rule editor and the
// firewall editor (whose "View" runs open_viewer).
client__settings_dlg__services client__settings_dlg__services__of(CQUM_Client& client,
                                                                  client__rule_editor* editor,
                                                                  std::function<void()> open_viewer);

struct client__settings_dlg__callbacks {
    std::function<void()> on_graph_changed;
    std::function<void()> on_list_changed;
    std::function<void()> on_log_changed;
    std::function<void()> on_misc_changed;
};

class client__settings_dlg
{
  public:
    // Builds the window hidden, centred over `parent`.
    client__settings_dlg(std::function<void()> close, QWidget* parent, QUM__client_config& config,
                         client__settings_dlg__services services, client__settings_dlg__callbacks callbacks);
    // Does what `close` does first.
    ~client__settings_dlg();
    client__settings_dlg(const client__settings_dlg&) = delete;
    client__settings_dlg& operator=(const client__settings_dlg&) = delete;

    void show_tab(uint32_t index, bool focus);
    void close();
    QRect window_rect() const;
    void move(const QRect& rect);
    // Type 0: the parallel list, 1: the top-down list; false for any other
    // type, or when the list refused the rule (it said why).
    bool apply_rule(const process_rule& rule, uint8_t type, const CStdStr<wchar_t>& loaded_name);
    bool firewall__add_block_rules(const std::vector<std::wstring>& addresses);

    QWidget* form() const;
    client__settings_dlg__Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<client__settings_dlg__Impl> impl_;
};
