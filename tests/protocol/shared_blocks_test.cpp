/*
 * Tests the shared memory blocks that the server shares with a separately spawned peer program:
 * fixed byte layouts, adopting a handed descriptor, launch tokens, named mutexes and the log area.
 * start_peer hands over the main block and its mutexes the way the server does, so the peer's exit
 * code can report what it saw from another process. Each fixture test creates fresh objects in
 * SetUp and removes them in TearDown, so no state carries between tests.
 */
#include "protocol/shared_blocks.h"

#include "foundation/encoding.h"

#include <gtest/gtest.h>

#include "tests/support/ipc_objects.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// posix_spawn takes the environment explicitly, so start_peer copies this array and appends the
// handover variable to it.
extern char** environ;

namespace
{
// QUM_BIN_DIR comes from the build, so the peer binary is found beside the test binary.
const std::string peer_path = std::string(QUM_BIN_DIR) + "/qum_test_shm_peer";

// Starts the peer as the server starts the compute module: the main block
// and its mutexes handed as descriptors. Its stdout goes to a pipe whose read
// end out_fd receives.
pid_t start_peer(const std::vector<std::string>& args, int* out_fd = nullptr)
{
    // posix_spawn takes char* const*, hence the casts; the strings outlive the call because args
    // and peer_path stay alive until it returns.
    std::vector<char*> argv{const_cast<char*>(peer_path.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<int> handed;
    std::string variable;
    // Fills the descriptors to hand over and the environment entry that tells the peer about them;
    // on failure nothing has been spawned yet.
    if (!shm__main__handover(handed, variable))
        return -1;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        envp.push_back(*e);
    envp.push_back(variable.data());
    envp.push_back(nullptr);
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Copied above the slots first, so no placement overwrites a source.
    std::vector<int> copies;
    // Descriptor i lands at 3 + i in the peer; dup2 clears close-on-exec on the target, so only
    // these slots and stdout survive the exec.
    for (size_t i = 0; i < handed.size(); ++i) {
        copies.push_back(fcntl(handed[i], F_DUPFD_CLOEXEC, 20));
        posix_spawn_file_actions_adddup2(&actions, copies.back(), 3 + int(i));
    }
    if (out_fd) {
        // Close-on-exec keeps the read end out of the peer; only the write end, placed on stdout,
        // reaches it.
        if (pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, peer_path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The peer holds its own copies by now, so the parent's extras are closed.
    for (int c : copies)
        close(c);
    if (out_fd) {
        // With the parent's write end closed, a read on out_fd ends when the peer exits.
        close(fds[1]);
        *out_fd = fds[0];
    }
    return pid;
}

// Returns the peer's exit code, or -1 if spawning or waiting failed or the peer did not exit
// normally, for example when killed by a signal.
int run_peer(const std::vector<std::string>& args)
{
    const pid_t pid = start_peer(args);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

class SharedBlocksTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(shm__server__create_objects());
        ASSERT_TRUE(shm__server__create_scope_block());
        ASSERT_TRUE(shm__main().is_mapped());
        ASSERT_TRUE(shm__scope().is_mapped());
    }
    void TearDown() override
    {
        ipc_test::remove_objects();
    }
    // What the server does at its start.
    static void initialise_main_block()
    {
        // A valid header lets the peer's header check pass, and token_claimed = 1 means no
        // unclaimed token is outstanding, so a claim is refused until one is issued.
        shm__main_block f = shm__main().fields();
        f.set_header(shm__expected_header());
        f.set_token_claimed(1);
        f.set_server_pid(static_cast<uint32_t>(getpid()));
    }
};

// Checks selected header bytes against fixed values, then that building the header fresh
// reproduces all 256 bytes.
TEST(SharedBlockLayout, ExpectedHeaderBytes)
{
    struct Case {
        size_t index;
        uint8_t value;
    } cases[] = {{0, 'Q' + 1}, {1, 'U' + 3}, {21, '0' + 43}, {22, 45}, {127, 255}, {128, 1}, {255, 255}};
    const uint8_t* header = shm__expected_header();
    for (const Case& c : cases)
        EXPECT_EQ(header[c.index], c.value) << "byte " << c.index;
    uint8_t built[256];
    shm__build_expected_header(built);
    EXPECT_EQ(std::memcmp(built, header, 256), 0);
}

TEST(SharedBlockLayout, FieldsSitAtTheirByteOffsetsLittleEndian)
{
    std::vector<uint8_t> scope_bytes(shm__scope_block::size, 0);
    shm__scope_block scope(scope_bytes.data());
    scope.set_launch_token(L"aB");
    scope.set_token_claimed(1);
    scope.set_stop_flags(1);
    scope.set_server_pid(0x11223344);
    scope.set_server_heartbeat(0x0102030405060708ull);
    scope.set_module_pid(0xA1A2A3A4);
    scope.set_module_heartbeat(0xB1B2B3B4B5B6B7B8ull);
    scope.set_foreground_window(0xC1C2C3C4C5C6C7C8ull);
    scope.set_foreground_pid(0xD1D2D3D4);

    std::vector<uint8_t> expected(shm__scope_block::size, 0);
    auto put = [&](size_t offset, std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes)
            expected[offset++] = b;
    };
    // The launch token sits at 256 as UTF-16 little-endian: each ASCII character is followed by a
    // zero byte.
    put(256, {'a', 0, 'B', 0});
    put(768, {1, 1, 1});
    // Fields after 771 are packed without padding: 771 + 4 = 775, 775 + 8 = 783, 783 + 4 = 787,
    // 787 + 8 = 795, 795 + 8 = 803.
    put(771, {0x44, 0x33, 0x22, 0x11});
    put(775, {8, 7, 6, 5, 4, 3, 2, 1});
    put(783, {0xA4, 0xA3, 0xA2, 0xA1});
    put(787, {0xB8, 0xB7, 0xB6, 0xB5, 0xB4, 0xB3, 0xB2, 0xB1});
    put(795, {0xC8, 0xC7, 0xC6, 0xC5, 0xC4, 0xC3, 0xC2, 0xC1});
    put(803, {0xD4, 0xD3, 0xD2, 0xD1});
    EXPECT_EQ(scope_bytes, expected);
    EXPECT_TRUE(scope.stop_requested());
    EXPECT_EQ(scope.launch_token(), L"aB");
    EXPECT_EQ(scope.server_heartbeat(), 0x0102030405060708ull);
    scope.advance_module_heartbeat();
    // Advancing adds one to the stored value: ...B8 becomes ...B9.
    EXPECT_EQ(scope.module_heartbeat(), 0xB1B2B3B4B5B6B7B9ull);

    std::vector<uint8_t> main_bytes(shm__main_block::size, 0);
    shm__main_block main_fields(main_bytes.data());
    main_fields.set_module_enabled(1);
    main_fields.set_log_fill(0x00010203);
    EXPECT_EQ(main_bytes[795], 1);
    // log_fill follows module_enabled at 796, little-endian: 0x00010203 is stored as 3, 2, 1, 0.
    EXPECT_EQ((std::vector<uint8_t>(main_bytes.begin() + 796, main_bytes.begin() + 800)),
              (std::vector<uint8_t>{3, 2, 1, 0}));
}

TEST_F(SharedBlocksTest, AdoptMapsOnlyASealedObjectOfTheSizeAsked)
{
    shared_memory_block<shm__scope_block> owner;
    ASSERT_TRUE(owner.create_sealed(shm__scope__block_name, shm__scope_block::object_size));
    struct Case {
        int64_t size;
        bool result;
    } cases[] = {{0, false},
                 {806, false},
                 {815, false},
                 {817, false},
                 {INT64_C(0x100000000) + 816, false},
                 {int64_t(shm__scope_block::object_size), true}};
    for (const Case& c : cases) {
        shared_memory_block<shm__scope_block> block;
        // Each case gets its own duplicate, because adopt takes over the descriptor whether it
        // succeeds or not.
        const int fd = dup(owner.descriptor());
        EXPECT_EQ(block.adopt(shm__scope__block_name, fd, c.size), c.result) << c.size;
        EXPECT_EQ(block.is_mapped(), c.result) << c.size;
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << c.size << ": the descriptor is taken over";
        if (c.result) {
            // A write through the owner's mapping is seen through the adopted one, so both map the
            // same object.
            owner.fields().set_server_pid(0x01020304);
            EXPECT_EQ(block.fields().server_pid(), 0x01020304u);
        } else {
            // Reading the fields of an unmapped block throws instead of touching memory.
            EXPECT_THROW(block.fields(), std::runtime_error);
        }
    }
}

TEST_F(SharedBlocksTest, TwoProcessesAdmitOneStartPerToken)
{
    // created but not yet initialised: all zeros, so the header check fails
    EXPECT_EQ(run_peer({"claim", std::string(256, 'a')}), 2);
    initialise_main_block();
    shm__main_block fields = shm__main().fields();
    EXPECT_EQ(run_peer({"claim", std::string(256, 'a')}), 1) << "nothing issued since the start";

    fields.set_module_pid(4242);
    // Issuing clears module_pid and token_claimed and stores a fresh 256-character token of ASCII
    // letters and digits.
    const wstr token = shm__main__issue_launch_token();
    ASSERT_EQ(token.size(), 256u);
    EXPECT_EQ(token.find_first_not_of(L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              wstr::npos);
    EXPECT_EQ(fields.module_pid(), 0u);
    EXPECT_EQ(fields.token_claimed(), 0);
    EXPECT_EQ(fields.launch_token(), token);
    EXPECT_NE(shm__main__issue_launch_token(), token) << "tokens must not repeat";

    const wstr issued = fields.launch_token();
    wstr wrong_last = issued;
    // Changes only the last character, so a comparison that stops short of the end would let it
    // through.
    wrong_last.back() = wrong_last.back() == L'a' ? L'b' : L'a';
    for (const wstr& bad : {wstr(issued.substr(0, 255)), wstr(issued + L"a"), wrong_last, wstr()})
        EXPECT_FALSE(shm__main__claim_launch_token(bad)) << bad.size();
    EXPECT_EQ(fields.token_claimed(), 0);

    // The token travels to the peer as a UTF-8 command-line argument.
    const std::string token_arg = ss_wide_to_utf8(issued);
    EXPECT_EQ(run_peer({"claim", token_arg}), 0);
    EXPECT_EQ(fields.token_claimed(), 1);
    EXPECT_EQ(run_peer({"claim", token_arg}), 1) << "a token admits one start only";
}

TEST_F(SharedBlocksTest, IssueSkipsWhileTheTokenMutexIsHeldElsewhere)
{
    initialise_main_block();
    shm__main_block fields = shm__main().fields();
    fields.set_module_pid(77);
    fields.set_launch_token(L"previous");

    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        // Holding the token mutex on another thread makes issue and claim time out after 30 ms and
        // leave every field as it was.
        named_mutex m(shm__main__token_mutex_name);
        held = m.Lock(1000);
        while (!release)
            std::this_thread::yield();
    });
    while (!held)
        std::this_thread::yield();
    EXPECT_EQ(shm__main__issue_launch_token(30), L"");
    EXPECT_FALSE(shm__main__claim_launch_token(wstr(256, L'a'), 30));
    release = true;
    holder.join();
    EXPECT_EQ(fields.module_pid(), 77u);
    EXPECT_EQ(fields.token_claimed(), 1);
    EXPECT_EQ(fields.launch_token(), L"previous");

    // the scope block has no mutex to wait for: its issue is one update of
    // the server's sequence
    const uint32_t before =
        shm__sequence_load(shm__scope().view(), shm__scope_block::offset__server_sequence);
    EXPECT_EQ(shm__scope__issue_launch_token().size(), 256u);
    // Issuing on the scope block is one write under the server's sequence, which advances it by 2.
    EXPECT_EQ(shm__sequence_load(shm__scope().view(), shm__scope_block::offset__server_sequence), before + 2);
}

TEST_F(SharedBlocksTest, KilledHolderLeavesTheMutexAbandonedToTheNextLock)
{
    int out = -1;
    const pid_t pid = start_peer({"hold", ss_wide_to_utf8(wstr(shm__main__control_mutex_name))}, &out);
    ASSERT_GT(pid, 0);
    char mark = 0;
    // The peer writes a byte to stdout only once it holds the mutex, so this read orders the test
    // after the take.
    ASSERT_EQ(read(out, &mark, 1), 1) << "the peer did not take the mutex";
    close(out);

    named_mutex waiting(shm__main__control_mutex_name);
    EXPECT_FALSE(waiting.Lock(20));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    // After SIGKILL the lock succeeds and reports that the previous holder died while holding it.
    ASSERT_TRUE(waiting.Lock(shm__wait__fields));
    EXPECT_TRUE(waiting.was_abandoned());
    EXPECT_TRUE(waiting.Unlock());
    // A second Unlock fails because this handle no longer holds the mutex.
    EXPECT_FALSE(waiting.Unlock());

    named_mutex next(shm__main__control_mutex_name);
    ASSERT_TRUE(next.Lock(0));
    EXPECT_FALSE(next.was_abandoned()) << "made consistent: later holders see an ordinary mutex";
}

TEST_F(SharedBlocksTest, LogAreaAppendsWholeLinesAndTakesThemOnce)
{
    EXPECT_EQ(shm__main__take_log_text(), L"");
    EXPECT_TRUE(shm__main__append_log_text(L"one"));
    EXPECT_TRUE(shm__main__append_log_text(L"two \U0001F600\r\n"));
    shm__main_block fields = shm__main().fields();
    // Append ends each line with CR LF unless it already does: "one" plus CR LF is 5 units; "two
    // ", the emoji as a surrogate pair and the given CR LF make 4 + 2 + 2 = 8.
    EXPECT_EQ(fields.log_fill(), 5u + 8u) << "counted in UTF-16 code units";
    EXPECT_EQ(fields.base()[shm__main_block::offset__log_text], 'o');
    EXPECT_EQ(shm__main__take_log_text(), L"one\r\ntwo \U0001F600\r\n");
    EXPECT_EQ(fields.log_fill(), 0u);

    // "a" CR LF is 3 units: fits exactly at the limit; one unit more is dropped whole
    fields.set_log_fill(shm__main_block::log_fill_limit - 3);
    EXPECT_FALSE(shm__main__append_log_text(L"ab"));
    EXPECT_EQ(fields.log_fill(), shm__main_block::log_fill_limit - 3);
    EXPECT_TRUE(shm__main__append_log_text(L"a"));
    EXPECT_EQ(fields.log_fill(), shm__main_block::log_fill_limit);
    EXPECT_EQ(ss_utf16_length(shm__main__take_log_text()), shm__main_block::log_fill_limit);
}

TEST_F(SharedBlocksTest, ForgedLogFillNeverReachesPastTheArea)
{
    shm__main_block fields = shm__main().fields();
    // Fills beyond log_capacity: append refuses and leaves the forged value, while take reads only
    // log_capacity units and resets the fill to 0.
    for (uint32_t forged : {0xFFFFFFFFu, shm__main_block::log_capacity + 1, 0x80000000u}) {
        fields.set_log_fill(forged);
        EXPECT_FALSE(shm__main__append_log_text(L"x")) << forged;
        EXPECT_EQ(fields.log_fill(), forged);
        EXPECT_EQ(shm__main__take_log_text().size(), shm__main_block::log_capacity) << forged;
        EXPECT_EQ(fields.log_fill(), 0u);
    }
}

TEST_F(SharedBlocksTest, TakeGivesUpWhileTheLogMutexIsHeldAndKeepsTheText)
{
    ASSERT_TRUE(shm__main__append_log_text(L"kept"));
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        named_mutex m(shm__main__log_mutex_name);
        held = m.Lock(1000);
        while (!release)
            std::this_thread::yield();
    });
    while (!held)
        std::this_thread::yield();
    // With the log mutex held elsewhere, take gives up after 20 ms and returns an empty string
    // without clearing the text, and append is refused.
    EXPECT_EQ(shm__main__take_log_text(20), L"");
    EXPECT_FALSE(shm__main__append_log_text(L"late", 20));
    release = true;
    holder.join();
    EXPECT_EQ(shm__main__take_log_text(), L"kept\r\n");
}
} // namespace
