#include "platform/process_events.h"

#include "platform/process_spawn.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/test_children.h"

namespace
{

const std::string target_path = std::string(QUM_BIN_DIR) + "/qum_test_target";

using clock_type = std::chrono::steady_clock;

// Opens the listener, or says why this machine cannot have one.
#define OPEN_OR_SKIP(listener, ...)                                                                          \
    do {                                                                                                     \
        const int open_error = (listener).open(__VA_ARGS__);                                                 \
        if (open_error == EPERM || open_error == EACCES || open_error == EPROTONOSUPPORT ||                  \
            open_error == EAFNOSUPPORT || open_error == ECONNREFUSED)                                        \
            GTEST_SKIP() << "the kernel's process events cannot be heard here: "                             \
                         << process_events__open_failure(open_error) << " (errno " << open_error << ")";     \
        ASSERT_EQ(open_error, 0);                                                                            \
    } while (0)

// Takes announcements until `pid` is among them (or a generous bound has
// passed: only a freeze fails it); everything taken goes to `seen`.
bool take_until(process_events__listener& listener, uint32_t pid, std::vector<uint32_t>& seen)
{
    const auto until = clock_type::now() + std::chrono::seconds(20);
    while (clock_type::now() < until) {
        const int rc = listener.take(100, seen);
        if (rc != 0 && rc != ENOBUFS)
            return false;
        if (std::find(seen.begin(), seen.end(), pid) != seen.end())
            return true;
    }
    return false;
}

// Runs /bin/true and returns its pid once it has ended.
int run_true()
{
    int pid = 0;
    EXPECT_EQ(process_spawn__start("/bin/true", {"true"}, pid), 0);
    int code = -1;
    EXPECT_EQ(process_spawn__wait(pid, 20000, code), 0);
    return pid;
}

// A child that runs another program when told to: the announcement names it,
// and only once it did (the start of the child is an exec of its own, taken
// before).
TEST(ProcessEvents, AnExecOfAChildIsAnnounced)
{
    test_child child(target_path, {"--exec-on-input", "/bin/sleep", "30"});
    ASSERT_EQ(child.read_line(), "ready");
    process_events__listener listener;
    OPEN_OR_SKIP(listener);
    std::vector<uint32_t> seen;
    ASSERT_EQ(listener.take(0, seen), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), uint32_t(child.pid)), 0);
    ASSERT_EQ(::write(child.to_child, "go\n", 3), 3);
    EXPECT_TRUE(take_until(listener, uint32_t(child.pid), seen));
}

// Another local process forges announcements of an exec in the kernel's own
// format: sent to the listener, they are refused (so a flood of them cannot
// take the room the kernel's own need either); sent to every listener, as a
// process with CAP_NET_ADMIN may, they arrive and are not believed.
TEST(ProcessEvents, AnnouncementsFromAnotherProcessAreNotBelieved)
{
    process_events__listener listener;
    OPEN_OR_SKIP(listener);
    const uint32_t victim = uint32_t(::getpid());
    char message[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))] = {};
    nlmsghdr header{};
    header.nlmsg_len = sizeof message;
    header.nlmsg_type = NLMSG_DONE;
    cn_msg cn{};
    cn.id.idx = CN_IDX_PROC;
    cn.id.val = CN_VAL_PROC;
    cn.len = sizeof(proc_event);
    proc_event event{};
    event.what = proc_event::PROC_EVENT_EXEC;
    event.event_data.exec.process_pid = int(victim);
    event.event_data.exec.process_tgid = int(victim);
    std::memcpy(message, &header, sizeof header);
    std::memcpy(message + NLMSG_LENGTH(0), &cn, sizeof cn);
    std::memcpy(message + NLMSG_LENGTH(0) + sizeof cn, &event, sizeof event);

    const int forger = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    ASSERT_GE(forger, 0);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = listener.port();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(::sendto(forger, message, sizeof message, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                           sizeof to),
                  -1);
        ASSERT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
    }
    sockaddr_nl group{};
    group.nl_family = AF_NETLINK;
    group.nl_groups = CN_IDX_PROC;
    const bool to_group = ::sendto(forger, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&group),
                                   sizeof group) == ssize_t(sizeof message);
    ::close(forger);

    // Queued after the forgery: once it is taken, so was that.
    const int real = run_true();
    std::vector<uint32_t> seen;
    ASSERT_TRUE(take_until(listener, uint32_t(real), seen));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), victim), 0);
    if (!to_group)
        GTEST_SKIP() << "this process may not send to every listener: only the refusal was tried";
}

