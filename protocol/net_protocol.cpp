/*
 * Builds and reads the protocol's messages and decides what each received frame means. Every
 * payload starts with a one-byte type written by begin, followed by fields that the readers
 * consume in the same order. The judge functions turn a frame result and the authentication state
 * into a verdict. Before authentication, the server accepts only a challenge that matches the
 * built-in token and the protocol version, and the client accepts only a response that carries a
 * session key. net_msg__server_send_session_key then switches the server to that key, and
 * net_msg__periodic sends keep-alives and stops idle connections.
 */
#include "protocol/net_protocol.h"

#include "foundation/builtin_secrets.h"

#include <algorithm>
#include <map>

namespace
{

void begin(Network_Packet& packet, net_msg__type type)
{
    // Resetting first makes the type byte always the first payload byte, which both judges read
    // before anything else.
    packet.reset();
    packet.write(static_cast<uint8_t>(type));
}

CStdStr<wchar_t> line(const CStdStr<wchar_t>& prefix, const wchar_t* text)
{
    CStdStr<wchar_t> out = prefix;
    out += text;
    return out;
}

net_msg__verdict close_with(CStdStr<wchar_t> text)
{
    net_msg__verdict v;
    v.action = net_msg__action::close;
    v.log_line = std::move(text);
    return v;
}

net_msg__verdict nothing_yet()
{
    net_msg__verdict v;
    v.action = net_msg__action::ignore;
    return v;
}

const wchar_t* const corrupt_text = L"Received corrupt packet, or unknown protocol message";

} // namespace

const CStdStr<wchar_t>& net_msg__auth_token()
{
    return builtin_secrets__get().auth_token;
}

const net_msg__server_variable* net_msg__find_server_variable(const std::wstring& name)
{
    // Linear search over the table; the first entry whose name matches is returned, and nullptr
    // when none does.
    for (const net_msg__server_variable& v : net_msg__server_variables)
        if (name == v.name)
            return &v;
    return nullptr;
}

CStdStr<wchar_t> net_msg__peer_prefix(const std::wstring& address, uint16_t port)
{
    CStdStr<wchar_t> out = L"[";
    out += address;
    out += L":";
    out += std::to_wstring(port);
    out += L"] => ";
    return out;
}

void net_msg__build_keep_alive(Network_Packet& packet)
{
    begin(packet, net_msg__type::keep_alive);
}

void net_msg__build_pacekeeper_state(Network_Packet& packet, bool on)
{
    begin(packet, net_msg__type::pacekeeper_state);
    // The state travels as a single byte: 1 for on, 0 for off.
    packet.append(uint8_t(on ? 1 : 0));
}

void net_msg__build_auth_challenge(Network_Packet& packet, const std::wstring& token,
                                   const std::wstring& version)
{
    begin(packet, net_msg__type::auth_challenge);
    packet.append(token);
    packet.append(version);
}

void net_msg__build_auth_response(Network_Packet& packet, const channel_key& session)
{
    begin(packet, net_msg__type::auth_response);
    packet.append(session.key);
    packet.append(session.iv);
}

void net_msg__append_sys_sample(Network_Packet& packet, const net_msg__sys_sample& sample)
{
    // The field order must match net_msg__read_sys_sample, which reads loads as a list and then
    // total, used and available as a block of three u64 values.
    packet.append(sample.loads);
    packet.append(sample.total);
    packet.append(sample.used);
    packet.append(sample.available);
}

void net_msg__build_sys_info_update(Network_Packet& packet, const net_msg__sys_sample& sample)
{
    begin(packet, net_msg__type::sys_info__update);
    net_msg__append_sys_sample(packet, sample);
}

void net_msg__build_names(Network_Packet& packet, net_msg__type type, const std::vector<std::wstring>& names)
{
    begin(packet, type);
    // The count goes first so that net_msg__read_names knows how many strings follow.
    packet.append(static_cast<uint32_t>(names.size()));
    for (const std::wstring& n : names)
        packet.append(n);
}

