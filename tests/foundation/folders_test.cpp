/*
 * Checks the path helpers, the per-user folder lookups and the lock file, each test working in its
 * own scratch folder. Environment variables are swapped for one scope through scoped_env, so each
 * lookup sees only the sources a case sets, and FoldersTest gives every test an empty folder that
 * it removes afterwards. The lock tests run both inside one process and, through
 * LockFileProcesses, against a separate holder program from QUM_BIN_DIR. That covers refusal
 * within a process and release when a holder exits or is killed. Permissions are read back to
 * check that the lock and cache folders end up owner-only.
 */
#include "foundation/folders.h"
#include "foundation/lock_file.h"
#include "foundation/program_runner.h"
#include "platform/process_spawn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives the wide form of a path, built from its narrow string, so it can be compared with the
// helpers' wstr results.
wstr wide(const fs::path& p)
{
    const std::string s = p.string();
    return wstr(s.c_str());
}

// An environment variable set (or removed) for one scope.
class scoped_env
{
  public:
    // The earlier value is copied, since the pointer getenv returns may not stay valid after
    // setenv or unsetenv; a nullopt value removes the variable for the scope.
    scoped_env(const char* name, std::optional<std::string> value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    // Puts back the earlier value, or removes the variable when there was none, so later tests see
    // the environment as it was.
    ~scoped_env()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; every use here passes a
    // literal.
    const char* name_;
    std::optional<std::string> old_;
};

class FoldersTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The folder name holds the process id and the test name, so different tests and
        // concurrent runs get separate folders; remove_all first clears whatever an aborted
        // earlier run with the same id left there.
        dir = fs::temp_directory_path() / ("qum_folders_" + std::to_string(getpid()) + "_" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

// Each row gives one path and what the three text helpers return for it. The parent is written
// with forward slashes and keeps its closing slash. A file directly under "/" gets an empty
// parent. A path ending in either slash kind has an empty file name and gets no extra slash. The
// empty path gives empty results.
TEST(PathText, FolderFileNameAndTrailingSlash)
{
    struct {
        const wchar_t* path;
        const wchar_t* parent;
        const wchar_t* file_name;
        const wchar_t* with_slash;
    } cases[] = {
        {L"C:\\data\\file.txt", L"C:/data/", L"file.txt", L"C:\\data\\file.txt/"},
        {L"C:/data/", L"C:/data/", L"", L"C:/data/"},
        {L"C:\\data\\", L"C:/data/", L"", L"C:\\data\\"},
        {L"file.txt", L"", L"file.txt", L"file.txt/"},
        {L"/file.txt", L"", L"file.txt", L"/file.txt/"},
        {L"C:\\", L"C:/", L"", L"C:\\"},
        {L"/var/lib/qum/server.arc", L"/var/lib/qum/", L"server.arc", L"/var/lib/qum/server.arc/"},
        {L"", L"", L"", L""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(path__parent_folder(c.path), c.parent) << wstr(c.path).size();
        EXPECT_EQ(path__file_name(c.path), c.file_name) << wstr(c.path).size();
        EXPECT_EQ(path__with_trailing_slash(c.path), c.with_slash) << wstr(c.path).size();
    }
}

TEST_F(FoldersTest, DocumentsFolderSources)
{
    const fs::path home = dir / "home";
    fs::create_directories(home / ".config");
    scoped_env h("HOME", home.string());
    // With XDG_CONFIG_HOME removed, user-dirs.dirs is looked up under HOME/.config, where the file
    // written further down lands.
    scoped_env config("XDG_CONFIG_HOME", std::nullopt);
    const wstr sub = L"Bellcastworks/QUM/client";

    {
        // A set XDG_DOCUMENTS_DIR is used as the documents folder and the sub path is joined with
        // a closing slash. This inner scope ends before the outer scoped_env on the same name is
        // made, so the two restore in the right order.
        scoped_env docs("XDG_DOCUMENTS_DIR", (dir / "xdg").string());
        EXPECT_EQ(path__documents_folder(sub), wide(dir / "xdg/Bellcastworks/QUM/client/"));
        EXPECT_TRUE(fs::is_directory(dir / "xdg")) << "the documents folder is created when missing";
    }
    scoped_env docs("XDG_DOCUMENTS_DIR", std::nullopt);
    // With neither the variable nor user-dirs.dirs, HOME/Documents is used and, like before,
    // created when missing.
    EXPECT_EQ(path__documents_folder(sub), wide(home / "Documents/Bellcastworks/QUM/client/"));
    EXPECT_TRUE(fs::is_directory(home / "Documents"));

    // Once user-dirs.dirs names a documents folder, it replaces the HOME/Documents fallback, with
    // $HOME expanded from the HOME variable; the desktop entry is passed over.
    std::ofstream(home / ".config/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                      "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                      "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    EXPECT_EQ(path__documents_folder(sub), wide(home / "Dokumente/Bellcastworks/QUM/client/"));
    // An empty sub path gives the documents folder itself, still with a closing slash.
    EXPECT_EQ(path__documents_folder(L""), wide(home / "Dokumente/"));
}

TEST_F(FoldersTest, TempAndProgramFolders)
{
    // Only a folder that the user alone can write serves; never the shared
    // temporary folder, where others could plant the lock folder first.
    fs::create_directories(dir / "run");
    // run and service keep the mode create_directories gives them, while open is then made
    // writable by everyone, which rules it out.
    fs::create_directories(dir / "service");
    fs::create_directories(dir / "open");
    fs::permissions(dir / "open", fs::perms::all);
    fs::create_directories(dir / "home");
    // Trace of the rows. A private XDG_RUNTIME_DIR is used, and its closing slash is not doubled.
    // A world-writable one is passed over for the first entry of the colon-separated
    // RUNTIME_DIRECTORY. A symlink is passed over too, and with no RUNTIME_DIRECTORY the lookup
    // ends at HOME/.cache.
    struct {
        const char* name;
        std::optional<std::string> runtime, service;
        fs::path expected;
    } cases[] = {
        {"runtime folder", (dir / "run").string() + "/", (dir / "service").string(), dir / "run/"},
        {"others may write it", (dir / "open").string(), (dir / "service").string() + ":/elsewhere",
         dir / "service/"},
        {"a link is no folder", (dir / "link").string(), std::nullopt, dir / "home/.cache/"},
        {"neither", std::nullopt, std::nullopt, dir / "home/.cache/"},
    };
    // The link points at the private run folder, so only its being a link can make that row fall
    // back.
    fs::create_directory_symlink(dir / "run", dir / "link");
    scoped_env home("HOME", (dir / "home").string());
    // XDG_CACHE_HOME is removed so the last-resort folder resolves under the HOME set above.
    scoped_env cache("XDG_CACHE_HOME", std::nullopt);
    for (const auto& c : cases) {
        scoped_env runtime("XDG_RUNTIME_DIR", c.runtime);
        scoped_env service("RUNTIME_DIRECTORY", c.service);
        EXPECT_EQ(path__temp_folder(), wide(c.expected)) << c.name;
    }
    // The last-resort cache folder is created with owner-only permissions.
    EXPECT_EQ(fs::status(dir / "home/.cache").permissions(), fs::perms::owner_all);
    // Joining "" to a path appends the separator, so the program folder is the binary folder with
    // a closing slash.
    EXPECT_EQ(path__program_folder(), wide(fs::path(QUM_BIN_DIR) / ""));

    // app_folders is one shared instance whose client and server folders end in the documents sub
    // paths and whose icon folder sits in the program folder.
    const app_folders& folders = app_folders::instance();
    EXPECT_EQ(&folders, &app_folders::instance());
    EXPECT_EQ(folders.default_port, 1021u);
    EXPECT_TRUE(folders.client_folder.ends_with(L"/Bellcastworks/QUM/client/"));
    EXPECT_TRUE(folders.server_folder.ends_with(L"/Bellcastworks/QUM/server/"));
    EXPECT_EQ(folders.icon_folder, path__program_folder() + L"icon/");
}

TEST_F(FoldersTest, EnsureFolderAndExists)
{
    // A bare file name has no folder part, so the call succeeds without creating anything.
    EXPECT_TRUE(path__ensure_folder(L"bare_name.txt"));
    EXPECT_FALSE(fs::exists("bare_name.txt"));

    // Every missing folder above the file is made, but the file itself is not.
    EXPECT_TRUE(path__ensure_folder(wide(dir / "a/b/c/file.arc")));
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    EXPECT_FALSE(fs::exists(dir / "a/b/c/file.arc"));
    EXPECT_TRUE(path__exists(wide(dir / "a/b")));

    std::ofstream(dir / "plain") << "x";
    // Creation fails when an existing regular file sits where a folder is needed.
    EXPECT_FALSE(path__ensure_folder(wide(dir / "plain/sub/file.arc"))) << "a file is in the way";
    EXPECT_TRUE(path__exists(wide(dir / "plain")));
    EXPECT_FALSE(path__exists(wide(dir / "missing")));
    // A path below a regular file counts as missing rather than as an error.
    EXPECT_FALSE(path__exists(wide(dir / "plain/below")));
}

// ------------------------------------------------------------------ lock file

TEST_F(FoldersTest, LockFileOneHolderPerPathInProcess)
{
    // The lock folder does not exist yet; TryLock creates it.
    const wstr path = wide(dir / "Bellcastworks/QUM_lock/QUMM_Client.lock");
    // Two objects on one path in one process: only one may hold the lock at a time.
    CLockFile first(path), second(path);
    EXPECT_TRUE(first.TryLock());
    EXPECT_TRUE(first.TryLock()) << "a holder asking again keeps its lock";
    EXPECT_FALSE(second.TryLock());
    EXPECT_TRUE(fs::exists(dir / "Bellcastworks/QUM_lock/QUMM_Client.lock")) << "never deleted";
    // Only the permission bits are compared; the created lock folder is owner-only.
    EXPECT_EQ(fs::status(dir / "Bellcastworks/QUM_lock").permissions() & fs::perms::all,
              fs::perms::owner_all);

    first.Close();
    EXPECT_TRUE(second.TryLock());
    second.Close();

    auto scoped = std::make_unique<CLockFile>(path);
    ASSERT_TRUE(scoped->TryLock());
    // The object on the heap holds the path now, so first, closed above, is refused.
    EXPECT_FALSE(first.TryLock());
    // Destroying the holder without Close still releases the lock.
    scoped.reset();
    EXPECT_TRUE(first.TryLock()) << "destruction releases";
}

// Runs the holder program as a separate process, so locking is checked between processes and not
// only between objects of one process.
class LockFileProcesses : public FoldersTest
{
  protected:
    // Runs the holder to its end; 0 when it got the lock.
    int holder_once(const fs::path& lock)
    {
        // code stays -1 if run_program reports no exit code; the call itself must return 0.
        int code = -1;
        EXPECT_EQ(run_program(wstr(QUM_BIN_DIR "/qum_test_foundation_lock_holder"), wide(lock),
                              run_program__wait_forever, nullptr, &code),
                  0u);
        return code;
    }
    // Starts a holder that keeps the lock until killed; its pid once it holds it.
    int holder_keeping(const fs::path& lock)
    {
        // The ready file shows that the holder holds the lock, so it is removed first to keep a
        // file left by an earlier start from counting.
        const fs::path ready = dir / "ready";
        fs::remove(ready);
        int pid = 0;
        EXPECT_EQ(process_spawn__start(QUM_BIN_DIR "/qum_test_foundation_lock_holder",
                                       {"qum_test_foundation_lock_holder", lock.string(), ready.string()},
                                       pid),
                  0);
        // Polls every 2 ms for up to 20 s; on timeout the check fails, but the pid is still
        // returned so the caller can end the holder.
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (!fs::exists(ready) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(2ms);
        EXPECT_TRUE(fs::exists(ready));
        return pid;
    }
};

TEST_F(LockFileProcesses, SecondProcessFailsWhileTheFirstHolds)
{
    const fs::path lock = dir / "locks/QUMM_HelperModule.lock";
    CLockFile mine(wide(lock));
    ASSERT_TRUE(mine.TryLock());
    // While this process holds the lock, the holder exits with 1; after Close it gets the lock and
    // exits with 0.
    EXPECT_EQ(holder_once(lock), 1);
    mine.Close();
    EXPECT_EQ(holder_once(lock), 0);
    EXPECT_TRUE(mine.TryLock()) << "the holder's exit released it";
}

TEST_F(LockFileProcesses, KilledHolderReleasesTheLock)
{
    const fs::path lock = dir / "locks/QUMM_SessionBridge.lock";
    const int pid = holder_keeping(lock);
    ASSERT_GT(pid, 0);
    CLockFile mine(wide(lock));
    // While the kept holder lives, both this process and another holder run are refused.
    EXPECT_FALSE(mine.TryLock());
    EXPECT_EQ(holder_once(lock), 1);

    ASSERT_EQ(process_spawn__kill(pid), 0);
    int code = 0;
    ASSERT_EQ(process_spawn__wait(pid, 20000, code), 0);
    // 128 + 9 is the code reported for a process ended by signal 9, which cannot be caught, so the
    // holder never unlocked by itself.
    EXPECT_EQ(code, 128 + 9);
    EXPECT_TRUE(mine.TryLock()) << "the kernel dropped the lock of the killed process";
}

TEST_F(FoldersTest, LockFileRefusesUnsafeFolders)
{
    // A link in place of the lock folder, or of the lock file, is refused.
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
    // A symlinked lock folder is refused before anything is made through it, so the folder it
    // points to stays empty.
    EXPECT_FALSE(CLockFile(wide(dir / "linked/x.lock")).TryLock());
    EXPECT_FALSE(fs::exists(dir / "elsewhere/x.lock"));

    fs::create_directories(dir / "locks");
    std::ofstream(dir / "target") << "keep";
    fs::create_symlink(dir / "target", dir / "locks/y.lock");
    // A symlink standing as the lock file is refused, even though it points at a regular file.
    EXPECT_FALSE(CLockFile(wide(dir / "locks/y.lock")).TryLock());

    // The user's own lock folder that others could write to is made private.
    fs::create_directories(dir / "open");
    fs::permissions(dir / "open", fs::perms::all);
    // A folder the user owns but everyone may write is not refused; TryLock succeeds and tightens
    // it to owner-only.
    EXPECT_TRUE(CLockFile(wide(dir / "open/z.lock")).TryLock());
    EXPECT_EQ(fs::status(dir / "open").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(FoldersTest, LockFileRefusesAnotherUsersFolder)
{
    // Giving a folder to another owner needs root, so the test runs only as root.
    if (geteuid() != 0)
        GTEST_SKIP() << "handing a folder to another user needs root";
    for (const char* sub : {"theirs", "theirs_parent/QUM_lock"}) {
        fs::create_directories(dir / sub);
        // Trace: "theirs" has no '/', so the lock folder itself is given away; for
        // "theirs_parent/QUM_lock" the '/' picks the parent, so the lock folder stays root's own
        // but sits in another owner's folder.
        const fs::path owned =
            dir / (std::string(sub).find('/') == std::string::npos ? sub : "theirs_parent");
        ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0);
        // Either way TryLock fails and no lock file is created.
        EXPECT_FALSE(CLockFile(wide(dir / sub / "q.lock")).TryLock()) << sub;
        EXPECT_FALSE(fs::exists(dir / sub / "q.lock")) << sub;
    }
}

} // namespace
