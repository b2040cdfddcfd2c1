#pragma once
// The kernel's announcement of every exec on the machine (its process-events
// connector), for a listener with CAP_NET_ADMIN. An exec may keep everything
// that can be read of a process from outside: its name, its program file
// (run again) and, with address randomisation off, where the new image lies
// in memory; the kernel's word is what tells every one of them.
// Only what the kernel itself sends counts: another local process may try
// to send to the socket, and is refused (or, sending to every listener with
// CAP_NET_ADMIN, not believed).
#include <cstdint>
#include <vector>

class process_events__listener
{
  public:
    process_events__listener() = default;
    ~process_events__listener();
    process_events__listener(const process_events__listener&) = delete;
    process_events__listener& operator=(const process_events__listener&) = delete;

    // Subscribes and waits (a second at most) for the kernel to confirm.
    // 0, or an errno value: EPERM without CAP_NET_ADMIN, ECONNREFUSED in a
    // network namespace other than the machine's first (the kernel's end of
    // the connector lives only there), EPROTONOSUPPORT or EAFNOSUPPORT where
    // there is no connector at all (a sandbox without netlink, a kernel
    // without it). process_events__open_failure names each.
    // receive_bytes: room the kernel keeps for announcements not yet taken
    // (0: enough for about a thousand).
    int open(uint32_t receive_bytes = 0);
    void close();
    bool is_open() const { return m_socket >= 0; }

    // Waits up to wait_ms (0: not at all, 0xFFFFFFFF: until an announcement
    // or a wake) for announcements, then takes every
    // one waiting (a bounded number per call) and appends to exec_pids the
    // process id of each process that ran exec. 0, also after a time-out or
    // a wake; ENOBUFS when the kernel dropped announcements since the last
    // call (those taken are still appended); any other errno value when the
    // socket failed and no more will come.
    int take(uint32_t wait_ms, std::vector<uint32_t>& exec_pids);
    // From another thread, while this one is open: ends the wait of take at
    // once, and every later one (to stop the thread that takes).
    void wake();

    // The address the kernel knows the socket by: what another process
    // would send to (tests play that process).
    uint32_t port() const { return m_port; }

  private:
    // Reads what waits without blocking; false when the socket failed (err
    // set) or nothing more waits.
    bool read_one(std::vector<uint32_t>& exec_pids, int& err, bool& confirmed, int& confirm_error);
    int subscribe(bool listen);

    // Announcements read while waiting for the kernel to confirm.
    std::vector<uint32_t> m_early;
    bool m_early_lost = false;
    int m_socket = -1;
    int m_wake = -1;
    uint32_t m_port = 0;
    uint32_t m_tag = 0;
};

// Why the listener could not open, from the errno value open returned, for
// whoever runs the program: root in a container gets ECONNREFUSED, and
// blaming a capability it has would send them looking in the wrong place.
const char* process_events__open_failure(int open_error);
