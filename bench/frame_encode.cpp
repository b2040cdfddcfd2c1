// Encoding the frames of one update cycle: a few hundred bytes to a few KiB
// of process differences, four or five of them every cycle, compressed and
// then encrypted under the connection's key; and compressing alone, with a
// large member for the per-byte rate.
#include "foundation/crypto.h"
#include "protocol/frame_writer.h"
#include "protocol/threaded_socket.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace
{

void put_u32(byte_vector& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Difference records as the server writes them: a process id, a field tag and
// a small changed counter, ids rising with gaps, counters moving a little.
byte_vector difference_like(size_t size)
{
    byte_vector out;
    uint32_t pid = 1, seed = 12345;
    while (out.size() < size) {
        seed = seed * 1103515245u + 12345u;
        pid += 1 + (seed >> 28);
        put_u32(out, pid);
        out.push_back(static_cast<uint8_t>(1 + (seed >> 24) % 6));
        put_u32(out, (seed >> 8) % 5000);
        put_u32(out, 4096u * ((seed >> 16) % 300));
        out.push_back(0);
    }
    out.resize(size);
    return out;
}

byte_vector incompressible(size_t size)
{
    byte_vector out(size);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x >> 32);
    }
    return out;
}

void run(benchmark::State& state, const byte_vector& in)
{
    byte_vector out;
    for (auto _ : state) {
        if (!crypto__gzip_into(in, out, 6))
            state.SkipWithError("gzip failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.SetLabel(std::to_string(in.size()) + " -> " + std::to_string(out.size()) + " bytes");
}

void BM_gzip_difference_message(benchmark::State& state)
{
    run(state, difference_like(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_gzip_difference_message)->Arg(300)->Arg(4096);

void BM_gzip_difference_1MiB(benchmark::State& state)
{
    run(state, difference_like(1 << 20));
}
BENCHMARK(BM_gzip_difference_1MiB)->Unit(benchmark::kMillisecond);

void BM_gzip_incompressible_1MiB(benchmark::State& state)
{
    run(state, incompressible(1 << 20));
}
BENCHMARK(BM_gzip_incompressible_1MiB)->Unit(benchmark::kMillisecond);

} // namespace

// What a private frame costs (an answer, a keep-alive): compress at 6, then
// encrypt under the connection's key and IV, the same key every frame.
void BM_frame_compress_encrypt(benchmark::State& state)
{
    const byte_vector in = difference_like(static_cast<size_t>(state.range(0)));
    const byte_vector key(16, 0x5A), iv(16, 0xA5);
    byte_vector out, scratch;
    for (auto _ : state) {
        if (!crypto__compress_encrypt__packet(in, out, scratch, 6, key, iv))
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_frame_compress_encrypt)->Arg(300)->Arg(4096);

void BM_frame_encrypt(benchmark::State& state)
{
    const byte_vector in = incompressible(static_cast<size_t>(state.range(0)));
    const byte_vector key(16, 0x5A), iv(16, 0xA5);
    byte_vector out;
    for (auto _ : state) {
        if (!crypto__twofish_cbc_encrypt_into(in, out, key, iv))
            state.SkipWithError("encrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_frame_encrypt)->Arg(300)->Arg(4096);

// What each session's sender does for a shared message as its peer reads:
// the frame of a compressed payload written in 32 KiB pieces (the chain
// carried across them), against encrypting it whole above.
void BM_frame_writer_pieces(benchmark::State& state)
{
    const byte_vector in = incompressible(static_cast<size_t>(state.range(0)));
    const auto key = crypto__cbc_writer::prepare(byte_vector(16, 0x5A));
    const auto iv = crypto__cbc_writer::prepare(byte_vector(16, 0xA5));
    NetSock__frame_writer writer;
    byte_vector piece;
    piece.reserve(NetSock__send_ahead_bytes + NetSock__frame_writer::least_piece);
    for (auto _ : state) {
        writer.begin(in, key, iv);
        bool done = false;
        while (!done) {
            piece.clear();
            done = writer.next(piece, NetSock__send_ahead_bytes);
            benchmark::DoNotOptimize(piece.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_frame_writer_pieces)->Arg(300)->Arg(4096)->Arg(1 << 20);

BENCHMARK_MAIN();
