/*
 * Fills the four settings pages (graph, list, log, misc) with rows bound to fields of a
 * QUM__client_config. Small helpers in the anonymous namespace wrap the nana_settings__base row
 * factories, so each kind of row is built one way with one look: section header, checkbox, bounded
 * unsigned number, colour picker and column toggle. Every row gets the address of the
 * configuration member it edits, and every colour row also gets the address of that colour's
 * QColor cache. Rows appear on a page in the order the calls are made.
 */
#include "client/settings/settings_pages.h"

#include "client/config/client_config.h"

namespace
{

// Section headers are drawn white on black, and number rows are light grey with dark green text;
// every page built here shares these colours.
const QColor header_bg(0, 0, 0);
const QColor header_fg(255, 255, 255);
const QColor number_bg(240, 240, 240);
const QColor number_fg(0, 100, 0);
// Largest uint32_t, used as the upper bound of number rows that have no practical ceiling; the
// lower bound is still given per row.
constexpr uint32_t no_limit = 0xFFFFFFFFu;

// One header row per section; the empty second text and the boolean and colour arguments are the
// same for every header.
void header(nana_settings_page& page, const wchar_t* caption)
{
    page.add_row({nana_settings__base::header(caption, L"", true, header_bg, true, header_fg)});
}

// Checkbox rows take their caption and help text straight from the caller and can bind to any
// FlaggedVar_Base.
void checkbox(nana_settings_page& page, const wchar_t* caption, const wchar_t* help, FlaggedVar_Base& var)
{
    page.add_row({nana_settings__base::checkbox(&var, caption, help)});
}

// The label goes on the row itself, apart from the widget list; min and max bound what the field
// accepts, for example 1 and 500 for plot spacing.
void number(nana_settings_page& page, const wchar_t* label, const wchar_t* help, FlaggedVar_Base& var,
            uint32_t min, uint32_t max)
{
    page.add_row(label, {nana_settings__base::unsigned_number(&var, help, min, max, true, number_bg, true,
                                                              number_fg)});
}

// The caption is a CStdStr rather than a literal so the per-core rows can pass a formatted name;
// var and cache are the stored colour and its QColor form.
void colour(nana_settings_page& page, const CStdStr<wchar_t>& caption, FlaggedVar<CStdStr<wchar_t>>& var,
            QColor& cache)
{
    page.add_row({nana_settings__base::inline_colorpicker(&var, &cache, caption, 200)});
}

void column(nana_settings_page& page, const wchar_t* name, FlaggedVar_Base& var)
{
    // The help text is built from the column name, so "PID" gives: Shows "PID" column.
    const CStdStr<wchar_t> help = CStdStr<wchar_t>(L"Shows \"") + name + L"\" column.";
    page.add_row({nana_settings__base::checkbox(&var, name, help)});
}

} // namespace

