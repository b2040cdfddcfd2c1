#pragma once
// The client's whole configuration: 139 typed settings kept in "client.arc" in
// the user's client folder (Bellcastworks/QUM/client/ under the documents
// folder). Every text setting other than the site list, the address and the
// passphrase is a colour stored as "r, g, b"; beside each colour setting sits
// its parsed colour, the cache that the drawing code reads. A cache is refreshed
// whenever its setting's value changes (reading the file, restore_defaults,
// reset_to_default, any setter), and caches are members that never move, so
// views may hold pointers to them for the configuration's lifetime. A text that
// is no colour stays stored as it is and its cache holds black.
// GUI thread only; no lock inside.
#include "foundation/config_file.h"
#include "foundation/std_str.h"

#include <QColor>

#include <array>
#include <cstddef>

// The passphrase the programs ship with; it must match the server's default.
inline constexpr wchar_t client_config__default_passphrase[] = L"7_CalmAnySeas%";
inline constexpr size_t client_config__variable_count = 139;

class QUM__client_config : public CBase_ConfigFile
{
  public:
    // Builds the defaults and reads "client.arc" from `folder` (with a trailing
    // "/"); an empty folder means the client folder of app_folders, created 0700.
    // A file that exists but cannot be read is logged to the client log and moved
    // aside on the first commit. The flag changes nothing.
    explicit QUM__client_config(bool main_instance = true, const CStdStr<wchar_t>& folder = {});
    ~QUM__client_config() override = default;

    const config_defaults_ref& defaults_instance() override;
    std::pair<config_sort_cache*, config_name_table*> register_variables() override;
    void set_defaults() override;
    void on_variable_changed(FlaggedVar_Base& variable) override;

    // The parsed colour of a colour setting; null for any other setting.
    const QColor* color_cache(const FlaggedVar_Base& variable) const;

