#pragma once
// Socket options that the portable network library does not expose, applied to
// a connected socket's native descriptor.
#include <cstdint>

// Send and receive time-outs (SO_SNDTIMEO / SO_RCVTIMEO) in milliseconds.
// 0, or the errno value.
int net_socket__set_timeouts(int fd, uint32_t send_ms, uint32_t receive_ms);

// Bytes written to the connected socket that its peer has not acknowledged
// yet, sent or still waiting in the kernel (SIOCOUTQ): what a peer that stopped
// reading leaves there. 0 with bytes set, or the errno value.
int net_socket__unacknowledged(int fd, uint64_t& bytes);

// Ends both directions at once: a thread blocked in a receive returns with no
// bytes. The descriptor stays open. 0, or the errno value.
int net_socket__shutdown(int fd);

// Writing to a connection the peer has closed must fail with EPIPE instead of
// ending the program: ignores SIGPIPE for the whole process (once).
void net_socket__ignore_sigpipe();

// Waits up to ms milliseconds for the descriptor to be readable (a listener:
// a connection to accept). Works for any descriptor number, unlike select.
// 1 readable, 0 timed out, or the negative errno value.
int net_socket__wait_readable(int fd, uint32_t ms);

// A listening IPv4 socket on every local address. SO_REUSEADDR lets it bind
// while connections of an earlier listener on the port linger in TIME_WAIT;
// a port another socket listens on is still refused. The descriptor is not
// inherited by programs the server starts. 0 with fd set, or the errno value.
int net_socket__listen(uint16_t port, int& fd);

// Accepts one pending connection: its descriptor (not inherited by programs
// the server starts), or the negative errno value.
int net_socket__accept(int listen_fd);

void net_socket__close(int fd);

// Ends listening on the socket (it stays open): a thread waiting on it wakes
// at once and the socket accepts nothing more.
void net_socket__stop_listening(int listen_fd);
