/*
 * Checks how the client finds and opens its README from the program's installed path. The path
 * goes from <prefix>/lib/qum/<program> to <prefix>/share/doc/qum/README.md. Opening logs a NORMAL
 * line, then either hands a local-file URL to the given opener or, when the file is absent, logs a
 * WARNING and opens nothing.
 */
#include "client/app/help_pages.h"
#include "tests/client/net/client_log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

TEST(HelpPages, DocumentationBesideTheInstalledProgram)
{
    EXPECT_EQ(client__documentation_file("/usr/local/lib/qum/QUM_Client"),
              "/usr/local/share/doc/qum/README.md");
    // A blank in the prefix is kept as it is.
    EXPECT_EQ(client__documentation_file("/opt/q m/lib/qum/QUM_Client"), "/opt/q m/share/doc/qum/README.md");
    EXPECT_EQ(client__documentation_file(""), "");
}

// Found: logged and opened as a local file. Missing: logged, a WARNING, and
// nothing opened.
TEST(HelpPages, OpensOnlyWhatIsInstalled)
{
    // The process id keeps parallel runs apart, and the removal clears what an earlier run left
    // behind.
    const fs::path prefix = fs::temp_directory_path() / ("qum_help_" + std::to_string(getpid()));
    fs::remove_all(prefix);
    fs::create_directories(prefix / "lib/qum");
    const std::string program = (prefix / "lib/qum/QUM_Client").string();
    std::vector<QUrl> opened;
    // Records each URL instead of opening it, and reports success.
    const client__url_opener opener = [&](const QUrl& url) {
        opened.push_back(url);
        return true;
    };
    client_log_capture log;

    EXPECT_FALSE(client__open_documentation(L"H::f()", L"Opening Online Documentation", opener, program));
    EXPECT_TRUE(opened.empty());
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, L"NORMAL");
    EXPECT_NE(lines[0].text.find(L"H::f() --> Opening Online Documentation"), std::wstring::npos);
    EXPECT_EQ(lines[1].level, L"WARNING");
    EXPECT_NE(lines[1].text.find(L"is missing"), std::wstring::npos);

    // Only now does the README exist, so the same call succeeds and logs no warning.
    fs::create_directories(prefix / "share/doc/qum");
    std::ofstream(prefix / "share/doc/qum/README.md") << "# QUM\n";
    EXPECT_TRUE(client__open_documentation(L"H::f()", L"Opening Kelvox Discussion", opener, program));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0],
              QUrl::fromLocalFile(QString::fromStdString((prefix / "share/doc/qum/README.md").string())));
    lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find(L"Opening Kelvox Discussion"), std::wstring::npos);
    fs::remove_all(prefix);
}

} // namespace
