/*
 * Tests the two-tab log container on its own, built on a plain owner widget with a configuration
 * kept in a per-process temporary folder. Each test gets a fresh panel. The fixture swaps the
 * export file chooser for one that returns `chosen`, so setting `chosen` stands for a user picking
 * a file and resetting it stands for a cancel; the previous chooser comes back at the end. The
 * cases cover tab switching and layout, filter colours, the row cap, export bytes and failures,
 * and colour and font settings.
 */
#include "client/app/log_panel.h"

#include "client/config/client_config.h"
#include "client/widgets/log_display__impl.h"
#include "client/widgets/simple_blitter.h"
#include "foundation/encoding.h"
#include "foundation/logbuf.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

// A row holding only a text part, with no colour part.
logbuf line(const std::wstring& text)
{
    return logbuf().append(logbuf::text(text));
}

struct LogPanelTest : ::testing::Test {
    LogPanelTest()
    {
        fs::create_directories(folder);
        owner.resize(600, 300);
        // The chooser is replaced for the life of the test; the old one is kept for the
        // destructor.
        chooser_before = client_logger__set_file_chooser(
            [this](QWidget*, const QString&) -> std::optional<QString> { return chosen; });
    }
    ~LogPanelTest() override
    {
        client_logger__set_file_chooser(chooser_before);
        fs::remove_all(folder);
    }
    // Binary, so CR LF and the UTF-8 mark arrive byte for byte.
    std::string read_file(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The pid in the name keeps test processes running at once apart.
    fs::path folder = fs::temp_directory_path() / ("qum_log_panel_" + std::to_string(::getpid()));
    QUM__client_config config{true, CStdStr<wchar_t>(folder.wstring() + L"/")};
    QWidget owner;
    // Declared after owner and config, so it is built with both present and destroyed before them.
    client_logger_container panel{&owner, config};
    // Left empty, the chooser reports a cancel.
    std::optional<QString> chosen;
    client_logger__file_chooser chooser_before;
};

TEST_F(LogPanelTest, StartsOnServerAndTabsSwitchPanesAndLabel)
{
    EXPECT_EQ(panel.tab_bar().count(), 2);
    EXPECT_EQ(panel.tab_bar().tabText(0), "Server");
    EXPECT_EQ(panel.tab_bar().tabText(1), "Client");
    EXPECT_EQ(panel.status_label().get_text(), "Server Log");
    EXPECT_TRUE(panel.server_pane().parentWidget()->isVisibleTo(&owner));
    EXPECT_FALSE(panel.client_pane().parentWidget()->isVisibleTo(&owner));
    panel.tab_bar().setCurrentIndex(1);
    EXPECT_EQ(panel.status_label().get_text(), "Client Log");
    EXPECT_TRUE(panel.client_pane().parentWidget()->isVisibleTo(&owner));
    EXPECT_FALSE(panel.server_pane().parentWidget()->isVisibleTo(&owner));
    // The filter row is 30 pixels at the top of the page, the button 100 at its right.
    client__logger__Impl& pane = panel.client_pane();
    EXPECT_EQ(pane.filter_row()->height(), 30);
    EXPECT_EQ(pane.geometry().top(), 30);
    EXPECT_EQ(pane.apply_button()->width(), 100);
    EXPECT_EQ(pane.apply_button()->geometry().right(), pane.filter_row()->width() - 1);
    // Shrinking the row to 80 pixels, less than the 100-pixel button, leaves the box 0 wide.
    pane.filter_row()->resize(80, 30);
    EXPECT_EQ(pane.filter_box()->width(), 0);
}

// The box shows whether its text is the filter in effect; Enter and Apply
// apply it and refilter the pane.
TEST_F(LogPanelTest, FilterColoursFollowTheAppliedText)
{
    client__logger__Impl& pane = panel.server_pane();
    // Both read the palette on each call, so each check sees the colours after the latest change.
    auto base = [&] { return pane.filter_box()->palette().color(QPalette::Base); };
    auto text = [&] { return pane.filter_box()->palette().color(QPalette::Text); };
    const QColor is_fg = config.log__IS__matching_filter__fgcolor__cache;
    const QColor not_fg = config.log__NOT_matching_filter__fgcolor__cache;
    ASSERT_NE(is_fg, not_fg);
    EXPECT_EQ(text(), is_fg) << "empty box, empty filter";
    EXPECT_EQ(base(), config.log__IS__matching_filter__bgcolor__cache);

    pane.filter_box()->setText("firefox");
    EXPECT_EQ(text(), not_fg);
    EXPECT_EQ(base(), config.log__NOT_matching_filter__bgcolor__cache);
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QApplication::sendEvent(pane.filter_box(), &enter);
    EXPECT_EQ(pane.applied_filter(), L"firefox");
    EXPECT_EQ(pane.get_filter(), L"firefox");
    EXPECT_EQ(pane.filter_box()->text(), "firefox") << "Enter never enters the box";
    EXPECT_EQ(text(), is_fg);

    pane.filter_box()->setText("firefo");
    EXPECT_EQ(text(), not_fg);
    pane.filter_box()->setText("firefox");
    EXPECT_EQ(text(), is_fg) << "the applied text typed back";

    pane.filter_box()->clear();
    pane.apply_button()->click();
    EXPECT_FALSE(pane.has_filter());
    EXPECT_EQ(text(), is_fg);
}

TEST_F(LogPanelTest, EachPaneKeepsTheNewestTwoThousandRows)
{
    // 2,001 rows into a pane that keeps 2,000: row 0 goes and row 1 becomes the first. The CR LF
    // in the searches makes them exact, so "row 1" cannot match the start of "row 10".
    for (int i = 0; i < 2001; ++i)
        panel.add__server(line(L"row " + std::to_wstring(i)), false);
    client__logger__Impl& pane = panel.server_pane();
    EXPECT_EQ(pane.count(), 2000u);
    const CStdStr<wchar_t> all = pane.get_text();
    EXPECT_EQ(all.find(L"row 0\r\n"), std::wstring::npos);
    EXPECT_EQ(all.rfind(L"row 1\r\n", 0), 0u) << "the oldest went";
    EXPECT_EQ(panel.client_pane().count(), 0u) << "the other pane is apart";
}

// Every stored row, hidden ones included, each ending CR LF after the UTF-8 mark.
TEST_F(LogPanelTest, ExportWritesTheMarkAndEveryRowWithCrLf)
{
    // U+00E9 is written as the UTF-8 bytes C3 A9; the filter applied below hides "second", yet the
    // export still holds it.
    panel.add__server(line(L"first \u00e9"), false);
    panel.add__server(line(L"second"), false);
    panel.server_pane().filter_box()->setText("first");
    panel.server_pane().apply();
    const fs::path target = folder / "server log.txt";
    chosen = QString::fromStdString(target.string());
    panel.export__server();
    EXPECT_EQ(read_file(target), "\xEF\xBB\xBF"
                                 "first \xC3\xA9\r\nsecond\r\n");
    const CStdStr<wchar_t> client_text = panel.client_pane().get_text();
    EXPECT_NE(client_text.find(L"Successfully wrote log contents to \"" + target.wstring() + L"\""),
              std::wstring::npos);

    // An empty pane gives the mark alone.
    const fs::path empty = folder / "empty.txt";
    chosen = QString::fromStdString(empty.string());
    panel.clear__server();
    panel.export__server();
    EXPECT_EQ(read_file(empty), "\xEF\xBB\xBF");
}

TEST(LogPanelExport, ChosenNameWithoutASuffixGetsTxt)
{
    // A suffix is added only when the last path part has no dot: "dir.d" gains one, while
    // ".hidden", "log.", a trailing slash and the empty name stay as they are.
    const struct {
        const char *chosen, *written;
    } cases[] = {
        {"/home/u/log", "/home/u/log.txt"},
        {"/home/u/log.txt", "/home/u/log.txt"},
        {"/home/u/log.csv", "/home/u/log.csv"},
        {"/home/u/dir.d/log", "/home/u/dir.d/log.txt"},
        {"/home/u/.hidden", "/home/u/.hidden"},
        {"/home/u/log.", "/home/u/log."},
        {"/home/u/", "/home/u/"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(client_logger__with_default_suffix(QString::fromUtf8(c.chosen)).toStdString(), c.written)
            << c.chosen;
}

TEST_F(LogPanelTest, ExportFailuresAndCancelAreReportedInTheClientTab)
{
    panel.add__client(line(L"x"), false);
    // The folder "missing" does not exist, so the open fails, and the export must not create it.
    chosen = QString::fromStdString((folder / "missing" / "log.txt").string());
    panel.export__client();
    const CStdStr<wchar_t> text = panel.client_pane().get_text();
    EXPECT_NE(
        text.find(L"Could not open \"" + (folder / "missing" / "log.txt").wstring() + L"\" for writing"),
        std::wstring::npos);
    EXPECT_FALSE(fs::exists(folder / "missing"));

    // A device that takes no bytes: the open works, the write does not.
    EXPECT_EQ(client_logger__write_export("/dev/full", "rows\r\n"), 2);
    chosen = QStringLiteral("/dev/full");
    panel.export__client();
    EXPECT_NE(panel.client_pane().get_text().find(L"Could not write log contents to \"/dev/full\""),
              std::wstring::npos);

    const uint32_t rows = panel.client_pane().count();
    // With no file chosen, the export only adds one row to the Client pane.
    chosen.reset();
    panel.export__client();
    EXPECT_EQ(panel.client_pane().count(), rows + 1) << "a cancel adds one empty row";
}

// Level colours are bound to the configuration: a changed colour shows
// without apply_settings; the font size follows apply_settings.
TEST_F(LogPanelTest, ColoursBoundToTheConfigurationAndFontApplied)
{
    client__logger__Impl& pane = panel.server_pane();
    EXPECT_EQ(pane.get_color__named(L"NORMAL"), QColor(0, 255, 255));
    EXPECT_EQ(pane.get_color__named(L"TIMESTAMP"), QColor(255, 255, 255));
    // Setting the configured colour string changes the colour at once, with no apply call.
    config.log__panel_NORMAL.set(L"1, 2, 3");
    EXPECT_EQ(pane.get_color__named(L"NORMAL"), QColor(1, 2, 3));
    config.INIT_VARIABLE.set(17);
    panel.apply_settings();
    EXPECT_EQ(pane.impl().font().pointSize(), 17);
    EXPECT_EQ(panel.client_pane().impl().font().pointSize(), 17);
}

// The stored font size is the panes' from the start: a new user who chose 14
// and restarted sees 14, not the default until the settings are applied again.
TEST_F(LogPanelTest, StoredFontSizeIsAppliedAtStart)
{
    const int default_height = panel.server_pane().impl().line_height();
    // Committed to the folder, so a second configuration read from there gives back 14.
    config.INIT_VARIABLE.set(14);
    CStdStr<wchar_t> message;
    ASSERT_TRUE(config.commit(&message)) << ss_wide_to_utf8(message);

    QUM__client_config stored{true, CStdStr<wchar_t>(folder.wstring() + L"/")};
    ASSERT_EQ(stored.INIT_VARIABLE.value, 14u);
    QWidget other;
    // A fresh container on another owner, built only from the stored configuration.
    client_logger_container started{&other, stored};
    for (client__logger__Impl* pane : {&started.server_pane(), &started.client_pane()}) {
        EXPECT_EQ(pane->impl().font().pointSize(), 14);
        EXPECT_GT(pane->impl().line_height(), default_height);
    }
}

} // namespace
