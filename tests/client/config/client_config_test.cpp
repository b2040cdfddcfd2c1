/*
 * Tests the client configuration, each test in a fresh temporary folder: construction with a
 * missing, saved or damaged file, commit and reread, default text, colour caches, manual connect
 * and bounded reads. A test builds a temp_folder, then a client_tab that clears any log listener,
 * then one or more QUM__client_config instances on the folder's wide path. A commit writes the
 * file, and a new instance built on the same path reads it back. Log lines raised while no
 * listener is attached wait in the client log's pending queue, and client_tab::attach receives
 * them in order; the tests check this through client_log__pending_count and the captured lines and
 * levels. defaults_table gives each variable's index, key and default text in index order.
 */
#include "client/net/client_log.h"
#include "client/config/site_list.h"
#include "client/config/client_config.h"
#include "client/config/color_text.h"
#include "foundation/encoding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// A private root under the system temp directory, emptied when built and removed when destroyed,
// so every test starts with no configuration file.
struct temp_folder {
    fs::path root;
    temp_folder()
    {
        // The process id plus this counter keeps roots apart across tests in one process and
        // across processes running at once; for example pid 4242 and a third instance give
        // qum_client_config_4242_2.
        static std::atomic<int> n{0};
        root = fs::temp_directory_path() /
               ("qum_client_config_" + std::to_string(getpid()) + "_" + std::to_string(n++));
        // Clears anything an earlier run with the same pid and count left behind; this form throws
        // if the removal fails.
        fs::remove_all(root);
    }
    ~temp_folder()
    {
        // The error_code overload keeps the destructor from throwing when cleanup fails.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // The client's configuration folder under the root; the config creates it, except in the
    // damaged-file test, which creates it first so it can plant a file.
    fs::path folder() const { return root / "Bellcastworks/QUM/client"; }
    // The form the config constructor takes: the folder as wide text with a slash appended.
    CStdStr<wchar_t> wide() const { return ss_utf8_to_wide(folder().string()) + L"/"; }
};

// Stands in for the main window's Client tab.
struct client_tab {
    // One entry per delivered log line; levels runs parallel to lines, index for index.
    std::vector<std::wstring> lines;
    std::vector<std::wstring> levels;
    client_tab()
    {
        // Leaves the test with no listener, so lines raised from here on queue as pending until
        // attach.
        client_log__attach([](const logbuf&, bool) {}); // what earlier tests left
        client_log__detach();
    }
    // Detaching here keeps the lambda that captures this from outliving the tab.
    ~client_tab() { client_log__detach(); }
    void attach()
    {
        // Every line delivered after this call is captured, including those that were queued
        // before it.
        client_log__attach([this](const logbuf& line, bool) {
            lines.push_back(line.to_text());
            std::wstring level;
            // The level is the name of the last named-colour chunk in the line; a line without one
            // records an empty level.
            for (const auto& chunk : line.chunks())
                if (chunk->type_id() == logbuf::kind__color_named)
                    level = static_cast<const logbuf::color_named&>(*chunk).name;
            levels.push_back(level);
        });
    }
};

// Compares colours by their packed channels, so two QColor values built different ways match when
// their channels match.
QRgb rgb_of(const QColor& c)
{
    return c.rgba();
}

// One expected variable: its index in config.variables, its key and its default text.
struct default_row {
    uint16_t index;
    const wchar_t* key;
    const wchar_t* text;
};

// Index 0, the packed site list, has no row here; the site check at the end of the fresh-install
// test covers it. Entries 20 to 63 of the CPU colours all default to black.
const default_row defaults_table[] = {
    {1, L"dst_address", L"127.0.0.1:1021"},
    {2, L"passphrase", L"7_CalmAnySeas%"},
    {3, L"graph__cpu_colors__0", L"230, 25, 75"},
    {4, L"graph__cpu_colors__1", L"60, 180, 75"},
    {5, L"graph__cpu_colors__2", L"255, 225, 25"},
    {6, L"graph__cpu_colors__3", L"0, 130, 200"},
    {7, L"graph__cpu_colors__4", L"245, 130, 48"},
    {8, L"graph__cpu_colors__5", L"145, 30, 180"},
    {9, L"graph__cpu_colors__6", L"70, 240, 240"},
    {10, L"graph__cpu_colors__7", L"240, 50, 230"},
    {11, L"graph__cpu_colors__8", L"210, 245, 60"},
    {12, L"graph__cpu_colors__9", L"250, 190, 190"},
    {13, L"graph__cpu_colors__10", L"0, 128, 128"},
    {14, L"graph__cpu_colors__11", L"230, 190, 255"},
    {15, L"graph__cpu_colors__12", L"170, 110, 40"},
    {16, L"graph__cpu_colors__13", L"255, 250, 200"},
    {17, L"graph__cpu_colors__14", L"128, 0, 0"},
    {18, L"graph__cpu_colors__15", L"170, 255, 195"},
    {19, L"graph__cpu_colors__16", L"128, 128, 0"},
    {20, L"graph__cpu_colors__17", L"255, 215, 180"},
    {21, L"graph__cpu_colors__18", L"0, 0, 128"},
    {22, L"graph__cpu_colors__19", L"128, 128, 128"},
    {23, L"graph__cpu_colors__20", L"0, 0, 0"},
    {24, L"graph__cpu_colors__21", L"0, 0, 0"},
    {25, L"graph__cpu_colors__22", L"0, 0, 0"},
    {26, L"graph__cpu_colors__23", L"0, 0, 0"},
    {27, L"graph__cpu_colors__24", L"0, 0, 0"},
    {28, L"graph__cpu_colors__25", L"0, 0, 0"},
    {29, L"graph__cpu_colors__26", L"0, 0, 0"},
    {30, L"graph__cpu_colors__27", L"0, 0, 0"},
    {31, L"graph__cpu_colors__28", L"0, 0, 0"},
    {32, L"graph__cpu_colors__29", L"0, 0, 0"},
    {33, L"graph__cpu_colors__30", L"0, 0, 0"},
    {34, L"graph__cpu_colors__31", L"0, 0, 0"},
    {35, L"graph__cpu_colors__32", L"0, 0, 0"},
    {36, L"graph__cpu_colors__33", L"0, 0, 0"},
    {37, L"graph__cpu_colors__34", L"0, 0, 0"},
    {38, L"graph__cpu_colors__35", L"0, 0, 0"},
    {39, L"graph__cpu_colors__36", L"0, 0, 0"},
    {40, L"graph__cpu_colors__37", L"0, 0, 0"},
    {41, L"graph__cpu_colors__38", L"0, 0, 0"},
    {42, L"graph__cpu_colors__39", L"0, 0, 0"},
    {43, L"graph__cpu_colors__40", L"0, 0, 0"},
    {44, L"graph__cpu_colors__41", L"0, 0, 0"},
    {45, L"graph__cpu_colors__42", L"0, 0, 0"},
    {46, L"graph__cpu_colors__43", L"0, 0, 0"},
    {47, L"graph__cpu_colors__44", L"0, 0, 0"},
    {48, L"graph__cpu_colors__45", L"0, 0, 0"},
    {49, L"graph__cpu_colors__46", L"0, 0, 0"},
    {50, L"graph__cpu_colors__47", L"0, 0, 0"},
    {51, L"graph__cpu_colors__48", L"0, 0, 0"},
    {52, L"graph__cpu_colors__49", L"0, 0, 0"},
    {53, L"graph__cpu_colors__50", L"0, 0, 0"},
    {54, L"graph__cpu_colors__51", L"0, 0, 0"},
    {55, L"graph__cpu_colors__52", L"0, 0, 0"},
    {56, L"graph__cpu_colors__53", L"0, 0, 0"},
    {57, L"graph__cpu_colors__54", L"0, 0, 0"},
    {58, L"graph__cpu_colors__55", L"0, 0, 0"},
    {59, L"graph__cpu_colors__56", L"0, 0, 0"},
    {60, L"graph__cpu_colors__57", L"0, 0, 0"},
    {61, L"graph__cpu_colors__58", L"0, 0, 0"},
    {62, L"graph__cpu_colors__59", L"0, 0, 0"},
    {63, L"graph__cpu_colors__60", L"0, 0, 0"},
    {64, L"graph__cpu_colors__61", L"0, 0, 0"},
    {65, L"graph__cpu_colors__62", L"0, 0, 0"},
    {66, L"graph__cpu_colors__63", L"0, 0, 0"},
    {67, L"graph__average_cpu_color", L"50, 180, 200"},
    {68, L"graph__grid_color", L"0, 80, 0"},
    {69, L"graph__checkbox_show_key", L"true"},
    {70, L"graph__key_font_size", L"12"},
    {71, L"graph__checkbox_show_titles", L"true"},
    {72, L"graph__title_font_size", L"12"},
    {73, L"graph__checkbox_plot_mem", L"true"},
    {74, L"graph__checkbox_plot_mem__color", L"255, 255, 255"},
    {75, L"graph__checkbox_CPU_average", L"false"},
    {76, L"graph__checkbox_show_CPU_instantaneous", L"true"},
    {77, L"graph__checkbox_show_MEM_instantaneous", L"true"},
    {78, L"graph__mem_font_size", L"18"},
    {79, L"graph__checkbox_show_grid__vertical", L"false"},
    {80, L"graph__checkbox_show_grid__horizontal", L"true"},
    {81, L"graph__num_horizontal_dividers", L"10"},
    {82, L"graph__vertical_pixels__plot_spacing", L"5"},
    {83, L"graph__checkbox_bottom_timestamps", L"true"},
    {84, L"graph__timestamp_font_size", L"12"},
    {85, L"graph__bg_color", L"50, 50, 50"},
    {86, L"list__show_PID", L"true"},
    {87, L"list__show_Executable", L"true"},
    {88, L"list__show_Start_Time", L"true"},
    {89, L"list__show_User", L"true"},
    {90, L"list__show_Bit", L"true"},
    {91, L"list__show_Priority", L"true"},
    {92, L"list__show_Affinity", L"true"},
    {93, L"list__show_CPU_percent", L"true"},
    {94, L"list__show_CPU_percent_1min", L"true"},
    {95, L"list__show_CPU_percent_5min", L"true"},
    {96, L"list__show_Handles", L"true"},
    {97, L"list__show_Threads", L"true"},
    {98, L"list__show_Private", L"true"},
    {99, L"list__show_WorkingSet", L"true"},
    {100, L"list__show_Pagefile", L"true"},
    {101, L"list__show_Pagefile_Peak", L"true"},
    {102, L"list__show_3D", L"true"},
    {103, L"list__show_Full_Path", L"true"},
    {104, L"list__show_cmdline", L"true"},
    {105, L"list__auto_fit_columns", L"true"},
    {106, L"list__font_size", L"10"},
    {107, L"list__fgcolor", L"0, 0, 0"},
    {108, L"list__bgcolor", L"250, 250, 210"},
    {109, L"INIT_VARIABLE", L"10"},
    {110, L"log__Tabbar_bgcolor", L"25, 51, 77"},
    {111, L"log__Tabbar_fgcolor", L"255, 255, 255"},
    {112, L"log__Tabbar_status__bgcolor", L"47, 79, 79"},
    {113, L"log__Tabbar_status__fgcolor", L"255, 255, 0"},
    {114, L"log__NOT_matching_filter__fgcolor", L"139, 0, 0"},
    {115, L"log__IS__matching_filter__fgcolor", L"0, 100, 0"},
    {116, L"log__NOT_matching_filter__bgcolor", L"255, 255, 255"},
    {117, L"log__IS__matching_filter__bgcolor", L"255, 255, 255"},
    {118, L"log__Filter_button_bgcolor", L"0, 100, 0"},
    {119, L"log__Filter_button_fgcolor", L"255, 255, 255"},
    {120, L"log__panel_BACKGROUND", L"50, 50, 50"},
    {121, L"log__panel_TIMESTAMP", L"255, 255, 255"},
    {122, L"log__panel_NORMAL", L"0, 255, 255"},
    {123, L"log__panel_WARNING", L"255, 255, 0"},
    {124, L"log__panel_ERROR", L"255, 0, 0"},
    {125, L"misc__menu__fgcolor", L"255, 255, 255"},
    {126, L"misc__menu__bgcolor", L"25, 51, 77"},
    {127, L"misc__statusbar_top__fgcolor", L"255, 255, 255"},
    {128, L"misc__statusbar_top__bgcolor", L"47, 79, 79"},
    {129, L"misc__statusbar_bottom__fgcolor", L"173, 255, 47"},
    {130, L"misc__statusbar_bottom__bgcolor", L"0, 0, 0"},
    {131, L"misc__statusbar__send_fgcolor", L"255, 255, 255"},
    {132, L"misc__statusbar__send_bgcolor", L"0, 100, 0"},
    {133, L"misc__statusbar__recv_fgcolor", L"255, 255, 255"},
    {134, L"misc__statusbar__recv_bgcolor", L"0, 0, 139"},
    {135, L"misc__show_single_defaults_confirmation", L"true"},
    {136, L"misc__show_ALL_defaults_confirmation", L"true"},
    {137, L"misc__show_splash", L"true"},
    {138, L"misc__auto_connect_OnStartup", L"false"},
};

} // namespace