// Graph page: general display toggles with their font sizes, then grid settings, then fixed
// colours, then one colour row per logical core.
void settings_pages__graph(nana_settings_page& page, QUM__client_config& c)
{
    header(page, L"General");
    checkbox(page, L"Show key",
             L"Overlay a plot key in the upper-left.\n\nLikely redundant if you're also plotting "
             L"instantanious CPU "
             L"loads.",
             c.graph__checkbox_show_key);
    // Font-size rows on this page accept 0 up to no_limit, unlike the list and log pages, which
    // cap at 22.
    number(page, L"Key font-size", L"font-size to use for graph key", c.graph__key_font_size, 0, no_limit);
    checkbox(page, L"Show titles",
             L"Draws text-labels at the top of the graph window, indicating what everything is.\n\nYou can "
             L"disable "
             L"this to reduce clutter.",
             c.graph__checkbox_show_titles);
    number(page, L"Title font-size", L"font-size to use for graph titles\n(used along the top of the graph)",
           c.graph__title_font_size, 0, no_limit);
    checkbox(page, L"Plot memory", L"Plot memory on the graph in addition to CPU load.",
             c.graph__checkbox_plot_mem);
    checkbox(page, L"Show instantanious mem-usage",
             L"Creates a bar to the right of the running plot, which shows the current memory usage.",
             c.graph__checkbox_show_MEM_instantaneous);
    number(page, L"Mem% font-size", L"font-size to use for displaying used memory percentage.",
           c.graph__mem_font_size, 0, no_limit);
    checkbox(page, L"Plot CPU average", L"Plots an average of all CPU cores rather than each individual.",
             c.graph__checkbox_CPU_average);
    checkbox(page, L"Show instantanious CPU-load",
             L"Creates bars to the right of the running plot, which shows the current load of each core.",
             c.graph__checkbox_show_CPU_instantaneous);
    checkbox(page, L"Show timestamps", L"Draws timestamps at the bottom of the line-plot.",
             c.graph__checkbox_bottom_timestamps);
    number(page, L"Times font-size",
           L"font-size to use for graph timestamps\n(used along the bottom of the graph)",
           c.graph__timestamp_font_size, 0, no_limit);
    header(page, L"Grid Overlay & Spacing");
    // Spacing must be at least 1 pixel and at most 500.
    number(page, L"Plot-Spacing", L"The number of horizontal-pixels between points on the plot.",
           c.graph__vertical_pixels__plot_spacing, 1, 500);
    checkbox(
        page, L"Show vertical dividers (half-grid)",
        L"Draws vertical-lines portion of grid ontop of line-plot.\n\nYou may wish to disable this to reduce "
        L"clutter.",
        c.graph__checkbox_show_grid__vertical);
    checkbox(page, L"Show horizontal dividers (half-grid)",
             L"Draws horizontal-lines portion of grid ontop of line-plot.\n\nYou may wish to disable this to "
             L"reduce clutter.",
             c.graph__checkbox_show_grid__horizontal);
    // Between 1 and 100 dividers are accepted.
    number(page, L"horizontal divs",
           L"Defines the number of horizontal dividers to be drawn.\nThis setting is just for "
           L"visual-guidance.\n-Division by number of physical-cores minus one might be meaningful [on "
           L"average-load plots].",
           c.graph__num_horizontal_dividers, 1, 100);
    header(page, L"Colors");
    colour(page, L"background", c.graph__bg_color, c.graph__bg_color__cache);
    colour(page, L"cpu-average", c.graph__average_cpu_color, c.graph__average_cpu_color__cache);
    colour(page, L"mem usage", c.graph__checkbox_plot_mem__color, c.graph__checkbox_plot_mem__color__cache);
    colour(page, L"grid lines", c.graph__grid_color, c.graph__grid_color__cache);
    header(page, L"Logical-Core Colors");
    // One row per entry of graph__cpu_colors, captioned CPU[0], CPU[1] and so on.
    // graph__cpu_colors__cache is indexed with the same n, so it needs at least as many entries.
    // An empty list leaves the section with only its header.
    for (size_t n = 0; n < c.graph__cpu_colors.size(); ++n)
        colour(page, ssformat(L"CPU[%i]", int(n)), c.graph__cpu_colors[n], c.graph__cpu_colors__cache[n]);
}

// List page: list behaviour, then one toggle per list column, then the list's foreground and
// background colours.
void settings_pages__list(nana_settings_page& page, QUM__client_config& c)
{
    header(page, L"Misc");
    checkbox(page, L"auto-fit columns",
             L"When data in a column is updated, the column will automatically be resized.",
             c.list__auto_fit_columns);
    // The accepted range is 1 to 22.
    number(page, L"font-size", L"font-size to use for items in the listbox", c.list__font_size, 1, 22);
    // Each column row is a checkbox built by column(), and its help text names the column.
    header(page, L"Shown Columns");
    column(page, L"PID", c.list__show_PID);
    column(page, L"Executable", c.list__show_Executable);
    column(page, L"Start Time", c.list__show_Start_Time);
    column(page, L"User", c.list__show_User);
    column(page, L"Bit", c.list__show_Bit);
    column(page, L"Priority", c.list__show_Priority);
    column(page, L"Affinity", c.list__show_Affinity);
    column(page, L"CPU Percent [now]", c.list__show_CPU_percent);
    column(page, L"CPU Percent [1min]", c.list__show_CPU_percent_1min);
    column(page, L"CPU Percent [5min]", c.list__show_CPU_percent_5min);
    column(page, L"Handles", c.list__show_Handles);
    column(page, L"Threads", c.list__show_Threads);
    column(page, L"Private KiB", c.list__show_Private);
    column(page, L"WorkingSet KiB", c.list__show_WorkingSet);
    column(page, L"Pagefile KiB", c.list__show_Pagefile);
    column(page, L"Pagefile Peak", c.list__show_Pagefile_Peak);
    column(page, L"Uses 3D API", c.list__show_3D);
    column(page, L"Full Path", c.list__show_Full_Path);
    column(page, L"Command Line", c.list__show_cmdline);
    header(page, L"Colors");
    colour(page, L"foreground", c.list__fgcolor, c.list__fgcolor__cache);
    colour(page, L"background", c.list__bgcolor, c.list__bgcolor__cache);
}

