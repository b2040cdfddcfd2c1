#pragma once
// The server object: it owns everything the service does while it runs. It
// loads the two configuration files, builds the process poller, the listener,
// the log relay, the recent-connections list and the histories, runs the
// update thread and the configuration saver, admits peers by the firewall,
// handles each connection's frames and sends the broadcasts.
#include "foundation/channel_key.h"
#include "foundation/logbuf.h"
#include "foundation/network_packet.h"
#include "foundation/std_str.h"
#include "foundation/sync.h"
#include "protocol/firewall_rule.h"
#include "protocol/process_rule.h"
#include "protocol/recent_connections.h"
#include "protocol/threaded_socket.h"
#include "server/full_state_cache.h"
#include "server/process_source.h"
#include "server/server_config.h"
#include "server/server_log_relay.h"
#include "server/service_shell.h"
#include "server/system_load.h"
#include "server/threaded_tcp_server.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

inline constexpr wchar_t CQUM_Server__version[] = L"1.0.10 BETA";
inline constexpr uint32_t CQUM_Server__log_backlog_lines = 2000;
// A client whose send queue has held bytes this long without any of them
// going out has stopped reading (or its link is gone): it is dropped.
inline constexpr uint32_t CQUM_Server__send_stall_limit_ms = 15000;
// The largest answer to a variable request: twice the largest full-state
// message (the history at 256 processors, about 8.3 MB). Five variables of a
// few MiB each fit; a request that repeats a name past it is refused.
inline constexpr size_t CQUM_Server__variable_answer_limit = size_t(16) << 20;
// An answer whose texts, as they stand when asked, come to at most this much
// is built at once on its connection's thread, without waiting for its turn
// behind the large ones; it still waits for room in the bounds below.
inline constexpr size_t CQUM_Server__small_answer_bytes = size_t(256) << 10;
// What all connections together may hold queued before answers to variable
// requests wait for room: eight of the largest full-state messages, four of
// the largest answers. Answers are built one at a time and only below it, so
// requests take the queues at most one answer past it (about 80 MiB in all,
// and the one answer in the making).
// Broadcasts are never held back (they are what a reading client needs); each
// connection holds at most NetSock__ring_limit__server_send of them.
inline constexpr size_t CQUM_Server__send_pool_limit = size_t(64) << 20;
// One connection's share of that bound. A client with more than this of its
// own queued (its answers; the state and broadcasts it reads are shared)
// gets no new answer until it has read what it holds: only its own requests
// wait.
inline constexpr size_t CQUM_Server__send_share = CQUM_Server__send_pool_limit / 8;
// A client past its share that has taken less than NetSock__send_progress_bytes
// of its queue for this long (under 25 KiB/s) is holding the bound against the
// others: while an answer waits for room it is dropped, the largest such queue
// first. A client that reads takes that much in moments, even on a slow link.
inline constexpr uint32_t CQUM_Server__send_hold_limit_ms = 5000;
// How far behind a session may fall. Its state (the list, history, log and
// Pacekeeper state it was handed, and the messages of the cycles between
// that state and its coming) is the server's own choice and never counts: a
// client that keeps to the protocol's timing may still be reading it when its
// session is looked at. What the stream brings after it counts: a session is
// dropped once more than CQUM_Server__behind_bytes of it wait for the session
// for longer than CQUM_Server__behind_ms (a reading client, even one reading
// a burst of differences of another user's thousands of new processes, gets
// below that again in moments), or at once past CQUM_Server__behind_most_bytes.
// Every session is held to it alike, proven or not. Shared messages are held
// once for all sessions, so what it bounds is how far back the stream must be
// kept: at most CQUM_Server__behind_most_bytes beyond the oldest state alive.
inline constexpr size_t CQUM_Server__behind_bytes = size_t(16) << 20;
inline constexpr uint32_t CQUM_Server__behind_ms = 30000;
inline constexpr size_t CQUM_Server__behind_most_bytes = size_t(64) << 20;
// A session not yet proven whose queue has not moved for this long is a
// replayer (it cannot read): it is dropped.
inline constexpr uint32_t CQUM_Server__unproven_stall_limit_ms = 5000;
// Sessions not yet proven are sent their full state a few per cycle: handing
// one costs a reference, but each replay that reads it costs its encryption
// (megabytes, on its own thread), and a flood of replays must not make a good
// client wait behind all of theirs. Each cycle the addresses whose
// proven-less sessions hold the fewest states go first, and within an address
// the newest session.
inline constexpr uint32_t CQUM_Server__unproven_states_per_cycle = 8;
// ...and no more than this of them on the wire, counted at the size of the
// state they are handed (at least one a cycle).
inline constexpr size_t CQUM_Server__unproven_state_bytes_per_cycle = size_t(16) << 20;
// No session not yet proven is sent its full state while those that have one
// have this much to send together (what they would encrypt if they read it).
inline constexpr size_t CQUM_Server__unproven_pool_limit = size_t(64) << 20;
// What sessions not yet proven may hold of frames not yet whole: this much
// each freely (a keep-alive or a request is far smaller), and beyond it only
// while they hold less than CQUM_Server__unproven_incoming_limit together; the
// session that passes it is dropped. A replay can send nothing whole under the
// session key, only bytes that never finish a frame, and would otherwise hold
// a receive ring's worth for the 30 s time-out, in every slot of the caps.
inline constexpr size_t CQUM_Server__unproven_frame_free = size_t(64) << 10;
inline constexpr size_t CQUM_Server__unproven_incoming_limit = size_t(32) << 20;
// A state whose plain payloads take at most this much is compressed in the
// cycle that makes it; a larger one (a list of thousands of processes with
// long command lines, a second or more to compress) on a thread of its own,
// while the cycles go on.
inline constexpr size_t CQUM_Server__full_state_inline_bytes = size_t(4) << 20;
// Names of one variable request logged one by one; the rest get one line.
inline constexpr uint32_t CQUM_Server__request_names_logged = 8;
// A connection's own packets keep allocations up to this size between
// messages; a larger one is freed after the message that needed it.
inline constexpr size_t CQUM_Server__packet_keep_bytes = size_t(64) << 10;

