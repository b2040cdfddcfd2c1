#pragma once
// The shared blocks and mutexes of a test, under a name prefix of its own so
// that test programs running side by side never meet.
#include "platform/named_mutex.h"
#include "platform/shared_memory.h"
#include "protocol/shared_blocks.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace ipc_test
{

// Sets QUM_IPC_PREFIX to "<stem><pid>_" and returns it.
inline std::string use_private_prefix(const std::string& stem)
{
    const std::string prefix = stem + std::to_string(::getpid()) + "_";
    ::setenv("QUM_IPC_PREFIX", prefix.c_str(), 1);
    return prefix;
}

// Closes this process's views of both blocks and removes the blocks and every
// mutex under the current prefix.
inline void remove_objects()
{
    shm__main().close();
    shm__scope().close();
    CSharedMemory::remove(shm__object_name(shm__main__block_name));
    CSharedMemory::remove(shm__object_name(shm__scope__block_name));
    for (const wchar_t* name :
         {shm__main__control_mutex_name, shm__main__token_mutex_name, shm__main__log_mutex_name})
        CNamedMutex::remove(shm__object_name(name));
}

} // namespace ipc_test