void net_msg__build_pairs(Network_Packet& packet, net_msg__type type,
                          const std::vector<std::pair<std::wstring, std::wstring>>& pairs)
{
    begin(packet, type);
    packet.append(static_cast<uint32_t>(pairs.size()));
    for (const auto& [name, value] : pairs) {
        packet.append(name);
        packet.append(value);
    }
}

size_t net_msg__begin_counted(Network_Packet& packet, net_msg__type type)
{
    begin(packet, type);
    // The returned offset is where a zero placeholder count starts; after begin the type byte is
    // at 0, so the offset is normally 1, and net_msg__patch_count overwrites it once the entries
    // are appended.
    const size_t position = packet.payload.size();
    packet.append(uint32_t(0));
    return position;
}

void net_msg__patch_count(Network_Packet& packet, size_t position, uint32_t count)
{
    // An offset without four bytes after it is ignored; the first test keeps the subtraction from
    // wrapping.
    if (position > packet.payload.size() || packet.payload.size() - position < 4)
        return;
    // The count is written little-endian, byte by byte, over the placeholder.
    for (int i = 0; i < 4; ++i)
        packet.payload[position + i] = static_cast<uint8_t>(count >> (8 * i));
}

bool net_msg__read_auth_challenge(Network_Packet& packet, std::wstring& token, std::wstring& version)
{
    return packet.read(token) && packet.read(version);
}

bool net_msg__read_auth_response(Network_Packet& packet, channel_key& session)
{
    byte_vector key, iv;
    // On any failure the cursor returns to where the response began, and session changes only when
    // both key and IV have exactly net_msg__session_key_bytes.
    const uint32_t start = packet.cursor;
    const bool ok = packet.read(key) && packet.read(iv) && key.size() == net_msg__session_key_bytes &&
                    iv.size() == net_msg__session_key_bytes;
    if (ok) {
        session.key = key;
        session.iv = iv;
    } else {
        packet.cursor = start;
    }
    // The local copies held key material, so they are wiped on both paths.
    crypto__wipe(key);
    crypto__wipe(iv);
    return ok;
}

bool net_msg__read_sys_sample(Network_Packet& packet, net_msg__sys_sample& sample)
{
    std::array<uint64_t, 3> memory{};
    if (!packet.read_u64_list_and_block(sample.loads, memory))
        return false;
    sample.total = memory[0];
    sample.used = memory[1];
    sample.available = memory[2];
    return true;
}

bool net_msg__read_complete_history(Network_Packet& packet, std::vector<net_msg__sys_sample>& samples,
                                    bool& count_read)
{
    samples.clear();
    uint32_t count = 0;
    // count_read lets the caller tell a missing count from a sample that failed to read.
    count_read = packet.read(count);
    if (!count_read)
        return false;
    // Each sample takes at least 28 bytes, so the bytes present bound the reservation.
    samples.reserve(std::min<uint64_t>(count, packet.remaining() / 28));
    for (uint32_t i = 0; i < count; ++i) {
        net_msg__sys_sample s;
        if (!net_msg__read_sys_sample(packet, s))
            return false;
        samples.push_back(std::move(s));
    }
    return true;
}

bool net_msg__read_names(Network_Packet& packet, std::vector<std::wstring>& names)
{
    names.clear();
    uint32_t count = 0;
    if (!packet.read(count))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        std::wstring name;
        if (!packet.read(name))
            return false;
        names.push_back(std::move(name));
    }
    return true;
}

bool net_msg__read_pairs(Network_Packet& packet, std::vector<std::pair<std::wstring, std::wstring>>& pairs,
                         bool& count_read)
{
    pairs.clear();
    uint32_t count = 0;
    count_read = packet.read(count);
    if (!count_read)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        std::wstring name, value;
        if (!packet.read(name) || !packet.read(value))
            return false;
        pairs.emplace_back(std::move(name), std::move(value));
    }
    return true;
}

