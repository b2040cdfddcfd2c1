#include "platform/heap.h"

#include <malloc.h>

void heap__return_free_memory()
{
    // Every arena, and the free pages inside them as well as at their tops.
    ::malloc_trim(0);
}

void heap__return_large_blocks_at_once()
{
    // A fixed threshold also turns off the allocator's raising of it.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}
