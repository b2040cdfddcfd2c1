#pragma once
// The priority class of the running program as a whole. Linux keeps a nice
// value per thread, so a class is set on every thread the program has right
// now and read back from its main thread (see proc_priority.h for the values).
// Nice -20 is the top class; no real-time scheduling policy is ever used, so a
// program at the top class still cannot starve the machine.
#include <cstdint>

uint32_t own_priority__class();

// 0, or the errno value of the first thread that refused (the others are
// still set). Lowering the nice value needs CAP_SYS_NICE.
int own_priority__set_class(uint32_t priority_class);
