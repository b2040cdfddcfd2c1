#pragma once
// Commands a client sends to act on processes. Each names its target by id,
// path and start time, so that a later process that reuses the id is never hit.
#include "foundation/network_packet.h"
#include "foundation/std_str.h"

#include <cstdint>
#include <vector>

enum process_command__opcode : uint8_t {
    process_command__close_windows = 0,
    process_command__terminate = 1,
    process_command__set_priority = 2,
    process_command__set_affinity = 3,
};

inline constexpr uint8_t process_command__last_opcode = process_command__set_affinity;

// The text after the last "/" or "\" of an absolute path. A path that is not
// absolute is a name standing in for one (a kernel thread's, or an image the
// server could not read) and is given whole: its slashes are part of the
// name ("kworker/0:1", "ksoftirqd/3").
CStdStr<wchar_t> process_path__name(const CStdStr<wchar_t>& path);

class process_identifier
{
  public:
    uint32_t pid = 0;
    CStdStr<wchar_t> path;
    uint64_t start_time = 0;

    process_identifier() = default;
    process_identifier(uint32_t pid, const CStdStr<wchar_t>& path, uint64_t start_time);

    // The name the process goes by: process_path__name of its path.
    CStdStr<wchar_t> file_name() const;

    void write_packet(Network_Packet& packet) const;
    // False when the record does not fit; an unreadable path becomes empty.
    bool read_packet(Network_Packet& packet);

    bool operator==(const process_identifier&) const = default;
};

class process__network_command
{
  public:
    // Close windows of a default target.
    process__network_command() = default;
    // Close windows or terminate.
    process__network_command(uint8_t opcode, const process_identifier& target);
    // Set the priority class to value.
    process__network_command(uint8_t opcode, uint64_t value, const process_identifier& target);
    // Set the affinity: one byte per logical processor, nonzero allows it.
    process__network_command(uint8_t opcode, const byte_vector& bytes, const process_identifier& target);
    process__network_command(const process__network_command&);
    process__network_command(process__network_command&&) noexcept;
    process__network_command& operator=(const process__network_command&);
    process__network_command& operator=(process__network_command&&) noexcept;
    ~process__network_command();

    uint8_t opcode() const { return opcode_; }
    uint64_t value() const { return value_; }
    byte_vector bytes() const { return bytes_; }
    process_identifier target() const { return target_; }

    void write_packet(Network_Packet& packet) const;
    // False when anything does not fit or the opcode has no known layout.
    bool read_packet(Network_Packet& packet);

  private:
    uint8_t opcode_ = process_command__close_windows;
    uint64_t value_ = 0;
    byte_vector bytes_;
    process_identifier target_;
};

namespace net_msg
{

inline constexpr uint8_t client_immediate_action__type = 10;

// One batch of commands, message 10.
struct client_immediate_action {
    bool pending = false;
    std::vector<process__network_command> commands;

    void add(const process__network_command& command);
    void add_all(const std::vector<process__network_command>& list);
    void clear();

    // Type byte, count and commands; nothing at all for an empty batch.
    void write_packet(Network_Packet& packet) const;
    // Reads after the type byte. False when the count or a command does not
    // fit or a command is refused; the batch must then not be acted on (the
    // commands read before the failure stay in it).
    bool read_packet(Network_Packet& packet);
};

} // namespace net_msg

std::vector<process__network_command>
process__network_command__vector_copy(const net_msg::client_immediate_action& batch);
