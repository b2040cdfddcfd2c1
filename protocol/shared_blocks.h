#pragma once
// The two shared blocks between the server and its helper programs. Every
// field is read and written at its byte offset (little-endian, unaligned) by
// byte copies; text on a block is UTF-16LE. Only the server creates the
// blocks; a helper opens them and runs only when the header matches.
//
// Neither block has a name another user could take first, replace or
// remove: each is an anonymous sealed object (no size to change) that the
// server hands to its helper as a descriptor at launch. The main block (the
// compute module's, the server's own user) is guarded by three mutexes handed
// over the same way. The scope block is shared with the console user, who
// can write every byte of it: it holds no lock object, and each side brackets
// its multi-field updates with a sequence word of its own after the layout,
// so the other side can tell a consistent read from a torn one.
#include "foundation/std_str.h"
#include "platform/named_mutex.h"
#include "platform/shared_memory.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

inline constexpr const wchar_t* shm__main__block_name = L"QUMv1__67e66341-c96b-499f-868f-2938ec44b7ed";
inline constexpr const wchar_t* shm__scope__block_name =
    L"Global\\QUMv1_SCOPE__89e66341-c96b-499f-868f-2938ec44b7ed";
inline constexpr const wchar_t* shm__main__control_mutex_name =
    L"QUMv1__SharedModule {2ASVZGHE-WE37-AS78-9256-JUYTBNSLYIA}";
inline constexpr const wchar_t* shm__main__token_mutex_name =
    L"QUMv1__SharedModule_sharedmsg {2ASVZGHE-WE37-AS78-9256-JUYTBNSLYIA}";
inline constexpr const wchar_t* shm__main__log_mutex_name =
    L"QUMv1__SharedModule_log {2ASVZGHE-WE37-AS78-9256-JUYTBNSLYIA}";
// The environment variable through which the session bridge learns the
// descriptor number of its scope block.
inline constexpr const char* shm__scope__descriptor_variable = "QUM_SCOPE_FD";
// The same for the compute module: its main block at that descriptor, the
// control, token and log mutexes at the three after it.
inline constexpr const char* shm__main__descriptor_variable = "QUM_MAIN_FD";

// Bounded waits of the guarded steps, in milliseconds.
inline constexpr int64_t shm__wait__fields = 5000;
inline constexpr int64_t shm__wait__issue = 10000;
inline constexpr int64_t shm__wait__claim = 1000;
inline constexpr int64_t shm__wait__log = 5000;

inline constexpr size_t shm__header_size = 256;
inline constexpr size_t shm__token_length = 256;

// The fields every block starts with, over a mapped view that it borrows.
class shm__module_block
{
  public:
    static constexpr uint32_t offset__header = 0;
    static constexpr uint32_t offset__launch_token = 256;
    static constexpr uint32_t offset__token_claimed = 768;
    static constexpr uint32_t offset__stop_flags = 769;
    static constexpr uint32_t offset__server_pid = 771;
    static constexpr uint32_t offset__server_heartbeat = 775;
    static constexpr uint32_t offset__module_pid = 783;
    static constexpr uint32_t offset__module_heartbeat = 787;
    static constexpr uint32_t size = 795;

    explicit shm__module_block(uint8_t* base) : m_base(base) {}
    uint8_t* base() const { return m_base; }

    bool header_equals(const uint8_t* expected) const;
    void set_header(const uint8_t* header);

    // The token's characters as written (up to the first zero code unit).
    CStdStr<wchar_t> launch_token() const;
    // Zeroes all 256 code units, then writes at most 256 of the token's.
    void set_launch_token(const CStdStr<wchar_t>& token);
    // Constant-time comparison of all 256 code units against a token that is
    // exactly 256 characters of the Basic Multilingual Plane.
    bool launch_token_equals(const CStdStr<wchar_t>& token) const;

    uint8_t token_claimed() const { return get_u8(offset__token_claimed); }
    void set_token_claimed(uint8_t v) { put_u8(offset__token_claimed, v); }
    uint8_t stop_flag(int index) const { return get_u8(offset__stop_flags + (index ? 1 : 0)); }
    bool stop_requested() const { return stop_flag(0) == 1 && stop_flag(1) == 1; }
    // Both bytes in one copy, so a reader never sees one set without the other.
    void set_stop_flags(uint8_t value);
    uint32_t server_pid() const { return get_u32(offset__server_pid); }
    void set_server_pid(uint32_t v) { put_u32(offset__server_pid, v); }
    uint64_t server_heartbeat() const { return get_u64(offset__server_heartbeat); }
    void set_server_heartbeat(uint64_t v) { put_u64(offset__server_heartbeat, v); }
    void advance_server_heartbeat() { set_server_heartbeat(server_heartbeat() + 1); }
    uint32_t module_pid() const { return get_u32(offset__module_pid); }
    void set_module_pid(uint32_t v) { put_u32(offset__module_pid, v); }
    uint64_t module_heartbeat() const { return get_u64(offset__module_heartbeat); }
    void set_module_heartbeat(uint64_t v) { put_u64(offset__module_heartbeat, v); }
    void advance_module_heartbeat() { set_module_heartbeat(module_heartbeat() + 1); }

