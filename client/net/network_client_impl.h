#pragma once
// The network client's state and its three parts: the connection runs
// (network_connection.cpp), the dispatcher (network_dispatcher.cpp) and the
// queues, listeners and records (network_client.cpp). Tests drive the
// dispatcher through a CQUM_Client__link over a plain buffer.
#include "client/net/network_client.h"
#include "foundation/channel_key.h"
#include "foundation/network_packet.h"
#include "platform/thread.h"
#include "protocol/net_frame.h"
#include "protocol/net_protocol.h"
#include "protocol/threaded_socket.h"

#include <atomic>
#include <deque>
#include <thread>

// One message taken off the wire and decoded on the connection's receive
// thread into plain data, checked against the client's bounds; the GUI thread
// applies it later, a slice at a time.
struct CQUM_Client__decoded {
    net_msg__type type = net_msg__type::keep_alive;
    bool on = false; // Pacekeeper
    // Differences: kind 0 carries a whole record, kind 1 the groups of
    // `record.changed_groups`, kind 2 only the id.
    struct entry {
        uint8_t kind = 0;
        uint32_t id = 0;
        process_info__snapshot record;
    };
    std::vector<entry> entries;
    // A full list, built whole on the receive thread.
    std::map<uint32_t, process_info__snapshot> full;
    std::vector<uint32_t> ids; // the full list's ids in wire order
    bool has_records = false;
    bool last_priority_known = true;
    // Ids or entries of a full list or a difference already handed on: the
    // GUI thread goes on from here in its next slice.
    size_t next_entry = 0;
    bool parts_done = false; // every part handed on; what is left is freeing
    // Server log: only the newest lines that the pane can keep.
    std::deque<logbuf> lines;
    uint64_t lines_dropped = 0;
    size_t next_line = 0; // where the GUI thread goes on
    std::vector<net_msg__sys_sample> samples;
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    // Applied as far as it goes, then the connection is dropped with this line.
    CStdStr<wchar_t> fail_after;
    // What the message holds, roughly in bytes, for the inbox's bound.
    size_t cost = 0;
};

// Per-connection state of the socket.
struct CQUM_Client__Impl__socket_instance {
    // The passphrase's key until message 3, then the session key; replaced
    // only under the connection's send lock, so a keep-alive being encrypted
    // on the receive thread never sees half of it.
    channel_key key;
    Network_Packet packet;   // received frames decode here; the challenge is built here
    Network_Packet periodic; // keep-alives, built on the receive thread
    std::atomic<bool> authenticated{false};
    // Decoded messages waiting for the GUI thread; the receive thread waits
    // while the inbox is full (the socket then stops being read).
    CriticalSection_Wrapper inbox_lock;
    std::deque<std::unique_ptr<CQUM_Client__decoded>> inbox;
    size_t inbox_cost = 0;
    CWaitableObject inbox_taken;
    // The message the GUI thread is part way through.
    std::unique_ptr<CQUM_Client__decoded> applying;
    // Why the client ended the connection (a time-out, a broken or refused
    // message); the status shows it once the socket is gone.
    CriticalSection_Wrapper end_lock;
    CStdStr<wchar_t> end_text;
    std::atomic<bool> faulted{false};
    // A message was decoded that ends the connection once applied: nothing
    // after it is decoded.
    std::atomic<bool> broken{false};
    // The peer as the lines about it and the live status name it, made at
    // its first frame rather than for every frame (the decoding thread's).
    CStdStr<wchar_t> peer_prefix;
    CStdStr<wchar_t> live_status;
};

using CQUM_Client__socket = TCP_ThreadedSocket<CQUM_Client__Impl__socket_instance>;

// One connection as the dispatcher sees it.
class CQUM_Client__link
{
  public:
    virtual ~CQUM_Client__link() = default;
    virtual NetSock__byte_source& source() = 0;
    virtual CQUM_Client__Impl__socket_instance& state() = 0;
    virtual CriticalSection_Wrapper& send_lock() = 0;
    // Frames and queues the packet's payload under the connection's key.
    virtual void send(Network_Packet& packet) = 0;
    // Closes the connection; the connection thread cleans up and reconnects.
    virtual void drop() = 0;
    virtual bool stopping() = 0;
    virtual CStdStr<wchar_t> peer_address() = 0;
    virtual uint16_t peer_port() = 0;
    // A whole frame was taken: the idle time-out counts from here.
    virtual void frame_taken() {}
};