// A fresh install reads no file and writes none, stays dirty until committed, and creates its
// folder with owner-only access.
TEST(ClientConfig, FreshInstallHoldsEveryDefaultInKeyOrder)
{
    temp_folder tmp;
    client_tab tab;
    QUM__client_config config(true, tmp.wide());
    EXPECT_TRUE(config.is_dirty());
    // No pending line means the missing file was not logged as an error.
    EXPECT_EQ(client_log__pending_count(), 0u); // a missing file is no error
    // Only commit writes the file; building the config does not.
    EXPECT_FALSE(fs::exists(tmp.folder() / "client.arc"));
    // Masking with perms::all drops the set-id and sticky bits, so the check is exactly rwx for
    // the owner and nothing for anyone else.
    EXPECT_EQ((fs::status(tmp.folder()).permissions() & fs::perms::all), fs::perms::owner_all);

    // The names list and the variables vector both hold client_config__variable_count entries,
    // index for index.
    ASSERT_NE(config.names, nullptr);
    ASSERT_EQ(config.names->size(), client_config__variable_count);
    ASSERT_EQ(config.variables.size(), client_config__variable_count);
    EXPECT_EQ((*config.names)[0], L"SiteManager__packed");
    // name_index ties a field to its key, for example the first CPU colour to index 3, as in the
    // table.
    EXPECT_EQ(config.graph__cpu_colors[0].name_index, 3);
    EXPECT_EQ(config.misc__auto_connect_OnStartup.name_index, 138);
    for (const default_row& row : defaults_table) {
        SCOPED_TRACE(row.key);
        ASSERT_LT(row.index, config.variables.size());
        // Each row checks that lookup by index and by key reach the same variable, which holds the
        // default text and is not marked assigned.
        const FlaggedVar_Base* v = config.variables[row.index];
        EXPECT_EQ(v->name(*config.names), row.key);
        EXPECT_EQ(config.find(row.key), v);
        EXPECT_EQ(v->text(), row.text);
        EXPECT_FALSE(v->is_assigned());
        // color_cache is null for anything that is not a colour (see dst_address and the font size
        // below), so only colour rows compare the cache with the parsed default.
        if (const QColor* cache = config.color_cache(*v)) {
            QColor expected;
            ASSERT_TRUE(client_color__from_text(row.text, expected));
            EXPECT_EQ(rgb_of(*cache), rgb_of(expected));
        }
    }
    // Entry 19 is the last non-black CPU colour and entry 20 the first black one.
    EXPECT_EQ(config.graph__cpu_colors[19].value, L"128, 128, 128");
    EXPECT_EQ(config.graph__cpu_colors[20].value, L"0, 0, 0");
    EXPECT_EQ(rgb_of(config.graph__cpu_colors__cache[19]), qRgb(128, 128, 128));
    EXPECT_EQ(config.color_cache(config.dst_address), nullptr);
    EXPECT_EQ(config.color_cache(config.graph__key_font_size), nullptr);

    // The one default site.
    SiteManager__container sites;
    // Unpacking the default packed entry gives one site, DEFAULT, whose address and passphrase
    // equal table rows 1 and 2.
    EXPECT_TRUE(sites.unpack(config));
    EXPECT_EQ(sites.names(), std::vector<CStdStr<wchar_t>>{L"DEFAULT"});
    EXPECT_EQ(sites.get(L"DEFAULT").address, L"127.0.0.1:1021");
    EXPECT_EQ(sites.get(L"DEFAULT").passphrase, L"7_CalmAnySeas%");
}

