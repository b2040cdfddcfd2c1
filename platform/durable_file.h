#pragma once
// Writing a file so that it survives a crash: the bytes reach the disk before
// the caller renames the file into place, and the folder entry after it.
// Each returns 0 or an errno value.
#include <cstddef>
#include <cstdint>
#include <string>

// Creates or truncates the file (a symbolic link in its place is refused), sets
// its permission bits to `mode` even when it already existed, writes every
// byte and flushes them to the disk before closing.
int durable_file__write(const std::string& path, const uint8_t* data, std::size_t size, unsigned mode);

// Flushes the folder's entries, so that a rename inside it is on the disk.
int durable_file__sync_folder(const std::string& folder);