// More execs than the kernel holds for a listener that does not take them:
// the loss is said, and later ones are announced as before.
TEST(ProcessEvents, DroppedAnnouncementsAreReported)
{
    process_events__listener listener;
    // The least room the kernel gives: a few announcements.
    OPEN_OR_SKIP(listener, 1);
    for (int i = 0; i < 64; ++i)
        run_true();
    const int late = run_true();
    std::vector<uint32_t> seen;
    EXPECT_EQ(listener.take(0, seen), ENOBUFS);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), uint32_t(late)), 0) << "the room was full by then";
    EXPECT_FALSE(seen.empty()) << "what fitted is taken";
    const int after = run_true();
    EXPECT_TRUE(take_until(listener, uint32_t(after), seen));
}

// What the log says when the listener cannot open: the cause each errno
// value stands for, not a capability a root server already has.
TEST(ProcessEvents, AFailedOpenIsExplainedByItsCause)
{
    const struct {
        int open_error;
        const char* says;
    } cases[] = {
        {EPERM, "CAP_NET_ADMIN"},
        {EACCES, "CAP_NET_ADMIN"},
        {ECONNREFUSED, "announces execs only to listeners in the machine's initial network namespace"},
        {EPROTONOSUPPORT, "no process-events connector"},
        {EAFNOSUPPORT, "no process-events connector"},
        {ETIMEDOUT, "did not confirm"},
        {EIO, "refused the listener"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.open_error);
        const std::string why = process_events__open_failure(c.open_error);
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        if (c.open_error == ECONNREFUSED) {
            EXPECT_EQ(why.find("CAP_NET_ADMIN"), std::string::npos) << why;
        }
    }
}

// In a network namespace of its own, even a listener with every capability
// finds no kernel to subscribe with: the failure is the one the table above
// explains by the namespace.
TEST(ProcessEvents, AListenerInAnotherNetworkNamespaceIsRefused)
{
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(result[0]);
        int answer[2] = {0, 0};
        if (::unshare(CLONE_NEWNET) != 0) {
            answer[0] = errno;
        } else {
            process_events__listener listener;
            answer[1] = listener.open();
        }
        [[maybe_unused]] const ssize_t n = ::write(result[1], answer, sizeof answer);
        ::_exit(0);
    }
    ::close(result[1]);
    int answer[2] = {-1, -1};
    const ssize_t n = ::read(result[0], answer, sizeof answer);
    ::close(result[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(n, ssize_t(sizeof answer));
    if (answer[0] != 0)
        GTEST_SKIP() << "no network namespace of its own for this test (unshare: " << std::strerror(answer[0])
                     << "; it needs CAP_SYS_ADMIN)";
    EXPECT_EQ(answer[1], ECONNREFUSED) << std::strerror(answer[1]);
}

TEST(ProcessEvents, AWakeEndsTheWait)
{
    process_events__listener listener;
    OPEN_OR_SKIP(listener);
    const auto t0 = clock_type::now();
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        listener.wake();
    });
    std::vector<uint32_t> seen;
    // Execs elsewhere on the machine may end a wait early: a wake ends all.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(listener.take(120000, seen), 0);
    waker.join();
    EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(60)) << "the wait did not end";
}

} // namespace
