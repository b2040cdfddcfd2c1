/*
 * Checks the general and profile config archives in a temporary folder: a first start makes a
 * private folder and writes defaults only at commit, and a reload reads them back clean. Further
 * cases cover the default firewall text, the round trip of the longest firewall texts, and a
 * damaged archive that falls back to defaults without the built-in passphrase and is moved aside
 * only once its replacement was written, including a forked child under a file-size limit. The
 * remaining cases cover an unchecked port and the warning while the built-in passphrase is in
 * force. Each object reads its archive when built, is_dirty tells whether a commit is due and
 * commit writes.
 */
#include "server/server_config.h"
#include "server_files_fixture.h"

#include "foundation/text.h"
#include "protocol/firewall_rule.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
fs::perms perms_of(const fs::path& p)
{
    // Masks to the 0777 bits, so setuid, setgid and sticky bits take no part in the comparisons.
    return fs::status(p).permissions() & fs::perms::all;
}
} // namespace

TEST(ServerConfig, FirstStartCreatesPrivateFolderAndWritesDefaults)
{
    temp_folder tmp;
    // A nested folder that does not exist yet, so every level must be created by the constructor.
    const fs::path folder = tmp.root / "docs/Bellcastworks/QUM/server";
    const CStdStr<wchar_t> dir = ss_utf8_to_wide(folder.string()) + L"/";
    log_capture log;
    {
        QUM__server_config__GENERAL general(log.callback(), dir);
        QUM__server_config__PROFILE profile(log.callback(), dir);
        EXPECT_TRUE(log.lines.empty()); // a missing file is no error
        ASSERT_TRUE(fs::is_directory(folder));
        // Owner read, write and search only, nothing for group or others.
        EXPECT_EQ(perms_of(folder), fs::perms::owner_all);
        EXPECT_FALSE(fs::exists(folder / "server.arc")); // written at the next save
        // Defaults not yet on disk leave both objects dirty, which is what makes the commits below
        // write them.
        ASSERT_TRUE(general.is_dirty());
        ASSERT_TRUE(profile.is_dirty());
        ASSERT_TRUE(general.commit(nullptr));
        ASSERT_TRUE(profile.commit(nullptr));
    }
    for (const char* name : {"server.arc", "profile.arc"})
        EXPECT_EQ(perms_of(folder / name), fs::perms::owner_read | fs::perms::owner_write) << name;

    // Built from the files just written, so neither object is dirty.
    QUM__server_config__GENERAL general(log.callback(), dir);
    QUM__server_config__PROFILE profile(log.callback(), dir);
    EXPECT_FALSE(general.is_dirty());
    EXPECT_FALSE(profile.is_dirty());
    EXPECT_EQ(general.SERVER__port.value, 1021u);
    EXPECT_EQ(general.SERVER__encryption_phrase.value, L"7_CalmAnySeas%");
    // The archive keeps a text's lines trimmed and without the final line end.
    CStdStr<wchar_t> stored_rules;
    // Builds the expected stored value: each line trimmed, joined by CR LF, no final line end.
    for (const auto& line : ss_split(server_config__default_firewall_text(), L"\r\n", true))
        stored_rules += (stored_rules.empty() ? L"" : L"\r\n") + ss_trim(line);
    EXPECT_EQ(general.SERVER__whitelist_blacklist.value, stored_rules);
    EXPECT_EQ(profile.SERVER__rules_parallel.value, L"");
    EXPECT_EQ(profile.SERVER__rules_topdown.value, L"");
    // Variable names and order as the archive stores them.
    const CStdStr<wchar_t> text = general.archive_text();
    // Position 0 means the archive text begins with port, then passphrase, then the firewall text,
    // in that order.
    EXPECT_EQ(text.find(L"SERVER__port = 1021\r\nSERVER__encryption_phrase = 7_CalmAnySeas%\r\n"
                        L"SERVER__whitelist_blacklist = // This settings tab"),
              0u);
    EXPECT_EQ(profile.archive_text(), L"SERVER__rules_parallel = \r\nSERVER__rules_topdown = \r\n");
    EXPECT_TRUE(log.lines.empty());
}

TEST(ServerConfig, DefaultFirewallTextSurvivesClientEdits)
{
    temp_folder tmp;
    QUM__server_config__GENERAL general(QUM__server_config__GENERAL::default_log_callback, tmp.wide());
    const CStdStr<wchar_t>& text = server_config__default_firewall_text();
    const auto lines = ss_split(text, L"\r\n");
    // The text ends in CR LF, so splitting gives 13 lines and an empty 14th piece.
    ASSERT_EQ(lines.size(), 14u); // 13 lines, each ended by CR LF
    EXPECT_EQ(lines.back(), L"");
    EXPECT_EQ(lines[0], L"// This settings tab defines a list of rules that can either accept or reject "
                        L"client-connections");
    EXPECT_EQ(lines[2], L"// ");
    EXPECT_EQ(lines[3], L"// For example: ");
    EXPECT_EQ(lines[9],
              L"// -Connections from loopback are allowed, (unwritten rule) for initial configuration and "
              L"as an anti-lockout");
    EXPECT_EQ(lines[11],
              L"// **In otherwords, if no rules are specified then only connections from loopback are "
              L"allowed**");
    EXPECT_EQ(lines[12], L"// ");

    general.SERVER__whitelist_blacklist.set(L"allow => *.*.*.*");
    // The defaults function returns the built-in text even after the stored value was changed.
    EXPECT_EQ(server_config__whitelist_blacklist__defaults(general), text);
}

