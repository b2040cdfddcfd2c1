/*
 * Tests sealed shared memory and the cross-process named mutex. Memory is made as an unnamed
 * memory file, passed on only by descriptor, and adopted only when size and seals match exactly;
 * adopt takes the descriptor over whether it succeeds or not. A mutex is created under a name,
 * handed on as a descriptor by its creator only, and adopted under a second name after its size,
 * seals, contents and owner are checked. Locks are recursive per thread and time out for other
 * threads.
 */
#include "platform/named_mutex.h"
#include "platform/shared_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
class SharedMemoryTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        // Both names are removed after every test, even one that failed midway, so the next create
        // meets no leftover; the results are ignored because a test may not have made them.
        CNamedMutex::remove(name);
        CNamedMutex::remove(name + " adopted");
    }
    const std::string name = "Global\\Block One";
};

std::string link_of(int fd)
{
    char target[256] = {};
    // A memory file's link reads "/memfd:" followed by its name, which the tests check as a
    // prefix.
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

// A memory file of size bytes with the given seals; -1 on failure.
int memory_file(off_t size, int seals)
{
    // Without MFD_ALLOW_SEALING, adding seals would fail.
    const int fd = memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // A seals value of 0 adds none; on any failure the file is closed, so callers get only -1.
    if (fd >= 0 && (ftruncate(fd, size) != 0 || (seals && fcntl(fd, F_ADD_SEALS, seals) != 0))) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(SharedMemoryTest, SealedObjectHasNoNameAndIsSharedOnlyThroughItsDescriptor)
{
    CSharedMemory creator;
    ASSERT_EQ(creator.create_sealed(807), 0);
    ASSERT_GE(creator.descriptor(), 0);
    EXPECT_EQ(link_of(creator.descriptor()).rfind("/memfd:", 0), 0u) << link_of(creator.descriptor());
    EXPECT_NE(fcntl(creator.descriptor(), F_GETFD) & FD_CLOEXEC, 0) << "handed on on purpose only";
    // Resizing is refused, and so is adding a write seal.
    EXPECT_NE(ftruncate(creator.descriptor(), 4096), 0);
    EXPECT_NE(fcntl(creator.descriptor(), F_ADD_SEALS, F_SEAL_WRITE), 0);

    CSharedMemory helper;
    // The copy from dup goes to adopt, which takes it over, so the creator keeps its own.
    ASSERT_EQ(helper.adopt(dup(creator.descriptor()), 807), 0);
    creator.data()[806] = 0x5a;
    // A byte written through one mapping is read through the other: both map the same pages.
    EXPECT_EQ(helper.data()[806], 0x5a);
}

TEST_F(SharedMemoryTest, AdoptRefusesWhatCouldFaultOrIsNoMemoryObject)
{
    // Adopt needs both size seals; either one alone is refused with EPERM.
    constexpr int resize = F_SEAL_SHRINK | F_SEAL_GROW;
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    close(pipe_fds[1]);
    struct Case {
        const char* what;
        int fd;
        uint64_t size;
        int result;
    } cases[] = {
        {"sealed, its size", memory_file(807, resize), 807, 0},
        {"smaller than asked", memory_file(806, resize), 807, EINVAL},
        {"larger than asked", memory_file(808, resize), 807, EINVAL},
        {"can shrink", memory_file(807, F_SEAL_GROW), 807, EPERM},
        {"can grow", memory_file(807, F_SEAL_SHRINK), 807, EPERM},
        {"a pipe", pipe_fds[0], 807, EINVAL},
        {"no descriptor", -1, 807, EBADF},
    };
    for (const Case& c : cases) {
        CSharedMemory helper;
        EXPECT_EQ(helper.adopt(c.fd, c.size), c.result) << c.what;
        EXPECT_EQ(helper.is_mapped(), c.result == 0) << c.what;
        if (c.fd >= 0) {
            // F_GETFD fails afterwards in every case, accepted or refused, because adopt closed
            // the descriptor.
            EXPECT_EQ(fcntl(c.fd, F_GETFD), -1) << c.what << ": the descriptor is taken over";
        }
    }
}

TEST_F(SharedMemoryTest, MutexHandedAsADescriptorIsTheSameMutex)
{
    ASSERT_EQ(CNamedMutex::create(name), 0);
    const int fd = CNamedMutex::descriptor(name);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(link_of(fd).rfind("/memfd:", 0), 0u) << link_of(fd);
    ASSERT_EQ(CNamedMutex::adopt(name + " adopted", dup(fd)), 0);
    // The adopted name hands out no descriptor: only the creator can pass the mutex on.
    EXPECT_EQ(CNamedMutex::descriptor(name + " adopted"), -1) << "only the creator hands it on";

    CNamedMutex created, adopted;
    ASSERT_EQ(created.open(name), 0);
    ASSERT_EQ(adopted.open(name + " adopted"), 0);
    ASSERT_EQ(created.lock(0), 0);
    std::atomic<int> result{-1};
    // The other handle blocks in its own thread while created holds the lock, so it times out
    // after 20 ms.
    std::thread([&] { result = adopted.lock(20); }).join();
    EXPECT_EQ(result, CNamedMutex::wait_timeout);
    EXPECT_EQ(created.unlock(), 0);

    // Forgotten names reach nothing; a mutex already open stays usable.
    EXPECT_EQ(CNamedMutex::remove(name), 0);
    // A second remove finds nothing left under the name.
    EXPECT_EQ(CNamedMutex::remove(name), ENOENT);
    EXPECT_EQ(CNamedMutex::descriptor(name), -1);
    CNamedMutex again;
    EXPECT_EQ(again.open(name), ENOENT);
    EXPECT_EQ(created.lock(0), 0);
    EXPECT_EQ(created.unlock(), 0);
}

TEST_F(SharedMemoryTest, AdoptedMutexMustBeASealedInitialisedMutexOfTheCallersUser)
{
    constexpr int resize = F_SEAL_SHRINK | F_SEAL_GROW;
    ASSERT_EQ(CNamedMutex::create(name), 0);
    struct stat st {
    };
    ASSERT_EQ(fstat(CNamedMutex::descriptor(name), &st), 0);
    // The real mutex's size, read from its descriptor, so each case below differs in one check
    // only.
    const off_t size = st.st_size;
    struct Case {
        const char* what;
        int fd;
        int result;
    } cases[] = {
        {"never initialised", memory_file(size, resize), EAGAIN},
        {"other size", memory_file(size + 8, resize), EINVAL},
        {"can be resized", memory_file(size, 0), EPERM},
        {"no descriptor", -1, EBADF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CNamedMutex::adopt(name + " adopted", c.fd), c.result) << c.what;
        CNamedMutex m;
        // A refused adoption leaves nothing registered under the name.
        EXPECT_EQ(m.open(name + " adopted"), ENOENT) << c.what;
    }
    if (geteuid() == 0) {
        const int foreign = memory_file(size, 0);
        ASSERT_GE(foreign, 0);
        // fchown needs root; uid 65534 only has to differ from the caller's. The seals are added
        // after the owner change.
        ASSERT_EQ(fchown(foreign, 65534, 65534), 0);
        ASSERT_EQ(fcntl(foreign, F_ADD_SEALS, resize), 0);
        EXPECT_EQ(CNamedMutex::adopt(name + " adopted", foreign), EACCES) << "another user's object";
    }
}

TEST_F(SharedMemoryTest, MutexIsRecursiveAndBoundsOtherThreadsWaits)
{
    CNamedMutex mutex;
    EXPECT_EQ(mutex.open(name), ENOENT);
    // A handle that never opened cannot lock.
    EXPECT_EQ(mutex.lock(0), EBADF);
    ASSERT_EQ(CNamedMutex::create(name), 0);
    ASSERT_EQ(mutex.open(name), 0);

    CNamedMutex second; // another handle on the same mutex, as a nested step makes
    ASSERT_EQ(second.open(name), 0);
    ASSERT_EQ(mutex.lock(0), 0);
    // The same thread locks again through a second handle: the lock counts per thread, not per
    // handle.
    ASSERT_EQ(second.lock(0), 0);

    std::atomic<int> result{-1};
    auto try_from_other_thread = [&](int64_t ms) {
        std::thread([&] {
            CNamedMutex other;
            if (other.open(name) != 0)
                return;
            // abandoned starts true so a successful lock is seen to clear it.
            bool abandoned = true;
            result = other.lock(ms, &abandoned);
            if (result == 0) {
                EXPECT_FALSE(abandoned);
                other.unlock();
            }
        }).join();
    };
    try_from_other_thread(20);
    EXPECT_EQ(result, CNamedMutex::wait_timeout);
    EXPECT_EQ(second.unlock(), 0);
    try_from_other_thread(0);
    EXPECT_EQ(result, CNamedMutex::wait_timeout) << "one recursive level is still held";
    EXPECT_EQ(mutex.unlock(), 0);
    try_from_other_thread(1000);
    EXPECT_EQ(result, 0);
    // With both levels released, a further unlock is refused.
    EXPECT_EQ(mutex.unlock(), EPERM);
}
} // namespace
