/*
 * Serializes process commands and their target records for message 10, and keeps a batch of them
 * for sending. A process_identifier goes out as pid, path and start time. A command writes its
 * opcode, then a u64 value for set_priority only or a byte vector for set_affinity only, then its
 * target; read_packet expects exactly that layout. A client_immediate_action batch puts these
 * commands behind the type byte and a u32 count. Its pending flag records that commands were added
 * since the last clear.
 */
#include "protocol/process_command.h"

#include "foundation/folders.h"

#include <stdexcept>

process_identifier::process_identifier(uint32_t pid_, const CStdStr<wchar_t>& path_, uint64_t start_time_)
    : pid(pid_), path(path_), start_time(start_time_)
{
}

CStdStr<wchar_t> process_path__name(const CStdStr<wchar_t>& path)
{
    // Rooted means a leading "/" or "\"; drive means a colon second and a slash third, as in
    // "C:\x.exe". Anything else, such as "kworker/0:1", comes back unchanged.
    const bool rooted = !path.empty() && (path[0] == L'/' || path[0] == L'\\');
    const bool drive = path.size() >= 3 && path[1] == L':' && (path[2] == L'/' || path[2] == L'\\');
    return rooted || drive ? path__file_name(path) : path;
}

CStdStr<wchar_t> process_identifier::file_name() const
{
    return process_path__name(path);
}

void process_identifier::write_packet(Network_Packet& packet) const
{
    packet.write(pid, path, start_time);
}

bool process_identifier::read_packet(Network_Packet& packet)
{
    return packet.read(pid) && NetSock__read_string__CStdStr(packet.cursor, packet.payload, path) &&
           packet.read(start_time);
}

static uint8_t checked_opcode(uint8_t opcode)
{
    // Each argument-taking constructor calls this from its initializer list, so an opcode above
    // set_affinity (4, say) throws before any member is built.
    if (opcode > process_command__last_opcode)
        throw std::runtime_error("process__network_command::process__network_command : unknown opcode");
    return opcode;
}

process__network_command::process__network_command(uint8_t opcode, const process_identifier& target)
    : opcode_(checked_opcode(opcode)), target_(target)
{
}

process__network_command::process__network_command(uint8_t opcode, uint64_t value,
                                                   const process_identifier& target)
    : opcode_(checked_opcode(opcode)), value_(value), target_(target)
{
}

process__network_command::process__network_command(uint8_t opcode, const byte_vector& bytes,
                                                   const process_identifier& target)
    : opcode_(checked_opcode(opcode)), bytes_(bytes), target_(target)
{
}

process__network_command::process__network_command(const process__network_command&) = default;
process__network_command::process__network_command(process__network_command&&) noexcept = default;
process__network_command& process__network_command::operator=(const process__network_command&) = default;
process__network_command& process__network_command::operator=(process__network_command&&) noexcept = default;
process__network_command::~process__network_command() = default;

void process__network_command::write_packet(Network_Packet& packet) const
{
    packet.write(opcode_);
    // Only these two opcodes carry an argument. close_windows and terminate go straight from the
    // opcode byte to the target, matching the layout read_packet expects.
    if (opcode_ == process_command__set_priority)
        packet.append(value_);
    else if (opcode_ == process_command__set_affinity)
        packet.append(bytes_);
    target_.write_packet(packet);
}

bool process__network_command::read_packet(Network_Packet& packet)
{
    uint8_t opcode = 0;
    if (!packet.read(opcode) || opcode > process_command__last_opcode)
        return false;
    opcode_ = opcode;
    // The arguments are reset so that a command reused for reading keeps no value or bytes from
    // its previous opcode. On a later failure, the new opcode and whatever was read stay in place.
    value_ = 0;
    bytes_.clear();
    if (opcode == process_command__set_priority && !packet.read(value_))
        return false;
    if (opcode == process_command__set_affinity && !packet.read(bytes_))
        return false;
    return target_.read_packet(packet);
}

namespace net_msg
{

void client_immediate_action::add(const process__network_command& command)
{
    commands.push_back(command);
    pending = true;
}

void client_immediate_action::add_all(const std::vector<process__network_command>& list)
{
    commands.insert(commands.end(), list.begin(), list.end());
    // An empty list leaves pending as it was, so adding nothing never marks a batch as due.
    if (!list.empty())
        pending = true;
}

void client_immediate_action::clear()
{
    commands.clear();
    pending = false;
}

void client_immediate_action::write_packet(Network_Packet& packet) const
{
    if (commands.empty())
        return;
    // Type byte 10 and the u32 count come before the commands, the layout read_packet expects
    // after the type byte.
    packet.write(client_immediate_action__type, static_cast<uint32_t>(commands.size()));
    for (const auto& command : commands)
        command.write_packet(packet);
}

bool client_immediate_action::read_packet(Network_Packet& packet)
{
    // Clearing first means pending and the commands reflect only this message.
    clear();
    uint32_t count = 0;
    if (!packet.read(count))
        return false;
    // The count is the peer's word: grow only as commands actually arrive.
    for (uint32_t i = 0; i < count; ++i) {
        process__network_command command;
        if (!command.read_packet(packet))
            return false;
        add(command);
    }
    return true;
}

} // namespace net_msg

std::vector<process__network_command>
process__network_command__vector_copy(const net_msg::client_immediate_action& batch)
{
    return batch.commands;
}
