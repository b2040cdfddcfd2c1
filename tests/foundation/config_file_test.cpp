/*
 * Exercises the encrypted configuration archive end to end through a small four-variable config.
 * It covers writing with commit and reading with load, the marker form of line breaks inside
 * values, tolerance of malformed lines, rejection of unreadable archives, moving a damaged file
 * aside before the first overwrite, failed writes, name lookup, defaults and the change hook. Each
 * test gets its own temporary directory. Archives are built with the key and IV in force, so
 * written files can be compared byte for byte.
 */
#include "foundation/builtin_secrets.h"
#include "foundation/config_file.h"
#include "foundation/crypto.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Calls initialize() in its constructor, so each instance is ready for load and commit with no
// separate setup step.
class sample_config : public CBase_ConfigFile
{
  public:
    FlaggedVar<CStdStr<wchar_t>> title;
    FlaggedVar<bool> enabled;
    FlaggedVar<unsigned int> port;
    FlaggedVar<CStdStr<wchar_t>> notes;

    sample_config() { initialize(); }

    const config_defaults_ref& defaults_instance() override
    {
        // Function-local statics give one defaults instance that every sample_config shares, built
        // on first use.
        static sample_config defaults;
        static config_defaults_ref ref(&defaults);
        return ref;
    }

    std::pair<config_sort_cache*, config_name_table*> register_variables() override
    {
        // The cache and name table are static, so every instance shares one registration. The
        // registered names are the exact, case-sensitive names the archive uses.
        static config_sort_cache cache;
        static config_name_table table;
        register_variable(title, table, L"TITLE");
        register_variable(enabled, table, L"ENABLED");
        register_variable(port, table, L"PORT");
        register_variable(notes, table, L"NOTES");
        // The range clamps out-of-range PORT values into 1..65535, as 99999 shows in the bad-lines
        // test.
        port.set_range(1, 65535);
        return {&cache, &table};
    }

    void set_defaults() override
    {
        title.set(L"untitled");
        enabled.set(true);
        port.set(1021);
        notes.set(L"");
        // set() marks a variable as assigned; clearing that bit keeps default values from counting
        // as assigned ones.
        constexpr auto keep = static_cast<uint8_t>(~FlaggedVar_Base::flag__assigned);
        title.flags &= keep;
        notes.flags &= keep;
        enabled.flags &= keep;
        port.flags &= keep;
    }
};

struct ConfigFile : ::testing::Test {
    fs::path dir;
    CStdStr<wchar_t> file;

    void SetUp() override
    {
        // The counter separates directories of tests in one process, and the pid separates
        // processes such as the death-test child.
        static std::atomic<int> n{0};
        dir = fs::temp_directory_path() /
              ("qum_config_test_" + std::to_string(getpid()) + "_" + std::to_string(n++));
        fs::create_directories(dir);
        // The config API takes a wide path, so the UTF-8 path string is widened.
        file = ss_utf8_to_wide((dir / "sample.arc").string());
    }
    void TearDown() override { fs::remove_all(dir); }

    static byte_vector read(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return byte_vector(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const fs::path& p, const byte_vector& b)
    {
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    }
    // An archive of the given UTF-8 text under the programs' archive key.
    static byte_vector archive_of(const std::string& text)
    {
        // Compression level 9 with the key and IV in force, so a test can rebuild the exact bytes
        // commit writes.
        const builtin_secrets& s = builtin_secrets__get();
        return crypto__compress_encrypt(byte_vector(text.begin(), text.end()), 9, s.archive_key,
                                        s.archive_iv);
    }
    fs::path target() const { return dir / "sample.arc"; }
};

} // namespace

