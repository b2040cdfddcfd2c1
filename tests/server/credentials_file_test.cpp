/*
 * Tests how a credentials file sets the server's port and passphrase. credentials_file__apply
 * parses text into a QUM__server_config__GENERAL and returns how many lines it applied, while
 * credentials_file__apply_at_start also checks the file can be trusted, saves the config and
 * removes the file, logging each step through the fixture's log_capture.
 * credentials_file__distrust_reason judges an owned_file__info against the caller's uid and
 * returns an empty string when the file is trusted. Each config is built on the fixture's server
 * folder, so a new one reloads what an earlier one saved; defaults are port 1021 and a fixed
 * passphrase.
 */
#include "server/credentials_file.h"
#include "server/server_config.h"
#include "server_files_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// Each test gets its own temp folder, so the credentials file and the server folder start out
// absent.
struct Credentials : ::testing::Test {
    temp_folder tmp;
    log_capture log;
    CriticalSection_Wrapper config_lock;
    fs::path file() const { return tmp.root / "credentials.txt"; }
    CStdStr<wchar_t> file_wide() const { return ss_utf8_to_wide(file().string()); }
    CStdStr<wchar_t> config_dir() const { return tmp.wide("server") + L"/"; }

    // Writes the file, then sets its mode, 0600 unless given, so the trust check sees exactly that
    // mode.
    void place(const std::string& text, mode_t mode = 0600)
    {
        tmp.write(file(), text);
        ::chmod(file().c_str(), mode);
    }
    bool run(QUM__server_config__GENERAL& config)
    {
        // The last argument is the context that prefixes each log line, as in
        // "CQUM_Server__Impl::start() --> Read credentials file".
        return credentials_file__apply_at_start(config, config_lock, file_wide(), log.callback(),
                                                L"CQUM_Server__Impl::start()");
    }
    bool logged(size_t i, const std::wstring& part) const
    {
        // Checks the index first, so a line that was never logged counts as not matching instead
        // of reading past the end.
        return i < log.lines.size() && log.lines[i].find(part) != std::wstring::npos;
    }
};

} // namespace

TEST_F(Credentials, LinesApplyAsTheKeysSay)
{
    const struct {
        const char* text;
        uint32_t applied;
        unsigned port;
        const wchar_t* passphrase;
    } cases[] = {
        {"port = 70000", 1, 1021, L"7_CalmAnySeas%"},
        {"port = 5000\npassphrase = s3cret", 2, 5000, L"s3cret"},
        {"Port = 5000\nPASSPHRASE = x", 2, 5000, L"x"},
        {"passphrase=x\nport=5000", 0, 1021, L"7_CalmAnySeas%"},
        {"// port = 5000\n\t port = 4000 \t// the new one", 1, 4000, L"7_CalmAnySeas%"},
        {"passphrase =  a = b  ", 1, 1021, L"a = b"},
        {"passphrase = x//y", 1, 1021, L"x"},
        {"port = abc", 1, 0, L"7_CalmAnySeas%"},
        {"port = 1\nport = 2", 2, 2, L"7_CalmAnySeas%"},
        {"user = bob\n\n   \t\n// only comments", 0, 1021, L"7_CalmAnySeas%"},
    };
    // Rows show the rules: keys match in any case, a key needs spaces around its "=" as
    // "passphrase=x" counts for nothing, the value starts after the first " = ", is trimmed and is
    // cut at "//", and later lines override earlier ones. Unknown keys, blank lines and comments
    // count for nothing. A line counts even when its value leaves the port unchanged, as 70000
    // leaves 1021, or sets it to 0, as "abc" does.
    for (const auto& c : cases) {
        // A fresh config per row, so no row sees values set by an earlier one.
        QUM__server_config__GENERAL config(QUM__server_config__GENERAL::default_log_callback, config_dir());
        EXPECT_EQ(credentials_file__apply(config, ss_utf8_to_wide(c.text)), c.applied) << c.text;
        EXPECT_EQ(config.SERVER__port.value, c.port) << c.text;
        EXPECT_EQ(config.SERVER__encryption_phrase.value, c.passphrase) << c.text;
    }
}