struct CQUM_Server__socket_instance {
    channel_key key;
    Network_Packet packet__in;
    Network_Packet packet__reply;
    uint8_t full_state_sent = 0;
    // The first frame was a valid challenge and the session key is in force.
    uint8_t authenticated = 0;
    // A frame came under the session key. The first frame is the same in
    // every session, so a captured one replayed gets as far as authenticated
    // and no further. The session takes part in the update cycle from the
    // key switch (a client may listen for 5 s before it sends anything), but
    // until it is proven it stays on the caps of peers that have not
    // authenticated (it can be displaced as they can), its queue is held to
    // the stall rule of its own and its lines are limited as theirs
    // are. Changed under connections__lock; read by its own receive thread.
    std::atomic<uint8_t> proven{0};
    CStdStr<wchar_t> challenge_line; // logged once proven
    // The full state went out before the proof: its lines wait for it.
    // Under connections__lock.
    uint8_t full_state_lines_waiting = 0;
    // When the session key came into force (steady milliseconds): newer
    // sessions not yet proven get their state first.
    int64_t key_switch_ms = 0;
    // Since when (steady milliseconds) more than CQUM_Server__behind_bytes
    // have waited for it beyond its state; 0 while no more. Its receive
    // thread's.
    int64_t behind_since_ms = 0;
    // What of its receive ring this session, not yet proven, counts against
    // CQUM_Server__unproven_incoming_limit. Its receive thread's, then its
    // disconnect path's.
    size_t incoming_counted = 0;
};
using CQUM_Server__connection = TCP_ThreadedSocket<CQUM_Server__socket_instance>;

