#pragma once
// One process as the server reports it, sent whole or as the groups of fields
// that changed since the previous poll. The pid travels beside the record.
#include "foundation/network_packet.h"
#include "foundation/std_str.h"
#include "protocol/path_cut.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

// Groups of the difference record, in bit order.
enum process_snapshot__group : uint16_t {
    snapshot_group__priority_class = 0x1,
    snapshot_group__cpu_now = 0x2,
    snapshot_group__handle_count = 0x4,
    snapshot_group__thread_count = 0x8,
    snapshot_group__affinity = 0x10,
    snapshot_group__uses_3d = 0x20,
    snapshot_group__working_set = 0x40,
    snapshot_group__private_bytes = 0x80,
    snapshot_group__pagefile_usage = 0x100,
    snapshot_group__peak_pagefile_usage = 0x200,
    snapshot_group__cpu_5min = 0x400,
    snapshot_group__cpu_1min = 0x800,
    snapshot_group__all = 0xFFF,
};

// Packed icon bytes (gzip of width x height x 4 bytes), one copy shared by
// every holder of the same icon: thousands of processes run a few dozen
// programs. Never changed once shared; null holds no bytes.
using snapshot__icon = std::shared_ptr<const byte_vector>;
// The shared copy of these bytes: the one already held somewhere when equal
// bytes are, else a new one. Any thread.
snapshot__icon snapshot__icon_share(const byte_vector& bytes);
// How many distinct icons are held now (shared copies still alive).
size_t snapshot__icons_held();

// A text held once however many snapshots show it: the server fills a new
// snapshot of every process on each pass and keeps several passes, and a
// command line may run to tens of thousands of characters. Never changed
// once made; assigning puts another text in its place.
class snapshot__text
{
  public:
    snapshot__text() = default;
    snapshot__text(CStdStr<wchar_t> text);
    snapshot__text(const std::wstring& text) : snapshot__text(CStdStr<wchar_t>(text)) {}
    snapshot__text(const wchar_t* text) : snapshot__text(CStdStr<wchar_t>(text)) {}

    const CStdStr<wchar_t>& str() const;
    operator const CStdStr<wchar_t>&() const { return str(); }
    const wchar_t* c_str() const { return str().c_str(); }
    size_t size() const { return m_text ? m_text->size() : 0; }
    bool empty() const { return size() == 0; }
    // Whether both hold the very same copy (not merely equal characters).
    bool shares(const snapshot__text& other) const { return m_text == other.m_text; }

    friend bool operator==(const snapshot__text& a, const snapshot__text& b)
    {
        return a.m_text == b.m_text || a.str() == b.str();
    }

  private:
    std::shared_ptr<const CStdStr<wchar_t>> m_text;
};

// How many leading characters of text fit in max_bytes of UTF-8 (a character
// the encoder cannot encode counts as the most it may become); their bytes go
// to bytes.
size_t snapshot__chars_within(std::wstring_view text, size_t max_bytes, size_t& bytes);

// Ends a command line sent shorter than it is, so that it never passes for a
// whole one (a user who copies it would believe it); the log view marks the
// rows it cuts the same way. A path is cut inside instead (path_cut), so that
// it keeps its program's name.
inline constexpr std::wstring_view snapshot__cut_mark = L" \u2026[cut]";
inline constexpr size_t snapshot__cut_mark_bytes = 9;
// How many leading characters of text go out when it may take max_bytes of
// UTF-8 and max_chars characters: all of them when they fit, else as many as
// fit beside the cut mark (none when even the mark does not). bytes: what the
// text then takes on the wire, the mark included. A line the poller cut
// already ends with the mark; cut further, it keeps none of that one.
size_t snapshot__cut_within(std::wstring_view text, size_t max_bytes, size_t& bytes,
                            size_t max_chars = SIZE_MAX);
// Whether text, as a record carries it, is a cut one: ends with the mark.
bool snapshot__is_cut(std::wstring_view text);

