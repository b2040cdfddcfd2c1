#pragma once
// Shared memory between the server and its helper programs. Every object is
// anonymous: it has no name in any file system, so nobody can open, plant,
// replace or remove it; the server creates it and hands its descriptor to the
// helper it starts, which checks it before mapping it.
#include <cstdint>
#include <string>

class CSharedMemory
{
  public:
    CSharedMemory() = default;
    ~CSharedMemory();
    CSharedMemory(const CSharedMemory&) = delete;
    CSharedMemory& operator=(const CSharedMemory&) = delete;

    // An anonymous object of size bytes (all zero) that nobody can resize
    // (sealed against shrinking, growing and further seals). The descriptor
    // stays open (close-on-exec) to be handed on.
    int create_sealed(uint64_t size);
    // Maps an object received as a descriptor: exactly size bytes and sealed
    // against resizing, so no other holder can make the mapping fault. The
    // descriptor is taken over (closed on success and on failure).
    int adopt(int fd, uint64_t size);
    // The descriptor kept by create_sealed; -1 otherwise.
    int descriptor() const { return m_fd; }
    void close();

    bool is_mapped() const { return m_data != nullptr; }
    uint8_t* data() const { return m_data; }
    uint64_t size() const { return m_size; }

  private:
    uint8_t* m_data = nullptr;
    uint64_t m_size = 0;
    int m_fd = -1;
};