// Log page: one font-size row, then colour rows grouped by what they paint: the tab bar, search
// matches and mismatches, the search confirm button and the log panel's kinds of text.
void settings_pages__log(nana_settings_page& page, QUM__client_config& c)
{
    header(page, L"Misc");
    // Bounded 1 to 22, the same range as the list page's font size; this row edits
    // c.INIT_VARIABLE.
    number(page, L"font-size", L"font-size to use for text in the log viewers", c.INIT_VARIABLE, 1, 22);
    header(page, L"Tabbar Colors");
    colour(page, L"tabbar FG", c.log__Tabbar_fgcolor, c.log__Tabbar_fgcolor__cache);
    colour(page, L"tabbar BG", c.log__Tabbar_bgcolor, c.log__Tabbar_bgcolor__cache);
    colour(page, L"selection FG", c.log__Tabbar_status__fgcolor, c.log__Tabbar_status__fgcolor__cache);
    colour(page, L"selection BG", c.log__Tabbar_status__bgcolor, c.log__Tabbar_status__bgcolor__cache);
    // The != rows edit the NOT_matching_filter colours, and the == rows edit the
    // IS__matching_filter colours.
    header(page, L"Search-Criteria Colors");
    colour(page, L"foreground !=", c.log__NOT_matching_filter__fgcolor,
           c.log__NOT_matching_filter__fgcolor__cache);
    colour(page, L"background !=", c.log__NOT_matching_filter__bgcolor,
           c.log__NOT_matching_filter__bgcolor__cache);
    colour(page, L"foreground ==", c.log__IS__matching_filter__fgcolor,
           c.log__IS__matching_filter__fgcolor__cache);
    colour(page, L"background ==", c.log__IS__matching_filter__bgcolor,
           c.log__IS__matching_filter__bgcolor__cache);
    header(page, L"Search Confirm Button");
    colour(page, L"foreground", c.log__Filter_button_fgcolor, c.log__Filter_button_fgcolor__cache);
    colour(page, L"background", c.log__Filter_button_bgcolor, c.log__Filter_button_bgcolor__cache);
    header(page, L"Log-Panel Colors");
    colour(page, L"background", c.log__panel_BACKGROUND, c.log__panel_BACKGROUND__cache);
    colour(page, L"timestamp - text", c.log__panel_TIMESTAMP, c.log__panel_TIMESTAMP__cache);
    colour(page, L"normal - text", c.log__panel_NORMAL, c.log__panel_NORMAL__cache);
    colour(page, L"warning - text", c.log__panel_WARNING, c.log__panel_WARNING__cache);
    colour(page, L"error - text", c.log__panel_ERROR, c.log__panel_ERROR__cache);
}

// Misc page: startup behaviour, menu bar and status bar colours, and the confirmation prompts for
// restoring defaults.
void settings_pages__misc(nana_settings_page& page, QUM__client_config& c)
{
    header(page, L"Startup");
    checkbox(
        page, L"show splash",
        L"If checked, a splash screen is shown on each program startup.\n\nThis can be disabled to speed up "
        L"client startup.",
        c.misc__show_splash);
    checkbox(
        page, L"manual connect",
        L"If checked, the last stored connection will be cleared on program startup.\n\n-This is intended "
        L"for "
        L"those who monitor many different computers with QUM.\n-It's highly recommended to also use the "
        L"site-manager in conjunction.",
        c.misc__auto_connect_OnStartup);
    header(page, L"Menubar Colors");
    colour(page, L"foreground", c.misc__menu__fgcolor, c.misc__menu__fgcolor__cache);
    colour(page, L"background", c.misc__menu__bgcolor, c.misc__menu__bgcolor__cache);
    // Each status bar area has its own colour pair, foreground first: top, bottom, SEND and RECV.
    header(page, L"Statusbar TOP Colors");
    colour(page, L"foreground", c.misc__statusbar_top__fgcolor, c.misc__statusbar_top__fgcolor__cache);
    colour(page, L"background", c.misc__statusbar_top__bgcolor, c.misc__statusbar_top__bgcolor__cache);
    header(page, L"Statusbar BOTTOM Colors");
    colour(page, L"foreground", c.misc__statusbar_bottom__fgcolor, c.misc__statusbar_bottom__fgcolor__cache);
    colour(page, L"background", c.misc__statusbar_bottom__bgcolor, c.misc__statusbar_bottom__bgcolor__cache);
    header(page, L"Statusbar \"SEND\" Colors");
    colour(page, L"foreground", c.misc__statusbar__send_fgcolor, c.misc__statusbar__send_fgcolor__cache);
    colour(page, L"background", c.misc__statusbar__send_bgcolor, c.misc__statusbar__send_bgcolor__cache);
    header(page, L"Statusbar \"RECV\" Colors");
    colour(page, L"foreground", c.misc__statusbar__recv_fgcolor, c.misc__statusbar__recv_fgcolor__cache);
    colour(page, L"background", c.misc__statusbar__recv_bgcolor, c.misc__statusbar__recv_bgcolor__cache);
    // Two separate toggles: one for restoring a single item and one for a whole settings tab.
    header(page, L"Confirmation Prompts");
    checkbox(page, L"defaults => single-item",
             L"If checked, show confirmation prompts for restoring defaults to a single item.",
             c.misc__show_single_defaults_confirmation);
    checkbox(page, L"defaults => settings-tab",
             L"If checked, show confirmation prompts for restoring defaults to an entire settings-tab.",
             c.misc__show_ALL_defaults_confirmation);
}
