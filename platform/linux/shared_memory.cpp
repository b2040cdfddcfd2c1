#include "platform/shared_memory.h"

#include "platform/linux/shm_object.h"

#include <cerrno>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace
{
std::string flatten(std::string text)
{
    for (char& c : text)
        if (c == '\\' || c == '/')
            c = '_';
    return text;
}

int map_descriptor(int fd, uint64_t size, uint8_t*& data)
{
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int rc = view == MAP_FAILED ? errno : 0;
    ::close(fd);
    data = rc == 0 ? static_cast<uint8_t*>(view) : nullptr;
    return rc;
}
} // namespace

CSharedMemory::~CSharedMemory()
{
    close();
}

std::string CSharedMemory::object_name(const std::string& name)
{
    const char* prefix = std::getenv("QUM_IPC_PREFIX");
    return "/" + flatten(prefix ? prefix : "") + flatten(name);
}

int CSharedMemory::create(const std::string& name, uint64_t size, int64_t owner_uid)
{
    close();
    const std::string object = object_name(name);
    int fd = -1;
    int rc = shm_object__create(object, size, owner_uid, fd);
    if (rc != 0)
        return rc;
    rc = map_descriptor(fd, size, m_data);
    if (rc != 0) {
        shm_unlink(object.c_str());
        return rc;
    }
    m_size = size;
    return 0;
}

int CSharedMemory::open(const std::string& name, uint64_t size)
{
    close();
    if (size == 0)
        return EINVAL;
    int fd = -1;
    int rc = shm_object__open(object_name(name), size, fd);
    if (rc == 0)
        rc = map_descriptor(fd, size, m_data);
    if (rc == 0)
        m_size = size;
    return rc;
}

void CSharedMemory::close()
{
    if (m_data)
        munmap(m_data, m_size);
    m_data = nullptr;
    m_size = 0;
}

int CSharedMemory::remove(const std::string& name)
{
    return shm_unlink(object_name(name).c_str()) == 0 ? 0 : errno;
}
