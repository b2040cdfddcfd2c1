/*
 * Checks the compute module's log front end. module_log__compose turns text into CRLF-joined
 * lines, each trimmed and led by the prefix and " => ". module_log__write sends composed text
 * through a module_log__relay_scope to an IPC_log_backend. RelayTest gives the backend a write
 * callback that records each chunk, so the tests can see how lines are batched into chunks and
 * that loggers on other threads keep running safely after the relay scope ends and the backend is
 * destroyed.
 */
#include "modules/compute/module_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

TEST(ModuleLogFrontEnd, ComposesOnePrefixedTrimmedLinePerLine)
{
    const module_log_prefix tagged(L"Helper-Module [*COMPUTE*]");
    const module_log_prefix bare(L"");
    // The cases show how breaks are counted: "\r\n" and "\n\r" each end one line, while "\r\r"
    // ends two, leaving an empty prefixed line between a and b. Empty input gives empty output
    // with no prefix, and an empty prefix drops the " => " as well.
    struct {
        const module_log_prefix& prefix;
        const wchar_t* text;
        const wchar_t* expected;
    } cases[] = {
        {tagged, L"a\r\nb", L"Helper-Module [*COMPUTE*] => a\r\nHelper-Module [*COMPUTE*] => b"},
        {tagged, L"  x\t\n\ry ", L"Helper-Module [*COMPUTE*] => x\r\nHelper-Module [*COMPUTE*] => y"},
        {tagged, L"a\r\rb", L"Helper-Module [*COMPUTE*] => a\r\nHelper-Module [*COMPUTE*] => \r\n"
                            L"Helper-Module [*COMPUTE*] => b"},
        {tagged, L"", L""},
        {bare, L" a \nb", L"a\r\nb"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(module_log__compose(c.prefix, c.text), CStdStr<wchar_t>(c.expected)) << c.text;
}

class RelayTest : public ::testing::Test
{
  protected:
    // The callback reports every chunk as taken; the lock keeps chunks consistent between the
    // backend's calls to write and the test thread's reads through taken().
    IPC_log_backend__config recording_config(uint32_t period_ms)
    {
        IPC_log_backend__config config;
        config.flush_period_ms = period_ms;
        config.write = [this](const CStdStr<wchar_t>& chunk) {
            std::lock_guard guard(lock);
            chunks.push_back(chunk);
            return true;
        };
        return config;
    }
    // Returns a copy made under the lock, so the test can inspect it while the backend may still
    // be writing.
    std::vector<CStdStr<wchar_t>> taken()
    {
        std::lock_guard guard(lock);
        return chunks;
    }
    std::mutex lock;
    std::vector<CStdStr<wchar_t>> chunks;
};

TEST_F(RelayTest, LinesOfOnePeriodLeaveAsOneChunkAndTheLastOnesAtDestruction)
{
    {
        // A period far longer than the test: only the destructor's last flush
        // can write what was added.
        IPC_log_backend backend(recording_config(60000));
        std::this_thread::sleep_for(20ms); // past the first (empty) flush
        module_log__relay_scope relay(backend);
        module_log__write(module_log__compute_prefix(), L"one\r\ntwo");
        // An empty write adds no line: the expected chunk holds only the three non-empty lines.
        module_log__write(module_log__compute_prefix(), L"");
        module_log__write_format(module_log__compute_prefix(), L"Worker pID=%u, dID=%u: Thread-INIT", 0u, 1u);
        EXPECT_TRUE(taken().empty());
    }
    // Everything written during the scope leaves as a single chunk, joined by CRLF with no
    // trailing break.
    ASSERT_EQ(taken().size(), 1u);
    EXPECT_EQ(taken()[0], CStdStr<wchar_t>(L"Helper-Module [*COMPUTE*] => one\r\n"
                                           L"Helper-Module [*COMPUTE*] => two\r\n"
                                           L"Helper-Module [*COMPUTE*] => Worker pID=0, dID=1: Thread-INIT"));
}

TEST_F(RelayTest, SinkNeverReachesABackendThatIsGone)
{
    // A 5 ms period makes the backend flush several times during the 20 ms the relay lives, so
    // some ticks reach the recording.
    auto backend = std::make_unique<IPC_log_backend>(recording_config(5));
    std::atomic<bool> stop{false};
    // Loggers on other threads keep calling while the relay goes away.
    std::vector<std::thread> loggers;
    for (int i = 0; i < 3; ++i)
        loggers.emplace_back([&] {
            while (!stop)
                module_log__write(module_log__compute_prefix(), L"tick");
        });
    {
        module_log__relay_scope relay(*backend);
        std::this_thread::sleep_for(20ms);
    }
    // The backend is destroyed while the three loggers still call module_log__write; the next 10
    // ms let them keep logging with no relay in place.
    backend.reset();
    std::this_thread::sleep_for(10ms);
    stop = true;
    for (auto& t : loggers)
        t.join();
    // A non-empty recording shows that ticks were forwarded while the relay was alive.
    EXPECT_FALSE(taken().empty());
}

} // namespace