net_msg__request_result
net_msg__answer_variable_request(Network_Packet& in, Network_Packet& reply, size_t limit,
                                 const std::function<bool(const std::wstring&, CStdStr<wchar_t>&)>& lookup,
                                 const std::function<void(uint32_t, const std::wstring&)>& on_name)
{
    // A count that cannot be read means the request is cut short.
    uint32_t count = 0;
    if (!in.read(count))
        return net_msg__request_result::premature;
    const uint32_t first = in.cursor;
    // Every name must be there before any is looked up; the walk only checks
    // the counts, so it keeps nothing.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t length = 0;
        // Checking each length against remaining keeps the walk inside the payload.
        if (!in.read(length) || in.remaining() < length)
            return net_msg__request_result::premature;
        in.cursor += length;
    }
    in.cursor = first;

    // Each value is encoded once, however often it is named: a counted
    // byte block is a string's wire form.
    struct known {
        byte_vector value;
        uint64_t wire_size = 0; // name and value as the answer carries them
    };
    std::map<std::wstring, known> values;
    reply.reset();
    reply.append(uint8_t(net_msg__type::variable__response));
    reply.append(count);
    // size starts at the bytes already in the reply (the type and the count) and grows by each
    // name's wire size, repeats included.
    uint64_t size = reply.payload.size();
    for (uint32_t i = 0; i < count; ++i) {
        std::wstring name;
        // This read cannot fail, because the first pass proved that every name is present.
        in.read(name);
        auto it = values.find(name);
        if (it == values.end()) {
            known k;
            CStdStr<wchar_t> value;
            // One unknown name abandons the whole reply, so nothing partial is sent.
            if (!lookup(name, value)) {
                reply.reset();
                return net_msg__request_result::unknown_name;
            }
            // The value is cut at its first NUL, and only the text before it is sent.
            const size_t zero = value.find(L'\0');
            if (zero != std::wstring::npos)
                value.resize(zero);
            const std::string utf8 = ss_wide_to_utf8(value);
            k.value.assign(utf8.begin(), utf8.end());
            // The 8 covers two 4-byte length prefixes; the name "cpu" with the value "42" counts 8
            // + 3 + 2 = 13 bytes.
            k.wire_size = 8 + ss_wide_to_utf8(name).size() + k.value.size();
            it = values.emplace(name, std::move(k)).first;
        }
        size += it->second.wire_size;
        // The limit is checked before appending, so a reply that would pass it is discarded whole.
        if (size > limit) {
            reply.reset();
            return net_msg__request_result::too_large;
        }
        reply.append(name);
        reply.append(it->second.value);
        // on_name is called with each name's index in the request, once for every occurrence.
        if (on_name)
            on_name(i, name);
    }
    return net_msg__request_result::answered;
}

net_msg__verdict net_msg__server_judge(NetSock__frame_result result, bool authenticated, Network_Packet& in,
                                       const CStdStr<wchar_t>& peer_prefix)
{
    if (result == NetSock__frame_result::incomplete)
        return nothing_yet();
    if (result == NetSock__frame_result::corrupt)
        return close_with(corrupt_text);
    if (result == NetSock__frame_result::oversized)
        return close_with(line(peer_prefix, L"Received oversized frame (it would pass the receive buffer)"));
    // 0xff stays if the type byte cannot be read.
    uint8_t type = 0xff;
    in.read(type);
    net_msg__verdict v;
    v.type = static_cast<net_msg__type>(type);
    if (!authenticated) {
        if (v.type != net_msg__type::auth_challenge)
            return close_with(line(peer_prefix, L"auth:: Illegal message type"));
        std::wstring token, version;
        if (!net_msg__read_auth_challenge(in, token, version))
            return close_with(line(peer_prefix, L"Illegal authentication request"));
        // The authentication token is compared in full, and a mismatch closes the connection
        // before the version is even checked.
        if (token != static_cast<const std::wstring&>(net_msg__auth_token()))
            return close_with(line(peer_prefix, L"Authentication key mismatch"));
        if (version != net_msg__protocol_version)
            return close_with(
                line(peer_prefix, L"Protocol Version mismatch (*client may need to be updated*)"));
        // The caller switches the connection to authenticated on this action.
        v.action = net_msg__action::authenticate;
        v.log_line = line(peer_prefix, L"got auth-challenge");
        return v;
    }
    switch (v.type) {
    case net_msg__type::keep_alive:
        v.action = net_msg__action::ignore;
        return v;
    case net_msg__type::client_immediate_action:
    case net_msg__type::variable__request:
    case net_msg__type::variable__write:
        v.action = net_msg__action::handle;
        return v;
    default:
        return close_with(line(peer_prefix, L"connected-session:: Illegal message type"));
    }
}

