#include "platform/heap.h"

#include <malloc.h>

void heap__return_free_memory()
{
    // Every arena, and the free pages inside them as well as at their tops.
    ::malloc_trim(0);
}
