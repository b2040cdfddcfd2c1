/*
 * Gives the server and its helpers typed access to the two shared blocks, plus the named mutexes,
 * sequence words, launch tokens and log area that coordinate them. Every field access goes through
 * byte copies with fences at a fixed offset of a borrowed view. Mutex-guarded helpers and seqlock
 * writers bracket the multi-field steps. shm__static_init maps what a helper was handed. The
 * server instead creates the objects, and shm__main__handover lists them in the order static_init
 * expects to find them.
 */
#include "protocol/shared_blocks.h"

#include "platform/process_spawn.h"

#include "foundation/encoding.h"
#include "foundation/random.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace
{
const char* const token_alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";

// Any exception from the random source or the conversion becomes an empty token, which callers
// treat as failure.
CStdStr<wchar_t> new_launch_token()
{
    try {
        return ss_utf8_to_wide(random__secure_string(token_alphabet, shm__token_length));
    } catch (const std::exception&) {
        return {};
    }
}

// The view is taken by value but only borrows the mapping, so these writes land in the shared
// block. module_pid is cleared and token_claimed reset so the fresh token can be claimed exactly
// once.
void write_launch_token(shm__module_block fields, const CStdStr<wchar_t>& token)
{
    fields.set_module_pid(0);
    fields.set_launch_token(token);
    fields.set_token_claimed(0);
}

// One writer per sequence word inside a process.
std::mutex g_sequence_lock;

// Both blocks check the same header, so a mapping left by a failed or foreign setup reads as
// invalid.
template <class Layout> bool block_is_valid(const shared_memory_block<Layout>& block)
{
    return block.is_mapped() && block.fields().header_equals(shm__expected_header());
}
} // namespace

// ---- field access ----

uint8_t shm__module_block::get_u8(uint32_t offset) const
{
    uint8_t v = 0;
    std::memcpy(&v, m_base + offset, 1);
    // The acquire fence after each copy keeps later reads of the block from being ordered before
    // this one.
    std::atomic_thread_fence(std::memory_order_acquire);
    return v;
}

