#pragma once
// The client's one link to one server, without any Qt in it.
//
// Use: build it with the Pacekeeper, sent and received callbacks and a log
// sink, install the process-data and statistics callbacks, `Connect`, and call
// `ProcessIncoming` whenever the function given to `set_incoming_waiting`
// asks for it (something arrived, or something was queued to be sent), and
// right after queuing something that should leave at once. In that mode
// (decode on caller, the default) every callback and listener runs inside
// `ProcessIncoming`, on the caller's thread; the client's own threads only
// set the status text and write Client log lines (the sink must accept those
// from any thread).
//
// The connection thread keeps one connection alive, authenticates it with the
// passphrase and reconnects without end until `stop`, `Disconnect` or another
// `Connect`. Commands, variable requests and variable writes are queued and
// leave on the first dispatch pass of an authenticated connection; they
// survive a lost connection, but a `Connect` to another address, port or
// passphrase drops them, since they were meant for the old server.
//
// `Connect` and `stop` never wait for the network. `Disconnect` and the
// destructor join the connection threads (up to the 5 s connect time-out).
// Asked for from inside `ProcessIncoming` (a listener's modal prompt runs a
// nested event loop), `Connect`, `stop` and `Disconnect` take effect when the
// outermost `ProcessIncoming` returns, and a nested `ProcessIncoming` only
// sends what is queued.
//
// Records are read under their own lock; their callbacks run with it held.
#include "foundation/logbuf.h"
#include "foundation/std_str.h"
#include "foundation/sync.h"
#include "protocol/message_bounds.h"
#include "protocol/process_command.h"
#include "protocol/process_snapshot.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

inline constexpr uint32_t CQUM_Client__connect_timeout_s = 5;
inline constexpr uint32_t CQUM_Client__retry_pause_ms = 500;
inline constexpr uint32_t CQUM_Client__listener_handle_max = 32767;

// Bounds on what a server can make the client hold or do; each sits well above
// what a real server sends. A message past one is refused with one line and
// the connection dropped.
// The bounds on the process list are shared with the server, which keeps
// what it sends within them (protocol/message_bounds.h).
inline constexpr uint32_t CQUM_Client__max_processes = message_bound__processes;
inline constexpr uint32_t CQUM_Client__max_difference_entries = message_bound__difference_entries;
inline constexpr size_t CQUM_Client__max_record_text = message_bound__record_text;
inline constexpr size_t CQUM_Client__max_icon_bytes = message_bound__icon_bytes;
inline constexpr size_t CQUM_Client__max_list_text = message_bound__list_text;
// Samples of the history and processors of one sample: the server keeps 4,000
// samples of at most 256 processors; Debian's kernel knows at most 8,192.
inline constexpr uint32_t CQUM_Client__max_history_samples = 16384;
inline constexpr uint32_t CQUM_Client__max_processors = 8192;
// Pairs of one variable answer: the client asks for at most five names at once.
inline constexpr uint32_t CQUM_Client__max_variable_pairs = 64;
// Chunks of one log line (the server's have a dozen at most), characters of
// one stored server log line (eight rows of the 16,384 characters a row
// draws; the longest real line, a command line, is cut there as it would be
// in the row) and of all lines one message leaves (what 2,000 such rows can
// show, and a half).
inline constexpr uint32_t CQUM_Client__max_log_chunks = 4096;
inline constexpr size_t CQUM_Client__max_log_line_text = size_t(128) << 10;
// Rows one server log line may break into: a line of its own is one row or a
// few; the rows of one line are stored in one step.
inline constexpr uint32_t CQUM_Client__max_log_line_rows = 64;
inline constexpr size_t CQUM_Client__max_log_message_text = size_t(48) << 20;
inline constexpr uint32_t CQUM_Client__server_log_keep = 2000;
// A frame before authentication: the session key message is about 60 bytes.
inline constexpr size_t CQUM_Client__preauth_frame_limit = size_t(64) << 10;
// GUI time for applying messages per ProcessIncoming; the rest waits for the
// next tick.
inline constexpr uint32_t CQUM_Client__apply_budget_ms = 20;
// Decoded messages waiting for the GUI thread: at most this many, or this
// many bytes (roughly).
inline constexpr size_t CQUM_Client__inbox_messages = 256;
inline constexpr size_t CQUM_Client__inbox_bytes = size_t(96) << 20;

// Connect's results besides 0.
inline constexpr int32_t CQUM_Client__connect__empty_address = -1;
inline constexpr int32_t CQUM_Client__connect__bad_port = -2;

// The connection's status text. `get` also resets the changed event, on which
// a watcher thread waits; `set` signals it even when the text stays the same.
class CQUM_Client__status
{
  public:
    CQUM_Client__status();
    CStdStr<wchar_t> get();
    void set(const CStdStr<wchar_t>& text);
    // The text without touching the changed event.
    CStdStr<wchar_t> peek();
    CWaitableObject& changed() { return changed_event; }

  private:
    CriticalSection_Wrapper lock;
    CStdStr<wchar_t> text;
    CWaitableObject changed_event;
};