TEST_F(Credentials, AppliedFileIsSavedThenDeleted)
{
    // The leading bytes and CRLF line ends must not stop either line from applying.
    place("\xEF\xBB\xBFport = 5000\r\npassphrase = new phrase\r\n");
    {
        QUM__server_config__GENERAL config(QUM__server_config__GENERAL::default_log_callback, config_dir());
        EXPECT_TRUE(run(config));
        // Not dirty means the config was already saved during the run.
        EXPECT_FALSE(config.is_dirty());
    }
    EXPECT_FALSE(fs::exists(file()));
    // Three lines, for read, save and removal at the levels checked below; the passphrase's value
    // must appear in none of them.
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_TRUE(logged(0, L"CQUM_Server__Impl::start() --> Read credentials file \"" + file_wide() + L"\""));
    EXPECT_TRUE(logged(1, L"Wrote config to"));
    EXPECT_TRUE(logged(2, L"Successfully removed credentials file \"" + file_wide() + L"\""));
    EXPECT_EQ(log.levels, (std::vector<std::wstring>{L"WARNING", L"NORMAL", L"WARNING"}));
    for (const auto& line : log.lines)
        EXPECT_EQ(line.find(L"new phrase"), std::wstring::npos);

    // A new config on the same folder reads the saved values back, showing that the save reached
    // disk.
    QUM__server_config__GENERAL reloaded(QUM__server_config__GENERAL::default_log_callback, config_dir());
    EXPECT_EQ(reloaded.SERVER__port.value, 5000u);
    EXPECT_EQ(reloaded.SERVER__encryption_phrase.value, L"new phrase");
}

TEST_F(Credentials, FileOthersCouldReadIsAppliedWithAWarningThatItsPassphraseWasExposed)
{
    // Group-readable and other-readable files are still applied and removed, but the second log
    // line warns that the passphrase was exposed.
    for (const mode_t mode : {0640, 0604}) {
        place("passphrase = read by others\n", mode);
        log.lines.clear();
        QUM__server_config__GENERAL config(QUM__server_config__GENERAL::default_log_callback, config_dir());
        EXPECT_TRUE(run(config)) << mode;
        EXPECT_EQ(config.SERVER__encryption_phrase.value, L"read by others");
        EXPECT_FALSE(fs::exists(file()));
        // The mode is written in octal digit by digit: 0640 is 416, so 416/64 = 6, 416/8%8 = 4 and
        // 416%8 = 0 give "(mode 0640)".
        EXPECT_TRUE(logged(1, L"was readable by group or others (mode 0" + std::to_wstring(mode / 64) +
                                  std::to_wstring(mode / 8 % 8) + std::to_wstring(mode % 8) +
                                  L"): its passphrase may have been read"))
            << mode;
    }
}

