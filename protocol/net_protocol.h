#pragma once
// The client-server protocol: message types and their payload forms, the
// handshake with its switch to a random session key, the keep-alive and
// time-out rule, and the server variables. The functions here decide; the
// sessions on either side act on the decisions and write the log lines.
#include "foundation/channel_key.h"
#include "foundation/network_packet.h"
#include "foundation/std_str.h"
#include "protocol/net_frame.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

enum class net_msg__type : uint8_t {
    keep_alive = 0,
    pacekeeper_state = 1,
    auth_challenge = 2,
    auth_response = 3,
    full_update = 4,
    difference_update = 5,
    server_log = 6,
    server_log__complete = 7,
    sys_info__update = 8,
    sys_info__complete_history = 9,
    client_immediate_action = 10,
    variable__request = 11,
    variable__response = 12,
    variable__write = 13,
};
inline constexpr uint8_t net_msg__type_count = 14;

inline const wchar_t* const net_msg__protocol_version = L"1.2";
// The 42-character token that proves the peer is one of our programs.
const CStdStr<wchar_t>& net_msg__auth_token();

// Keep-alive after this much silence on the sending side; time-out after this
// much on both sides together (the larger of the two idle times).
inline constexpr float net_msg__keep_alive_after_s = 5.0f;
inline constexpr float net_msg__timeout_after_s = 30.0f;

struct net_msg__server_variable {
    const wchar_t* name;
    bool requestable;
    bool writable;
};
inline constexpr net_msg__server_variable net_msg__server_variables[] = {
    {L"SERVER__whitelist_blacklist", true, true}, {L"SERVER__whitelist_blacklist__DEFAULTS", true, false},
    {L"SERVER__rules_parallel", true, true},      {L"SERVER__rules_topdown", true, true},
    {L"SERVER__recent_connections", true, false},
};
// The table entry of a name (exact, case-sensitive), or null.
const net_msg__server_variable* net_msg__find_server_variable(const std::wstring& name);

// "[address:port] => ", the start of every log line about a connection.
CStdStr<wchar_t> net_msg__peer_prefix(const std::wstring& address, uint16_t port);

// One system sample: loads per processor in percent, then memory in bytes.
struct net_msg__sys_sample {
    std::vector<double> loads;
    uint64_t total = 0;
    uint64_t used = 0;
    uint64_t available = 0;
    bool operator==(const net_msg__sys_sample&) const = default;
};

// Builders: each empties the packet first and leaves one whole message in it.
void net_msg__build_keep_alive(Network_Packet& packet);
void net_msg__build_pacekeeper_state(Network_Packet& packet, bool on);
void net_msg__build_auth_challenge(Network_Packet& packet, const std::wstring& token,
                                   const std::wstring& version);
void net_msg__build_auth_response(Network_Packet& packet, const channel_key& session);
void net_msg__build_sys_info_update(Network_Packet& packet, const net_msg__sys_sample& sample);
void net_msg__build_names(Network_Packet& packet, net_msg__type type, const std::vector<std::wstring>& names);
void net_msg__build_pairs(Network_Packet& packet, net_msg__type type,
                          const std::vector<std::pair<std::wstring, std::wstring>>& pairs);

// Counted messages built in steps: the type byte and a u32 count of 0, whose
// position is returned; the count is patched when the entries are known.
size_t net_msg__begin_counted(Network_Packet& packet, net_msg__type type);
void net_msg__patch_count(Network_Packet& packet, size_t position, uint32_t count);
void net_msg__append_sys_sample(Network_Packet& packet, const net_msg__sys_sample& sample);

// Readers at the cursor (after the type byte); false when a field does not
// fit, and the message must then be refused.
bool net_msg__read_auth_challenge(Network_Packet& packet, std::wstring& token, std::wstring& version);
// A key or IV of any length but 16 bytes is refused: the cipher would take a
// shorter key, or cut an IV, without complaint.
inline constexpr size_t net_msg__session_key_bytes = 16;
bool net_msg__read_auth_response(Network_Packet& packet, channel_key& session);
bool net_msg__read_sys_sample(Network_Packet& packet, net_msg__sys_sample& sample);
// Message 9's samples; false on the count or on a sample that does not fit.
bool net_msg__read_complete_history(Network_Packet& packet, std::vector<net_msg__sys_sample>& samples,
                                    bool& count_read);
bool net_msg__read_names(Network_Packet& packet, std::vector<std::wstring>& names);
bool net_msg__read_pairs(Network_Packet& packet, std::vector<std::pair<std::wstring, std::wstring>>& pairs,
                         bool& count_read);

// Reads a variable request (message 11) at the cursor and builds its answer
// (message 12, n pairs in request order) into reply. Every name is checked
// readable before any is looked up. lookup gives a name's value, or false for
// a name that is not a server variable; it runs once per distinct name, so a
// request that repeats a name costs no more than one that names it once.
// on_name sees each name as its pair is added. The answer's payload may not
// pass limit bytes: a request that repeats a name past it is refused whole.
enum class net_msg__request_result { answered, premature, unknown_name, too_large };
net_msg__request_result
net_msg__answer_variable_request(Network_Packet& in, Network_Packet& reply, size_t limit,
                                 const std::function<bool(const std::wstring&, CStdStr<wchar_t>&)>& lookup,
                                 const std::function<void(uint32_t, const std::wstring&)>& on_name);

// What a side does with one frame it took off its connection.
enum class net_msg__action {
    close,        // log the line and close the connection
    ignore,       // a keep-alive
    authenticate, // server: answer with the session key; client: the session key is installed
    handle,       // a message for the session; the cursor is behind the type byte
};
struct net_msg__verdict {
    net_msg__action action = net_msg__action::close;
    net_msg__type type = net_msg__type::keep_alive;
    CStdStr<wchar_t> log_line; // empty when there is nothing to log
};

// An incomplete frame comes back as ignore with no line.
// The server's rules for a frame. A challenge is judged whole here (token,
// then version); an accepted one comes back as authenticate with its line.
net_msg__verdict net_msg__server_judge(NetSock__frame_result result, bool authenticated, Network_Packet& in,
                                       const CStdStr<wchar_t>& peer_prefix);
// The client's rules; an accepted response has already been read into session.
net_msg__verdict net_msg__client_judge(NetSock__frame_result result, bool authenticated, Network_Packet& in,
                                       const CStdStr<wchar_t>& peer_prefix, channel_key& session);

// The server's answer to an accepted challenge: draws a fresh session key from
// the system's secure generator, sends it under the key in force, and only
// then installs it. Returns NetSock__send's result.
int net_msg__server_send_session_key(NetSock__connection& connection, channel_key& key_in_force,
                                     Network_Packet& scratch);

// The keep-alive and time-out rule. No keep-alive before authentication: the
// peer would close on it.
struct net_msg__idle_decision {
    bool send_keep_alive = false;
    bool timed_out = false;
};
net_msg__idle_decision net_msg__idle_check(bool authenticated, float since_receive_s, float since_send_s);
// Applies the rule to a connection from its periodic callback: queues a
// keep-alive when due, stops the connection on a time-out and returns its log
// line (empty otherwise). Counting from the last whole frame instead of the
// last bytes, a peer that trickles bytes without ever completing a frame
// still times out (the server's way; the client waits out a slow full state).
CStdStr<wchar_t> net_msg__periodic(NetSock__connection& connection, bool authenticated,
                                   const channel_key& key, Network_Packet& scratch,
                                   bool from_last_frame = false);
