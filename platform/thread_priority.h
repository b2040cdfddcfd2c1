#pragma once
// Priority of the calling thread. Linux keeps a nice value per thread, so
// these act on the calling thread alone, never on its siblings.

// Nice value of the process as a whole (its main thread's), or 0 when it
// cannot be read.
int thread_priority__process_nice();

// Nice value of the calling thread; 0 on success, else the errno value.
int thread_priority__current_nice(int& nice_out);

// "Highest" thread priority: two nice steps above the process's (a nice value
// two below it, kept within -20..19). 0 on success, else the errno value;
// without the right to lower nice the thread keeps its priority.
int thread_priority__set_highest();