// Where the server keeps its files and which poller it uses; the defaults are
// the program's own.
struct CQUM_Server__options {
    CStdStr<wchar_t> config_folder;    // empty: the server folder under the documents folder
    CStdStr<wchar_t> credentials_path; // empty: "credentials.txt" beside the program
    uint32_t port_override = 0;        // not 0: listen here instead of SERVER__port (not saved)
    // A port still taken at start (the previous run's last moments) is tried
    // again for this long before start gives up.
    uint32_t bind_retry_ms = 10000;
    server__process_source_factory make_process_source; // empty: the real poller
};

class CQUM_Server__Impl
{
  public:
    explicit CQUM_Server__Impl(CQUM_Server__options options = {});
    ~CQUM_Server__Impl();
    CQUM_Server__Impl(const CQUM_Server__Impl&) = delete;
    CQUM_Server__Impl& operator=(const CQUM_Server__Impl&) = delete;

    // True once listening; false when the port could not be bound (the
    // reason is logged).
    bool start();
    // The port the listener was started on (0 before start).
    uint32_t listening_port() const { return port_in_use; }
    bool is_listening() { return listener && listener->is_listening(); }

    // Connection callbacks.
    void OnConnect(CQUM_Server__connection& c);
    void OnPeriodic(CQUM_Server__connection& c);
    void OnDisconnect(CQUM_Server__connection& c);
    void OnReceive__loop(CQUM_Server__connection& c);
    bool OnReceive__looper(CQUM_Server__connection& c);

    void reload_firewall();
    void resync_rules();
    void ConfigSaveThread__callback();
    void ConfigSaveThread__save_lambda();

    void update__callback();
    // The sampler thread: the processor loads and memory each period, into
    // the history and, for the sessions in differential mode, the stream.
    // A cycle that takes seconds (a burst of thousands of new processes
    // with long command lines) holds back no sample.
    void sampler__callback();
    // Until the next cycle is due: the newest map (null when none came in
    // time); false when the server stops.
    bool update__wait(server__process_map*& map);

    void write_full_update(const server__process_map& map, Network_Packet& packet);
    // False when the list, taking `bytes` as its budget decided, would pass
    // what a client accepts in a full state or a difference; one line when
    // it passes and one when it fits again.
    bool list__within_bounds(const server__process_map& map, size_t bytes);
    void write_complete_history(Network_Packet& packet);

    process__log_accessor log;