TEST_F(ConfigFile, GoldenRoundTrip)
{
    sample_config a;
    // A fresh config starts out dirty.
    EXPECT_TRUE(a.is_dirty());
    CStdStr<wchar_t> msg;
    EXPECT_FALSE(a.load(file, &msg)); // missing: defaults, dirty, no move aside
    EXPECT_EQ(msg, L"Failed to open \"" + file + L"\"");
    EXPECT_TRUE(a.is_dirty());

    a.title.set(L"caf\u00e9 = bar");
    a.enabled.set(false);
    a.port.set(8080);
    a.notes.set(L"line one\r\n  line two  \r\nline three");
    ASSERT_TRUE(a.commit(&msg));
    EXPECT_EQ(msg, L"Wrote config to \"" + file + L"\"");
    EXPECT_FALSE(a.is_dirty());
    // Each variable becomes NAME = value plus CRLF, in registration order. Every line break inside
    // a value is replaced by the long <<<…>>> marker, so each value stays on one line.
    EXPECT_EQ(a.archive_text(),
              L"TITLE = caf\u00e9 = bar\r\nENABLED = false\r\nPORT = 8080\r\n"
              L"NOTES = line one<<<<<<<<<NNNNNNNNNNLLLLLLLLLLRRRRRRRRRR>>>>>>>>>  line two  "
              L"<<<<<<<<<NNNNNNNNNNLLLLLLLLLLRRRRRRRRRR>>>>>>>>>line three\r\n");

    const byte_vector first = read(target());
    // The encrypted output is a whole number of 16-byte cipher blocks.
    EXPECT_EQ(first.size() % 16, 0u);
    ASSERT_TRUE(a.commit(nullptr));
    // The same key, IV and text give the same bytes, so an unchanged commit rewrites an identical
    // file.
    EXPECT_EQ(read(target()), first); // deterministic
    // A normal write leaves no temporary or moved-aside file behind.
    EXPECT_FALSE(fs::exists(dir / "sample.arc__temp"));
    EXPECT_FALSE(fs::exists(dir / "sample.arc.damaged"));
    // The archive is readable and writable by its owner only.
    EXPECT_EQ(fs::status(target()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    sample_config b;
    ASSERT_TRUE(b.load(file, &msg));
    EXPECT_EQ(msg, L"Successfully read file \"" + file + L"\"");
    EXPECT_FALSE(b.is_dirty());
    EXPECT_EQ(b.title.value, L"caf\u00e9 = bar");
    EXPECT_FALSE(b.enabled.value);
    EXPECT_EQ(b.port.value, 8080u);
    // Reading trims each line of a value, so the spaces around line two are lost.
    EXPECT_EQ(b.notes.value, L"line one\r\nline two\r\nline three");
}

// The writer hands the text to the compressor in pieces and the reader takes
// lines as they inflate: the file is the one the whole text makes, and values
// of every shape come back as the archive means them, the one with nothing
// but line breaks (48 marker bytes each) included.
TEST_F(ConfigFile, LongValuesRoundTripThroughPieces)
{
    const struct {
        const char* name;
        CStdStr<wchar_t> value, read_back;
    } cases[] = {
        {"line breaks only between two words", L"a" + CStdStr<wchar_t>(30000, L'\n') + L"b",
         L"a" +
             [] {
                 // Each lone LF is one break, so 30000 of them come back as 30000 CRLF pairs and
                 // empty lines inside a value survive.
                 CStdStr<wchar_t> s;
                 for (int i = 0; i < 30000; ++i)
                     s += L"\r\n";
                 return s;
             }() +
             L"b"},
        {"every kind of line end, blanks and wide characters",
         [] {
             CStdStr<wchar_t> s;
             for (int i = 0; i < 5000; ++i)
                 s += L" r\u00e9gle \U0001F600 " + std::to_wstring(i) +
                      (i % 3 == 0   ? L"\r\n"
                       : i % 3 == 1 ? L"\n\r"
                                    : L"\r");
             return s + L"end";
         }(),
         [] {
             // CRLF, LF CR and a lone CR each count as one break and come back as CRLF, and each
             // line loses its leading blank.
             CStdStr<wchar_t> s;
             for (int i = 0; i < 5000; ++i)
                 s += L"r\u00e9gle \U0001F600 " + std::to_wstring(i) + L"\r\n";
             return s + L"end";
         }()},
        {"one long line", CStdStr<wchar_t>(200000, L'x'), CStdStr<wchar_t>(200000, L'x')},
    };
    // Each case loads the file the previous case left; notes and title are then overwritten, while
    // port keeps the 1021 default that every case writes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sample_config a;
        a.load(file, nullptr);
        a.notes.set(c.value);
        a.title.set(L"t\u00eate");
        ASSERT_TRUE(a.commit(nullptr));
        EXPECT_EQ(read(target()), archive_of(ss_wide_to_utf8(a.archive_text())));
        sample_config b;
        ASSERT_TRUE(b.load(file, nullptr));
        EXPECT_TRUE(b.notes.value == c.read_back);
        EXPECT_EQ(b.title.value, L"t\u00eate");
        EXPECT_EQ(b.port.value, 1021u);
    }
}

TEST_F(ConfigFile, ReaderToleratesBadLines)
{
    // Lines without '=', a blank name, an unknown name and the lower-case title are all skipped,
    // because names match by exact case.
    write(target(), archive_of("no equals sign here\r\n"
                               " = nameless\r\n"
                               "UNKNOWN = 5\r\n"
                               "title = lower-case name is another name\r\n"
                               "TITLE = first\r\n"
                               "\tTITLE\t=  a=b=c  \t\r\n" // duplicate: the later line wins
                               "PORT = 99999\r\n"          // clamped, still read
                               "ENABLED =\r\n"
                               "NOTES = a  <<<<<<<<<NNNNNNNNNNLLLLLLLLLLRRRRRRRRRR>>>>>>>>>  b\n\n"
                               "<<<<<<<<<NNNNNNNNNNLLLLLLLLLLRRRRRRRRRR>>>>>>>>>\r"));
    sample_config c;
    ASSERT_TRUE(c.load(file, nullptr));
    // Names and values are trimmed of blanks and tabs, and only the first '=' splits, so a=b=c
    // survives whole. Being the later TITLE line, it replaces first.
    EXPECT_EQ(c.title.value, L"a=b=c");
    EXPECT_EQ(c.port.value, 65535u);
    EXPECT_TRUE(c.port.was_clamped());
    // An empty value reads as false for a bool, not as the default true.
    EXPECT_FALSE(c.enabled.value);
    // The NOTES line ends at its first LF, so the later marker-only line has no '=' and is
    // dropped. The blanks around the marker inside the value are trimmed away.
    EXPECT_EQ(c.notes.value, L"a\r\nb");
    EXPECT_EQ(c.find(L"UNKNOWN"), nullptr);
}

TEST_F(ConfigFile, UnreadableFilesKeepDefaults)
{
    const builtin_secrets& s = builtin_secrets__get();
    const std::string text = "TITLE = other key\r\n";
    struct {
        const char* name;
        byte_vector bytes;
    } const cases[] = {
        {"empty", {}},
        {"random", byte_vector(64, 0x5A)},
        {"other key", crypto__compress_encrypt(byte_vector(text.begin(), text.end()), 9, byte_vector(16, 7),
                                               s.archive_iv)},
        {"not gzip inside",
         crypto__twofish_cbc_encrypt(byte_vector(text.begin(), text.end()), s.archive_key, s.archive_iv)},
    };
    for (const auto& c : cases) {
        write(target(), c.bytes);
        sample_config cfg;
        CStdStr<wchar_t> msg;
        EXPECT_FALSE(cfg.load(file, &msg)) << c.name;
        EXPECT_EQ(msg, L"Failed to open \"" + file + L"\", archive is damaged") << c.name;
        // A failed load leaves the defaults in place and the config dirty, so a later commit
        // writes them.
        EXPECT_TRUE(cfg.is_dirty()) << c.name;
        EXPECT_EQ(cfg.title.value, L"untitled") << c.name;
    }
}

// A load that fails on an existing file must not let the defaults overwrite it.
TEST_F(ConfigFile, FirstCommitAfterFailedLoadMovesFileAside)
{
    const byte_vector users_file(80, 0xA5);
    write(target(), users_file);
    const byte_vector older{1, 2, 3};
    write(dir / "sample.arc.damaged", older); // one moved aside before is kept

    sample_config cfg;
    std::vector<CStdStr<wchar_t>> logged;
    // The logger flags lines that carry the ERROR colour tag, so the level can be checked without
    // knowing the message format.
    cfg.set_log([&](const logbuf& line, bool) {
        CStdStr<wchar_t> text = line.to_text();
        for (const auto& chunk : line.chunks())
            if (auto* c = dynamic_cast<const logbuf::color_named*>(chunk.get());
                c && c->name == log_tag__ERROR())
                text += L" [level ERROR]";
        logged.push_back(text);
    });
    ASSERT_FALSE(cfg.load(file, nullptr));
    EXPECT_EQ(read(target()), users_file); // loading alone moves nothing

    EXPECT_TRUE(cfg.load_failed_on_existing_file());
    // The first commit after such a load moves the unreadable file to the first free .damaged
    // name: .damaged is taken, so the file becomes .damaged.1.
    ASSERT_TRUE(cfg.commit(nullptr));
    EXPECT_FALSE(cfg.load_failed_on_existing_file());
    EXPECT_EQ(read(dir / "sample.arc.damaged"), older);
    EXPECT_EQ(read(dir / "sample.arc.damaged.1"), users_file);
    EXPECT_EQ(cfg.moved_aside_to(), file + L".damaged.1");
    sample_config again;
    EXPECT_TRUE(again.load(file, nullptr));
    // Exactly one log line, at error level, names both the original path and the place the file
    // went.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(L"[level ERROR]"), std::wstring::npos);
    EXPECT_NE(logged[0].find(L"\"" + file + L"\""), std::wstring::npos);
    EXPECT_NE(logged[0].find(L"\"" + file + L".damaged.1\""), std::wstring::npos);

    cfg.title.set(L"changed");
    ASSERT_TRUE(cfg.commit(nullptr)); // later commits leave the kept copies alone
    EXPECT_EQ(read(dir / "sample.arc.damaged"), older);
    EXPECT_EQ(read(dir / "sample.arc.damaged.1"), users_file);
    // No further move means no further log line.
    EXPECT_EQ(logged.size(), 1u);
}

TEST_F(ConfigFile, FailedWriteLeavesTargetAndDirtyFlag)
{
    sample_config cfg;
    cfg.load(file, nullptr);
    ASSERT_TRUE(cfg.commit(nullptr));
    const byte_vector before = read(target());

    fs::create_directory(dir / "sample.arc__temp"); // the temporary file cannot be created
    cfg.title.set(L"unsaved");
    CStdStr<wchar_t> msg;
    EXPECT_FALSE(cfg.commit(&msg));
    EXPECT_EQ(msg, L"ERROR: Failed to write config to \"" + file + L"\"");
    // The failed commit keeps the dirty flag and leaves the old file untouched, so the unsaved
    // value can still be written later.
    EXPECT_TRUE(cfg.is_dirty());
    EXPECT_EQ(read(target()), before);

    fs::remove(dir / "sample.arc__temp");
    EXPECT_TRUE(cfg.commit(nullptr)); // the next pass succeeds
    EXPECT_FALSE(cfg.is_dirty());
}

TEST_F(ConfigFile, LookupAndDefaults)
{
    sample_config cfg;
    ASSERT_NE(cfg.find(L"PORT"), nullptr);
    EXPECT_EQ(cfg.find(L"PORT"), static_cast<FlaggedVar_Base*>(&cfg.port));
    // Lookup is case sensitive, and the empty name matches nothing.
    EXPECT_EQ(cfg.find(L"port"), nullptr);
    EXPECT_EQ(cfg.find(L""), nullptr);
    for (const auto* name : {L"ENABLED", L"NOTES", L"TITLE"})
        EXPECT_NE(cfg.find(name), nullptr) << name;

    // Clearing the config's flags clears its dirty bit, so the next checks see only what
    // reset_to_default does.
    cfg.flags = 0;
    // The default text comes from the shared defaults instance, where set_defaults put 1021.
    EXPECT_EQ(FlaggedVar_Base::default_text(cfg.port), L"1021");
    FlaggedVar_Base::reset_to_default(cfg.port); // already the default
    // Resetting to an equal value does not mark the config dirty.
    EXPECT_FALSE(cfg.is_dirty());
    cfg.port.set(80);
    cfg.flags = 0;
    FlaggedVar_Base::reset_to_default(cfg.port);
    EXPECT_EQ(cfg.port.value, 1021u);
    EXPECT_TRUE(cfg.is_dirty());

    FlaggedVar<bool> loose; // no owner: no default
    EXPECT_EQ(FlaggedVar_Base::default_text(loose), L"");

    // This config's defaults reference is null and it registers nothing, so lookups find no
    // variable and write_file creates no file.
    class empty_config : public CBase_ConfigFile
    {
        const config_defaults_ref& defaults_instance() override
        {
            static config_defaults_ref none(nullptr);
            return none;
        }
    } empty;
    empty.initialize();
    EXPECT_EQ(empty.find(L"PORT"), nullptr);
    EXPECT_FALSE(empty.write_file(file, nullptr)); // nothing to write
    EXPECT_FALSE(fs::exists(target()));
}

// Derived state (the client's parsed colours) hangs on this hook, so it must
// run for a changed value on every road and never for an unchanged one.
TEST_F(ConfigFile, ChangeHookRunsOnlyForChangedValues)
{
    // Records every variable the hook reports, in call order.
    struct watched_config : sample_config {
        std::vector<FlaggedVar_Base*> changed;
        void on_variable_changed(FlaggedVar_Base& variable) override { changed.push_back(&variable); }
    } cfg;
    // Any calls made during construction are dropped from the list.
    cfg.changed.clear();
    // Setting the value a variable already holds, whether directly or from text, must not call the
    // hook.
    cfg.title.set(L"untitled");
    cfg.port.set__text(L"1021");
    EXPECT_TRUE(cfg.changed.empty());

    cfg.title.set(L"a");
    cfg.port.set__text(L"80");
    FlaggedVar_Base::reset_to_default(cfg.port);
    cfg.restore_defaults();
    // The hook fires for title to a, port to 80, and port back to 1021 by reset_to_default.
    // restore_defaults then changes only title back, since port already holds its default.
    const std::vector<FlaggedVar_Base*> expected = {&cfg.title, &cfg.port, &cfg.port, &cfg.title};
    EXPECT_EQ(cfg.changed, expected);

    cfg.title.set(L"saved");
    ASSERT_TRUE(cfg.write_file(file, nullptr));
    cfg.title.set(L"other");
    cfg.changed.clear();
    ASSERT_TRUE(cfg.load(file, nullptr)); // defaults first, then the file's value
    EXPECT_EQ(cfg.title.value, L"saved");
    // Load applies defaults first, turning other into untitled, and then the file's saved value.
    // That gives two calls for title and none for the unchanged variables.
    EXPECT_EQ(cfg.changed, (std::vector<FlaggedVar_Base*>{&cfg.title, &cfg.title}));
}

// A program started with QUM_ARCHIVE_KEY writes archives under that key only.
// The check runs in a fresh child, since the value is read once per process.
TEST_F(ConfigFile, ArchiveKeyComesFromEnvironment)
{
    // The threadsafe style runs the child as a fresh run of the test binary rather than a plain
    // fork, so no key cached by the parent carries over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("QUM_ARCHIVE_KEY", "00112233445566778899aabbccddeeff", 1);
            sample_config cfg;
            cfg.load(file, nullptr);
            const bool written = cfg.commit(nullptr);
            const byte_vector bytes = read(target());
            const builtin_secrets d = builtin_secrets__defaults();
            byte_vector key;
            for (int i = 0; i < 16; ++i)
                key.push_back(static_cast<uint8_t>(i * 17));
            const bool ours = !crypto__decrypt_decompress(bytes, key, d.archive_iv).empty();
            const bool built_in = !crypto__decrypt_decompress(bytes, d.archive_key, d.archive_iv).empty();
            fs::remove_all(dir);
            std::_Exit(written && ours && !built_in ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
