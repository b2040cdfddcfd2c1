#pragma once
// Named shared memory between the server and its helper programs. Only the
// server creates objects (replacing whatever a crashed run left behind); the
// helpers open existing ones and refuse anything of the wrong size, mode or
// owner, so a stray object can never be mapped short or be shared with others.
#include <cstdint>
#include <string>

class CSharedMemory
{
  public:
    CSharedMemory() = default;
    ~CSharedMemory();
    CSharedMemory(const CSharedMemory&) = delete;
    CSharedMemory& operator=(const CSharedMemory&) = delete;

    // The object name for a system name (UTF-8): "\" and "/" become "_", the
    // prefix from QUM_IPC_PREFIX (same treatment) goes in front, then a "/".
    static std::string object_name(const std::string& name);

    // Removes any object of that name, creates a new one of size bytes (all
    // zero), mode 0600, owned by owner_uid (negative: the caller), and maps it.
    // 0 or an errno value; on failure nothing stays mapped or created.
    int create(const std::string& name, uint64_t size, int64_t owner_uid = -1);
    // Maps an existing object whose size is exactly size bytes. Never creates.
    // EINVAL for a size mismatch, EACCES for an object others could open.
    int open(const std::string& name, uint64_t size);
    // An anonymous object of size bytes (all zero) that nobody can resize
    // (sealed against shrinking, growing and further seals) and that has no
    // name to open, unlink or plant: others reach it only through a
    // descriptor handed to them. The descriptor stays open for that.
    int create_sealed(uint64_t size);
    // Maps an object received as a descriptor: exactly size bytes and sealed
    // against resizing, so no other holder can make the mapping fault. The
    // descriptor is taken over (closed on success and on failure).
    int adopt(int fd, uint64_t size);
    // The descriptor kept by create_sealed; -1 otherwise.
    int descriptor() const { return m_fd; }
    void close();
    // 0, or an errno value (ENOENT when there was none).
    static int remove(const std::string& name);

    bool is_mapped() const { return m_data != nullptr; }
    uint8_t* data() const { return m_data; }
    uint64_t size() const { return m_size; }

  private:
    uint8_t* m_data = nullptr;
    uint64_t m_size = 0;
    int m_fd = -1;
};