// The server's process list as received. `added`, `changed` and `removed`
// describe the last update; after a full update every id is in `added`.
// `changed` holds only the ids whose difference changed something.
//
// Applied within a time budget (ProcessIncoming), a large message reaches the
// callback in parts, one per slice of GUI time. A full list: the map holds the
// whole new list from the first part on, `added` holds the ids of one part,
// `list_begins` is set with the first part and `list_complete` with the last.
// A difference: each part lists its own entries, already applied to the map.
// Every other update comes whole, with both flags set. A callback that has
// not finished with a complete list sets `more`: it is called again in the
// next slice (no ids, `list_complete` set) until it leaves `more` unset.
struct CQUM_Client__process_data {
    CriticalSection_Wrapper lock;
    std::map<uint32_t, process_info__snapshot> map;
    std::vector<uint32_t> added;
    std::vector<uint32_t> changed;
    std::vector<uint32_t> removed;
    bool full_update = true;
    bool list_begins = true;
    bool list_complete = true;
    bool more = false;
    // Emptied by the client as its connection to the same server ended (it
    // connects again at once), not by the server nor by a change of server:
    // the list the server sends next is most likely the same processes.
    bool connection_lost = false;
};

// The newest system sample: load per logical CPU in percent, memory in bytes.
// No per-CPU values means "no data" (the graph clears its histories).
struct CQUM_Client__cpu_stats__data {
    CriticalSection_Wrapper lock;
    std::vector<double> loads;
    uint64_t total = 0;
    uint64_t used = 0;
    uint64_t available = 0;
};

struct CQUM_Client__variable_write {
    std::wstring name;
    std::wstring value;
};

// Where the client's log lines go. `client` is called from any of the
// client's threads; `server` and `clear__server` from the dispatching thread.
// Empty members drop their lines.
struct CQUM_Client__log_sink {
    process__log_accessor client;
    process__log_accessor server;
    std::function<void()> clear__server;
};

class CQUM_Client__Impl;

class CQUM_Client
{
  public:
    using pacekeeper_callback = std::function<void(bool on)>;
    using process_data_callback = std::function<void(CQUM_Client__process_data&)>;
    using cpu_stats_callback = std::function<void(CQUM_Client__cpu_stats__data&, bool redraw)>;
    using variable_listener = std::function<void(const std::wstring& name, const std::wstring& value)>;

    // No thread runs until Connect; the status is "idle".
    CQUM_Client(pacekeeper_callback on_pacekeeper, std::function<void()> on_sent,
                std::function<void()> on_received, CQUM_Client__log_sink log = {});
    ~CQUM_Client();
    CQUM_Client(const CQUM_Client&) = delete;
    CQUM_Client& operator=(const CQUM_Client&) = delete;

    // Ends any connection, then connects to "host" (port 1021) or "host:port".
    // 0 started; -1 empty address; -2 the port is no number in 0..65535 (the
    // old connection is stopped all the same, the stored server unchanged).
    int32_t Connect(const CStdStr<wchar_t>& address, const CStdStr<wchar_t>& passphrase,
                    bool decode_on_caller = true);
    // Stops and joins the connection thread, empties the process list.
    void Disconnect();
    // Asks the connection thread to end and returns at once.
    void stop();
    bool is_running() const;

    CQUM_Client__status& status();
    void set_callback__process_data(process_data_callback callback);
    void set_callback__cpu_stats(cpu_stats_callback callback);
    CQUM_Client__process_data& process_data();
    CQUM_Client__cpu_stats__data& cpu_stats();
    uint32_t cpu_count();

    // Sends what is queued and decodes every complete frame, running the
    // callbacks. True when at least one message was handled.
    bool ProcessIncoming();
    // Called when a message (or a reset of the records) waits for
    // ProcessIncoming, on one of the client's threads, or when something was
    // queued to be sent, on the queuing thread; only when no earlier call is
    // unanswered by a ProcessIncoming since: the owner calls ProcessIncoming
    // soon (a queued call), so what arrives is shown at once and what is
    // queued leaves without waiting for a timer.
    // Replacing it waits for a call in progress; empty: nobody is told.
    void set_incoming_waiting(std::function<void()> wake);

    void send_commands(const std::vector<process__network_command>& commands);
    void send_command(const process__network_command& command);
    // A name already waiting is not queued twice.
    void request_variable(const std::wstring& name);
    // Every write is sent, in call order.
    void write_variable(const std::wstring& name, const std::wstring& value);

    // Listeners hear every variable response, in ascending handle order; they
    // may add and remove listeners (a removed one is not called any more).
    // Raises std::runtime_error when all 32768 handles are taken.
    uint32_t add_variable_listener(variable_listener listener);
    bool remove_variable_listener(uint32_t handle);

    // The newest lines of one server log message that are kept (the Server
    // tab's row limit); older ones are dropped before they are stored.
    void set_server_log_keep(uint32_t lines);

    // Whether the last process record decoded had a readable priority class.
    bool priority_readable() const;
    // Whether a process record was decoded on the current connection.
    bool process_data_received() const;

  private:
    std::unique_ptr<CQUM_Client__Impl> impl;
};
