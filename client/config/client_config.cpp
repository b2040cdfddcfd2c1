/*
 * Defines the client's settings object. register_variables binds each setting to the key it is
 * stored under and, for colour settings, to a QColor cache, and set_defaults gives every setting a
 * default that does not count as assigned. The constructor calls initialize, restore_defaults and
 * then load on client.arc in the chosen folder, and afterwards reports malformed colours or the
 * load's messages to the client log. on_variable_changed keeps each colour cache parsed from its
 * text. The free functions at the end clamp numeric settings into usable ranges before use.
 */
#include "client/config/client_config.h"

#include "client/net/client_log.h"
#include "client/config/site_list.h"
#include "client/config/color_text.h"
#include "foundation/encoding.h"
#include "foundation/folders.h"
#include "foundation/logbuf.h"
#include "foundation/text.h"

#include <algorithm>
#include <filesystem>

namespace
{

// The ~ operates on the promoted int. The cast keeps the low eight bits, which are all set except
// the assigned flag, so an &= with this mask clears only that flag.
constexpr auto not_assigned = static_cast<uint8_t>(~FlaggedVar_Base::flag__assigned);

// Defaults are held as not assigned.
template <typename T> void set_default(FlaggedVar<T>& variable, const T& value)
{
    variable.set(value);
    variable.flags &= not_assigned;
}
// Lets wide literals be passed for string settings by building the CStdStr the template expects;
// without this overload, deducing T from both arguments would conflict.
void set_default(FlaggedVar<CStdStr<wchar_t>>& variable, const wchar_t* value)
{
    set_default(variable, CStdStr<wchar_t>(value));
}

// The CPU line colours: twenty distinct ones, then black.
constexpr const wchar_t* cpu_color_defaults[] = {
    L"230, 25, 75",   L"60, 180, 75",   L"255, 225, 25",  L"0, 130, 200",   L"245, 130, 48",
    L"145, 30, 180",  L"70, 240, 240",  L"240, 50, 230",  L"210, 245, 60",  L"250, 190, 190",
    L"0, 128, 128",   L"230, 190, 255", L"170, 110, 40",  L"255, 250, 200", L"128, 0, 0",
    L"170, 255, 195", L"128, 128, 0",   L"255, 215, 180", L"0, 0, 128",     L"128, 128, 128",
};

// The settings hold the passphrase and the saved sites' passphrases: only the
// user may enter the folder.
void make_folder_private(const CStdStr<wchar_t>& folder)
{
    // The error_code overload stops a failure to change the mode from throwing. After such a
    // failure the folder keeps the permissions it had.
    std::error_code ec;
    std::filesystem::permissions(std::filesystem::path(ss_wide_to_utf8(folder)),
                                 std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 ec);
}

// Decides whether a failed load is worth a log entry.
bool something_at(const CStdStr<wchar_t>& path)
{
    try {
        return path__exists(path);
    } catch (...) {
        return true; // there is something we could not even look at
    }
}

unsigned clamped(unsigned value, unsigned lowest, unsigned highest)
{
    // std::clamp needs lowest <= highest; every caller passes constants that keep that true.
    return std::clamp(value, lowest, highest);
}

} // namespace

// restore_defaults runs before load, so load starts from every setting's default. The colour
// report runs only after a successful load.
QUM__client_config::QUM__client_config(bool, const CStdStr<wchar_t>& folder)
{
    set_log(client_log__accessor());
    initialize();
    const CStdStr<wchar_t> dir =
        folder.empty() ? app_folders::instance().client_folder : path__with_trailing_slash(folder);
    const CStdStr<wchar_t> path = dir + L"client.arc";
    // The folder's mode is replaced only when path__ensure_folder reports success.
    if (path__ensure_folder(path))
        make_folder_private(dir);
    restore_defaults();
    CStdStr<wchar_t> messages;
    // On success, load's messages are dropped, and only malformed colours are reported.
    if (load(path, &messages)) {
        log_malformed_colors();
        return;
    }
    // A failed load with nothing at the path is treated as a first run and logs nothing. A file
    // that exists, or that cannot even be looked at, has its load messages logged.
    if (something_at(path)) {
        logbuf line = logbuf__ERROR(L"QUM__client_config::QUM__client_config(bool)");
        line.append(logbuf::text(std::wstring(messages)));
        client_log__write(line, true);
    }
}

// Only the defaults are wanted here: the user's file is never read, so nothing
// is logged before the client log has anywhere to go.
QUM__client_config::QUM__client_config(defaults_only)
{
    initialize();
    restore_defaults();
}

