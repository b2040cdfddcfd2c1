/*
 * Shares a robust, recursive, process-shared pthread mutex between processes through a sealed
 * memfd, and keeps a per-process table from names to mappings. CNamedMutex::create builds and
 * initialises the object and keeps its descriptor, so that descriptor() can hand it to another
 * process. That process registers the descriptor under a name with adopt, after checking its size,
 * owner and seals. open points a CNamedMutex at the named mapping for lock and unlock; remove, or
 * a repeated create or adopt, only forgets the name and leaves the memory mapped.
 */
#include "platform/named_mutex.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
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
    // Holds ready_magic once initialisation is complete; any other value means not ready.
    uint32_t ready;
    uint32_t reserved;
    pthread_mutex_t mutex;
};

struct mapped_mutex {
    std::string name; // empty once removed
    int fd;           // the creator's, for handing on; -1 otherwise
    mutex_object* object;
};

// Mappings are never released: a thread may hold (or have held, recursively
// through another handle) a mutex at the address it was mapped at.
std::mutex g_table_lock;
// Entries are never erased, only emptied by table_forget, so the vector only grows; a lookup by a
// non-empty name never hits an emptied entry.
std::vector<mapped_mutex> g_table;

// Caller holds g_table_lock.
mapped_mutex* table_find(const std::string& name)
{
    if (name.empty())
        return nullptr;
    for (mapped_mutex& m : g_table)
        if (m.name == name)
            return &m;
    return nullptr;
}

// Caller holds g_table_lock.
void table_forget(const std::string& name)
{
    // The mapping itself stays; only the descriptor and the name are dropped.
    if (mapped_mutex* m = table_find(name)) {
        if (m->fd >= 0)
            ::close(m->fd);
        m->fd = -1;
        m->name.clear();
    }
}

// adopt requires both seals, so the object can neither shrink under a mapping nor grow.
constexpr int resize_seals = F_SEAL_SHRINK | F_SEAL_GROW;

int map_object(int fd, mutex_object*& object)
{
    // MAP_SHARED makes every process that maps the same memfd see one mutex.
    void* view = mmap(nullptr, sizeof(mutex_object), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED)
        return errno;
    object = static_cast<mutex_object*>(view);
    return 0;
}

// Robust makes a holder's death show up as EOWNERDEAD for the next locker, and recursive lets the
// owning thread lock again, needing as many unlocks. The code of the first failing step is
// returned.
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

int CNamedMutex::create(const std::string& name)
{
    if (name.empty())
        return EINVAL;
    // The memfd has no path in the file system and is reached only through its descriptor.
    const int fd = memfd_create("qum_mutex", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return errno;
    int rc = 0;
    if (ftruncate(fd, sizeof(mutex_object)) != 0)
        rc = errno;
    // Without F_SEAL_SEAL a holder could add a write seal and make the next
    // helper's writable mapping fail.
    if (rc == 0 && fcntl(fd, F_ADD_SEALS, resize_seals | F_SEAL_SEAL) != 0)
        rc = errno;
    mutex_object* object = nullptr;
    if (rc == 0)
        rc = map_object(fd, object);
    if (rc == 0)
        rc = init_mutex(&object->mutex);
    if (rc != 0) {
        if (object)
            munmap(object, sizeof(mutex_object));
        ::close(fd);
        return rc;
    }
    // Release ordering publishes the initialised mutex before the ready word, pairing with the
    // acquire load in adopt.
    __atomic_store_n(&object->ready, ready_magic, __ATOMIC_RELEASE);
    std::lock_guard<std::mutex> guard(g_table_lock);
    // Creating under a name already in use replaces the entry; handles opened on the old entry
    // keep working on the old mapping.
    table_forget(name);
    g_table.push_back({name, fd, object});
    return 0;
}

int CNamedMutex::adopt(const std::string& name, int fd)
{
    // Past this check, fd is closed on every path, failures included.
    if (fd < 0)
        return EBADF;
    struct stat st {
    };
    int rc = 0;
    if (name.empty())
        rc = EINVAL;
    else if (fstat(fd, &st) != 0)
        rc = errno;
    else if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(sizeof(mutex_object)))
        rc = EINVAL;
    else if (st.st_uid != geteuid())
        rc = EACCES;
    else {
        const int seals = fcntl(fd, F_GET_SEALS);
        if (seals < 0 || (seals & resize_seals) != resize_seals)
            rc = EPERM;
    }
    mutex_object* object = nullptr;
    if (rc == 0)
        rc = map_object(fd, object);
    ::close(fd);
    if (rc == 0 && __atomic_load_n(&object->ready, __ATOMIC_ACQUIRE) != ready_magic) {
        munmap(object, sizeof(mutex_object));
        // A creator that has not yet stored the ready word makes this return EAGAIN.
        rc = EAGAIN;
    }
    if (rc != 0)
        return rc;
    std::lock_guard<std::mutex> guard(g_table_lock);
    table_forget(name);
    g_table.push_back({name, -1, object});
    return 0;
}

int CNamedMutex::descriptor(const std::string& name)
{
    std::lock_guard<std::mutex> guard(g_table_lock);
    const mapped_mutex* m = table_find(name);
    // Returns -1 for unknown names and for names this process adopted rather than created.
    return m ? m->fd : -1;
}

int CNamedMutex::remove(const std::string& name)
{
    std::lock_guard<std::mutex> guard(g_table_lock);
    if (!table_find(name))
        return ENOENT;
    table_forget(name);
    return 0;
}

int CNamedMutex::open(const std::string& name)
{
    // The handle is cleared first, so a failed open does not leave it pointing at an older mutex.
    m_handle = nullptr;
    std::lock_guard<std::mutex> guard(g_table_lock);
    const mapped_mutex* m = table_find(name);
    if (!m)
        return ENOENT;
    // The pointer addresses shared memory, not the table entry, so later table growth or removal
    // of the name leaves it valid.
    m_handle = &m->object->mutex;
    return 0;
}

int CNamedMutex::lock(int64_t timeout_ms, bool* abandoned)
{
    if (abandoned)
        *abandoned = false;
    auto* mutex = static_cast<pthread_mutex_t*>(m_handle);
    if (!mutex)
        return EBADF;
    int rc;
    // A negative timeout waits without limit; 0 tries once against a deadline of now.
    if (timeout_ms < 0) {
        rc = pthread_mutex_lock(mutex);
    } else {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        // For 1500 ms, one second and 500000000 ns are added; nanoseconds that reach a full second
        // carry into the seconds.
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
        // The caller now holds the lock and learns through abandoned that the previous holder
        // died.
        return 0;
    }
    // ETIMEDOUT maps to the class's own wait_timeout code; other pthread codes pass through
    // unchanged.
    if (rc == ETIMEDOUT)
        return wait_timeout;
    return rc;
}

int CNamedMutex::unlock()
{
    // unlock on a handle that was never opened gives EBADF, just as lock does.
    if (!m_handle)
        return EBADF;
    return pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m_handle));
}