  protected:
    uint8_t get_u8(uint32_t offset) const;
    uint32_t get_u32(uint32_t offset) const;
    uint64_t get_u64(uint32_t offset) const;
    void put_u8(uint32_t offset, uint8_t v);
    void put_u32(uint32_t offset, uint32_t v);
    void put_u64(uint32_t offset, uint64_t v);

    uint8_t* m_base;
};

// The block shared with the compute module, with its log area.
class shm__main_block : public shm__module_block
{
  public:
    static constexpr uint32_t offset__module_enabled = 795;
    static constexpr uint32_t offset__log_fill = 796;
    static constexpr uint32_t offset__log_text = 800;
    static constexpr uint32_t log_capacity = 1048576; // UTF-16 code units
    static constexpr uint32_t log_fill_limit = 1048575;
    static constexpr uint32_t size = 2097952;

    using shm__module_block::shm__module_block;

    uint8_t module_enabled() const { return get_u8(offset__module_enabled); }
    void set_module_enabled(uint8_t v) { put_u8(offset__module_enabled, v); }
    // As stored; any process that can open the block can write it, so readers
    // go through log_fill__clamped before using it as a length.
    uint32_t log_fill() const { return get_u32(offset__log_fill); }
    uint32_t log_fill__clamped() const;
    void set_log_fill(uint32_t v) { put_u32(offset__log_fill, v); }
    // The caller holds the log mutex for these three.
    CStdStr<wchar_t> take_log_text();
    bool append_log_text(const CStdStr<wchar_t>& text);
    void clear_log();
};

// The block shared with the session bridge. The object is a little larger
// than the layout: two aligned sequence words follow it, one per writer.
class shm__scope_block : public shm__module_block
{
  public:
    static constexpr uint32_t offset__foreground_window = 795;
    static constexpr uint32_t offset__foreground_pid = 803;
    static constexpr uint32_t size = 807;
    // Bumped by the server around its updates (initialisation, token, stop).
    static constexpr uint32_t offset__server_sequence = 808;
    // Bumped by the bridge around its updates (module_pid, foreground pair).
    static constexpr uint32_t offset__bridge_sequence = 812;
    static constexpr uint32_t object_size = 816;

    using shm__module_block::shm__module_block;

    uint64_t foreground_window() const { return get_u64(offset__foreground_window); }
    void set_foreground_window(uint64_t v) { put_u64(offset__foreground_window, v); }
    uint32_t foreground_pid() const { return get_u32(offset__foreground_pid); }
    void set_foreground_pid(uint32_t v) { put_u32(offset__foreground_pid, v); }
};

// A seqlock over one sequence word of a block: the writer makes the word odd
// for the time of its update; a reader that saw the same even value before
// and after its copies read a consistent set. Writers of one word within a
// process are serialised here; each word has one writing process.
class shm__sequence_write
{
  public:
    shm__sequence_write(uint8_t* base, uint32_t sequence_offset);
    ~shm__sequence_write();
    shm__sequence_write(const shm__sequence_write&) = delete;
    shm__sequence_write& operator=(const shm__sequence_write&) = delete;

  private:
    uint8_t* m_word;
};
uint32_t shm__sequence_load(const uint8_t* base, uint32_t sequence_offset);
// Runs read until it has seen a consistent set, at most tries times; false
// when every try was torn (a writer that never finishes cannot hold the
// reader longer than that).
template <class Read>
bool shm__read_consistent(const uint8_t* base, uint32_t sequence_offset, Read&& read, int tries = 8)
{
    for (int i = 0; i < tries; ++i) {
        const uint32_t before = shm__sequence_load(base, sequence_offset);
        if ((before & 1) == 0) {
            read();
            if (shm__sequence_load(base, sequence_offset) == before)
                return true;
        }
        std::this_thread::yield();
    }
    return false;
}

// The UTF-8 form of a system object name, as the platform layer takes it.
std::string shm__object_name(const CStdStr<wchar_t>& name);

