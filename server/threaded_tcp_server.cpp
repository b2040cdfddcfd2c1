#include "server/threaded_tcp_server.h"

#include <chrono>

namespace
{

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr int64_t refusal_log_interval_ms = 60000;
// Beyond this many remembered addresses, the ones quiet for a minute are forgotten.
constexpr size_t refusal_memory = 1024;

} // namespace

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
        if (value > 65535)
            return false;
    }
    if (!NetSock__port_valid(value))
        return false;
    port = static_cast<uint32_t>(value);
    return true;
}

bool NetSock__refusal_log_limiter::should_log(const std::wstring& address)
{
    const int64_t now = now_ms ? now_ms() : steady_ms();
    if (last_logged.size() > refusal_memory)
        std::erase_if(last_logged,
                      [now](const auto& e) { return now - e.second >= refusal_log_interval_ms; });
    auto it = last_logged.find(address);
    if (it != last_logged.end() && now - it->second < refusal_log_interval_ms)
        return false;
    last_logged[address] = now;
    return true;
}

bool NetSock__admission::try_admit(const std::wstring& address, const NetSock__connection_cap& cap)
{
    CriticalSection_EntryWrapper guard(lock);
    uint32_t& mine = per_address[address];
    if (total >= cap.total || mine >= cap.per_address) {
        if (mine == 0)
            per_address.erase(address);
        return false;
    }
    ++total;
    ++mine;
    return true;
}

void NetSock__admission::release(const std::wstring& address)
{
    CriticalSection_EntryWrapper guard(lock);
    if (total > 0)
        --total;
    auto it = per_address.find(address);
    if (it != per_address.end() && --it->second == 0)
        per_address.erase(it);
}

uint32_t NetSock__admission::count()
{
    CriticalSection_EntryWrapper guard(lock);
    return total;
}