net_msg__verdict net_msg__client_judge(NetSock__frame_result result, bool authenticated, Network_Packet& in,
                                       const CStdStr<wchar_t>& peer_prefix, channel_key& session)
{
    if (result == NetSock__frame_result::incomplete)
        return nothing_yet();
    // The client treats an oversized frame as a corrupt one and logs the same text for both.
    if (result == NetSock__frame_result::corrupt || result == NetSock__frame_result::oversized)
        return close_with(line(peer_prefix, corrupt_text));
    uint8_t type = 0xff;
    in.read(type);
    net_msg__verdict v;
    v.type = static_cast<net_msg__type>(type);
    if (!authenticated) {
        if (v.type != net_msg__type::auth_response)
            return close_with(line(peer_prefix, L"auth-state -- Illegal message type"));
        // A failed read leaves session as it was, because net_msg__read_auth_response writes it
        // only on success.
        if (!net_msg__read_auth_response(in, session))
            return close_with(line(peer_prefix, L"Illegal authentication response"));
        v.action = net_msg__action::authenticate;
        v.log_line = line(peer_prefix, L"authenticated");
        return v;
    }
    switch (v.type) {
    case net_msg__type::keep_alive:
        v.action = net_msg__action::ignore;
        return v;
    case net_msg__type::pacekeeper_state:
    case net_msg__type::full_update:
    case net_msg__type::difference_update:
    case net_msg__type::server_log:
    case net_msg__type::server_log__complete:
    case net_msg__type::sys_info__update:
    case net_msg__type::sys_info__complete_history:
    case net_msg__type::variable__response:
        v.action = net_msg__action::handle;
        return v;
    default:
        return close_with(line(peer_prefix, corrupt_text));
    }
}

int net_msg__server_send_session_key(NetSock__connection& connection, channel_key& key_in_force,
                                     Network_Packet& scratch)
{
    // The new key must go out encrypted under the key still in force, since the client does not
    // yet have the new one; only afterwards does the new key replace it.
    channel_key session = channel_key::randomize();
    net_msg__build_auth_response(scratch, session);
    const int rc = NetSock__send(scratch, connection, key_in_force.key, key_in_force.iv);
    // The payload held the key in the clear.
    crypto__wipe(scratch.payload);
    // The new key becomes the key in force whatever NetSock__send returned.
    key_in_force = std::move(session);
    return rc;
}

net_msg__idle_decision net_msg__idle_check(bool authenticated, float since_receive_s, float since_send_s)
{
    net_msg__idle_decision d;
    // Only an authenticated peer gets keep-alives. The timeout takes the larger of the two clocks,
    // so 3 s since receive and 40 s since send compare 40 s against the limit.
    d.send_keep_alive = authenticated && since_send_s > net_msg__keep_alive_after_s;
    d.timed_out = std::max(since_receive_s, since_send_s) > net_msg__timeout_after_s;
    return d;
}

CStdStr<wchar_t> net_msg__periodic(NetSock__connection& connection, bool authenticated,
                                   const channel_key& key, Network_Packet& scratch, bool from_last_frame)
{
    float since_receive = 0, since_send = 0;
    // from_last_frame picks clocks measured from whole frames instead of from the last bytes.
    if (from_last_frame)
        connection.idle_clocks.read_frame_s(since_receive, since_send);
    else
        connection.idle_clocks.read_s(since_receive, since_send);
    const net_msg__idle_decision d = net_msg__idle_check(authenticated, since_receive, since_send);
    if (d.send_keep_alive) {
        net_msg__build_keep_alive(scratch);
        // The send's result is not checked; the timeout test below runs either way.
        NetSock__send(scratch, connection, key.key, key.iv);
    }
    if (!d.timed_out)
        return CStdStr<wchar_t>();
    // Setting the stop event ends the connection; the returned line is for the log, and an empty
    // line means the connection is still alive.
    connection.stop_event.Set();
    return line(net_msg__peer_prefix(connection.peer_address, connection.peer_port), L"connection timeout");
}