TEST(ClientConfig, SavedFileIsPrivateAndRoundTripsNonAsciiText)
{
    temp_folder tmp;
    client_tab tab;
    // The text mixes characters outside ASCII, up to one beyond the Basic Multilingual Plane, with
    // a space and an '=', so that a lossy encoding or a naive key=value split on save or load
    // would change it.
    const CStdStr<wchar_t> phrase = L"\u00e4\u00f6\u00fc \u20ac\u5bc6\u7801 \U0001F511 =x";
    {
        QUM__client_config config(true, tmp.wide());
        config.passphrase.set(phrase);
        // The surrounding spaces do not survive: the reread address comes back trimmed.
        config.dst_address.set(L"  server.example:4000 ");
        config.graph__cpu_colors[63].set(L"1, 2, 3");
        config.list__font_size.set(14);
        config.misc__show_splash.set(false);
        // commit(nullptr) returns true on success and clears the dirty flag.
        ASSERT_TRUE(config.commit(nullptr));
        EXPECT_FALSE(config.is_dirty());
    }
    // The saved file is readable and writable by its owner only.
    EXPECT_EQ((fs::status(tmp.folder() / "client.arc").permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
    // No __temp file is left beside the saved file once commit returns.
    EXPECT_FALSE(fs::exists(tmp.folder() / "client.arc__temp"));

    QUM__client_config again(true, tmp.wide());
    // A file just written reads back clean: loading alone does not mark the config dirty.
    EXPECT_FALSE(again.is_dirty());
    EXPECT_EQ(again.passphrase.value, phrase);
    EXPECT_EQ(again.dst_address.value, L"server.example:4000");
    EXPECT_EQ(again.graph__cpu_colors[63].value, L"1, 2, 3");
    EXPECT_EQ(rgb_of(again.graph__cpu_colors__cache[63]), qRgb(1, 2, 3));
    EXPECT_EQ(again.list__font_size.value, 14u);
    EXPECT_FALSE(again.misc__show_splash.value);
    EXPECT_EQ(client_log__pending_count(), 0u);
}

// The defaults instance never reads the user's file, so a default is the
// table's whatever the user or the file holds.
TEST(ClientConfig, DefaultTextIgnoresUserValues)
{
    temp_folder tmp;
    client_tab tab;
    {
        QUM__client_config config(true, tmp.wide());
        config.list__bgcolor.set(L"1, 1, 1");
        ASSERT_TRUE(config.commit(nullptr));
    }
    QUM__client_config config(true, tmp.wide());
    EXPECT_EQ(config.list__bgcolor.value, L"1, 1, 1");
    config.list__bgcolor.set(L"9, 9, 9");
    // The value differs on disk and in memory, yet default_text still returns the table's text.
    EXPECT_EQ(FlaggedVar_Base::default_text(config.list__bgcolor), L"250, 250, 210");
    EXPECT_EQ(FlaggedVar_Base::default_text(config.graph__cpu_colors[5]), L"145, 30, 180");
    EXPECT_EQ(FlaggedVar_Base::default_text(config.misc__auto_connect_OnStartup), L"false");
    EXPECT_EQ(client_log__pending_count(), 0u);
}

// Every road by which a colour's text changes reaches its cache; the cache
// objects never move, since views keep pointers to them.
TEST(ClientConfig, EveryColourChangeReachesItsCache)
{
    temp_folder tmp;
    client_tab tab;
    QUM__client_config config(true, tmp.wide());
    // These addresses are taken before any change and checked after the reload, so the caches stay
    // in place through set, reset, restore_defaults and load.
    const QColor* list_bg = &config.list__bgcolor__cache;
    const QColor* cpu7 = &config.graph__cpu_colors__cache[7];
    ASSERT_EQ(config.color_cache(config.list__bgcolor), list_bg);
    ASSERT_EQ(config.color_cache(config.graph__cpu_colors[7]), cpu7);
    EXPECT_EQ(rgb_of(*list_bg), qRgb(250, 250, 210));

    // The typed setter also takes a parenthesised triple.
    config.list__bgcolor.set(L"(10, 20, 30)"); // typed setter
    EXPECT_EQ(rgb_of(*list_bg), qRgb(10, 20, 30));
    // The base-class text setter is the path a settings row takes; 0x10 reads as hex, so the cache
    // becomes (16, 0, 255).
    static_cast<FlaggedVar_Base&>(config.graph__cpu_colors[7]).set__text(L"0x10, 0, 255"); // as a row writes
    EXPECT_EQ(rgb_of(*cpu7), qRgb(16, 0, 255));

    // Resetting to the default refreshes the cache as well as the text.
    FlaggedVar_Base::reset_to_default(config.list__bgcolor);
    EXPECT_EQ(rgb_of(*list_bg), qRgb(250, 250, 210));

    config.list__bgcolor.set(L"40, 50, 60");
    config.graph__cpu_colors[7].set(L"70, 80, 90");
    // After a commit and restore_defaults, memory holds the defaults while the file keeps the
    // committed values; CPU colour 7 goes back to (240, 50, 230), table row 10.
    ASSERT_TRUE(config.commit(nullptr));
    config.restore_defaults();
    EXPECT_EQ(rgb_of(*list_bg), qRgb(250, 250, 210));
    EXPECT_EQ(rgb_of(*cpu7), qRgb(240, 50, 230));

    // load rereads the committed file, and each cache follows its text back to the saved colour.
    ASSERT_TRUE(config.load(config.path, nullptr));
    EXPECT_EQ(rgb_of(*list_bg), qRgb(40, 50, 60));
    EXPECT_EQ(rgb_of(*cpu7), qRgb(70, 80, 90));
    EXPECT_EQ(&config.list__bgcolor__cache, list_bg);
    EXPECT_EQ(&config.graph__cpu_colors__cache[7], cpu7);

    // A text that is no colour stays stored; the cache shows black.
    const struct {
        const wchar_t* text;
    } bad[] = {{L"300, 0, 0"}, {L"abc"}, {L"1, 2, 3, 4"}, {L"-1, 0, 0"}, {L""}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        // A valid colour is set first, so a black cache cannot be left over from the previous
        // case.
        config.list__bgcolor.set(L"40, 50, 60");
        config.list__bgcolor.set(c.text);
        EXPECT_EQ(config.list__bgcolor.value, c.text);
        EXPECT_EQ(rgb_of(*list_bg), qRgb(0, 0, 0));
    }
    config.list__bgcolor.set(L"a, b, c"); // three parts that read as 0
    EXPECT_EQ(rgb_of(*list_bg), qRgb(0, 0, 0));
}

TEST(ClientConfig, MalformedColourInFileIsKeptAndReported)
{
    temp_folder tmp;
    client_tab tab;
    {
        QUM__client_config config(true, tmp.wide());
        // Semicolons leave one part instead of three, which is the malformed case that gets
        // logged.
        config.log__panel_ERROR.set(L"255; 0; 0");
        // Three parts with one out of range: the cache shows black, but nothing is logged.
        config.log__panel_NORMAL.set(L"300, 0, 0");
        ASSERT_TRUE(config.commit(nullptr));
    }
    QUM__client_config config(true, tmp.wide());
    // Loading malformed colours neither rewrites them nor marks the config dirty.
    EXPECT_FALSE(config.is_dirty());
    EXPECT_EQ(config.log__panel_ERROR.value, L"255; 0; 0");
    EXPECT_EQ(rgb_of(config.log__panel_ERROR__cache), qRgb(0, 0, 0));
    EXPECT_EQ(rgb_of(config.log__panel_NORMAL__cache), qRgb(0, 0, 0));
    // The report was queued while the config loaded and is delivered only now.
    tab.attach();
    ASSERT_EQ(tab.lines.size(), 1u); // only the wrong count of parts is reported, as the rows do
    EXPECT_NE(tab.lines[0].find(L"RGB tuple is malformed: log__panel_ERROR"), std::wstring::npos);
    EXPECT_EQ(tab.levels[0], L"ERROR");
}

// Manual connect empties the stored address and passphrase, and the next
// commit stores them empty; off, it touches nothing.
TEST(ClientConfig, ManualConnectEmptiesTheStoredServer)
{
    temp_folder tmp;
    client_tab tab;
    {
        QUM__client_config config(true, tmp.wide());
        config.dst_address.set(L"10.0.0.5:2000");
        config.passphrase.set(L"secret");
        ASSERT_TRUE(config.commit(nullptr));
    }
    {
        QUM__client_config config(true, tmp.wide());
        // With auto connect off (the default) it returns false and changes nothing.
        EXPECT_FALSE(client_config__apply_manual_connect(config));
        EXPECT_EQ(config.dst_address.value, L"10.0.0.5:2000");
        EXPECT_EQ(config.passphrase.value, L"secret");
        EXPECT_FALSE(config.is_dirty());
        // Turns auto connect on, so the next instance empties the stored server.
        config.misc__auto_connect_OnStartup.set(true);
        ASSERT_TRUE(config.commit(nullptr));
    }
    {
        QUM__client_config config(true, tmp.wide());
        // With auto connect on it returns true and empties both values, which marks the config
        // dirty.
        EXPECT_TRUE(client_config__apply_manual_connect(config));
        EXPECT_EQ(config.dst_address.value, L"");
        EXPECT_EQ(config.passphrase.value, L"");
        EXPECT_TRUE(config.is_dirty());
        ASSERT_TRUE(config.commit(nullptr));
    }
    QUM__client_config config(true, tmp.wide());
    EXPECT_EQ(config.dst_address.value, L"");
    EXPECT_EQ(config.passphrase.value, L"");
    // It still returns true, but the values are already empty, so nothing changes and the config
    // stays clean.
    EXPECT_TRUE(client_config__apply_manual_connect(config));
    EXPECT_FALSE(config.is_dirty()) << "already empty: nothing to store";
}

// Before the main window exists the lines wait; its Client tab gets them in order.
TEST(ClientConfig, DamagedFileIsMovedAsideAndReportedInClientTab)
{
    temp_folder tmp;
    client_tab tab;
    fs::create_directories(tmp.folder());
    const fs::path file = tmp.folder() / "client.arc";
    // Bytes that cannot be read as an archive.
    std::ofstream(file, std::ios::binary) << "this is no archive";

    // The damaged file yields the defaults, marks the config dirty, and queues one line.
    QUM__client_config config(true, tmp.wide());
    EXPECT_TRUE(config.is_dirty());
    EXPECT_EQ(config.dst_address.value, L"127.0.0.1:1021");
    EXPECT_EQ(rgb_of(config.log__panel_WARNING__cache), qRgb(255, 255, 0));
    EXPECT_EQ(client_log__pending_count(), 1u);
    // The commit moves the damaged file aside before writing a new one, and queues a second line
    // naming where it went.
    ASSERT_TRUE(config.commit(nullptr));
    EXPECT_EQ(client_log__pending_count(), 2u);

    // The aside copy keeps the original bytes unchanged.
    std::ifstream aside(tmp.folder() / "client.arc.damaged", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "this is no archive");
    QUM__client_config reread(true, tmp.wide());
    // The newly written file rereads clean, so the damaged content is no longer read.
    EXPECT_FALSE(reread.is_dirty());

    // Attaching delivers both queued lines in the order they were raised, both at ERROR level, and
    // empties the queue.
    tab.attach();
    ASSERT_EQ(tab.lines.size(), 2u);
    EXPECT_EQ(tab.levels, (std::vector<std::wstring>{L"ERROR", L"ERROR"}));
    EXPECT_NE(tab.lines[0].find(L"QUM__client_config::QUM__client_config(bool)"), std::wstring::npos);
    EXPECT_NE(tab.lines[0].find(L"archive is damaged"), std::wstring::npos);
    EXPECT_NE(tab.lines[1].find(L"moved aside"), std::wstring::npos);
    EXPECT_NE(tab.lines[1].find(L"client.arc.damaged"), std::wstring::npos);
    EXPECT_EQ(client_log__pending_count(), 0u);
}

// A hand-edited file bypasses the settings rows' limits.
TEST(ClientConfig, DivisorsAndFontSizesAreBoundedWhereRead)
{
    // Each read clamps to its own range: plot spacing 1 to 500, dividers 1 to 100, font size 1 to
    // 200.
    temp_folder tmp;
    client_tab tab;
    QUM__client_config config(true, tmp.wide());
    const struct {
        unsigned stored, spacing, dividers, font;
    } cases[] = {
        {0, 1, 1, 1},         {1, 1, 1, 1},         {5, 5, 5, 5},         {100, 100, 100, 100},
        {101, 101, 100, 101}, {500, 500, 100, 200}, {501, 500, 100, 200}, {4294967295u, 500, 100, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // One stored value goes into all three variables, so each row checks three different
        // bounds.
        config.graph__vertical_pixels__plot_spacing.set(c.stored);
        config.graph__num_horizontal_dividers.set(c.stored);
        config.graph__timestamp_font_size.set(c.stored);
        EXPECT_EQ(client_config__plot_spacing(config), c.spacing);
        EXPECT_EQ(client_config__horizontal_dividers(config), c.dividers);
        EXPECT_EQ(client_config__font_size(config.graph__timestamp_font_size), c.font);
    }
}