// The longest firewall text accepted, in the shape that makes the largest
// archive text (every line break a 48-character marker), and a text of many
// short rules: each is saved and read back as the firewall's text in force.
TEST(ServerConfig, LongestFirewallTextsSaveAndLoadWhole)
{
    const CStdStr<wchar_t> first = L"allow => 127.*.*.*", last = L"block => 10.*.*.*";
    CStdStr<wchar_t> line_breaks = first;
    // Fills the space between the two rules with line breaks, so the text is exactly
    // firewall_rule__text_limit characters long.
    line_breaks.append(firewall_rule__text_limit - first.size() - last.size(), L'\n');
    line_breaks += last;
    CStdStr<wchar_t> rules;
    // Adds rules until fewer than 40 characters remain; the modulo terms keep each octet in range,
    // e.g. i = 201 gives "deny => 10.1.1.* // 201".
    for (int i = 0; rules.size() + 40 < firewall_rule__text_limit; ++i)
        rules += ssformat(L"deny => 10.%i.%i.* // %i\r\n", i % 200, i / 200 % 250, i);
    rules += last;
    for (const CStdStr<wchar_t>* text : {&line_breaks, &rules}) {
        SCOPED_TRACE(text == &rules ? "rules" : "line breaks");
        firewall_rule__list in_force;
        // An empty return means the text parsed without error.
        ASSERT_EQ(in_force.load_text(*text), L"");
        temp_folder tmp;
        {
            QUM__server_config__GENERAL general(QUM__server_config__GENERAL::default_log_callback,
                                                tmp.wide());
            general.SERVER__whitelist_blacklist.set(in_force.to_text());
            ASSERT_TRUE(general.commit(nullptr));
        }
        QUM__server_config__GENERAL general(QUM__server_config__GENERAL::default_log_callback, tmp.wide());
        EXPECT_FALSE(general.is_dirty()) << "read whole";
        const CStdStr<wchar_t>& back = general.SERVER__whitelist_blacklist.value;
        // Compared after normalizing line ends, since the archive may store them differently from
        // the input.
        EXPECT_TRUE(ss_normalize_newlines(back) == ss_normalize_newlines(*text)) << back.size();
        firewall_rule__list reloaded;
        EXPECT_EQ(reloaded.load_text(back), L"");
        bool decided = false;
        // Both texts end with a rule blocking 10.*.*.*, so the address is refused and a rule
        // decided it.
        EXPECT_FALSE(reloaded.allows(L"10.1.2.3", decided));
        EXPECT_TRUE(decided);
    }
}

TEST(ServerConfig, DamagedFileLogsOnceAndFallsBackToDefaultsButNotToTheBuiltInPassphrase)
{
    temp_folder tmp;
    tmp.write(tmp.root / "server.arc", "not an archive at all");
    log_capture log;
    QUM__server_config__GENERAL general(log.callback(), tmp.wide());
    // One ERROR line naming the constructor and the damage, not one per field.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.levels[0], L"ERROR");
    EXPECT_NE(log.lines[0].find(L"QUM__server_config__GENERAL::QUM__server_config__GENERAL(...) --> "),
              std::wstring::npos);
    EXPECT_NE(log.lines[0].find(L"archive is damaged"), std::wstring::npos);
    EXPECT_EQ(general.SERVER__port.value, 1021u);
    EXPECT_TRUE(general.is_dirty());
    // The damaged file yields default fields but no passphrase at all, not the built-in one.
    EXPECT_TRUE(server_config__passphrase_missing(general));
    EXPECT_FALSE(server_config__uses_default_passphrase(general));
    const std::wstring before_save =
        server_config__passphrase_missing_text(general, L"/opt/qum/credentials.txt");
    // Before the save, the text says the archive could not be read.
    EXPECT_NE(before_save.find(L"\"" + tmp.wide() + L"/server.arc\" could not be read."), std::wstring::npos)
        << before_save;

    // The save moves the file aside and writes one without a passphrase, so
    // the next start has none either.
    ASSERT_TRUE(general.commit(nullptr));
    const std::wstring text = server_config__passphrase_missing_text(general, L"/opt/qum/credentials.txt");
    // After the save the text names the aside copy, the given credentials path and the line to
    // add.
    EXPECT_NE(text.find(L"moved aside to \"" + tmp.wide() + L"/server.arc.damaged\""), std::wstring::npos)
        << text;
    EXPECT_NE(text.find(L"\"/opt/qum/credentials.txt\""), std::wstring::npos) << text;
    EXPECT_NE(text.find(L"passphrase = <your passphrase>"), std::wstring::npos) << text;
    {
        std::ifstream aside(tmp.root / "server.arc.damaged", std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(aside)), {}), "not an archive at all");
    }
    QUM__server_config__GENERAL restarted(log.callback(), tmp.wide());
    // The replacement file reads cleanly yet still holds no passphrase.
    EXPECT_FALSE(restarted.is_dirty());
    EXPECT_TRUE(server_config__passphrase_missing(restarted));
    EXPECT_NE(server_config__passphrase_missing_text(restarted, L"x").find(L"holds none"),
              std::wstring::npos);

    // A missing file is a first start: the built-in passphrase, as shipped.
    temp_folder fresh;
    QUM__server_config__GENERAL first(log.callback(), fresh.wide());
    EXPECT_FALSE(server_config__passphrase_missing(first));
    EXPECT_TRUE(server_config__uses_default_passphrase(first));
}

