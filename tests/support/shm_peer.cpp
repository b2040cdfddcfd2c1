// A helper-program stand-in for the shared-block tests: it is handed the main
// block and its mutexes as the compute module is.
//   shm_peer claim TOKEN   exit 0 claimed, 1 refused, 2 block missing or invalid
//   shm_peer hold MUTEX    locks the mutex, writes "L" to stdout, waits to be killed
#include "foundation/encoding.h"
#include "protocol/shared_blocks.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 64;
    if (std::strcmp(argv[1], "claim") == 0) {
        shm__static_init();
        if (!shm__main__is_valid())
            return 2;
        return shm__main__claim_launch_token(ss_utf8_to_wide(argv[2])) ? 0 : 1;
    }
    if (std::strcmp(argv[1], "hold") == 0) {
        shm__static_init();
        named_mutex mutex(ss_utf8_to_wide(argv[2]));
        if (!mutex.Lock(5000))
            return 3;
        if (write(STDOUT_FILENO, "L", 1) != 1)
            return 4;
        for (;;)
            pause();
    }
    return 64;
}
