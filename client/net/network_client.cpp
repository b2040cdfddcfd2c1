// The network client's owner-side operations: connecting and stopping, the
// drain on the caller's thread, the outgoing queues, the listeners and the
// records' resets.
#include "client/net/network_address.h"
#include "client/net/network_client_impl.h"
#include "foundation/random.h"

#include <algorithm>
#include <stdexcept>
#include <string>

CQUM_Client__status::CQUM_Client__status() : text(L"idle") {}

// Resetting changed_event here means the event signals only changes made after this reader took
// the text; peek reads without touching the event.
CStdStr<wchar_t> CQUM_Client__status::get()
{
    CriticalSection_EntryWrapper guard(lock);
    CStdStr<wchar_t> copy = text;
    changed_event.Reset();
    return copy;
}

// The lock is released before the event is set, so a woken waiter does not find it still held.
void CQUM_Client__status::set(const CStdStr<wchar_t>& replacement)
{
    {
        CriticalSection_EntryWrapper guard(lock);
        text = replacement;
    }
    changed_event.Set();
}

CStdStr<wchar_t> CQUM_Client__status::peek()
{
    CriticalSection_EntryWrapper guard(lock);
    return text;
}

CQUM_Client__run::CQUM_Client__run()
{
    stop_event.Reset();
}

// Empty callbacks are replaced by no-ops so later calls need no null checks; the log sink is kept
// as given, which is why log__client tests its client part.
CQUM_Client__Impl::CQUM_Client__Impl(CQUM_Client::pacekeeper_callback on_pacekeeper,
                                     std::function<void()> on_sent, std::function<void()> on_received,
                                     CQUM_Client__log_sink log)
    : on_pacekeeper(on_pacekeeper ? std::move(on_pacekeeper) : [](bool) {}),
      on_sent(on_sent ? std::move(on_sent) : [] {}),
      on_received(on_received ? std::move(on_received) : [] {}), log(std::move(log)),
      on_process_data([](CQUM_Client__process_data&) {}),
      on_cpu_stats([](CQUM_Client__cpu_stats__data&, bool) {})
{
}

// Every retired run is joined, finished or not, so no connection thread outlives the object whose
// members its callback uses.
CQUM_Client__Impl::~CQUM_Client__Impl()
{
    retire_current();
    join_retired(true);
}

void CQUM_Client__Impl::log__client(const logbuf& line)
{
    if (log.client)
        log.client(line, false);
}

// incoming_thread is set only while ProcessIncoming's main body runs and cleared on leaving it, so
// this is false on every other thread and after the drain.
bool CQUM_Client__Impl::inside_ProcessIncoming() const
{
    return incoming_thread.load() == std::this_thread::get_id();
}

// Signals the run to stop and moves it to retired without joining it; joining is left to
// join_retired. With no current run it returns false and flags no reset.
bool CQUM_Client__Impl::retire_current()
{
    CriticalSection_EntryWrapper guard(runs_lock);
    if (!current)
        return false;
    current->stop_event.Set();
    retired.push_back(std::move(current));
    current.reset();
    // The old server's rows and samples go with it, on the decoding thread.
    pending__process_clear = clear__server;
    pending__stats_reset = true;
    return true;
}

// With all false, only runs whose ended flag is set are taken; stable_partition keeps the rest in
// order at the front. The joins happen after the lock is released, so runs_lock is not held across
// a wait.
void CQUM_Client__Impl::join_retired(bool all)
{
    std::vector<std::shared_ptr<CQUM_Client__run>> done;
    {
        CriticalSection_EntryWrapper guard(runs_lock);
        auto keep = std::stable_partition(retired.begin(), retired.end(),
                                          [all](const auto& run) { return !all && !run->ended.load(); });
        std::move(keep, retired.end(), std::back_inserter(done));
        retired.erase(keep, retired.end());
    }
    for (auto& run : done)
        if (run->thread.joinable())
            run->thread.join();
}

bool CQUM_Client__Impl::is_current(const CQUM_Client__run& run)
{
    CriticalSection_EntryWrapper guard(runs_lock);
    return current.get() == &run;
}

