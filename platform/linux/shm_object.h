#pragma once
// The descriptor-level steps shared by the block and mutex objects.
#include <cstdint>
#include <string>

// Unlinks any object of that name, then creates it exclusively: size bytes of
// zeros, mode 0600, owned by owner_uid when that is not negative. 0 and an open
// descriptor, or an errno value with nothing left behind.
int shm_object__create(const std::string& object_name, uint64_t size, int64_t owner_uid, int& fd);
// Opens an existing object read-write and checks it: a regular object of
// exactly size bytes, no access for group or others, owned by the caller. 0 and an open descriptor, or an
// errno value.
int shm_object__open(const std::string& object_name, uint64_t size, int& fd);