  private:
    void log_line(logbuf line) { log(line, true); }
    // Whether the frame that begins the connection's receive ring is longer
    // than any first frame (a challenge) can be.
    bool first_frame__too_long(CQUM_Server__connection& c);
    // Counts what the session, while not proven, holds of an unfinished
    // frame past its free share, and drops it when all such sessions together
    // pass their bound; gives its count back once proven or closing.
    void unproven_incoming__count(CQUM_Server__connection& c);
    void handshake(CQUM_Server__connection& c, const CStdStr<wchar_t>& challenge_line);
    // False when the client is past the authenticated caps (it is closing).
    bool prove(CQUM_Server__connection& c, const CStdStr<wchar_t>& peer);
    bool handle__commands(CQUM_Server__connection& c, const CStdStr<wchar_t>& peer);
    bool handle__variable_request(CQUM_Server__connection& c, const CStdStr<wchar_t>& peer);
    bool handle__variable_write(CQUM_Server__connection& c, const CStdStr<wchar_t>& peer);
    // False when the value is no rule list: logged, nothing changed, the
    // connection closing.
    bool write_rule_set(CQUM_Server__connection& c, const CStdStr<wchar_t>& peer, const std::wstring& name,
                        const std::wstring& value, bool parallel);
    void refuse(CQUM_Server__connection& c, const CStdStr<wchar_t>& line);
    // A line about a refused or dropped peer, at most one per address and
    // kind per minute.
    void peer_line(logbuf start, const std::wstring& address, const std::wstring& kind,
                   const CStdStr<wchar_t>& text);
    bool OnAdmit(const std::wstring& address, uint16_t port);
    void send_reply(CQUM_Server__connection& c, const std::wstring& name, const CStdStr<wchar_t>& text);
    // Encodes the reply outside the connection's send lock (a large one takes
    // a while, and the update cycle must not wait for it), queues it whole
    // and frees what it took.
    void send_answer(CQUM_Server__connection& c, Network_Packet& reply);
    // Waits until the connection's own queue is within its share and the
    // queues of all connections within CQUM_Server__send_pool_limit, then for
    // the turn to build an answer; false when the connection closed meanwhile
    // (the turn is not taken then).
    bool wait_for_answer_turn(CQUM_Server__connection& c);
    // At least the payload of an answer to the request in the packet (from
    // its cursor), by the texts it names as they stand; the cursor stays.
    uint64_t answer__size_bound(Network_Packet& in);
    // Until the client's own queue is within its share (and, for the second,
    // all queues together within their bound, dropping the clients that hold
    // it without reading); false when the connection stops first.
    bool wait_for_own_share(CQUM_Server__connection& c);
    bool wait_for_answer_room(CQUM_Server__connection& c);
    // Drops the clients that hold the send pool (past their share, their
    // queues not emptied for CQUM_Server__send_hold_limit_ms), the largest
    // first, until the pool is within its bound.
    void drop_send_holders(const CQUM_Server__connection& asking);
    // Drops a client that took (acknowledged) nothing of what waits for it for
    // CQUM_Server__send_stall_limit_ms (CQUM_Server__unproven_stall_limit_ms
    // while its session is not proven).
    void drop_if_stalled(CQUM_Server__connection& c);
    // Drops a session that has fallen behind the stream past its bound: at
    // once past CQUM_Server__behind_most_bytes; past CQUM_Server__behind_bytes
    // once that has lasted CQUM_Server__behind_ms (only the receive thread
    // looks at the time, on_receive_thread).
    void drop_if_behind(CQUM_Server__connection& c, bool on_receive_thread);
    void commit_config(CBase_ConfigFile& config, CriticalSection_Wrapper& lock);
    // What a pass sends one connection: the differences; its full state with
    // its lines (or without them while the session is not proven); or, while
    // it waits for a full state it can read, nothing but the samples.
    enum class broadcast__kind : uint8_t { differences, full_state, full_state_unlogged, waiting };
    // The authenticated connections of this moment, each in differences or
    // waiting for its full state. The caller holds broadcast__lock, so none
    // of them can be deleted before it lets go.
    using broadcast__target_list = std::vector<std::pair<CQUM_Server__connection*, broadcast__kind>>;
    // take_full_state: a map is at hand, so sessions not yet proven may be
    // given their turn (unproven_states__due); the others are left out.
    broadcast__target_list broadcast__targets(bool take_full_state);
    // The waiting targets get their full state in this pass: taken as sent.
    void broadcast__take_full_states(broadcast__target_list& targets);
    // The sessions not yet proven that get their full state in this cycle
    // (CQUM_Server__unproven_states_per_cycle, and the bytes of the state they
    // are handed), sorted; the caller holds connections__lock. The others get
    // nothing until their turn.
    std::vector<CQUM_Server__connection*> unproven_states__due();
    // One pass of process, log and Pacekeeper messages with a new map, into
    // the stream, and the newcomers' states; the caller holds broadcast__lock
    // and wakes the targets. False when the list passes what a client
    // accepts: it went to no client, and clients still hold the previous map.
    bool update__internal(const server__process_map& map, broadcast__target_list& targets);
    // Makes this cycle's state for newcomers when one is wanted (after this
    // cycle's messages went into the stream). The log backlog was written
    // into packet__log_complete with this cycle's flush.
    void full_state__make(const server__process_map& map, bool at_once);
    // Queues the state in use for the newcomers among the targets and puts
    // them in the stream behind it.
    void full_state__hand_out(broadcast__target_list& targets);
    // In a cycle without a new map: a state of the map clients hold for the
    // newcomers among the targets when none is ready, then the hand-out.
    void full_state__serve_without_map(broadcast__target_list& targets);
    // The server's new log lines into the stream; with the backlog for a
    // state made now.
    void log__send_new_lines(bool with_backlog);
    // Appends a message to the stream (when it has any).
    void broadcast(Network_Packet& packet);
    void log_full_state_lines(const CQUM_Server__connection& c, const CStdStr<wchar_t>& header);
    void diff__log(const wchar_t* what, unsigned long id, const process_info__snapshot& s);