const config_defaults_ref& QUM__client_config::defaults_instance()
{
    // Built once, on the first call, and the language initialises function-local statics
    // thread-safely. The reference keeps pointing at this one object for the rest of the program.
    static QUM__client_config defaults{defaults_only{}};
    static const config_defaults_ref ref(&defaults);
    return ref;
}

// Each variable's name_index, as register_variable assigns it, indexes caches_. An index past the
// end throws instead of writing out of range. Non-colour settings store nullptr, which tells
// on_variable_changed, color_cache and log_malformed_colors to skip them.
template <typename T>
void QUM__client_config::add(FlaggedVar_internal<T>& variable, QColor* cache, const CStdStr<wchar_t>& key)
{
    register_variable(variable, *names, key);
    if (variable.name_index >= caches_.size())
        throw std::runtime_error("QUM__client_config::register_variables : too many variables");
    caches_[variable.name_index] = cache;
}

std::pair<config_sort_cache*, config_name_table*> QUM__client_config::register_variables()
{
    // These are function-local statics, so every config object shares one sort cache and one name
    // table. names is pointed at the table before the first add needs it.
    static config_sort_cache cache;
    static config_name_table table;
    names = &table;
    add(SiteManager__packed, nullptr, L"SiteManager__packed");
    add(dst_address, nullptr, L"dst_address");
    add(passphrase, nullptr, L"passphrase");
    // The keys run graph__cpu_colors__0, graph__cpu_colors__1 and so on, each with its own cache
    // slot.
    for (size_t n = 0; n < graph__cpu_colors.size(); ++n)
        add(graph__cpu_colors[n], &graph__cpu_colors__cache[n], ssformat(L"graph__cpu_colors__%i", int(n)));
    add(graph__average_cpu_color, &graph__average_cpu_color__cache, L"graph__average_cpu_color");
    add(graph__grid_color, &graph__grid_color__cache, L"graph__grid_color");
    add(graph__checkbox_show_key, nullptr, L"graph__checkbox_show_key");
    add(graph__key_font_size, nullptr, L"graph__key_font_size");
    add(graph__checkbox_show_titles, nullptr, L"graph__checkbox_show_titles");
    add(graph__title_font_size, nullptr, L"graph__title_font_size");
    add(graph__checkbox_plot_mem, nullptr, L"graph__checkbox_plot_mem");
    add(graph__checkbox_plot_mem__color, &graph__checkbox_plot_mem__color__cache,
        L"graph__checkbox_plot_mem__color");
    add(graph__checkbox_CPU_average, nullptr, L"graph__checkbox_CPU_average");
    add(graph__checkbox_show_CPU_instantaneous, nullptr, L"graph__checkbox_show_CPU_instantaneous");
    add(graph__checkbox_show_MEM_instantaneous, nullptr, L"graph__checkbox_show_MEM_instantaneous");
    add(graph__mem_font_size, nullptr, L"graph__mem_font_size");
    add(graph__checkbox_show_grid__vertical, nullptr, L"graph__checkbox_show_grid__vertical");
    add(graph__checkbox_show_grid__horizontal, nullptr, L"graph__checkbox_show_grid__horizontal");
    add(graph__num_horizontal_dividers, nullptr, L"graph__num_horizontal_dividers");
    add(graph__vertical_pixels__plot_spacing, nullptr, L"graph__vertical_pixels__plot_spacing");
    add(graph__checkbox_bottom_timestamps, nullptr, L"graph__checkbox_bottom_timestamps");
    add(graph__timestamp_font_size, nullptr, L"graph__timestamp_font_size");
    add(graph__bg_color, &graph__bg_color__cache, L"graph__bg_color");
    add(list__show_PID, nullptr, L"list__show_PID");
    add(list__show_Executable, nullptr, L"list__show_Executable");
    add(list__show_Start_Time, nullptr, L"list__show_Start_Time");
    add(list__show_User, nullptr, L"list__show_User");
    add(list__show_Bit, nullptr, L"list__show_Bit");
    add(list__show_Priority, nullptr, L"list__show_Priority");
    add(list__show_Affinity, nullptr, L"list__show_Affinity");
    add(list__show_CPU_percent, nullptr, L"list__show_CPU_percent");
    add(list__show_CPU_percent_1min, nullptr, L"list__show_CPU_percent_1min");
    add(list__show_CPU_percent_5min, nullptr, L"list__show_CPU_percent_5min");
    add(list__show_Handles, nullptr, L"list__show_Handles");
    add(list__show_Threads, nullptr, L"list__show_Threads");
    add(list__show_Private, nullptr, L"list__show_Private");
    add(list__show_WorkingSet, nullptr, L"list__show_WorkingSet");
    add(list__show_Pagefile, nullptr, L"list__show_Pagefile");
    add(list__show_Pagefile_Peak, nullptr, L"list__show_Pagefile_Peak");
    add(list__show_3D, nullptr, L"list__show_3D");
    add(list__show_Full_Path, nullptr, L"list__show_Full_Path");
    add(list__show_cmdline, nullptr, L"list__show_cmdline");
    add(list__auto_fit_columns, nullptr, L"list__auto_fit_columns");
    add(list__font_size, nullptr, L"list__font_size");
    add(list__fgcolor, &list__fgcolor__cache, L"list__fgcolor");
    add(list__bgcolor, &list__bgcolor__cache, L"list__bgcolor");
    add(INIT_VARIABLE, nullptr, L"INIT_VARIABLE");
    add(log__Tabbar_bgcolor, &log__Tabbar_bgcolor__cache, L"log__Tabbar_bgcolor");
    add(log__Tabbar_fgcolor, &log__Tabbar_fgcolor__cache, L"log__Tabbar_fgcolor");
    add(log__Tabbar_status__bgcolor, &log__Tabbar_status__bgcolor__cache, L"log__Tabbar_status__bgcolor");
    add(log__Tabbar_status__fgcolor, &log__Tabbar_status__fgcolor__cache, L"log__Tabbar_status__fgcolor");
    add(log__NOT_matching_filter__fgcolor, &log__NOT_matching_filter__fgcolor__cache,
        L"log__NOT_matching_filter__fgcolor");
    add(log__IS__matching_filter__fgcolor, &log__IS__matching_filter__fgcolor__cache,
        L"log__IS__matching_filter__fgcolor");
    add(log__NOT_matching_filter__bgcolor, &log__NOT_matching_filter__bgcolor__cache,
        L"log__NOT_matching_filter__bgcolor");
    add(log__IS__matching_filter__bgcolor, &log__IS__matching_filter__bgcolor__cache,
        L"log__IS__matching_filter__bgcolor");
    add(log__Filter_button_bgcolor, &log__Filter_button_bgcolor__cache, L"log__Filter_button_bgcolor");
    add(log__Filter_button_fgcolor, &log__Filter_button_fgcolor__cache, L"log__Filter_button_fgcolor");
    add(log__panel_BACKGROUND, &log__panel_BACKGROUND__cache, L"log__panel_BACKGROUND");
    add(log__panel_TIMESTAMP, &log__panel_TIMESTAMP__cache, L"log__panel_TIMESTAMP");
    add(log__panel_NORMAL, &log__panel_NORMAL__cache, L"log__panel_NORMAL");
    add(log__panel_WARNING, &log__panel_WARNING__cache, L"log__panel_WARNING");
    add(log__panel_ERROR, &log__panel_ERROR__cache, L"log__panel_ERROR");
    add(misc__menu__fgcolor, &misc__menu__fgcolor__cache, L"misc__menu__fgcolor");
    add(misc__menu__bgcolor, &misc__menu__bgcolor__cache, L"misc__menu__bgcolor");
    add(misc__statusbar_top__fgcolor, &misc__statusbar_top__fgcolor__cache, L"misc__statusbar_top__fgcolor");
    add(misc__statusbar_top__bgcolor, &misc__statusbar_top__bgcolor__cache, L"misc__statusbar_top__bgcolor");
    add(misc__statusbar_bottom__fgcolor, &misc__statusbar_bottom__fgcolor__cache,
        L"misc__statusbar_bottom__fgcolor");
    add(misc__statusbar_bottom__bgcolor, &misc__statusbar_bottom__bgcolor__cache,
        L"misc__statusbar_bottom__bgcolor");
    add(misc__statusbar__send_fgcolor, &misc__statusbar__send_fgcolor__cache,
        L"misc__statusbar__send_fgcolor");
    add(misc__statusbar__send_bgcolor, &misc__statusbar__send_bgcolor__cache,
        L"misc__statusbar__send_bgcolor");
    add(misc__statusbar__recv_fgcolor, &misc__statusbar__recv_fgcolor__cache,
        L"misc__statusbar__recv_fgcolor");
    add(misc__statusbar__recv_bgcolor, &misc__statusbar__recv_bgcolor__cache,
        L"misc__statusbar__recv_bgcolor");
    add(misc__show_single_defaults_confirmation, nullptr, L"misc__show_single_defaults_confirmation");
    add(misc__show_ALL_defaults_confirmation, nullptr, L"misc__show_ALL_defaults_confirmation");
    add(misc__show_splash, nullptr, L"misc__show_splash");
    add(misc__auto_connect_OnStartup, nullptr, L"misc__auto_connect_OnStartup");
    return {&cache, &table};
}

