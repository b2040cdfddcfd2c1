#pragma once
// The shared blocks and mutexes of a test. They have no names, so test
// programs running side by side never meet; each test ends with its own
// views closed and its descriptors given back.
#include "protocol/shared_blocks.h"

namespace ipc_test
{

inline void remove_objects()
{
    shm__main().close();
    shm__scope().close();
    shm__server__remove_objects();
}

} // namespace ipc_test