    FlaggedVar<CStdStr<wchar_t>> SiteManager__packed;
    FlaggedVar<CStdStr<wchar_t>> dst_address;
    FlaggedVar<CStdStr<wchar_t>> passphrase;
    // graph__cpu_colors__0 .. graph__cpu_colors__63
    std::array<FlaggedVar<CStdStr<wchar_t>>, 64> graph__cpu_colors;
    std::array<QColor, 64> graph__cpu_colors__cache;
    FlaggedVar<CStdStr<wchar_t>> graph__average_cpu_color;
    QColor graph__average_cpu_color__cache;
    FlaggedVar<CStdStr<wchar_t>> graph__grid_color;
    QColor graph__grid_color__cache;
    FlaggedVar<bool> graph__checkbox_show_key;
    FlaggedVar<unsigned int> graph__key_font_size;
    FlaggedVar<bool> graph__checkbox_show_titles;
    FlaggedVar<unsigned int> graph__title_font_size;
    FlaggedVar<bool> graph__checkbox_plot_mem;
    FlaggedVar<CStdStr<wchar_t>> graph__checkbox_plot_mem__color;
    QColor graph__checkbox_plot_mem__color__cache;
    FlaggedVar<bool> graph__checkbox_CPU_average;
    FlaggedVar<bool> graph__checkbox_show_CPU_instantaneous;
    FlaggedVar<bool> graph__checkbox_show_MEM_instantaneous;
    FlaggedVar<unsigned int> graph__mem_font_size;
    FlaggedVar<bool> graph__checkbox_show_grid__vertical;
    FlaggedVar<bool> graph__checkbox_show_grid__horizontal;
    FlaggedVar<unsigned int> graph__num_horizontal_dividers;
    FlaggedVar<unsigned int> graph__vertical_pixels__plot_spacing;
    FlaggedVar<bool> graph__checkbox_bottom_timestamps;
    FlaggedVar<unsigned int> graph__timestamp_font_size;
    FlaggedVar<CStdStr<wchar_t>> graph__bg_color;
    QColor graph__bg_color__cache;
    FlaggedVar<bool> list__show_PID;
    FlaggedVar<bool> list__show_Executable;
    FlaggedVar<bool> list__show_Start_Time;
    FlaggedVar<bool> list__show_User;
    FlaggedVar<bool> list__show_Bit;
    FlaggedVar<bool> list__show_Priority;
    FlaggedVar<bool> list__show_Affinity;
    FlaggedVar<bool> list__show_CPU_percent;
    FlaggedVar<bool> list__show_CPU_percent_1min;
    FlaggedVar<bool> list__show_CPU_percent_5min;
    FlaggedVar<bool> list__show_Handles;
    FlaggedVar<bool> list__show_Threads;
    FlaggedVar<bool> list__show_Private;
    FlaggedVar<bool> list__show_WorkingSet;
    FlaggedVar<bool> list__show_Pagefile;
    FlaggedVar<bool> list__show_Pagefile_Peak;
    FlaggedVar<bool> list__show_3D;
    FlaggedVar<bool> list__show_Full_Path;
    FlaggedVar<bool> list__show_cmdline;
    FlaggedVar<bool> list__auto_fit_columns;
    FlaggedVar<unsigned int> list__font_size;
    FlaggedVar<CStdStr<wchar_t>> list__fgcolor;
    QColor list__fgcolor__cache;
    FlaggedVar<CStdStr<wchar_t>> list__bgcolor;
    QColor list__bgcolor__cache;
    FlaggedVar<unsigned int> INIT_VARIABLE;
    FlaggedVar<CStdStr<wchar_t>> log__Tabbar_bgcolor;
    QColor log__Tabbar_bgcolor__cache;
    FlaggedVar<CStdStr<wchar_t>> log__Tabbar_fgcolor;
    QColor log__Tabbar_fgcolor__cache;
    FlaggedVar<CStdStr<wchar_t>> log__Tabbar_status__bgcolor;
    QColor log__Tabbar_status__bgcolor__cache;
    FlaggedVar<CStdStr<wchar_t>> log__Tabbar_status__fgcolor;
    QColor log__Tabbar_status__fgcolor__cache;
    FlaggedVar<CStdStr<wchar_t>> log__NOT_matching_filter__fgcolor;
    QColor log__NOT_matching_filter__fgcolor__cache;
    FlaggedVar<CStdStr<wchar_t>> log__IS__matching_filter__fgcolor;
    QColor log__IS__matching_filter__fgcolor__cache;
    FlaggedVar<CStdStr<wchar_t>> log__NOT_matching_filter__bgcolor;
    QColor log__NOT_matching_filter__bgcolor__cache;
    FlaggedVar<CStdStr<wchar_t>> log__IS__matching_filter__bgcolor;
    QColor log__IS__matching_filter__bgcolor__cache;
    FlaggedVar<CStdStr<wchar_t>> log__Filter_button_bgcolor;
    QColor log__Filter_button_bgcolor__cache;
    FlaggedVar<CStdStr<wchar_t>> log__Filter_button_fgcolor;
    QColor log__Filter_button_fgcolor__cache;
    FlaggedVar<CStdStr<wchar_t>> log__panel_BACKGROUND;
    QColor log__panel_BACKGROUND__cache;
    FlaggedVar<CStdStr<wchar_t>> log__panel_TIMESTAMP;
    QColor log__panel_TIMESTAMP__cache;
    FlaggedVar<CStdStr<wchar_t>> log__panel_NORMAL;
    QColor log__panel_NORMAL__cache;
    FlaggedVar<CStdStr<wchar_t>> log__panel_WARNING;
    QColor log__panel_WARNING__cache;
    FlaggedVar<CStdStr<wchar_t>> log__panel_ERROR;
    QColor log__panel_ERROR__cache;
    FlaggedVar<CStdStr<wchar_t>> misc__menu__fgcolor;
    QColor misc__menu__fgcolor__cache;
    FlaggedVar<CStdStr<wchar_t>> misc__menu__bgcolor;
    QColor misc__menu__bgcolor__cache;
    FlaggedVar<CStdStr<wchar_t>> misc__statusbar_top__fgcolor;
    QColor misc__statusbar_top__fgcolor__cache;
    FlaggedVar<CStdStr<wchar_t>> misc__statusbar_top__bgcolor;
    QColor misc__statusbar_top__bgcolor__cache;
    FlaggedVar<CStdStr<wchar_t>> misc__statusbar_bottom__fgcolor;
    QColor misc__statusbar_bottom__fgcolor__cache;
    FlaggedVar<CStdStr<wchar_t>> misc__statusbar_bottom__bgcolor;
    QColor misc__statusbar_bottom__bgcolor__cache;
    FlaggedVar<CStdStr<wchar_t>> misc__statusbar__send_fgcolor;
    QColor misc__statusbar__send_fgcolor__cache;
    FlaggedVar<CStdStr<wchar_t>> misc__statusbar__send_bgcolor;
    QColor misc__statusbar__send_bgcolor__cache;
    FlaggedVar<CStdStr<wchar_t>> misc__statusbar__recv_fgcolor;
    QColor misc__statusbar__recv_fgcolor__cache;
    FlaggedVar<CStdStr<wchar_t>> misc__statusbar__recv_bgcolor;
    QColor misc__statusbar__recv_bgcolor__cache;
    FlaggedVar<bool> misc__show_single_defaults_confirmation;
    FlaggedVar<bool> misc__show_ALL_defaults_confirmation;
    FlaggedVar<bool> misc__show_splash;
    FlaggedVar<bool> misc__auto_connect_OnStartup;

  private:
    struct defaults_only {
    };
    explicit QUM__client_config(defaults_only);
    template <typename T>
    void add(FlaggedVar_internal<T>& variable, QColor* cache, const CStdStr<wchar_t>& key);
    void log_malformed_colors() const;

    // By name index: the cache of each colour setting, null for the others.
    std::array<QColor*, client_config__variable_count> caches_{};
};

// "Manual connect": the stored address and passphrase are emptied at start,
// so the start-up connection has nothing to connect to and the next commit
// stores them empty. True when the setting is on.
bool client_config__apply_manual_connect(QUM__client_config& config);

// Settings that drawing code divides by or loops over, limited to what the
// settings rows allow (a hand-edited file bypasses the rows): read them here.
unsigned client_config__plot_spacing(const QUM__client_config& config);        // 1..500
unsigned client_config__horizontal_dividers(const QUM__client_config& config); // 1..100
// Any font-size setting, limited to 1..200 points.
unsigned client_config__font_size(const FlaggedVar<unsigned int>& setting);