class CQUM_Client__socket_link : public CQUM_Client__link
{
  public:
    explicit CQUM_Client__socket_link(CQUM_Client__socket& socket) : socket(socket) {}
    NetSock__byte_source& source() override { return socket; }
    CQUM_Client__Impl__socket_instance& state() override { return *socket.state; }
    CriticalSection_Wrapper& send_lock() override { return socket.send_lock; }
    void send(Network_Packet& packet) override;
    void drop() override { socket.close(); }
    bool stopping() override { return socket.is_stopping(); }
    CStdStr<wchar_t> peer_address() override { return socket.peer_address; }
    uint16_t peer_port() override { return socket.peer_port; }
    void frame_taken() override { socket.idle_clocks.restart_frame(); }

  private:
    CQUM_Client__socket& socket;
};

// One connection thread with what it was started with. A run is stopped
// (never restarted); `Connect` replaces the current run and leaves the old one
// to end on its own, to be joined once it has.
struct CQUM_Client__run {
    CQUM_Client__run();
    CWaitableObject stop_event;
    CStdStr<wchar_t> host;
    uint16_t port = 0;
    channel_key key;
    bool decode_on_caller = true;
    // Guards `socket`: the thread publishes and clears it, ProcessIncoming
    // holds it for its whole drain, so a socket is never destroyed mid-decode.
    CriticalSection_Wrapper socket_lock;
    std::unique_ptr<CQUM_Client__socket> socket;
    std::atomic<bool> ended{false};
    // A refused handshake has been named since the last other outcome; the
    // connection thread alone touches it.
    bool refusal_named = false;
    // A time-out found by the socket's periodic callback, which stops the
    // socket before it can note it there; read once the socket has gone.
    CriticalSection_Wrapper end_lock;
    CStdStr<wchar_t> timeout_text;
    CPlatformThread thread;
};

enum class CQUM_Client__dispatch_result { handled, incomplete, dropped };
// What decoding one frame gave: a message to apply, or nothing to apply (a
// keep-alive, the session key).
enum class CQUM_Client__decode_result { message, nothing, incomplete, dropped };

class CQUM_Client__Impl
{
  public:
    CQUM_Client__Impl(CQUM_Client::pacekeeper_callback on_pacekeeper, std::function<void()> on_sent,
                      std::function<void()> on_received, CQUM_Client__log_sink log);
    ~CQUM_Client__Impl();

    int32_t Connect(const CStdStr<wchar_t>& address, const CStdStr<wchar_t>& passphrase,
                    bool decode_on_caller);
    void Disconnect();
    void stop();
    bool is_running() const;
    bool ProcessIncoming();

    void send_commands(const std::vector<process__network_command>& commands);
    void request_variable(const std::wstring& name);
    void write_variable(const std::wstring& name, const std::wstring& value);
    uint32_t add_variable_listener(CQUM_Client::variable_listener listener);
    bool remove_variable_listener(uint32_t handle);
    void set_callback__process_data(CQUM_Client::process_data_callback callback);
    void set_callback__cpu_stats(CQUM_Client::cpu_stats_callback callback);
    void set_incoming_waiting(std::function<void()> wake);
    uint32_t cpu_count();

    // The dispatcher: sends what is queued (authenticated connections only),
    // then decodes at most one frame. True when a message was handled and the
    // connection still runs.
    bool OnReceive(CQUM_Client__link& link);
    CQUM_Client__dispatch_result dispatch(CQUM_Client__link& link);
    // The two halves of dispatch. decode runs on any thread and touches no
    // record; apply runs on the decoding (GUI) thread, and returns false when
    // it has not finished the message by the deadline (budget_ms after the
    // watch's start; 0 no deadline).
    // `before_decoding` hears the type of a message before it is decoded.
    CQUM_Client__decode_result decode(CQUM_Client__link& link, CQUM_Client__decoded& out,
                                      const std::function<void(net_msg__type)>& before_decoding = {});
    bool apply(CQUM_Client__link& link, CQUM_Client__decoded& message, const CStopwatch* watch = nullptr,
               uint32_t budget_ms = 0);
    // The receive thread's part in the GUI mode: decodes every whole frame
    // into the inbox.
    void decode_into_inbox(CQUM_Client__socket& socket);
    // The GUI thread's part: applies inbox messages until the budget is spent.
    bool apply_inbox(CQUM_Client__link& link);
    // The send phase alone; what a nested ProcessIncoming does.
    void flush_queues(CQUM_Client__link& link);
    // Work the connection thread leaves to the decoding thread: emptying the
    // process list (its callback then sees an empty full update) and the
    // statistics (its callback sees an empty record).
    void run_deferred_resets();

    // Socket callbacks of one run.
    void OnConnect(CQUM_Client__run& run, CQUM_Client__socket& socket);
    void OnPeriodic(CQUM_Client__run& run, CQUM_Client__socket& socket);
    void OnDisconnect(CQUM_Client__run& run, CQUM_Client__socket& socket);
    void CLIENT_thread__callback(CQUM_Client__run& run);

