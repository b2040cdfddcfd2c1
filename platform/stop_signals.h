#pragma once
// Stop requests from outside a program with an event loop: SIGTERM, SIGINT and
// SIGHUP are caught and written, one byte each, into a pipe whose read end the
// loop watches, so the request is handled on the loop's thread and never inside
// a signal handler.

// Installs the handlers once per process and returns the pipe's read end
// (non-blocking, not inherited by child programs); later calls return the same
// descriptor. A negative errno value when the pipe or a handler cannot be set.
int stop_signals__pipe();

// Takes one waiting request from the pipe: the signal number, or 0 when none
// is waiting.
int stop_signals__take(int fd);

// The signal numbers, for callers that may not include the system's headers.
int stop_signals__terminate();
int stop_signals__hangup();
