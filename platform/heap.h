#pragma once
// The program's heap: memory freed inside it stays with the process until
// the allocator is asked to give it back.

// Gives every whole free page of the heap back to the system.
void heap__return_free_memory();

// Blocks of a megabyte or more are mapped on their own and go back to the
// system the moment they are freed, whichever thread frees them. Without it
// the allocator raises that size after each large block freed, and large
// buffers end up kept in every thread's arena. Free memory at the top of an
// arena goes back once it passes a megabyte. Process-wide; call once, early.
void heap__return_large_blocks_at_once();