    void log__client(const logbuf& line);

    CQUM_Client__status status;
    CQUM_Client__process_data process_data;
    CQUM_Client__cpu_stats__data cpu_stats;
    std::atomic<bool> priority_readable{true};
    std::atomic<bool> process_data_received{false};

  private:
    struct listener_entry {
        uint64_t serial = 0;
        CQUM_Client::variable_listener listener;
    };
    struct deferred_requests {
        bool stop = false;
        bool disconnect = false;
        bool connect = false;
        CStdStr<wchar_t> address;
        CStdStr<wchar_t> passphrase;
        bool decode_on_caller = true;
    };

    bool inside_ProcessIncoming() const;
    // Tells the owner something waits for ProcessIncoming, once until it runs.
    void wake_owner();
    void apply_deferred();
    // `lost`: the connection to the same server ended (see connection_lost).
    void clear_process_data(bool lost = false);
    void reset_cpu_stats();
    // Retires the current run (stopped, not joined); true when there was one.
    bool retire_current();
    // Joins retired runs: all of them, or only those whose thread has ended.
    void join_retired(bool all);
    bool is_current(const CQUM_Client__run& run);
    enum class log_level { none, normal, warning, error };
    // Sets the status for a run that is still current, logging the change
    // under the header when the text differs from the one shown.
    void set_run_status(CQUM_Client__run& run, const CStdStr<wchar_t>& text, log_level level,
                        const CStdStr<wchar_t>& header);
    // Takes the socket off the run, destroys it, resets the statistics and
    // shows the text ("socket cleanup" unless given).
    void cleanup(CQUM_Client__run& run, const CStdStr<wchar_t>& header,
                 const CStdStr<wchar_t>& text = L"socket cleanup", log_level level = log_level::warning);
    // A reset the connection thread asks for: done at once when the run
    // decodes on its own thread, else left for ProcessIncoming.
    void request_resets(CQUM_Client__run& run, bool process_list, bool statistics);
    void show_live_status(CQUM_Client__link& link);
    void drop(CQUM_Client__link& link, const CStdStr<wchar_t>& prefix, const CStdStr<wchar_t>& text);
    bool decode_message(CQUM_Client__link& link, net_msg__type type, const CStdStr<wchar_t>& prefix,
                        CQUM_Client__decoded& out);
    // Whether the list stays within its bounds once the difference is
    // applied, worked out before any of it is; when not, the connection is
    // dropped and the list emptied. Under the records' lock.
    bool difference_within_bounds(CQUM_Client__link& link, const CStdStr<wchar_t>& prefix,
                                  const CQUM_Client__decoded& message);

  public:
    // The newest server log lines a message may leave (the Server tab's row limit).
    std::atomic<uint32_t> server_log_keep{CQUM_Client__server_log_keep};

  private:
    const CQUM_Client::pacekeeper_callback on_pacekeeper;
    const std::function<void()> on_sent;
    const std::function<void()> on_received;
    const CQUM_Client__log_sink log;
    CQUM_Client::process_data_callback on_process_data;
    CQUM_Client::cpu_stats_callback on_cpu_stats;

    CriticalSection_Wrapper listener_lock;
    std::map<uint32_t, listener_entry> listeners;
    uint64_t listener_serial = 0;

    CriticalSection_Wrapper command_lock;
    net_msg::client_immediate_action commands;
    CriticalSection_Wrapper request_lock;
    std::vector<std::wstring> requested_names;
    bool requests_pending = false;
    CriticalSection_Wrapper write_lock;
    std::vector<CQUM_Client__variable_write> writes;
    bool writes_pending = false;

    // The server last connected to; only the owner's thread touches these.
    channel_key key;
    CStdStr<wchar_t> host;
    uint16_t port = 0;

    mutable CriticalSection_Wrapper runs_lock;
    std::shared_ptr<CQUM_Client__run> current;
    std::vector<std::shared_ptr<CQUM_Client__run>> retired;

    // The texts the process list holds, against its bound; under the records' lock.
    size_t list_text = 0;

    CriticalSection_Wrapper wake_lock;
    std::function<void()> on_incoming_waiting;
    std::atomic<bool> wake_pending{false};

    // The process record is to be emptied on the decoding thread: none, for a
    // lost connection, or for a change of server (which a lost one never
    // downgrades).
    enum process_clear : int { clear__none, clear__lost, clear__server };
    std::atomic<int> pending__process_clear{clear__none};
    std::atomic<bool> pending__stats_reset{false};

    std::atomic<std::thread::id> incoming_thread{};
    uint32_t incoming_depth = 0;
    deferred_requests deferred;
};
