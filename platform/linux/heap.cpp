#include "platform/heap.h"

#include <malloc.h>

void heap__return_free_memory()
{
    // Every arena, and the free pages inside them as well as at their tops.
    ::malloc_trim(0);
}

void heap__return_large_blocks_at_once()
{
    // A fixed threshold also turns off the allocator's raising of it, and
    // with it the raising of the trim threshold: that one is fixed as well,
    // or every free of a few hundred kilobytes (a compressor's tables, built
    // for each message sent) hands its pages back only to fault them in
    // again for the next message. Below a megabyte stays at an arena's top.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
}