uint32_t shm__module_block::get_u32(uint32_t offset) const
{
    uint8_t b[4];
    std::memcpy(b, m_base + offset, 4);
    std::atomic_thread_fence(std::memory_order_acquire);
    // The value is assembled from bytes, so it is little-endian on any host. Bytes 01 02 03 04
    // give 0x04030201.
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint64_t shm__module_block::get_u64(uint32_t offset) const
{
    uint8_t b[8];
    std::memcpy(b, m_base + offset, 8);
    std::atomic_thread_fence(std::memory_order_acquire);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | b[i];
    return v;
}

void shm__module_block::put_u8(uint32_t offset, uint8_t v)
{
    // The release fence before each copy keeps earlier writes visible to a peer that reads this
    // field.
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(m_base + offset, &v, 1);
}

void shm__module_block::put_u32(uint32_t offset, uint32_t v)
{
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(m_base + offset, b, 4);
}

void shm__module_block::put_u64(uint32_t offset, uint64_t v)
{
    uint8_t b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = uint8_t(v >> (8 * i));
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(m_base + offset, b, 8);
}

bool shm__module_block::header_equals(const uint8_t* expected) const
{
    return std::memcmp(m_base + offset__header, expected, shm__header_size) == 0;
}

void shm__module_block::set_header(const uint8_t* header)
{
    shm__copy_header(header, m_base + offset__header);
}

CStdStr<wchar_t> shm__module_block::launch_token() const
{
    const uint8_t* units = m_base + offset__launch_token;
    size_t count = 0;
    // The scan stops at the first all-zero 16-bit unit or at 256 units, so a token filling the
    // area has no terminator.
    while (count < shm__token_length && (units[2 * count] | units[2 * count + 1]) != 0)
        ++count;
    return ss_utf16le_to_wide(units, 2 * count);
}

void shm__module_block::set_launch_token(const CStdStr<wchar_t>& token)
{
    uint8_t* units = m_base + offset__launch_token;
    // Stale units from a longer earlier token are zeroed before the copy; anything past 256 units
    // is cut off.
    std::memset(units, 0, 2 * shm__token_length);
    const byte_vector bytes = ss_wide_to_utf16le(token);
    std::memcpy(units, bytes.data(), std::min(bytes.size(), 2 * shm__token_length));
}

bool shm__module_block::launch_token_equals(const CStdStr<wchar_t>& token) const
{
    // A character outside the Basic Multilingual Plane becomes two units, so the byte count is
    // checked again after conversion.
    if (token.size() != shm__token_length)
        return false;
    const byte_vector bytes = ss_wide_to_utf16le(token);
    if (bytes.size() != 2 * shm__token_length)
        return false;
    const uint8_t* units = m_base + offset__launch_token;
    // Every byte is XORed and ORed in without an early exit, so the time taken does not depend on
    // where the first difference is.
    uint8_t difference = 0;
    for (size_t i = 0; i < bytes.size(); ++i)
        difference |= uint8_t(units[i] ^ bytes[i]);
    return difference == 0;
}

void shm__module_block::set_stop_flags(uint8_t value)
{
    const uint8_t both[2] = {value, value};
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(m_base + offset__stop_flags, both, 2);
}

// ---- sequence words ----

shm__sequence_write::shm__sequence_write(uint8_t* base, uint32_t sequence_offset)
    : m_word(base + sequence_offset)
{
    // The lock is held from here until the destructor, so another thread of this process cannot
    // interleave its own odd/even bracket on this word.
    g_sequence_lock.lock();
    std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t*>(m_word));
    // Odd whatever the peer left there: a reader never takes an update in
    // progress for a finished one.
    word.store(word.load(std::memory_order_relaxed) | 1u, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
}

shm__sequence_write::~shm__sequence_write()
{
    std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t*>(m_word));
    // Odd-then-plus-one always yields the next even value. With 4 the word reads 5 during the
    // update and 6 after; with a leftover 7 it stays 7 and then becomes 8.
    word.store((word.load(std::memory_order_relaxed) | 1u) + 1u, std::memory_order_release);
    g_sequence_lock.unlock();
}

uint32_t shm__sequence_load(const uint8_t* base, uint32_t sequence_offset)
{
    // The fences on both sides keep the reader's field copies between its two loads of the word.
    std::atomic_thread_fence(std::memory_order_acquire);
    std::atomic_ref<uint32_t> word(
        *reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(base) + sequence_offset));
    const uint32_t v = word.load(std::memory_order_acquire);
    std::atomic_thread_fence(std::memory_order_acquire);
    return v;
}

// ---- the main block's log area ----

uint32_t shm__main_block::log_fill__clamped() const
{
    // A forged fill of 0xFFFFFFFF is read as 1048576 units, so the conversion never reads past the
    // area.
    return std::min(log_fill(), log_capacity);
}

CStdStr<wchar_t> shm__main_block::take_log_text()
{
    const uint32_t fill = log_fill__clamped();
    CStdStr<wchar_t> text = ss_utf16le_to_wide(m_base + offset__log_text, size_t(fill) * 2);
    // Only the fill is reset; old text stays in the area and is overwritten by the next appends.
    set_log_fill(0);
    return text;
}

bool shm__main_block::append_log_text(const CStdStr<wchar_t>& text)
{
    CStdStr<wchar_t> line = text;
    // A line already ending in CR LF is not given a second one.
    if (line.size() < 2 || line.compare(line.size() - 2, 2, L"\r\n") != 0)
        line += L"\r\n";
    const byte_vector bytes = ss_wide_to_utf16le(line);
    const uint64_t units = bytes.size() / 2;
    // A stored fill above the limit (forged or torn) fails this test too, so
    // nothing is ever written outside the area.
    const uint64_t fill = log_fill();
    // With fill 1048570, a line of "abc" plus CR LF (5 units) ends at 1048575 and is accepted,
    // while 6 units are refused. The whole line is dropped rather than cut.
    if (fill + units > log_fill_limit)
        return false;
    std::memcpy(m_base + offset__log_text + fill * 2, bytes.data(), bytes.size());
    set_log_fill(static_cast<uint32_t>(fill + units));
    return true;
}