// The address is parsed first, but even a bad address still drops the old connection and its
// records before the error code is returned.
int32_t CQUM_Client__Impl::Connect(const CStdStr<wchar_t>& address, const CStdStr<wchar_t>& passphrase,
                                   bool decode_on_caller)
{
    CStdStr<wchar_t> new_host;
    uint16_t new_port = 0;
    const int32_t rc = CQUM_Client__parse_address(address, new_host, new_port);
    // Deferred: stop is always set, and connect only for a valid address, so an invalid one inside
    // a callback still stops the running connection.
    if (inside_ProcessIncoming()) {
        // The connection thread may be waiting for the socket lock that the
        // drain below us holds: act once the drain is over.
        deferred.stop = true;
        deferred.disconnect = false;
        deferred.connect = rc == 0;
        if (rc == 0) {
            deferred.address = address;
            deferred.passphrase = passphrase;
            deferred.decode_on_caller = decode_on_caller;
        }
        return rc;
    }
    join_retired(false);
    retire_current();
    // Nothing of the old server's list may pass for the new one's: the totals
    // and the rule lists' "connected" check read these until data arrives.
    clear_process_data();
    pending__process_clear = clear__server;
    priority_readable = false;
    process_data_received = false;
    if (rc != 0)
        return rc;

    // Reconnecting to the same host, port and passphrase keeps the key and the queued commands,
    // requests and writes; any other target clears those queues when a key existed and derives a
    // new key.
    const bool same_server =
        !key.key.empty() && new_port == port && new_host == host && key.matches_passphrase(passphrase);
    if (!same_server) {
        if (!key.key.empty()) {
            // Queued work was meant for the old server.
            {
                CriticalSection_EntryWrapper guard(command_lock);
                commands.clear();
            }
            {
                CriticalSection_EntryWrapper guard(request_lock);
                requested_names.clear();
                requests_pending = false;
            }
            {
                CriticalSection_EntryWrapper guard(write_lock);
                writes.clear();
                writes_pending = false;
            }
        }
        key.derive_from_passphrase(passphrase);
        host = new_host;
        port = new_port;
    }

    // The run carries its own host, port and key fields, so a later Connect that changes the
    // client's fields leaves a running thread's values alone.
    auto run = std::make_shared<CQUM_Client__run>();
    run->host = host;
    run->port = port;
    run->key = key;
    run->decode_on_caller = decode_on_caller;
    {
        CriticalSection_EntryWrapper guard(runs_lock);
        // Published before the thread starts, so current already names this run when the thread's
        // code begins.
        current = run;
    }
    CQUM_Client__run* raw = run.get();
    // A raw pointer is safe to capture: the shared_ptr is held in current or retired until
    // join_retired has joined the thread.
    const int error = run->thread.start([this, raw] { CLIENT_thread__callback(*raw); });
    // On failure current is cleared and the exception thrown; host, port and key stay updated, and
    // queues already cleared stay empty.
    if (error != 0) {
        CriticalSection_EntryWrapper guard(runs_lock);
        current.reset();
        throw std::runtime_error("CQUM_Client::Connect : Failed to start the connection thread (error " +
                                 std::to_string(error) + ")");
    }
    return 0;
}

// Unlike Connect, which joins only runs that have ended, this waits for every retired thread, the
// one just stopped included.
void CQUM_Client__Impl::Disconnect()
{
    if (inside_ProcessIncoming()) {
        deferred.stop = true;
        deferred.connect = false;
        deferred.disconnect = true;
        return;
    }
    retire_current();
    join_retired(true);
    clear_process_data();
    pending__process_clear = clear__server;
    priority_readable = false;
    process_data_received = false;
}

// Only signals the stop; the run stays current, and is_running turns false once the thread sets
// ended.
void CQUM_Client__Impl::stop()
{
    if (inside_ProcessIncoming()) {
        deferred.stop = true;
        deferred.connect = false;
        return;
    }
    CriticalSection_EntryWrapper guard(runs_lock);
    if (current)
        current->stop_event.Set();
}

bool CQUM_Client__Impl::is_running() const
{
    CriticalSection_EntryWrapper guard(runs_lock);
    return current && !current->ended.load();
}