// A disk that takes no more bytes (a file-size limit in a child stands for
// it): the unreadable file must stay where it is, so every start stays
// locked, and be moved aside only once its replacement could be written.
TEST(ServerConfig, UnreadableFileStaysInPlaceAndLockedWhileTheDiskIsFull)
{
    temp_folder tmp;
    const std::string damaged = "not an archive at all";
    tmp.write(tmp.root / "server.arc", damaged);
    const auto read = [](const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), {});
    };

    // Forked so that the file-size limit binds only the child.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Ignored so that a write past the limit fails with an error instead of ending the child.
        signal(SIGXFSZ, SIG_IGN);
        // 8 bytes is too few for any replacement archive, so every save in the child must fail.
        const rlimit full{8, 8};
        if (setrlimit(RLIMIT_FSIZE, &full) != 0)
            _exit(90);
        // Two starts in a row: each must be locked and each save must fail; the exit code names
        // the start that went wrong.
        for (int start = 0; start < 2; ++start) {
            QUM__server_config__GENERAL general(nullptr, tmp.wide());
            if (!server_config__passphrase_missing(general))
                _exit(10 + start);
            if (general.commit(nullptr))
                _exit(20 + start);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "10+n: start n was not locked; 20+n: its save did not fail";
    // The failed saves left the unreadable file untouched and moved nothing aside.
    EXPECT_EQ(read(tmp.root / "server.arc"), damaged);
    EXPECT_FALSE(fs::exists(tmp.root / "server.arc.damaged"));

    // Space again: the save keeps the unreadable file aside and the new one
    // holds no passphrase, so the start after it is locked as well.
    {
        // The parent has no size limit, so this save succeeds and the unreadable file is moved
        // aside.
        QUM__server_config__GENERAL general(nullptr, tmp.wide());
        EXPECT_TRUE(server_config__passphrase_missing(general));
        ASSERT_TRUE(general.commit(nullptr));
    }
    EXPECT_EQ(read(tmp.root / "server.arc.damaged"), damaged);
    QUM__server_config__GENERAL restarted(nullptr, tmp.wide());
    EXPECT_FALSE(restarted.is_dirty()) << "the new file reads";
    EXPECT_TRUE(server_config__passphrase_missing(restarted));
}

TEST(ServerConfig, PortIsStoredWithoutRangeCheck)
{
    temp_folder tmp;
    {
        QUM__server_config__GENERAL general(QUM__server_config__GENERAL::default_log_callback, tmp.wide());
        // 70000 is beyond the 16-bit port range yet is saved and read back as it is.
        general.SERVER__port.set(70000);
        ASSERT_TRUE(general.commit(nullptr));
    }
    QUM__server_config__GENERAL general(QUM__server_config__GENERAL::default_log_callback, tmp.wide());
    EXPECT_EQ(general.SERVER__port.value, 70000u);
}

TEST(ServerConfig, WarnsWhileTheBuiltInPassphraseIsInForce)
{
    temp_folder tmp;
    QUM__server_config__GENERAL general(QUM__server_config__GENERAL::default_log_callback, tmp.wide());
    log_capture log;
    // Returns true and logs one WARNING that names the credentials path and never the passphrase
    // itself.
    EXPECT_TRUE(server_config__warn_default_passphrase(general, log.callback(), L"/opt/qum/credentials.txt"));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.levels[0], L"WARNING");
    EXPECT_NE(log.lines[0].find(L"built-in default"), std::wstring::npos);
    EXPECT_NE(log.lines[0].find(L"\"/opt/qum/credentials.txt\""), std::wstring::npos);
    EXPECT_EQ(log.lines[0].find(L"7_CalmAnySeas%"), std::wstring::npos); // never the secret itself

    general.SERVER__encryption_phrase.set(L"my own");
    // With a passphrase of one's own there is no warning and nothing is logged.
    EXPECT_FALSE(server_config__warn_default_passphrase(general, log.callback(), L"x"));
    EXPECT_EQ(log.lines.size(), 1u);
}