void QUM__client_config::set_defaults()
{
    SiteManager__container sites;
    // Holds one saved site named DEFAULT, with the local address on the default port and the
    // default passphrase, packed into the string setting.
    sites.add(L"DEFAULT");
    sites.set(L"DEFAULT", {ssformat(L"127.0.0.1:%u", app_folders::instance().default_port),
                           client_config__default_passphrase});
    set_default(SiteManager__packed, sites.pack());
    set_default(dst_address, ssformat(L"127.0.0.1:%u", app_folders::instance().default_port));
    set_default(passphrase, client_config__default_passphrase);
    // Entries from index 20 on fall back to black, reading "0, 0, 0".
    for (size_t n = 0; n < graph__cpu_colors.size(); ++n)
        set_default(graph__cpu_colors[n],
                    n < std::size(cpu_color_defaults) ? cpu_color_defaults[n] : L"0, 0, 0");
    set_default(graph__average_cpu_color, L"50, 180, 200");
    set_default(graph__grid_color, L"0, 80, 0");
    set_default(graph__checkbox_show_key, true);
    set_default(graph__key_font_size, 12u);
    set_default(graph__checkbox_show_titles, true);
    set_default(graph__title_font_size, 12u);
    set_default(graph__checkbox_plot_mem, true);
    set_default(graph__checkbox_plot_mem__color, L"255, 255, 255");
    set_default(graph__checkbox_CPU_average, false);
    set_default(graph__checkbox_show_CPU_instantaneous, true);
    set_default(graph__checkbox_show_MEM_instantaneous, true);
    set_default(graph__mem_font_size, 18u);
    set_default(graph__checkbox_show_grid__vertical, false);
    set_default(graph__checkbox_show_grid__horizontal, true);
    set_default(graph__num_horizontal_dividers, 10u);
    set_default(graph__vertical_pixels__plot_spacing, 5u);
    set_default(graph__checkbox_bottom_timestamps, true);
    set_default(graph__timestamp_font_size, 12u);
    set_default(graph__bg_color, L"50, 50, 50");
    set_default(list__show_PID, true);
    set_default(list__show_Executable, true);
    set_default(list__show_Start_Time, true);
    set_default(list__show_User, true);
    set_default(list__show_Bit, true);
    set_default(list__show_Priority, true);
    set_default(list__show_Affinity, true);
    set_default(list__show_CPU_percent, true);
    set_default(list__show_CPU_percent_1min, true);
    set_default(list__show_CPU_percent_5min, true);
    set_default(list__show_Handles, true);
    set_default(list__show_Threads, true);
    set_default(list__show_Private, true);
    set_default(list__show_WorkingSet, true);
    set_default(list__show_Pagefile, true);
    set_default(list__show_Pagefile_Peak, true);
    set_default(list__show_3D, true);
    set_default(list__show_Full_Path, true);
    set_default(list__show_cmdline, true);
    set_default(list__auto_fit_columns, true);
    set_default(list__font_size, 10u);
    set_default(list__fgcolor, L"0, 0, 0");
    set_default(list__bgcolor, L"250, 250, 210");
    set_default(INIT_VARIABLE, 10u);
    set_default(log__Tabbar_bgcolor, L"25, 51, 77");
    set_default(log__Tabbar_fgcolor, L"255, 255, 255");
    set_default(log__Tabbar_status__bgcolor, L"47, 79, 79");
    set_default(log__Tabbar_status__fgcolor, L"255, 255, 0");
    set_default(log__NOT_matching_filter__fgcolor, L"139, 0, 0");
    set_default(log__IS__matching_filter__fgcolor, L"0, 100, 0");
    set_default(log__NOT_matching_filter__bgcolor, L"255, 255, 255");
    set_default(log__IS__matching_filter__bgcolor, L"255, 255, 255");
    set_default(log__Filter_button_bgcolor, L"0, 100, 0");
    set_default(log__Filter_button_fgcolor, L"255, 255, 255");
    set_default(log__panel_BACKGROUND, L"50, 50, 50");
    set_default(log__panel_TIMESTAMP, L"255, 255, 255");
    set_default(log__panel_NORMAL, L"0, 255, 255");
    set_default(log__panel_WARNING, L"255, 255, 0");
    set_default(log__panel_ERROR, L"255, 0, 0");
    set_default(misc__menu__fgcolor, L"255, 255, 255");
    set_default(misc__menu__bgcolor, L"25, 51, 77");
    set_default(misc__statusbar_top__fgcolor, L"255, 255, 255");
    set_default(misc__statusbar_top__bgcolor, L"47, 79, 79");
    set_default(misc__statusbar_bottom__fgcolor, L"173, 255, 47");
    set_default(misc__statusbar_bottom__bgcolor, L"0, 0, 0");
    set_default(misc__statusbar__send_fgcolor, L"255, 255, 255");
    set_default(misc__statusbar__send_bgcolor, L"0, 100, 0");
    set_default(misc__statusbar__recv_fgcolor, L"255, 255, 255");
    set_default(misc__statusbar__recv_bgcolor, L"0, 0, 139");
    set_default(misc__show_single_defaults_confirmation, true);
    set_default(misc__show_ALL_defaults_confirmation, true);
    set_default(misc__show_splash, true);
    set_default(misc__auto_connect_OnStartup, false);
}