// The request is moved out and the member reset before acting, so a request raised by the call
// below starts clean. Connect wins over disconnect, and disconnect over stop. Called after
// incoming_thread is cleared, the calls act at once instead of deferring again.
void CQUM_Client__Impl::apply_deferred()
{
    const deferred_requests d = std::move(deferred);
    deferred = deferred_requests();
    if (d.connect)
        Connect(d.address, d.passphrase, d.decode_on_caller);
    else if (d.disconnect)
        Disconnect();
    else if (d.stop)
        stop();
}

bool CQUM_Client__Impl::ProcessIncoming()
{
    if (inside_ProcessIncoming()) {
        // A nested event loop inside one of our callbacks: the outer call is
        // in the middle of a frame, so only what is queued may go out.
        std::shared_ptr<CQUM_Client__run> run;
        {
            CriticalSection_EntryWrapper guard(runs_lock);
            run = current;
        }
        if (run && run->decode_on_caller) {
            CriticalSection_EntryWrapper guard(run->socket_lock);
            if (run->socket) {
                CQUM_Client__socket_link link(*run->socket);
                flush_queues(link);
            }
        }
        return false;
    }
    // Each drain also reaps runs whose threads have ended.
    join_retired(false);
    // Before anything is taken: what arrives from here on wakes the owner again.
    wake_pending.store(false);
    bool handled = false;
    {
        // scope_exit clears the marker even when a callback throws, so later calls are not taken
        // for nested ones.
        incoming_thread = std::this_thread::get_id();
        scope_exit leave([this] { incoming_thread = std::thread::id(); });
        std::shared_ptr<CQUM_Client__run> run;
        {
            CriticalSection_EntryWrapper guard(runs_lock);
            run = current;
        }
        // With a run, the socket lock is held for the whole drain, which is why Connect and
        // Disconnect defer while inside it.
        CriticalSection_EntryWrapper socket_guard;
        if (run)
            socket_guard.Lock(run->socket_lock);
        // After the socket lock: a reset asked for before a connection was
        // published is seen before that connection's first frame.
        run_deferred_resets();
        if (run && run->decode_on_caller && run->socket) {
            // The socket's receive thread decodes; here the messages are
            // applied for at most the budget, the rest in the next call.
            CQUM_Client__socket_link link(*run->socket);
            flush_queues(link);
            handled = apply_inbox(link);
        }
    }
    // Runs outside the scope: the socket lock is released and incoming_thread cleared, so a
    // deferred Connect can retire and replace the run.
    apply_deferred();
    return handled;
}

// The empty map is flagged as a complete, fully updated list, so a listener redraws it as a whole
// new list; lost tells a dropped connection from a change of server.
void CQUM_Client__Impl::clear_process_data(bool lost)
{
    CriticalSection_EntryWrapper guard(process_data.lock);
    process_data.connection_lost = lost;
    process_data.map.clear();
    process_data.added.clear();
    process_data.changed.clear();
    process_data.removed.clear();
    process_data.full_update = true;
    process_data.list_begins = process_data.list_complete = true;
    process_data.more = false;
    list_text = 0;
}

// The callback is told of the reset (true) while the stats lock is still held.
void CQUM_Client__Impl::reset_cpu_stats()
{
    CriticalSection_EntryWrapper guard(cpu_stats.lock);
    cpu_stats.loads.clear();
    cpu_stats.total = cpu_stats.used = cpu_stats.available = 0;
    on_cpu_stats(cpu_stats, true);
}

// exchange takes and clears each flag in one step, so each requested reset runs once even when it
// is requested again meanwhile.
void CQUM_Client__Impl::run_deferred_resets()
{
    if (const int clear = pending__process_clear.exchange(clear__none); clear != clear__none) {
        CriticalSection_EntryWrapper guard(process_data.lock);
        clear_process_data(clear == clear__lost);
        on_process_data(process_data);
    }
    if (pending__stats_reset.exchange(false))
        reset_cpu_stats();
}

