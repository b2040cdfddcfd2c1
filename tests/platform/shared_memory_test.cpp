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
    void SetUp() override
    {
        prefix = "qumtest_plat_" + std::to_string(getpid()) + "_";
        setenv("QUM_IPC_PREFIX", prefix.c_str(), 1);
    }
    void TearDown() override
    {
        CSharedMemory::remove(name);
        CNamedMutex::remove(name);
    }
    std::string path() const { return "/dev/shm" + CSharedMemory::object_name(name); }

    std::string prefix;
    const std::string name = "Global\\Block One";
};

TEST_F(SharedMemoryTest, ObjectNamesFlattenSeparatorsBehindThePrefix)
{
    struct Case {
        const char* prefix; // null: unset
        const char* name;
        const char* object;
    } cases[] = {
        {nullptr, "Global\\QUMv1_SCOPE__x", "/Global_QUMv1_SCOPE__x"},
        {"", "plain", "/plain"},
        {"t1_", "a\\b/c {X}", "/t1_a_b_c {X}"},
        {"evil/../", "n", "/evil_.._n"},
    };
    for (const Case& c : cases) {
        if (c.prefix)
            setenv("QUM_IPC_PREFIX", c.prefix, 1);
        else
            unsetenv("QUM_IPC_PREFIX");
        EXPECT_EQ(CSharedMemory::object_name(c.name), c.object) << c.name;
    }
}

TEST_F(SharedMemoryTest, OpenerSharesTheCreatorsBytesAndChecksTheSize)
{
    CSharedMemory opener;
    EXPECT_EQ(opener.open(name, 807), ENOENT);
    EXPECT_NE(access(path().c_str(), F_OK), 0) << "an opener must never create";

    CSharedMemory creator;
    ASSERT_EQ(creator.create(name, 807), 0);
    struct stat st {
    };
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 807);

    EXPECT_EQ(opener.open(name, 806), EINVAL);
    EXPECT_EQ(opener.open(name, 808), EINVAL);
    EXPECT_FALSE(opener.is_mapped());
    ASSERT_EQ(opener.open(name, 807), 0);
    creator.data()[806] = 0x5a;
    EXPECT_EQ(opener.data()[806], 0x5a);
}

TEST_F(SharedMemoryTest, CreatorReplacesAStaleObject)
{
    CSharedMemory stale;
    ASSERT_EQ(stale.create(name, 64), 0);
    stale.data()[0] = 1;

    CSharedMemory fresh;
    ASSERT_EQ(fresh.create(name, 128), 0);
    EXPECT_EQ(fresh.data()[0], 0);
    fresh.data()[1] = 2;
    EXPECT_EQ(stale.data()[1], 0) << "the old mapping must be a different object";

    CSharedMemory opener;
    ASSERT_EQ(opener.open(name, 128), 0);
    EXPECT_EQ(opener.data()[1], 2);
}

TEST_F(SharedMemoryTest, OpenerRefusesAnObjectOthersCanReach)
{
    const std::string object = CSharedMemory::object_name(name);
    const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 807), 0);
    ASSERT_EQ(fchmod(fd, 0666), 0);
    close(fd);

    CSharedMemory opener;
    EXPECT_EQ(opener.open(name, 807), EACCES);
    CNamedMutex mutex;
    EXPECT_NE(mutex.open(name), 0);
}

TEST_F(SharedMemoryTest, CreatorHandsTheObjectToTheGivenOwner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving an object to another user needs root";
    CSharedMemory creator;
    ASSERT_EQ(creator.create(name, 807, 65534), 0);
    ASSERT_EQ(CNamedMutex::create(name + "m", 65534), 0);
    for (const std::string& n : {name, name + "m"}) {
        struct stat st {
        };
        ASSERT_EQ(stat(("/dev/shm" + CSharedMemory::object_name(n)).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    CNamedMutex::remove(name + "m");
}

TEST_F(SharedMemoryTest, MutexIsRecursiveAndBoundsOtherThreadsWaits)
{
    CNamedMutex mutex;
    EXPECT_EQ(mutex.open(name), ENOENT);
    EXPECT_EQ(mutex.lock(0), EBADF);
    ASSERT_EQ(CNamedMutex::create(name), 0);
    ASSERT_EQ(mutex.open(name), 0);

    CNamedMutex second; // another handle on the same mutex, as a nested step makes
    ASSERT_EQ(second.open(name), 0);
    ASSERT_EQ(mutex.lock(0), 0);
    ASSERT_EQ(second.lock(0), 0);

    std::atomic<int> result{-1};
    auto try_from_other_thread = [&](int64_t ms) {
        std::thread([&] {
            CNamedMutex other;
            if (other.open(name) != 0)
                return;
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
    EXPECT_EQ(mutex.unlock(), EPERM);
}
} // namespace