inline constexpr uint32_t priority_error__none = 0x7FFFFFFF;
inline constexpr uint32_t priority_class__unreadable = 0xFFFFFFFF;
inline constexpr size_t snapshot__affinity_entries = 64;
// The bitness byte: any value but these two means "not determined".
inline constexpr uint8_t bitness__32 = 0;
inline constexpr uint8_t bitness__64 = 1;
inline constexpr uint8_t bitness__undetermined = 2;

class process_info__snapshot
{
  public:
    uint8_t matched = 0; // server side only: marks a process seen in both polls
    // Server side only: changes when an exec gave the process a new image,
    // which goes out as a whole record.
    uint32_t identity_generation = 0;
    // Server side only: a kernel thread, whose name (its path) changes with
    // the work it takes up; a new name is no process starting or ending.
    uint8_t kernel_thread = 0;
    uint32_t pid = 0;
    CStdStr<wchar_t> owner_user;
    CStdStr<wchar_t> owner_domain;
    CStdStr<wchar_t> path;
    snapshot__text command_line;
    uint8_t is_64bit = 0;
    double cpu_now = 0;
    double cpu_1min = 0;
    double cpu_5min = 0;
    uint32_t icon_width = 0;
    uint32_t icon_height = 0;
    snapshot__icon icon_pixels;
    uint32_t handle_count = 0;
    uint32_t exit_code = 0; // not sent
    uint32_t thread_count = 0;
    uint8_t running = 0; // not sent
    uint8_t uses_3d = 0;
    uint64_t start_time = 0;
    uint32_t priority_class = 0;
    uint32_t priority_error = 0;
    byte_vector affinity = byte_vector(snapshot__affinity_entries, 0);
    uint64_t working_set = 0;
    uint64_t private_bytes = 0;
    uint64_t pagefile_usage = 0;
    uint64_t peak_pagefile_usage = 0;
    uint16_t changed_groups = 0; // receiver side: mask of the last difference applied
    // Server side only: how the path and the command line go out. The rest
    // of a text is cut (and a mark put in its place) so that the whole list
    // stays within what a client accepts. chars: the leading characters kept
    // (all of them: whole), wire_unset before that is decided; tail: the
    // trailing characters a path keeps after its mark; bytes: what the text
    // then takes in UTF-8, the mark included; whole_bytes: what it takes as
    // it goes when nothing constrains it, counted once for the process's life.
    static constexpr uint32_t wire_unset = UINT32_MAX;
    struct wire_text {
        uint32_t chars = wire_unset;
        uint32_t tail = 0;
        uint32_t bytes = 0;
        uint32_t whole_bytes = 0;
    };
    wire_text wire_path, wire_command;
    // What the owner and domain take, counted once; they always go whole.
    uint32_t wire_name_bytes = 0;
    // 0 when the record goes out without its icon, for the same reason.
    uint8_t wire_icon = 1;

    process_info__snapshot() = default;

    // The packed icon; empty when there is none.
    const byte_vector& icon_bytes() const;

    void write_packet(Network_Packet& packet) const;
    // The full record with the path as path_cut gives it and the command line
    // cut to its first command_chars characters (then ending with the cut
    // mark), and without the icon (none, 0 by 0) unless with_icon.
    void write_packet(Network_Packet& packet, const path_cut& path_sent, size_t command_chars,
                      bool with_icon = true) const;
    // The full record as the server decided it goes out (wire_path,
    // wire_command, wire_icon).
    void write_wire(Network_Packet& packet) const;
    // Sets pid, clears the mask and the numeric fields, then reads the full
    // record; false when it ends early (the fields read so far are kept).
    bool read_packet(Network_Packet& packet, uint32_t pid);

    void write_difference(Network_Packet& packet, const process_info__snapshot& previous) const;
    // Applies the groups present. A mask with a bit above the known groups is
    // refused: those groups' fields have no known size, so every later byte of
    // the message would be misread.
    bool read_difference(Network_Packet& packet);

    CStdStr<wchar_t> priority_name() const;

  private:
    bool read_icon(Network_Packet& packet);

  public:
    int32_t priority_level() const;
    bool priority_known() const;
};