// Requests from a run that is no longer current are ignored. A run decoding on the caller only
// raises flags and wakes the owner; a run decoding on its socket thread clears the records here on
// the calling thread.
void CQUM_Client__Impl::request_resets(CQUM_Client__run& run, bool process_list, bool statistics)
{
    {
        // Decided under the runs lock, so a run that Connect has just
        // replaced cannot empty the new connection's records.
        CriticalSection_EntryWrapper guard(runs_lock);
        if (current.get() != &run)
            return;
        if (run.decode_on_caller) {
            if (process_list) {
                // The connection ended; a change of server flagged meanwhile stands.
                int none = clear__none;
                pending__process_clear.compare_exchange_strong(none, clear__lost);
            }
            if (statistics)
                pending__stats_reset = true;
        }
    }
    if (run.decode_on_caller) {
        if (process_list || statistics)
            wake_owner();
        return;
    }
    // This run decodes on its socket's thread, so its resets run here.
    if (process_list) {
        CriticalSection_EntryWrapper guard(process_data.lock);
        clear_process_data(true);
        on_process_data(process_data);
    }
    if (statistics)
        reset_cpu_stats();
}

// What is queued leaves at the owner's next ProcessIncoming, which the
// owner is asked for here rather than left to a timer of its own.
void CQUM_Client__Impl::send_commands(const std::vector<process__network_command>& list)
{
    {
        CriticalSection_EntryWrapper guard(command_lock);
        commands.add_all(list);
    }
    wake_owner();
}

// A name already waiting is not queued twice, and no wake-up is sent for it.
void CQUM_Client__Impl::request_variable(const std::wstring& name)
{
    {
        CriticalSection_EntryWrapper guard(request_lock);
        if (std::find(requested_names.begin(), requested_names.end(), name) != requested_names.end())
            return;
        requested_names.push_back(name);
        requests_pending = true;
    }
    wake_owner();
}

// Writes are not merged: two writes to the same name both go, in order.
void CQUM_Client__Impl::write_variable(const std::wstring& name, const std::wstring& value)
{
    {
        CriticalSection_EntryWrapper guard(write_lock);
        writes.push_back({name, value});
        writes_pending = true;
    }
    wake_owner();
}

// Handles run from 0 to the maximum. From a random start, the sorted map is walked while the
// handle is taken: taken {5,6,7} and start 5 give 8. Wrapping past the maximum yields 0, and then
// the walk restarts from the first entry: taken {0,1} gives 2.
uint32_t CQUM_Client__Impl::add_variable_listener(CQUM_Client::variable_listener listener)
{
    CriticalSection_EntryWrapper guard(listener_lock);
    constexpr uint32_t handles = CQUM_Client__listener_handle_max + 1;
    if (listeners.size() >= handles)
        throw std::runtime_error("CQUM_Client::add_variable_listener : All listener handles are taken");
    uint32_t handle = static_cast<uint32_t>(
        random__int_range(random_charset::instance(), 0, int(CQUM_Client__listener_handle_max)));
    // The next free handle after a taken one: ends even when nearly all are taken.
    for (auto it = listeners.lower_bound(handle); it != listeners.end() && it->first == handle; ++it)
        handle = (handle + 1) % handles;
    if (handle == 0 && listeners.count(0))
        for (auto it = listeners.begin(); it != listeners.end() && it->first == handle; ++it)
            ++handle;
    // Each entry also gets a fresh serial number, even when it reuses a handle that was freed
    // earlier.
    listeners[handle] = listener_entry{++listener_serial, std::move(listener)};
    return handle;
}

// True only when a listener with this handle existed.
bool CQUM_Client__Impl::remove_variable_listener(uint32_t handle)
{
    CriticalSection_EntryWrapper guard(listener_lock);
    return listeners.erase(handle) != 0;
}

// Swapped under process_data.lock, the lock the resets hold while calling it, so it never changes
// in the middle of such a call.
void CQUM_Client__Impl::set_callback__process_data(CQUM_Client::process_data_callback callback)
{
    CriticalSection_EntryWrapper guard(process_data.lock);
    on_process_data = callback ? std::move(callback) : [](CQUM_Client__process_data&) {};
}

// wake_owner calls this under the same lock, so a replacement waits for a running call to finish.
void CQUM_Client__Impl::set_incoming_waiting(std::function<void()> wake)
{
    CriticalSection_EntryWrapper guard(wake_lock);
    on_incoming_waiting = std::move(wake);
}