void shm__main_block::clear_log()
{
    // The whole area is zeroed, not only the filled part.
    std::memset(m_base + offset__log_text, 0, size_t(log_capacity) * 2);
    set_log_fill(0);
}

// ---- names and mutexes ----

std::string shm__object_name(const CStdStr<wchar_t>& name)
{
    return ss_wide_to_utf8(name);
}

named_mutex::named_mutex(const CStdStr<wchar_t>& name)
{
    m_mutex.open(shm__object_name(name));
}

named_mutex::~named_mutex()
{
    // A mutex still held when the guard goes out of scope is released here, so early returns in
    // the guarded steps never leave it locked.
    Unlock();
}

bool named_mutex::create(const CStdStr<wchar_t>& name)
{
    return CNamedMutex::create(shm__object_name(name)) == 0;
}

bool named_mutex::Lock(int64_t milliseconds)
{
    // A second Lock on a held guard returns true without waiting again.
    if (m_locked)
        return true;
    bool abandoned = false;
    if (m_mutex.lock(milliseconds, &abandoned) != 0)
        return false;
    m_locked = true;
    m_abandoned = abandoned;
    return true;
}

bool named_mutex::Unlock()
{
    if (!m_locked)
        return false;
    m_locked = false;
    return m_mutex.unlock() == 0;
}

// ---- the process's blocks ----

shared_memory_block<shm__main_block>& shm__main()
{
    static shared_memory_block<shm__main_block> block;
    return block;
}

shared_memory_block<shm__scope_block>& shm__scope()
{
    static shared_memory_block<shm__scope_block> block;
    return block;
}

namespace
{
// A descriptor number from the environment; -1 when unset or not one.
int descriptor_from_environment(const char* variable)
{
    const char* text = std::getenv(variable);
    if (!text || !*text)
        return -1;
    char* end = nullptr;
    const long fd = std::strtol(text, &end, 10);
    // Only a whole decimal number from 3 to 65535 is taken. "12x", "2" and "70000" all give -1, so
    // the standard descriptors are never adopted.
    return *end == '\0' && fd > 2 && fd < 65536 ? int(fd) : -1;
}

const wchar_t* const main_mutex_names[] = {shm__main__control_mutex_name, shm__main__token_mutex_name,
                                           shm__main__log_mutex_name};
} // namespace

void shm__static_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (const int fd = descriptor_from_environment(shm__main__descriptor_variable); fd >= 0) {
            // The mutexes first: a helper that finds the block must find them.
            bool mutexes = true;
            // The adopt call comes before "&& mutexes", so all three are attempted even after one
            // fails. They sit at fd+1, fd+2 and fd+3, in the order of main_mutex_names.
            for (int i = 0; i < 3; ++i)
                mutexes =
                    CNamedMutex::adopt(shm__object_name(main_mutex_names[i]), fd + 1 + i) == 0 && mutexes;
            // If any mutex is missing, the block's descriptor goes to a temporary that is
            // destroyed at once, so the main block stays closed.
            if (mutexes)
                shm__main().adopt(shm__main__block_name, fd);
            else
                CSharedMemory().adopt(fd, 0);
        }
        if (const int fd = descriptor_from_environment(shm__scope__descriptor_variable); fd >= 0)
            shm__scope().adopt(shm__scope__block_name, fd, shm__scope_block::object_size);
        // Builds the static header inside the once-only step, so later validity checks only
        // compare against it.
        shm__expected_header();
    });
}

bool shm__server__create_objects()
{
    bool ok = true;
    for (const wchar_t* name : main_mutex_names)
        ok = named_mutex::create(name) && ok;
    ok = shm__main().create_sealed(shm__main__block_name) && ok;
    return ok;
}

void shm__server__remove_objects()
{
    for (const wchar_t* name : main_mutex_names)
        CNamedMutex::remove(shm__object_name(name));
}

bool shm__server__create_scope_block()
{
    return shm__scope().create_sealed(shm__scope__block_name, shm__scope_block::object_size);
}