// One block, mapped whole; its name only labels it. Layout is shm__main_block
// or shm__scope_block; a mapping smaller than the layout is refused, so its
// fields are always inside.
template <class Layout> class shared_memory_block
{
  public:
    // Server only: a new all-zero anonymous block that nobody can resize;
    // its descriptor is handed to the helper. name only labels it.
    bool create_sealed(const CStdStr<wchar_t>& name, int64_t size = -1)
    {
        if (!size_acceptable(size))
            return false;
        close();
        const uint32_t effective = effective_size(size);
        if (m_memory.create_sealed(effective) != 0)
            return false;
        m_name = name;
        m_size = effective;
        return true;
    }

    // Helper only: maps a sealed block received as a descriptor (taken over).
    bool adopt(const CStdStr<wchar_t>& name, int fd, int64_t size = -1)
    {
        if (!size_acceptable(size)) {
            CSharedMemory refused;
            refused.adopt(fd, 0);
            return false;
        }
        close();
        const uint32_t effective = effective_size(size);
        if (m_memory.adopt(fd, effective) != 0)
            return false;
        m_name = name;
        m_size = effective;
        return true;
    }

    // The sealed block's descriptor; -1 for a named one.
    int descriptor() const { return m_memory.descriptor(); }

    void close()
    {
        m_memory.close();
        m_name.clear();
        m_size = 0;
    }

    bool is_mapped() const { return m_memory.is_mapped(); }
    uint8_t* view() const { return m_memory.data(); }
    const CStdStr<wchar_t>& name() const { return m_name; }
    uint32_t size() const { return m_size; }

    Layout fields() const
    {
        if (!is_mapped())
            throw std::runtime_error("shared_memory_block::fields : block not open");
        return Layout(m_memory.data());
    }

  private:
    static bool size_acceptable(int64_t size)
    {
        return size < 0 || (size >= static_cast<int64_t>(Layout::size) && size <= INT64_C(0xFFFFFFFF));
    }
    static uint32_t effective_size(int64_t size)
    {
        return size < 0 ? Layout::size : static_cast<uint32_t>(size);
    }

    CSharedMemory m_memory;
    CStdStr<wchar_t> m_name;
    uint32_t m_size = 0;
};

// A scoped hold on one of the process's mutexes (created by the server, or
// handed to a helper at launch), made for one guarded step. Opening never
// creates the mutex; one that cannot be opened fails every Lock.
class named_mutex
{
  public:
    explicit named_mutex(const CStdStr<wchar_t>& name);
    ~named_mutex();
    named_mutex(const named_mutex&) = delete;
    named_mutex& operator=(const named_mutex&) = delete;

    // Server only: a new mutex in place of any of that name.
    static bool create(const CStdStr<wchar_t>& name);

    // milliseconds < 0 waits without limit. True when held, also when the
    // previous holder died holding it (was_abandoned then tells so).
    bool Lock(int64_t milliseconds);
    bool Unlock();
    bool is_open() const { return m_mutex.is_open(); }
    bool is_locked() const { return m_locked; }
    bool was_abandoned() const { return m_abandoned; }

  private:
    CNamedMutex m_mutex;
    bool m_locked = false;
    bool m_abandoned = false;
};

// The process's two blocks (closed until opened or created).
shared_memory_block<shm__main_block>& shm__main();
shared_memory_block<shm__scope_block>& shm__scope();
// Maps the blocks and mutexes the environment names as handed descriptors,
// once; a block that was not handed or does not check out stays closed. The
// helper programs call it first thing; the server creates the blocks instead.
void shm__static_init();
// Server start: creates the three mutexes and a new main block (all zero).
bool shm__server__create_objects();
// Server stop: closes the descriptors kept for handing the main block's
// objects on; the mappings stay.
void shm__server__remove_objects();
// Server: a new sealed scope block in place of the process's current one.
bool shm__server__create_scope_block();
// Server: what the compute module is handed at launch: the main block's and
// its mutexes' descriptors, in the order shm__main__descriptor_variable
// describes, and that variable; false while any of them is missing.
bool shm__main__handover(std::vector<int>& descriptors, std::string& variable);

void shm__build_expected_header(uint8_t* header);
const uint8_t* shm__expected_header();
void shm__copy_header(const uint8_t* source, uint8_t* destination);

bool shm__main__is_valid();
bool shm__scope__is_valid();

// A fresh 256-character token written into the block (module_pid cleared,
// token_claimed 0), under the token mutex for the main block and inside the
// server's sequence for the scope block. Empty when the mutex was not
// obtained or no secure randomness was available. With the block closed the
// token is returned unwritten.
CStdStr<wchar_t> shm__main__issue_launch_token(int64_t wait_ms = shm__wait__issue);
CStdStr<wchar_t> shm__scope__issue_launch_token();
// True once for the token last issued, and only for exactly that token.
bool shm__main__claim_launch_token(const CStdStr<wchar_t>& token, int64_t wait_ms = shm__wait__claim);
// All log text appended since the last take; empty when the log mutex was not
// obtained within wait_ms (the text then stays for the next take).
CStdStr<wchar_t> shm__main__take_log_text(int64_t wait_ms = shm__wait__log);
// Appends text (CR LF added unless present) when it fits whole; false when
// dropped or the log mutex was not obtained.
bool shm__main__append_log_text(const CStdStr<wchar_t>& text, int64_t wait_ms = shm__wait__log);