void QUM__client_config::on_variable_changed(FlaggedVar_Base& variable)
{
    // Only wide-string variables that belong to this config and have an index in range are
    // considered. Anything else, including a variable of another config, is ignored.
    const auto* text = dynamic_cast<const FlaggedVar_internal<CStdStr<wchar_t>>*>(&variable);
    if (!text || text->owner != this || text->name_index >= caches_.size())
        return;
    // A null slot means the setting is not a colour, so its text is not parsed.
    if (QColor* cache = caches_[text->name_index])
        client_color__from_text(text->value, *cache);
}

const QColor* QUM__client_config::color_cache(const FlaggedVar_Base& variable) const
{
    const auto* text = dynamic_cast<const FlaggedVar_internal<CStdStr<wchar_t>>*>(&variable);
    // Returns nullptr for any variable that is not one of this config's colour settings or whose
    // index is out of range.
    if (!text || text->owner != this || text->name_index >= caches_.size())
        return nullptr;
    return caches_[text->name_index];
}

// The settings rows used to report these when they were built at start; the
// colours now come from here, so the report does too.
void QUM__client_config::log_malformed_colors() const
{
    // Walks every registered variable and keeps only string settings that have a colour cache.
    // Unlike on_variable_changed, it makes no owner check.
    for (const FlaggedVar_Base* variable : variables) {
        const auto* text = dynamic_cast<const FlaggedVar_internal<CStdStr<wchar_t>>*>(variable);
        if (!text || text->name_index >= caches_.size() || !caches_[text->name_index])
            continue;
        QColor ignored;
        bool wrong_parts = false;
        // An entry is logged only when parsing fails and wrong_parts comes back set. A failure
        // that leaves wrong_parts false is passed over.
        if (client_color__from_text(text->value, ignored, &wrong_parts) || !wrong_parts)
            continue;
        logbuf line = logbuf__ERROR(L"QUM__client_config::QUM__client_config(bool)");
        line.append(logbuf::text(std::wstring(ssformat(L"RGB tuple is malformed: %ls = \"%ls\"",
                                                       text->name(*names).c_str(), text->value.c_str()))));
        client_log__write(line, true);
    }
}

bool client_config__apply_manual_connect(QUM__client_config& config)
{
    // Returns false and changes nothing when auto connect on startup is off.
    if (!config.misc__auto_connect_OnStartup.value)
        return false;
    // The address and the passphrase are both emptied, and the true result tells the caller this
    // happened.
    config.dst_address.set(L"");
    config.passphrase.set(L"");
    return true;
}

unsigned client_config__plot_spacing(const QUM__client_config& config)
{
    // Example: a stored 0 becomes 1, and 900 becomes 500.
    return clamped(config.graph__vertical_pixels__plot_spacing.value, 1, 500);
}

unsigned client_config__horizontal_dividers(const QUM__client_config& config)
{
    // Keeps the count between 1 and 100, so a stored 0 still yields one divider.
    return clamped(config.graph__num_horizontal_dividers.value, 1, 100);
}

unsigned client_config__font_size(const FlaggedVar<unsigned int>& setting)
{
    // Serves any unsigned font-size setting: 0 becomes 1, and 300 becomes 200.
    return clamped(setting.value, 1, 200);
}
