// The sampler thread: four samples a second whatever the update cycle is
// doing. A cycle that builds and compresses the records of thousands of new
// processes takes seconds on a loaded machine; the samples of those seconds
// go out on time all the same, each between the cycle's messages in the
// stream.
#include "protocol/net_frame.h"
#include "protocol/net_protocol.h"
#include "server/network_server.h"

#include <chrono>

void CQUM_Server__Impl::sampler__callback()
{
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(sysinfo->update_interval());
    // Lives across samples: a processor whose load cannot be read this time
    // keeps its last value.
    std::vector<double> loads;
    Network_Packet packet;
    std::vector<CQUM_Server__connection*> readers;
    auto next = clock::now();
    for (;;) {
        // On the period's clock; a sampler held up past a whole period (a
        // suspended machine) starts again from now rather than catching up.
        next += period;
        const auto now = clock::now();
        if (next + period < now)
            next = now;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        if (left > 0 ? stop_event.Wait(uint32_t(left)) == 0 || stop_event.IsSet() : stop_event.IsSet())
            return;

        sysinfo->cpu_loads(loads);
        sys_info__sample sample;
        sample.loads = loads;
        sample.memory = sysinfo->memory_sample();
        // Built and compressed before the lock.
        net_msg__sys_sample wire;
        wire.loads = sample.loads;
        wire.total = sample.memory.total;
        wire.used = sample.memory.used;
        wire.available = sample.memory.available;
        net_msg__build_sys_info_update(packet, wire);
        NetSock__shared message = NetSock__compress(packet) ? NetSock__share(packet) : nullptr;

        // The reaper deletes a connection that left the set only once this
        // is let go, so those read from the set below live while woken.
        CriticalSection_EntryWrapper waking(sample__wake_lock);
        readers.clear();
        {
            CriticalSection_EntryWrapper guard(connections__lock);
            for (auto& [c, unused] : connections__authenticated)
                if (c->state->full_state_sent)
                    readers.push_back(c);
        }
        {
            // Into the stream whoever reads it now: a state made meanwhile has
            // its place before the sample or the sample in its history. A
            // session waiting for its state gets none of its own: the state
            // brings the history up to it, the stream behind it every sample
            // after, each once.
            std::lock_guard samples(sample__lock);
            history.push(sample);
            broadcast_stream.append(std::move(message));
        }
        for (CQUM_Server__connection* c : readers)
            c->stream_grew();
    }
}
