#include "platform/named_mutex.h"

#include "platform/linux/shm_object.h"
#include "platform/shared_memory.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// The ready word is written last by the creator, so an opener never touches a
// mutex that is still being initialised.
constexpr uint32_t ready_magic = 0x51554d31;

struct mutex_object {
    uint32_t ready;
    uint32_t reserved;
    pthread_mutex_t mutex;
};

struct mapped_mutex {
    dev_t device;
    ino_t inode;
    mutex_object* object;
};

// Mappings are never released: a thread may hold (or have held, recursively
// through another handle) a mutex at the address it was mapped at.
std::mutex g_table_lock;
std::vector<mapped_mutex> g_table;

mutex_object* table_find(dev_t device, ino_t inode)
{
    for (const mapped_mutex& m : g_table)
        if (m.device == device && m.inode == inode)
            return m.object;
    return nullptr;
}

int map_object(int fd, mutex_object*& object)
{
    void* view = mmap(nullptr, sizeof(mutex_object), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED)
        return errno;
    object = static_cast<mutex_object*>(view);
    return 0;
}

int init_mutex(pthread_mutex_t* mutex)
{
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (rc == 0)
        rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (rc == 0)
        rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0)
        rc = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}
} // namespace

int CNamedMutex::create(const std::string& name, int64_t owner_uid)
{
    const std::string object_name = CSharedMemory::object_name(name);
    int fd = -1;
    int rc = shm_object__create(object_name, sizeof(mutex_object), owner_uid, fd);
    if (rc != 0)
        return rc;
    struct stat st {
    };
    mutex_object* object = nullptr;
    if (fstat(fd, &st) != 0)
        rc = errno;
    if (rc == 0)
        rc = map_object(fd, object);
    ::close(fd);
    if (rc == 0)
        rc = init_mutex(&object->mutex);
    if (rc != 0) {
        if (object)
            munmap(object, sizeof(mutex_object));
        shm_unlink(object_name.c_str());
        return rc;
    }
    __atomic_store_n(&object->ready, ready_magic, __ATOMIC_RELEASE);
    std::lock_guard<std::mutex> guard(g_table_lock);
    g_table.push_back({st.st_dev, st.st_ino, object});
    return 0;
}

int CNamedMutex::remove(const std::string& name)
{
    return shm_unlink(CSharedMemory::object_name(name).c_str()) == 0 ? 0 : errno;
}

int CNamedMutex::open(const std::string& name)
{
    m_handle = nullptr;
    int fd = -1;
    int rc = shm_object__open(CSharedMemory::object_name(name), sizeof(mutex_object), fd);
    if (rc != 0)
        return rc;
    struct stat st {
    };
    if (fstat(fd, &st) != 0) {
        rc = errno;
        ::close(fd);
        return rc;
    }
    std::lock_guard<std::mutex> guard(g_table_lock);
    mutex_object* object = table_find(st.st_dev, st.st_ino);
    if (!object) {
        rc = map_object(fd, object);
        if (rc == 0 && __atomic_load_n(&object->ready, __ATOMIC_ACQUIRE) != ready_magic) {
            munmap(object, sizeof(mutex_object));
            rc = EAGAIN;
        }
        if (rc == 0)
            g_table.push_back({st.st_dev, st.st_ino, object});
    }
    ::close(fd);
    if (rc == 0)
        m_handle = &object->mutex;
    return rc;
}

int CNamedMutex::lock(int64_t timeout_ms, bool* abandoned)
{
    if (abandoned)
        *abandoned = false;
    auto* mutex = static_cast<pthread_mutex_t*>(m_handle);
    if (!mutex)
        return EBADF;
    int rc;
    if (timeout_ms < 0) {
        rc = pthread_mutex_lock(mutex);
    } else {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
        deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    }
    if (rc == EOWNERDEAD) {
        // The holder died inside its step; the fields it guarded may be half
        // written, which every reader of the blocks already tolerates.
        rc = pthread_mutex_consistent(mutex);
        if (rc != 0) {
            pthread_mutex_unlock(mutex);
            return rc;
        }
        if (abandoned)
            *abandoned = true;
        return 0;
    }
    if (rc == ETIMEDOUT)
        return wait_timeout;
    return rc;
}

int CNamedMutex::unlock()
{
    if (!m_handle)
        return EBADF;
    return pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m_handle));
}