    CQUM_Server__options options;

  public:
    RecentClient__container recent_connections;
    firewall_rule__list firewall;
    server_log_relay log_relay;
    process_rule__list rules__parallel, rules__topdown;
    CriticalSection_Wrapper config__general__lock;
    std::unique_ptr<QUM__server_config__GENERAL> config__general;
    CriticalSection_Wrapper config__profile__lock;
    std::unique_ptr<QUM__server_config__PROFILE> config__profile;

  private:
    // The map clients hold: the last one sent to them.
    server__process_map* process_map__previous = nullptr;
    // The list passed what a client accepts when last looked at (and a line
    // said so).
    bool list__over_bound = false;
    std::unique_ptr<server__process_source> sysinfo;
    CWaitableObject stop_event;
    // Taken by the update cycle for a whole send pass and by the listener's
    // reaper before it deletes connections that have left the set, so a
    // connection cannot be deleted while a pass still sends to it, and
    // encoding never holds connections__lock.
    CriticalSection_Wrapper broadcast__lock;
    CriticalSection_Wrapper connections__lock;
    std::map<CQUM_Server__connection*, bool> connections__authenticated;
    // Bytes queued on all connections together.
    std::atomic<size_t> send_pool{0};
    // Bytes of unfinished frames that sessions not yet proven hold past their
    // free share (CQUM_Server__unproven_frame_free), together.
    std::atomic<size_t> unproven_incoming{0};
    std::timed_mutex answers__lock;
    std::thread thread__update, thread__sampler, thread__config_save;
    // Held while a sample goes into the history and the stream, and while a
    // state's history is written and its place in the stream taken: a
    // newcomer then gets each sample once, in its history or behind it.
    std::mutex sample__lock;
    system_history history;
    // Walked by the sampler while it wakes the senders of a sample, and by the
    // listener's reaper before it deletes connections that left the set.
    CriticalSection_Wrapper sample__wake_lock;
    channel_key server_key;
    // When each address's sessions not yet proven last got a full state; the
    // update thread's own, and only for addresses that have such sessions.
    std::map<std::wstring, int64_t> unproven_states__turns;
    // Update cycles with a new map so far (the update thread's).
    uint64_t cycle_number = 0;
    // What the list clients hold takes, by the budget's count (the update
    // thread's).
    size_t list__bytes_sent = 0;
    // Not empty while no passphrase is set: every authentication is refused
    // with this text. Set before the listener starts.
    CStdStr<wchar_t> refusal__no_passphrase;
    Network_Packet packet__processes, packet__history, packet__log_complete, packet__log_new,
        packet__pacekeeper;
    // What every session in differential mode is sent, held once; the update
    // thread and the sampler append to it. Outlives the connections (the listener goes first).
    NetSock__stream broadcast_stream;
    // The update thread's.
    full_state__cache full_state;
    uint32_t port_in_use = 0;
    // Last: destroyed first of all the members, after the destructor has
    // already deleted every connection while the members they use still exist.
    std::unique_ptr<TCP_ThreadedServer<CQUM_Server__socket_instance>> listener;
};

// A path or command line as the process lines of the log show it: CR and LF
// written as the texts "\r" and "\n".
CStdStr<wchar_t> diff__log_text(const CStdStr<wchar_t>& text);

// The facade the service shell keeps alive.
class CQUM_Server : public service__server
{
  public:
    explicit CQUM_Server(CQUM_Server__options options = {});
    ~CQUM_Server() override;
    bool start();
    CQUM_Server__Impl& impl() { return *p; }

  private:
    CQUM_Server__Impl* p = nullptr;
};
