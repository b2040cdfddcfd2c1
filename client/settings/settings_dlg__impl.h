/*
 * Holds the state behind client__settings_dlg: the owned form, its tab bar and caption bar, the
 * tab records, one scrollable and settings page per configuration group, and the firewall panel
 * and two rule-list panels with their editors. Fields are public so that tests can read them. The
 * private part keeps the close function, the owned helper objects in `filters` and a closed flag.
 */
#pragma once
// The state behind client__settings_dlg; tests read its tabs and pages.
#include "client/settings/settings_dlg.h"
#include "client/settings/settings_page.h"
#include "client/widgets/nana_scrollable.h"
#include "foundation/std_str.h"

#include <QPointer>
#include <QTimer>

class QTabBar;
class SimpleBlitter;

class client__settings_dlg__Impl
{
  public:
    struct tab_record {
        // A tab only points at its window; the window's lifetime is managed elsewhere.
        QWidget* window = nullptr; // not owned
        CStdStr<wchar_t> caption;
    };

    client__settings_dlg__Impl(std::function<void()> close, QWidget* parent, QUM__client_config& config,
                               client__settings_dlg__services services,
                               client__settings_dlg__callbacks callbacks);
    ~client__settings_dlg__Impl();

    void init(std::function<void()> close);
    void show_tab(uint32_t index, bool focus);
    void close();
    void layout();
    void tab_activated(int index);
    void page_layout(nana_scrollable& scroll, nana_settings_page& page);
    void misc_changed();
    void shown();
    void relayout();
    void unload();

    uint32_t current_tab = 0;
    bool close_notified = false;
    client__settings_dlg__callbacks callbacks;
    std::vector<nana_settings_page*> restore_pages;
    // A QPointer, so it reads null once the parent widget has been destroyed instead of dangling.
    QPointer<QWidget> parent;
    // A reference: the configuration must outlive this state.
    QUM__client_config& config;
    std::unique_ptr<QWidget> form;
    QTabBar* tabs = nullptr;
    SimpleBlitter* caption_bar = nullptr;
    QWidget* current_page = nullptr;
    std::vector<tab_record> tab_records;
    QTimer relayout_timer;
    bool first_show = true;
    // Each page is declared after its scrollable, so reverse-order member destruction tears the
    // page down before the scrollable it sits in.
    std::unique_ptr<nana_scrollable> graph_scroll;
    std::unique_ptr<nana_settings_page> graph_page;
    std::unique_ptr<nana_scrollable> misc_scroll;
    std::unique_ptr<nana_settings_page> misc_page;
    std::unique_ptr<nana_scrollable> list_scroll;
    std::unique_ptr<nana_settings_page> list_page;
    std::unique_ptr<nana_scrollable> log_scroll;
    std::unique_ptr<nana_settings_page> log_page;
    QWidget* firewall_panel = nullptr;
    std::unique_ptr<client__settings_dlg__firewall> firewall;
    QWidget* parallel_panel = nullptr;
    std::unique_ptr<client__rules_editor__SSIDE> parallel_rules;
    QWidget* topdown_panel = nullptr;
    std::unique_ptr<client__rules_editor__SSIDE> topdown_rules;

  private:
    void add_tab(const CStdStr<wchar_t>& caption, QWidget* window, nana_settings_page* page);
    void add_page(const wchar_t* caption, nana_scrollable& scroll, nana_settings_page& page,
                  void (*fill)(nana_settings_page&, QUM__client_config&), std::function<void()> on_change);
    std::function<void()> close_function;
    // Owned QObjects; they are destroyed with this state.
    std::vector<std::unique_ptr<QObject>> filters;
    bool closed = false;
};
