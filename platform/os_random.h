#pragma once
// Bytes from the kernel's cryptographically secure generator, for keys and
// tokens. Returns 0, or an errno value when the generator could not deliver.
#include <cstddef>

int os_random__fill(void* buffer, std::size_t length);