// The flag is cleared only at the start of ProcessIncoming, so an owner that never drains gets no
// further wake-ups.
void CQUM_Client__Impl::wake_owner()
{
    // One wake-up until the owner answers it: a flood of small messages
    // queues one call, not one per message.
    if (wake_pending.exchange(true))
        return;
    CriticalSection_EntryWrapper guard(wake_lock);
    if (on_incoming_waiting)
        on_incoming_waiting();
}

// Swapped under cpu_stats.lock, the lock reset_cpu_stats holds while calling it.
void CQUM_Client__Impl::set_callback__cpu_stats(CQUM_Client::cpu_stats_callback callback)
{
    CriticalSection_EntryWrapper guard(cpu_stats.lock);
    on_cpu_stats = callback ? std::move(callback) : [](CQUM_Client__cpu_stats__data&, bool) {};
}

// Stored directly, without taking any of the client's locks.
void CQUM_Client::set_server_log_keep(uint32_t lines)
{
    impl->server_log_keep = lines;
}

// The number of load entries, which is 0 after a stats reset.
uint32_t CQUM_Client__Impl::cpu_count()
{
    CriticalSection_EntryWrapper guard(cpu_stats.lock);
    return static_cast<uint32_t>(cpu_stats.loads.size());
}

// The facade.

CQUM_Client::CQUM_Client(pacekeeper_callback on_pacekeeper, std::function<void()> on_sent,
                         std::function<void()> on_received, CQUM_Client__log_sink log)
    : impl(std::make_unique<CQUM_Client__Impl>(std::move(on_pacekeeper), std::move(on_sent),
                                               std::move(on_received), std::move(log)))
{
}

// Destroying impl here joins every connection thread before the client is gone.
CQUM_Client::~CQUM_Client() = default;

int32_t CQUM_Client::Connect(const CStdStr<wchar_t>& address, const CStdStr<wchar_t>& passphrase,
                             bool decode_on_caller)
{
    return impl->Connect(address, passphrase, decode_on_caller);
}
void CQUM_Client::Disconnect()
{
    impl->Disconnect();
}
void CQUM_Client::stop()
{
    impl->stop();
}
bool CQUM_Client::is_running() const
{
    return impl->is_running();
}
CQUM_Client__status& CQUM_Client::status()
{
    return impl->status;
}
void CQUM_Client::set_callback__process_data(process_data_callback callback)
{
    impl->set_callback__process_data(std::move(callback));
}
void CQUM_Client::set_callback__cpu_stats(cpu_stats_callback callback)
{
    impl->set_callback__cpu_stats(std::move(callback));
}
void CQUM_Client::set_incoming_waiting(std::function<void()> wake)
{
    impl->set_incoming_waiting(std::move(wake));
}
CQUM_Client__process_data& CQUM_Client::process_data()
{
    return impl->process_data;
}
CQUM_Client__cpu_stats__data& CQUM_Client::cpu_stats()
{
    return impl->cpu_stats;
}
uint32_t CQUM_Client::cpu_count()
{
    return impl->cpu_count();
}
bool CQUM_Client::ProcessIncoming()
{
    return impl->ProcessIncoming();
}
void CQUM_Client::send_commands(const std::vector<process__network_command>& commands)
{
    impl->send_commands(commands);
}
// Wrapped in a one-element list, so a single command takes the same queue and wake-up path as a
// batch.
void CQUM_Client::send_command(const process__network_command& command)
{
    impl->send_commands({command});
}
void CQUM_Client::request_variable(const std::wstring& name)
{
    impl->request_variable(name);
}
void CQUM_Client::write_variable(const std::wstring& name, const std::wstring& value)
{
    impl->write_variable(name, value);
}
uint32_t CQUM_Client::add_variable_listener(variable_listener listener)
{
    return impl->add_variable_listener(std::move(listener));
}
bool CQUM_Client::remove_variable_listener(uint32_t handle)
{
    return impl->remove_variable_listener(handle);
}
bool CQUM_Client::priority_readable() const
{
    return impl->priority_readable;
}
bool CQUM_Client::process_data_received() const
{
    return impl->process_data_received;
}