// Sets or clears the immutable flag of a folder: nobody, root included, can
// remove an entry from it while set. False where the file system has no such
// flag or the caller may not set it.
bool set_immutable(const fs::path& folder, bool on)
{
    // O_DIRECTORY makes the open fail unless the path is a folder.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    int flags = 0;
    // Reads the current flags first so that only the immutable bit changes and the others are
    // written back as they were.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

TEST_F(Credentials, FailedDeleteIsAnErrorThatNamesTheFileAndHowToRemoveIt)
{
    const fs::path folder = tmp.root / "program";
    fs::create_directories(folder);
    const fs::path credentials = folder / "credentials.txt";
    // The default mode of a written file is replaced by 0600 so that the trust check passes and
    // only the removal can fail.
    tmp.write(credentials, "port = 5000\n");
    ::chmod(credentials.c_str(), 0600);
    // The flag needs privilege and a file system that has it, so the test skips where it cannot be
    // set.
    if (!set_immutable(folder, true))
        GTEST_SKIP() << "no folder here can be made immutable (needs root and a file system with the flag)";
    QUM__server_config__GENERAL config(QUM__server_config__GENERAL::default_log_callback, config_dir());
    const CStdStr<wchar_t> path = ss_utf8_to_wide(credentials.string());
    const bool applied = credentials_file__apply_at_start(config, config_lock, path, log.callback(),
                                                          L"CQUM_Server__Impl::start()");
    // Cleared before any assertion, since a failed ASSERT returns early and would leave a folder
    // whose entries cannot be removed.
    set_immutable(folder, false);
    EXPECT_TRUE(applied);
    // The config is applied although removal failed; the file stays, and the third log line is the
    // error naming it with the rm command to run.
    EXPECT_TRUE(fs::exists(credentials));
    ASSERT_EQ(log.lines.size(), 4u);
    EXPECT_EQ(log.levels[2], L"ERROR");
    const std::wstring quoted = L"\"" + path + L"\"";
    EXPECT_TRUE(logged(2, L"Failed to remove credentials file " + quoted +
                              L" (Operation not permitted). "
                              L"Remove it by hand: rm " +
                              quoted))
        << log.lines[2];
}

TEST_F(Credentials, FileWithNothingApplicableStaysAndIsNotLogged)
{
    place("passphrase=x\n// port = 1\n");
    QUM__server_config__GENERAL config(QUM__server_config__GENERAL::default_log_callback, config_dir());
    // Nothing applied, so nothing is saved, the file stays and no line is logged.
    EXPECT_FALSE(run(config));
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(config.SERVER__encryption_phrase.value, L"7_CalmAnySeas%");
}

TEST_F(Credentials, FileIsKeptWhenTheSaveFails)
{
    place("passphrase = keep me\n");
    QUM__server_config__GENERAL config(QUM__server_config__GENERAL::default_log_callback, config_dir());
    // The folder turns into a file, so "server.arc" cannot be written.
    fs::remove_all(tmp.root / "server");
    tmp.write(tmp.root / "server", "blocker");
    // True because the values were applied to the config; only the save failed.
    EXPECT_TRUE(run(config));
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_TRUE(config.is_dirty()); // the saver tries again
    // Four lines: the read, the save's error and its retry notice, then a note that the file was
    // kept.
    ASSERT_EQ(log.lines.size(), 4u);
    EXPECT_TRUE(logged(0, L"Read credentials file"));
    EXPECT_TRUE(logged(1, L"Failed to write config"));
    EXPECT_TRUE(logged(2, L"Will try again in a bit..."));
    EXPECT_TRUE(logged(3, L"Kept credentials file"));
    EXPECT_EQ(log.levels, (std::vector<std::wstring>{L"WARNING", L"ERROR", L"WARNING", L"WARNING"}));
}

TEST_F(Credentials, OnlyAPrivateFileOfOursOrRootsIsTrusted)
{
    // The caller's uid in every case; owner 0 is root.
    const uint32_t me = 1000;
    const struct {
        owned_file__info info;
        const wchar_t* reason_part; // null: trusted
    } cases[] = {
        {{true, 0600, me, 10}, nullptr},
        {{true, 0644, me, 10}, nullptr},
        {{true, 0400, 0, 10}, nullptr},
        {{true, 0620, me, 10}, L"writable by group or others (mode 0620)"},
        {{true, 0602, 0, 10}, L"writable by group or others"},
        {{true, 0600, 1234, 10}, L"belongs to user 1234"},
        {{false, 0600, me, 0}, L"not a regular file"},
    };
    // Only write bits, owner and file type matter: 0644 and 0400 pass, group or other write bits
    // fail, as does any owner but the caller or root and anything not a regular file.
    for (const auto& c : cases) {
        const CStdStr<wchar_t> reason = credentials_file__distrust_reason(c.info, me);
        if (!c.reason_part)
            EXPECT_EQ(reason, L"") << c.info.mode << " " << c.info.uid;
        else
            EXPECT_NE(reason.find(c.reason_part), std::wstring::npos) << std::wstring(reason);
    }
}

TEST_F(Credentials, UntrustedFilesAreIgnoredWithAWarning)
{
    const fs::path target = tmp.root / "elsewhere.txt";
    const struct {
        const char* what;
        std::function<void()> make;
        const wchar_t* reason;
        bool needs_root;
    } cases[] = {
        {"world-writable", [&] { place("port = 5000\n", 0666); }, L"writable by group or others", false},
        {"symbolic link",
         [&] {
             tmp.write(target, "port = 5000\n");
             ::chmod(target.c_str(), 0600);
             // The link points to a private file with a valid line, so being a link is the only
             // reason to ignore it.
             fs::create_symlink(target, file());
         },
         L"symbolic link", false},
        {"folder", [&] { fs::create_directory(file()); }, L"not a regular file", false},
        {"other owner",
         [&] {
             place("port = 5000\n");
             // Owner 65534 is neither root nor the caller when running as root, so the file is
             // distrusted.
             ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
         },
         L"belongs to user 65534", true},
    };
    for (const auto& c : cases) {
        // Changing a file's owner needs root, so without it this case is reported and skipped
        // instead of failing.
        if (c.needs_root && ::geteuid() != 0) {
            std::printf("skipped \"%s\": changing a file's owner needs root\n", c.what);
            continue;
        }
        // Clears what the previous case left, whether file, link or folder; remove_all on a link
        // removes the link, not its target.
        fs::remove_all(file());
        log.clear();
        c.make();
        QUM__server_config__GENERAL config(QUM__server_config__GENERAL::default_log_callback, config_dir());
        EXPECT_FALSE(run(config)) << c.what;
        EXPECT_EQ(config.SERVER__port.value, 1021u) << c.what;
        // symlink_status checks the entry itself, so a link also counts as still there and nothing
        // was removed.
        EXPECT_TRUE(fs::exists(fs::symlink_status(file()))) << c.what;
        ASSERT_EQ(log.lines.size(), 1u) << c.what;
        EXPECT_EQ(log.levels[0], L"WARNING") << c.what;
        EXPECT_TRUE(logged(0, L"Ignored credentials file \"" + file_wide() + L"\": ")) << c.what;
        EXPECT_TRUE(logged(0, c.reason)) << c.what;
    }
}

TEST_F(Credentials, MissingFileIsSilent)
{
    QUM__server_config__GENERAL config(QUM__server_config__GENERAL::default_log_callback, config_dir());
    // No file means nothing is applied and nothing is logged.
    EXPECT_FALSE(run(config));
    EXPECT_TRUE(log.lines.empty());
}
