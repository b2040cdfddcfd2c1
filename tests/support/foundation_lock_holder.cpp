// Takes a lock file from a second process.
//   foundation_lock_holder PATH            exits 0 when it got the lock, 1 when not
//   foundation_lock_holder PATH READY      on success creates READY, then holds
//                                          the lock until it is killed
#include "foundation/encoding.h"
#include "foundation/lock_file.h"

#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 100;
    CLockFile lock(ss_utf8_to_wide(argv[1]));
    if (!lock.TryLock())
        return 1;
    if (argc < 3)
        return 0;
    FILE* ready = std::fopen(argv[2], "w");
    if (!ready)
        return 101;
    std::fclose(ready);
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}
