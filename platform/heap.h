#pragma once
// The program's heap: memory freed inside it stays with the process until
// the allocator is asked to give it back.

// Gives every whole free page of the heap back to the system.
void heap__return_free_memory();
