#include "protocol/recent_connections.h"

#include "foundation/encoding.h"
#include "foundation/network_packet.h"

#include <algorithm>

RecentClient__container::RecentClient__container(int64_t (*now_ns)(), bool run_ageing_thread)
    : stopwatch(now_ns), ages_on_demand(run_ageing_thread)
{
    stop_event.Reset();
    added_event.Reset();
    stopwatch.Start();
    if (run_ageing_thread)
        ageing_thread = std::thread([this] { ageing__callback(); });
}

RecentClient__container::~RecentClient__container()
{
    stop_event.Set();
    if (ageing_thread.joinable())
        ageing_thread.join();
}

void RecentClient__container::catch_up()
{
    if (ages_on_demand)
        ageing__pass();
}

void RecentClient__container::touch(const CStdStr<wchar_t>& remote)
{
    CriticalSection_EntryWrapper guard(lock);
    catch_up();
    if (entries.empty())
        added_event.Set();
    entries[remote].age = 0;
}

void RecentClient__container::mark_authenticated(const CStdStr<wchar_t>& remote)
{
    CriticalSection_EntryWrapper guard(lock);
    catch_up();
    if (entries.empty())
        added_event.Set();
    state& s = entries[remote];
    s.age = 0;
    s.authenticated = true;
}

void RecentClient__container::clear()
{
    CriticalSection_EntryWrapper guard(lock);
    entries.clear();
}

std::vector<RecentClient__entry> RecentClient__container::entries__sorted()
{
    std::vector<RecentClient__entry> list;
    {
        CriticalSection_EntryWrapper guard(lock);
        catch_up();
        list.reserve(entries.size());
        for (const auto& [remote, s] : entries)
            list.push_back({remote, s.age, s.authenticated});
    }
    std::stable_sort(list.begin(), list.end());
    if (list.size() > max_listed)
        list.resize(max_listed);
    return list;
}

CStdStr<wchar_t> RecentClient__container::to_hex_text()
{
    const std::vector<RecentClient__entry> list = entries__sorted();
    Network_Packet packet;
    packet.write(static_cast<uint32_t>(list.size()));
    for (const RecentClient__entry& e : list) {
        const std::string utf8 = ss_wide_to_utf8(e.remote);
        packet.append(byte_vector(utf8.begin(), utf8.end()));
        packet.append(e.age);
        packet.append(static_cast<uint8_t>(e.authenticated ? 1 : 0));
    }
    static const wchar_t digits[] = L"0123456789abcdef";
    CStdStr<wchar_t> text;
    text.reserve(packet.payload.size() * 2);
    for (uint8_t b : packet.payload) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

size_t RecentClient__container::hex_text_size_bound()
{
    CriticalSection_EntryWrapper guard(lock);
    catch_up();
    // A remote's UTF-8 takes at most three bytes per wide character here (a
    // character past the basic plane is two of them); two digits a byte.
    size_t bytes = 4;
    size_t listed = 0;
    for (const auto& [remote, unused] : entries) {
        if (++listed > max_listed)
            break;
        bytes += 4 + 3 * remote.size() + 4 + 1;
    }
    return 2 * bytes;
}

void RecentClient__container::ageing__pass()
{
    CriticalSection_EntryWrapper guard(lock);
    const uint32_t t = remainder_ms + stopwatch.Lap_ms();
    const uint32_t ticks = t / tick_ms;
    remainder_ms = t - ticks * tick_ms;
    // Brought up to date by every refresh too: one within a tick of the last
    // pass walks nothing.
    if (ticks == 0)
        return;
    for (auto it = entries.begin(); it != entries.end();) {
        // Saturating: a very late pass must not wrap an age back to young.
        it->second.age = ticks > UINT32_MAX - it->second.age ? UINT32_MAX : it->second.age + ticks;
        if (it->second.age > max_age_ticks)
            it = entries.erase(it);
        else
            ++it;
    }
}

void RecentClient__container::ageing__callback()
{
    while (!stop_event.IsSet()) {
        ++thread_wakes_;
        uint32_t wait_ms = 0;
        {
            CriticalSection_EntryWrapper guard(lock);
            ageing__pass();
            // Under the lock: an entry added after this sets it again.
            if (entries.empty()) {
                added_event.Reset();
            } else {
                // Ages are brought up to date whenever they are looked at or
                // one is reset: this thread need only wake when the oldest
                // entry may go, not every tick (a connected client keeps its
                // own entry young).
                uint32_t oldest = 0;
                for (const auto& [remote, s] : entries)
                    oldest = std::max(oldest, s.age);
                wait_ms = (max_age_ticks + 1 - oldest) * tick_ms - remainder_ms;
            }
        }
        if (wait_ms != 0) {
            stop_event.Wait(wait_ms);
            continue;
        }
        CWaitableObject::WaitForMultiple({&stop_event, &added_event}, 0xFFFFFFFF, false);
        // Nothing was listed meanwhile: the first entry ages from its arrival.
        CriticalSection_EntryWrapper guard(lock);
        stopwatch.Lap_ms();
        remainder_ms = 0;
    }
}

bool RecentClient__from_hex_text(const CStdStr<wchar_t>& text, std::vector<RecentClient__entry>& out)
{
    out.clear();
    if (text.size() % 2 != 0)
        return false;
    auto nibble = [](wchar_t c) -> int {
        if (c >= L'0' && c <= L'9')
            return c - L'0';
        if (c >= L'a' && c <= L'f')
            return c - L'a' + 10;
        if (c >= L'A' && c <= L'F')
            return c - L'A' + 10;
        return -1;
    };
    Network_Packet packet;
    packet.payload.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        packet.payload.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    uint32_t count = 0;
    if (!packet.read(count) || count > RecentClient__container::max_listed)
        return false;
    std::vector<RecentClient__entry> list;
    for (uint32_t i = 0; i < count; ++i) {
        byte_vector remote;
        RecentClient__entry e;
        uint8_t flag = 0;
        if (!packet.read(remote) || !packet.read(e.age) || !packet.read(flag))
            return false;
        e.remote = ss_utf8_bytes_to_wide(remote);
        e.authenticated = flag != 0;
        list.push_back(std::move(e));
    }
    if (packet.remaining() != 0)
        return false;
    out.swap(list);
    return true;
}
