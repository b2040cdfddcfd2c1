#pragma once
// Reading a small file that grants something (a one-time secret) together with
// what the kernel says about the very file that was read: the checks and the
// read use one descriptor, so the file cannot be swapped in between.
#include <cstddef>
#include <cstdint>
#include <string>

struct owned_file__info {
    bool regular = false;
    uint32_t mode = 0; // permission bits
    uint32_t uid = 0;
    uint64_t size = 0;
};

// Opens the file without following a symbolic link in its place and without
// blocking on a pipe, fills `info` from that descriptor and, when it is a
// regular file of at most max_bytes, reads it whole into `bytes`. 0, or the
// errno value (ENOENT for a missing file, ELOOP for a symbolic link, EFBIG
// when it is larger than max_bytes).
int owned_file__read(const std::string& path, std::size_t max_bytes, owned_file__info& info,
                     std::string& bytes);

// The effective user id of this process.
uint32_t owned_file__process_uid();
