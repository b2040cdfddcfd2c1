/*
 * Keeps the TCP server's shared listener lock, port parsing, a per-address limiter for refusal log
 * lines, and the admission table that counts connections per address. The admission table holds a
 * slot per connection key: insert counts it, mark_progress and mark_authenticated move it through
 * its stages, and reserve, take_expired and release decide and finish its removal. reserve and
 * take_expired only mark a slot as leaving, so its counts stay until release is called for it.
 * Only the count methods take the table's lock.
 */
#include "server/threaded_tcp_server.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace
{

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// A function-local static, so every caller shares the one lock and it is built on first use.
CriticalSection_Wrapper& NetSock__listener_lock()
{
    static CriticalSection_Wrapper lock;
    return lock;
}

bool NetSock__port_valid(uint64_t port)
{
    return port >= 1 && port <= 65535;
}

bool NetSock__port_from_text(const std::wstring& text, uint32_t& port)
{
    // Only spaces and tabs are trimmed; an empty or all-blank text fails at the npos check below.
    size_t begin = text.find_first_not_of(L" \t");
    size_t end = text.find_last_not_of(L" \t");
    if (begin == std::wstring::npos)
        return false;
    uint64_t value = 0;
    for (size_t i = begin; i <= end; ++i) {
        const wchar_t ch = text[i];
        if (ch < L'0' || ch > L'9')
            return false;
        value = value * 10 + uint64_t(ch - L'0');
        // Checked at each digit, so a long run of digits fails before the value can overflow:
        // "70000" stops at the fifth digit, while "0080" gives 80.
        if (value > 65535)
            return false;
    }
    // Rejects 0, the only value the digit loop lets through that is out of range.
    if (!NetSock__port_valid(value))
        return false;
    port = static_cast<uint32_t>(value);
    return true;
}

int64_t NetSock__steady_ms()
{
    return steady_ms();
}

bool NetSock__refusal_log_limiter::should_log(const std::wstring& address, const std::wstring& kind,
                                              uint32_t& suppressed)
{
    const int64_t now = now_ms ? now_ms() : steady_ms();
    CriticalSection_EntryWrapper guard(lock);
    // The 0x1f separator keeps address and kind apart in one key.
    std::wstring key = address + L'\x1f' + kind;
    // Only a new key meets the memory limit: entries whose interval has passed are dropped first,
    // and if it is still full, the line is counted under one shared "*" entry for its kind.
    if (entries.find(key) == entries.end() && entries.size() >= memory) {
        std::erase_if(entries, [now](const auto& e) { return now - e.second.logged_at >= interval_ms; });
        if (entries.size() >= memory)
            key = L"*\x1f" + kind;
    }
    // A fresh entry always logs at once; an existing one logs only after interval_ms has passed
    // since its last line.
    auto [it, fresh] = entries.try_emplace(key);
    entry& e = it->second;
    if (!fresh && now - e.logged_at < interval_ms) {
        ++e.suppressed;
        return false;
    }
    // Reports how many lines were held back since the last logged one, then starts counting again.
    suppressed = e.suppressed;
    e.suppressed = 0;
    e.logged_at = now;
    return true;
}

CStdStr<wchar_t> NetSock__refusal_log_limiter::gate(const std::wstring& address, const std::wstring& kind,
                                                    const CStdStr<wchar_t>& line)
{
    uint32_t suppressed = 0;
    // An empty string means the caller should log nothing.
    if (!should_log(address, kind, suppressed))
        return CStdStr<wchar_t>();
    if (suppressed == 0)
        return line;
    CStdStr<wchar_t> out = line;
    out += L" (and " + std::to_wstring(suppressed) + L" more in the last minute)";
    return out;
}

size_t NetSock__refusal_log_limiter::remembered()
{
    CriticalSection_EntryWrapper guard(lock);
    return entries.size();
}

uint32_t NetSock__admission::unauthenticated_of(const std::wstring& address) const
{
    const auto it = addresses.find(address);
    return it == addresses.end() ? 0 : it->second.unauthenticated;
}

NetSock__admission::reserve_result NetSock__admission::reserve(const std::wstring& address,
                                                               const NetSock__connection_cap& cap,
                                                               int64_t now_ms, const void*& displaced,
                                                               slot& displaced_slot, int64_t& retry_at_ms)
{
    displaced = nullptr;
    // Left at INT64_MAX when no skipped slot gives a time; it is only meaningful with a wait
    // result.
    retry_at_ms = INT64_MAX;
    const uint32_t mine = unauthenticated_of(address);
    const bool address_full = mine >= cap.unauthenticated_per_address;
    // The fast path: the address is under its cap and the total is under its cap, so nothing needs
    // to give way.
    if (!address_full && unauthenticated < cap.unauthenticated_total)
        return reserve_result::admit;
    // Lower gives way first: no valid first frame, past the proof window,
    // within it.
    const auto rank_of = [&](const slot& s) {
        return !s.progressed ? 0 : now_ms - s.progressed_ms >= int64_t(cap.proof_window_ms) ? 1 : 2;
    };
    // The address's own sessions within their window that may give way to
    // it: the newest few, when the address is full.
    std::vector<std::pair<int64_t, const void*>> churn;
    if (address_full) {
        for (const auto& [connection, s] : slots)
            if (s.address == address && !s.authenticated && !s.leaving && rank_of(s) == 2)
                churn.emplace_back(s.progressed_ms, connection);
        // Sorted oldest progress first; the oldest kept ones are dropped. For example, a cap of 8
        // with churn 2 keeps 6, so of 8 such sessions only the 2 newest stay eligible.
        std::sort(churn.begin(), churn.end());
        const size_t kept = cap.unauthenticated_per_address > cap.unproven_churn_per_address
                                ? cap.unauthenticated_per_address - cap.unproven_churn_per_address
                                : 0;
        churn.erase(churn.begin(), churn.begin() + std::ptrdiff_t(std::min(kept, churn.size())));
    }
    const auto churns = [&](const void* connection) {
        return std::any_of(churn.begin(), churn.end(), [&](const auto& c) { return c.second == connection; });
    };
    auto chosen = slots.end();
    int chosen_rank = 0;
    uint32_t chosen_holds = 0;
    for (auto it = slots.begin(); it != slots.end(); ++it) {
        const slot& s = it->second;
        if (s.authenticated || s.leaving)
            continue;
        const bool own = s.address == address;
        const uint32_t holds = own ? mine : unauthenticated_of(s.address);
        // Another address gives way only while the caps in all are what is
        // full, and only when it holds more: the newcomer's address ends
        // with no more than it, so their peers cannot take turns displacing
        // each other.
        if (!own && (address_full || !(holds >= mine + 2 || (mine == 0 && holds > 0))))
            continue;
        const int rank = rank_of(s);
        if (own && rank == 2 && !churns(it->first)) {
            // A session that may be a client keeping to the protocol gives
            // way to its own address only among the newest few: nothing
            // tells it from the replays that would take its place.
            retry_at_ms = std::min(retry_at_ms, s.progressed_ms + int64_t(cap.proof_window_ms));
            continue;
        }
        // A session inside its grace time after admission is never displaced; the earliest grace
        // end becomes the retry time.
        const int64_t grace_ends = s.admitted_ms + int64_t(cap.grace_ms);
        if (grace_ends > now_ms) {
            retry_at_ms = std::min(retry_at_ms, grace_ends);
            continue;
        }
        // The lowest rank wins, then the address that holds the most, then the oldest admission.
        if (chosen == slots.end() || rank < chosen_rank ||
            (rank == chosen_rank && (holds > chosen_holds || (holds == chosen_holds &&
                                                              s.admitted_ms < chosen->second.admitted_ms)))) {
            chosen = it;
            chosen_rank = rank;
            chosen_holds = holds;
        }
    }
    if (chosen == slots.end())
        return reserve_result::wait;
    // The slot is not released here: it keeps counting against its address until release is called
    // for the displaced connection.
    chosen->second.leaving = true;
    displaced = chosen->first;
    displaced_slot = chosen->second;
    return reserve_result::displaced;
}

void NetSock__admission::mark_progress(const void* connection, int64_t now_ms)
{
    const auto it = slots.find(connection);
    // Only the first progress is recorded, so progressed_ms keeps the time of the first valid
    // frame.
    if (it != slots.end() && !it->second.progressed) {
        it->second.progressed = true;
        it->second.progressed_ms = now_ms;
    }
}

uint64_t NetSock__admission::insert(const void* connection, slot s)
{
    per_address& a = addresses[s.address];
    ++(s.authenticated ? a.authenticated : a.unauthenticated);
    ++(s.authenticated ? authenticated : unauthenticated);
    // Ids come from a counter, so holds on a released id returns false rather than matching a
    // newer connection.
    s.id = next_id++;
    ids[s.id] = connection;
    const uint64_t id = s.id;
    slots[connection] = std::move(s);
    return id;
}

bool NetSock__admission::release(const void* connection)
{
    const auto it = slots.find(connection);
    if (it == slots.end())
        return false;
    auto a = addresses.find(it->second.address);
    if (a != addresses.end()) {
        // The decrements stop at zero, and the address entry goes once both of its counts reach
        // zero.
        uint32_t& n = it->second.authenticated ? a->second.authenticated : a->second.unauthenticated;
        if (n > 0)
            --n;
        if (a->second.authenticated == 0 && a->second.unauthenticated == 0)
            addresses.erase(a);
    }
    uint32_t& total = it->second.authenticated ? authenticated : unauthenticated;
    if (total > 0)
        --total;
    ids.erase(it->second.id);
    slots.erase(it);
    return true;
}

bool NetSock__admission::holds(uint64_t id) const
{
    return ids.count(id) != 0;
}

NetSock__admission::mark_result NetSock__admission::mark_authenticated(const void* connection,
                                                                       const NetSock__connection_cap& cap)
{
    const auto it = slots.find(connection);
    // A leaving slot cannot be authenticated.
    if (it == slots.end() || it->second.leaving)
        return mark_result::no_slot;
    if (it->second.authenticated)
        return mark_result::done;
    per_address& a = addresses[it->second.address];
    // When full, the slot stays unauthenticated and the counts are unchanged.
    if (a.authenticated >= cap.authenticated_per_address || authenticated >= cap.authenticated_total)
        return mark_result::full;
    --a.unauthenticated;
    --unauthenticated;
    ++a.authenticated;
    ++authenticated;
    it->second.authenticated = true;
    return mark_result::done;
}

std::vector<std::pair<const void*, NetSock__admission::slot>>
NetSock__admission::take_expired(int64_t deadline_ms)
{
    std::vector<std::pair<const void*, slot>> out;
    for (auto& [connection, s] : slots)
        if (!s.authenticated && !s.progressed && !s.leaving && s.accepted_ms <= deadline_ms) {
            s.leaving = true;
            out.emplace_back(connection, s);
        }
    return out;
}

uint32_t NetSock__admission::count()
{
    CriticalSection_EntryWrapper guard(lock);
    return authenticated + unauthenticated;
}

uint32_t NetSock__admission::count_unauthenticated()
{
    CriticalSection_EntryWrapper guard(lock);
    return unauthenticated;
}

uint32_t NetSock__admission::count_unauthenticated(const std::wstring& address)
{
    CriticalSection_EntryWrapper guard(lock);
    const auto it = addresses.find(address);
    return it == addresses.end() ? 0 : it->second.unauthenticated;
}