bool shm__main__handover(std::vector<int>& descriptors, std::string& variable)
{
    // The block comes first and the mutexes follow in main_mutex_names order, matching the fd+1+i
    // that static_init adopts.
    descriptors = {shm__main().descriptor()};
    for (const wchar_t* name : main_mutex_names)
        descriptors.push_back(CNamedMutex::descriptor(shm__object_name(name)));
    // The variable names process_spawn__passed_fd, the number the block arrives at in the helper,
    // not the server's own descriptor.
    variable = std::string(shm__main__descriptor_variable) + "=" + std::to_string(process_spawn__passed_fd);
    for (int fd : descriptors)
        if (fd < 0)
            return false;
    return true;
}

// ---- header ----

void shm__build_expected_header(uint8_t* header)
{
    static const char mark[] = "QUM Shared Memory v1.0";
    std::memset(header, 0, shm__header_size);
    std::memcpy(header, mark, sizeof(mark) - 1);
    // Each byte i gets 2*i+1 added, modulo 256. A zero byte at index 255 becomes 255, so the
    // unused tail is not all zero.
    for (size_t i = 0; i < shm__header_size; ++i)
        header[i] = uint8_t(header[i] + 2 * i + 1);
}

const uint8_t* shm__expected_header()
{
    // A function-local static is built once, even under concurrent first calls.
    static const std::array<uint8_t, shm__header_size> header = [] {
        std::array<uint8_t, shm__header_size> h{};
        shm__build_expected_header(h.data());
        return h;
    }();
    return header.data();
}

void shm__copy_header(const uint8_t* source, uint8_t* destination)
{
    // memmove allows source and destination to overlap.
    std::memmove(destination, source, shm__header_size);
}

bool shm__main__is_valid()
{
    return block_is_valid(shm__main());
}

bool shm__scope__is_valid()
{
    return block_is_valid(shm__scope());
}

// ---- launch token and log ----

CStdStr<wchar_t> shm__main__issue_launch_token(int64_t wait_ms)
{
    const CStdStr<wchar_t> token = new_launch_token();
    // An empty token is returned as is. With the block closed, the token is still handed back,
    // just not written.
    if (token.empty() || !shm__main().is_mapped())
        return token;
    named_mutex guard(shm__main__token_mutex_name);
    if (!guard.Lock(wait_ms))
        return {};
    write_launch_token(shm__main().fields(), token);
    return token;
}

CStdStr<wchar_t> shm__scope__issue_launch_token()
{
    const CStdStr<wchar_t> token = new_launch_token();
    if (token.empty() || !shm__scope().is_mapped())
        return token;
    uint8_t* base = shm__scope().view();
    // The update bracket spans all three field writes, so the bridge sees either the old token set
    // or the new one. There is no mutex on this block.
    shm__sequence_write update(base, shm__scope_block::offset__server_sequence);
    write_launch_token(shm__module_block(base), token);
    return token;
}

bool shm__main__claim_launch_token(const CStdStr<wchar_t>& token, int64_t wait_ms)
{
    if (!shm__main__is_valid())
        return false;
    named_mutex guard(shm__main__token_mutex_name);
    if (!guard.Lock(wait_ms))
        return false;
    shm__main_block fields = shm__main().fields();
    // Once a claim sets token_claimed, every later claim fails until the next issue resets it to
    // 0.
    if (fields.token_claimed() != 0 || !fields.launch_token_equals(token))
        return false;
    fields.set_token_claimed(1);
    return true;
}

CStdStr<wchar_t> shm__main__take_log_text(int64_t wait_ms)
{
    if (!shm__main().is_mapped())
        return {};
    named_mutex guard(shm__main__log_mutex_name);
    if (!guard.Lock(wait_ms))
        return {};
    return shm__main().fields().take_log_text();
}

bool shm__main__append_log_text(const CStdStr<wchar_t>& text, int64_t wait_ms)
{
    if (!shm__main().is_mapped())
        return false;
    named_mutex guard(shm__main__log_mutex_name);
    if (!guard.Lock(wait_ms))
        return false;
    return shm__main().fields().append_log_text(text);
}
