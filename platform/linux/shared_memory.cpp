#include "platform/shared_memory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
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

namespace
{
constexpr int resize_seals = F_SEAL_SHRINK | F_SEAL_GROW;
} // namespace

int CSharedMemory::create_sealed(uint64_t size)
{
    close();
    if (size == 0 || size > static_cast<uint64_t>(INT64_MAX))
        return EINVAL;
    const int fd = memfd_create("qum_block", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return errno;
    int rc = 0;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0)
        rc = errno;
    // Without F_SEAL_SEAL a holder could add F_SEAL_FUTURE_WRITE and make the
    // next helper's writable mapping fail.
    if (rc == 0 && fcntl(fd, F_ADD_SEALS, resize_seals | F_SEAL_SEAL) != 0)
        rc = errno;
    if (rc == 0) {
        void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED)
            rc = errno;
        else
            m_data = static_cast<uint8_t*>(view);
    }
    if (rc != 0) {
        ::close(fd);
        return rc;
    }
    m_size = size;
    m_fd = fd;
    return 0;
}

int CSharedMemory::adopt(int fd, uint64_t size)
{
    close();
    if (fd < 0)
        return EBADF;
    struct stat st {
    };
    int rc = 0;
    if (size == 0 || fstat(fd, &st) != 0)
        rc = size == 0 ? EINVAL : errno;
    else if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<uint64_t>(st.st_size) != size)
        rc = EINVAL;
    else {
        const int seals = fcntl(fd, F_GET_SEALS);
        if (seals < 0 || (seals & resize_seals) != resize_seals)
            rc = EPERM;
    }
    if (rc != 0) {
        ::close(fd);
        return rc;
    }
    rc = map_descriptor(fd, size, m_data);
    if (rc == 0)
        m_size = size;
    return rc;
}

void CSharedMemory::close()
{
    if (m_data)
        munmap(m_data, m_size);
    if (m_fd >= 0)
        ::close(m_fd);
    m_data = nullptr;
    m_size = 0;
    m_fd = -1;
}
