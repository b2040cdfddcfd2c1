#include "foundation/crypto.h"

#include <crypto++/filters.h>
#include <crypto++/gzip.h>
#include <crypto++/modes.h>
#include <crypto++/twofish.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

byte_vector from_hex(const std::string& hex)
{
    byte_vector out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

byte_vector bytes(const std::string& s)
{
    return byte_vector(s.begin(), s.end());
}

// A gzip member of `size` zero bytes made by zlib (run-length matches: fast
// and as dense as deflate gets) in 1 MiB steps, so the test
// never holds the expansion itself.
byte_vector gzip_of_zeros(size_t size)
{
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_RLE), Z_OK);
    std::vector<Bytef> zeros(1 << 20, 0);
    byte_vector out;
    Bytef buf[1 << 16];
    size_t left = size;
    int flush = Z_NO_FLUSH;
    do {
        const size_t step = std::min(left, zeros.size());
        left -= step;
        zs.next_in = zeros.data();
        zs.avail_in = static_cast<uInt>(step);
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            zs.next_out = buf;
            zs.avail_out = sizeof buf;
            deflate(&zs, flush);
            out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
        } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&zs);
    return out;
}

struct temp_dir {
    std::filesystem::path path;
    temp_dir()
    {
        path = std::filesystem::temp_directory_path() /
               ("qum_crypto_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                std::to_string(reinterpret_cast<uintptr_t>(this)));
        std::filesystem::create_directories(path);
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
};

void write_file(const std::filesystem::path& p, const byte_vector& b)
{
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}
byte_vector read_file(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return byte_vector(std::istreambuf_iterator<char>(in), {});
}

} // namespace

// Published Twofish-128 vectors (the algorithm's table of chained ECB results:
// key 0, plaintext 0 -> 9F58...; key 0, plaintext 9F58... -> D491...). With a
// zero IV, CBC over two zero blocks chains exactly through them.
TEST(CryptoTwofish, KnownAnswerThroughCbc)
{
    const byte_vector zero16(16, 0);
    const byte_vector plain(32, 0);
    const auto cipher = crypto__twofish_cbc_encrypt(plain, zero16, zero16);
    ASSERT_EQ(cipher.size(), 48u);
    EXPECT_EQ(byte_vector(cipher.begin(), cipher.begin() + 16), from_hex("9F589F5CF6122C32B6BFEC2F2AE8C35A"));
    EXPECT_EQ(byte_vector(cipher.begin() + 16, cipher.begin() + 32),
              from_hex("D491DB16E7B1C39E86CB086B789F5419"));
    EXPECT_EQ(crypto__twofish_cbc_decrypt(cipher, zero16, zero16), plain);
}

TEST(CryptoTwofish, PaddedLengthsAndRoundTrip)
{
    const auto key = bytes("0123456789abcdef"), iv = bytes("fedcba9876543210");
    for (size_t n : {1u, 15u, 16u, 17u, 31u, 32u, 1000u}) {
        byte_vector plain(n);
        for (size_t i = 0; i < n; ++i)
            plain[i] = static_cast<uint8_t>(i * 7);
        const auto cipher = crypto__twofish_cbc_encrypt(plain, key, iv);
        EXPECT_EQ(cipher.size(), 16 * (n / 16 + 1)) << n;
        EXPECT_EQ(crypto__twofish_cbc_decrypt(cipher, key, iv), plain) << n;
    }
}

// Ciphers are kept per thread by key: frames under more keys than are kept,
// interleaved with other IVs and on several threads at once, each encrypt
// exactly as a cipher set up for that frame alone does.
TEST(CryptoTwofish, KeptCiphersEncryptAsAFreshOne)
{
    const auto fresh = [](const byte_vector& data, const byte_vector& key, const byte_vector& iv) {
        CryptoPP::CBC_Mode<CryptoPP::Twofish>::Encryption mode;
        mode.SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
        CryptoPP::StreamTransformationFilter filter(mode, nullptr,
                                                    CryptoPP::StreamTransformationFilter::PKCS_PADDING);
        filter.Put(data.data(), data.size());
        filter.MessageEnd();
        byte_vector out(size_t(filter.MaxRetrievable()));
        filter.Get(out.data(), out.size());
        return out;
    };
    std::vector<byte_vector> keys, ivs;
    for (int i = 0; i < 7; ++i)
        keys.push_back(byte_vector(16, uint8_t(0x11 * (i + 1))));
    for (int i = 0; i < 3; ++i)
        ivs.push_back(byte_vector(16, uint8_t(0xA0 + i)));
    const auto run = [&](int seed, int& mismatches) {
        for (int i = 0; i < 300; ++i) {
            const int n = (i * 37 + seed) % 100;
            const byte_vector& key = keys[size_t((i * 5 + seed) % 7)];
            const byte_vector& iv = ivs[size_t((i + seed) % 3)];
            byte_vector data(size_t(n + 1));
            for (size_t b = 0; b < data.size(); ++b)
                data[b] = uint8_t(b * 31 + i);
            byte_vector out;
            if (!crypto__twofish_cbc_encrypt_into(data, out, key, iv) || out != fresh(data, key, iv) ||
                crypto__twofish_cbc_decrypt(out, key, iv) != data)
                ++mismatches;
        }
    };
    int alone = 0;
    run(0, alone);
    EXPECT_EQ(alone, 0);
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] { run(t + 1, mismatches[size_t(t)]); });
    for (auto& t : threads)
        t.join();
    for (int m : mismatches)
        EXPECT_EQ(m, 0);
}

TEST(CryptoTwofish, KeyAndIvPreparation)
{
    const auto data = bytes("some plaintext");
    const auto key16 = bytes("ABCDEFGHIJKLMNOP"), iv16 = bytes("qrstuvwxyz012345");
    const auto reference = crypto__twofish_cbc_encrypt(data, key16, iv16);

    // longer material is cut to 16 bytes
    EXPECT_EQ(crypto__twofish_cbc_encrypt(data, bytes("ABCDEFGHIJKLMNOPQRST"), iv16), reference);
    EXPECT_EQ(crypto__twofish_cbc_encrypt(data, key16, bytes("qrstuvwxyz012345extra")), reference);

    // shorter material is zero-padded
    byte_vector padded = bytes("short");
    padded.resize(16, 0);
    EXPECT_EQ(crypto__twofish_cbc_encrypt(data, bytes("short"), iv16),
              crypto__twofish_cbc_encrypt(data, padded, iv16));
    EXPECT_EQ(crypto__twofish_cbc_encrypt(data, key16, bytes("short")),
              crypto__twofish_cbc_encrypt(data, key16, padded));
    EXPECT_NE(crypto__twofish_cbc_encrypt(data, bytes("short"), iv16), reference);

    // empty data, key or IV fail, and an output parameter is emptied
    byte_vector out = bytes("stale");
    EXPECT_FALSE(crypto__twofish_cbc_encrypt_into(data, out, {}, iv16));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(crypto__twofish_cbc_encrypt(data, key16, {}).empty());
    EXPECT_TRUE(crypto__twofish_cbc_encrypt({}, key16, iv16).empty());
    EXPECT_TRUE(crypto__twofish_cbc_decrypt(reference, {}, iv16).empty());
}

TEST(CryptoTwofish, DamagedCiphertextFails)
{
    const auto key = bytes("0123456789abcdef"), iv = bytes("fedcba9876543210");
    const auto cipher = crypto__twofish_cbc_encrypt(bytes("fifteen bytes.."), key, iv);
    ASSERT_EQ(cipher.size(), 16u);

    // 17 bytes: not a whole number of blocks
    byte_vector seventeen = crypto__twofish_cbc_encrypt(bytes("sixteen bytes..."), key, iv);
    seventeen.resize(17);
    byte_vector out = bytes("stale");
    EXPECT_FALSE(crypto__twofish_cbc_decrypt_into(seventeen, out, key, iv));
    EXPECT_TRUE(out.empty());

    // A last block whose plaintext ends in 0x00 or in an inconsistent run is
    // invalid padding. The CBC IV lets us choose the plaintext of a lone block.
    for (uint8_t last : {uint8_t(0x00), uint8_t(0x11), uint8_t(0xFF)}) {
        byte_vector tampered_iv = iv;
        const uint8_t real_pad = 0x01; // "fifteen bytes.." pads with one 0x01
        tampered_iv[15] ^= static_cast<uint8_t>(real_pad ^ last);
        EXPECT_TRUE(crypto__twofish_cbc_decrypt(cipher, key, tampered_iv).empty()) << int(last);
    }
    // a wrong key gives garbage that fails the padding check (or, rarely, not)
    EXPECT_NE(crypto__twofish_cbc_decrypt(cipher, bytes("another key....."), iv), bytes("fifteen bytes.."));
}

TEST(CryptoGzip, RoundTripAndEmptyCases)
{
    const byte_vector one{0x42};
    byte_vector member;
    ASSERT_TRUE(crypto__gzip_into(one, member, 6));
    ASSERT_GE(member.size(), 18u + 1);
    EXPECT_EQ(member[0], 0x1f);
    EXPECT_EQ(member[1], 0x8b);
    EXPECT_EQ(member[4] | member[5] | member[6] | member[7], 0); // no time stamp
    byte_vector back;
    EXPECT_TRUE(crypto__gunzip_into(member, back));
    EXPECT_EQ(back, one);

    // An empty member is valid gzip but inflates to nothing.
    const byte_vector empty_member = gzip_of_zeros(0);
    EXPECT_TRUE(crypto__gunzip(empty_member).empty());
    back = bytes("stale");
    EXPECT_FALSE(crypto__gunzip_into(empty_member, back));
    EXPECT_TRUE(back.empty());

    EXPECT_TRUE(crypto__gzip({}, 9).empty());
    EXPECT_TRUE(crypto__gunzip({}).empty());

    // header, truncation and checksum damage
    byte_vector text(5000);
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<uint8_t>("abcabd"[i % 6]);
    const auto good = crypto__gzip(text, 9);
    ASSERT_EQ(crypto__gunzip(good), text);
    ASSERT_GT(good.size(), 18u) << "a gzip member has a 10-byte header and an 8-byte trailer";
    auto bad_magic = good, bad_crc = good;
    const byte_vector truncated(good.begin(), good.end() - 5);
    bad_magic[0] ^= 0xFF;
    bad_crc[bad_crc.size() - 6] ^= 0x01;
    EXPECT_TRUE(crypto__gunzip(bad_magic).empty());
    EXPECT_TRUE(crypto__gunzip(truncated).empty());
    EXPECT_TRUE(crypto__gunzip(bad_crc).empty());
}

TEST(CryptoGzip, InteroperatesWithSystemGzip)
{
    temp_dir dir;
    byte_vector text;
    for (int i = 0; i < 2000; ++i)
        for (char c : "line " + std::to_string(i) + "\r\n")
            text.push_back(static_cast<uint8_t>(c));

    for (int level : {0, 6, 9}) {
        write_file(dir.path / "ours.gz", crypto__gzip(text, level));
        const std::string cmd = "gzip -d -c '" + (dir.path / "ours.gz").string() + "' > '" +
                                (dir.path / "ours.out").string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << level;
        EXPECT_EQ(read_file(dir.path / "ours.out"), text) << level;
    }

    write_file(dir.path / "theirs", text);
    const std::string cmd = "gzip -9 -n -c '" + (dir.path / "theirs").string() + "' > '" +
                            (dir.path / "theirs.gz").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(crypto__gunzip(read_file(dir.path / "theirs.gz")), text);
}

// Compressors are reused from call to call and thread to thread: each
// member is whole and byte for byte what a compressor of its own writes,
// after members of other sizes, kinds and levels.
TEST(CryptoGzip, ReusedCompressorsWriteWhatANewOneWrites)
{
    std::vector<byte_vector> inputs;
    for (size_t n : {1, 300, 70000, 5, 200000}) {
        byte_vector text(n);
        for (size_t i = 0; i < n; ++i)
            text[i] = static_cast<uint8_t>(n % 7 == 0 ? (i * 2654435761u) >> 13 : "abcabd"[i % 6]);
        inputs.push_back(std::move(text));
    }
    auto fresh = [](const byte_vector& data, int level) {
        // What the library writes with a compressor made for this one member.
        byte_vector out;
        CryptoPP::Gzip gzip(new CryptoPP::VectorSink(out), static_cast<unsigned>(level), 15, true);
        gzip.Put(data.data(), data.size());
        gzip.MessageEnd();
        return out;
    };
    auto check = [&](int round) {
        for (int level : {6, 1, 9})
            for (const byte_vector& in : inputs) {
                byte_vector ours;
                ASSERT_TRUE(crypto__gzip_into(in, ours, level));
                ASSERT_EQ(ours, fresh(in, level))
                    << "level " << level << ", " << in.size() << " bytes, round " << round;
                ASSERT_EQ(crypto__gunzip(ours), in);
            }
    };
    for (int round = 0; round < 3; ++round)
        check(round);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] { check(10 + t); });
    for (auto& t : threads)
        t.join();
}

TEST(CryptoGzip, InflateCapStopsBomb)
{
    // the boundary, at a small cap
    const auto small = gzip_of_zeros(4096);
    byte_vector out;
    bool over = true;
    EXPECT_TRUE(crypto__gunzip_into(small, out, 4096, &over));
    EXPECT_EQ(out.size(), 4096u);
    EXPECT_FALSE(over);
    EXPECT_FALSE(crypto__gunzip_into(small, out, 4095, &over));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(over) << "a member past the cap is told from a corrupt one";
    byte_vector damaged = small;
    damaged[damaged.size() / 2] ^= 0xff;
    EXPECT_FALSE(crypto__gunzip_into(damaged, out, 1 << 20, &over));
    EXPECT_FALSE(over);

    // the default cap against a small member that expands past it
    const auto bomb = gzip_of_zeros(crypto__max_inflated_size + 1);
    ASSERT_LT(bomb.size(), 200u * 1024);
    // through the frame path, which every received frame takes
    const byte_vector key(16, 1), iv(16, 2);
    const auto frame = crypto__twofish_cbc_encrypt(bomb, key, iv);
    byte_vector scratch;
    EXPECT_FALSE(crypto__decrypt_decompress__packet(frame, out, scratch, key, iv));
    EXPECT_TRUE(out.empty());
    // and at a caller's lower cap, which a receiver sets to what its ring holds
    const auto frame_small = crypto__twofish_cbc_encrypt(small, key, iv);
    EXPECT_FALSE(crypto__decrypt_decompress__packet(frame_small, out, scratch, key, iv, 4095, &over));
    EXPECT_TRUE(over);
    EXPECT_TRUE(crypto__decrypt_decompress__packet(frame_small, out, scratch, key, iv, 4096, &over));
}

TEST(CryptoPairs, ArchiveAndPacketRoundTrips)
{
    const auto key = bytes("archive key 16b!"), iv = bytes("archive iv 16b!!");
    const auto text = bytes("NAME = value\r\nOTHER = 12\r\n");

    const auto archive = crypto__compress_encrypt(text, 9, key, iv);
    EXPECT_EQ(archive.size() % 16, 0u);
    EXPECT_EQ(crypto__compress_encrypt(text, 9, key, iv), archive); // deterministic
    EXPECT_EQ(crypto__decrypt_decompress(archive, key, iv), text);
    EXPECT_TRUE(crypto__decrypt_decompress(archive, bytes("other key 16 b!!"), iv).empty());
    EXPECT_TRUE(crypto__compress_encrypt({}, 9, key, iv).empty());

    byte_vector frame, scratch, payload = bytes("stale");
    ASSERT_TRUE(crypto__compress_encrypt__packet(text, frame, scratch, 6, key, iv));
    ASSERT_TRUE(crypto__decrypt_decompress__packet(frame, payload, scratch, key, iv));
    EXPECT_EQ(payload, text);
    EXPECT_FALSE(crypto__decrypt_decompress__packet(frame, payload, scratch, bytes("wrong"), iv));
    EXPECT_TRUE(payload.empty());
    EXPECT_FALSE(crypto__compress_encrypt__packet({}, frame, scratch, 6, key, iv));
    EXPECT_TRUE(frame.empty());
}

// An archive fed in pieces is the same file as one made whole, and one read
// piece by piece gives the same bytes, with the same refusals.
TEST(CryptoPairs, ArchiveInPiecesMatchesTheWholeOne)
{
    const auto key = bytes("archive key 16b!"), iv = bytes("archive iv 16b!!");
    byte_vector text;
    for (int i = 0; text.size() < 300000; ++i) {
        const std::string line = "LINE" + std::to_string(i * 7919 % 1000) + " = <<<<>>>>\r\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    const byte_vector whole = crypto__compress_encrypt(text, 9, key, iv);

    crypto__compress_encrypt__stream stream(9, key, iv);
    for (size_t at = 0; at < text.size(); at += 7777)
        stream.put(text.data() + at, std::min<size_t>(7777, text.size() - at));
    EXPECT_EQ(stream.finish(), whole);
    EXPECT_TRUE(crypto__compress_encrypt__stream(9, key, iv).finish().empty()) << "nothing put";
    EXPECT_TRUE(crypto__compress_encrypt__stream(9, key, {}).finish().empty()) << "no IV";

    byte_vector back;
    size_t pieces = 0;
    const auto take = [&](const uint8_t* p, size_t n) {
        back.insert(back.end(), p, p + n);
        ++pieces;
    };
    ASSERT_TRUE(crypto__decrypt_decompress__each(whole, key, iv, take));
    EXPECT_EQ(back, text);
    EXPECT_GT(pieces, 1u) << "handed over as it inflates";

    const struct {
        const char* name;
        byte_vector data, key;
        size_t cap;
    } refused[] = {
        {"other key", whole, bytes("other key 16 b!!"), crypto__max_inflated_size},
        {"cut short", byte_vector(whole.begin(), whole.end() - 16), key, crypto__max_inflated_size},
        {"past the cap", whole, key, 4096},
        {"empty", {}, key, crypto__max_inflated_size},
    };
    for (const auto& r : refused)
        EXPECT_FALSE(crypto__decrypt_decompress__each(
            r.data, r.key, iv, [](const uint8_t*, size_t) {}, r.cap))
            << r.name;
}

TEST(CryptoRandom, AlnumDraws)
{
    EXPECT_TRUE(crypto__random_alnum(0).empty());
    const std::string alphabet = crypto__alnum_alphabet;
    ASSERT_EQ(alphabet.size(), 62u);
    const auto a = crypto__random_alnum(4096);
    ASSERT_EQ(a.size(), 4096u);
    std::set<uint8_t> seen;
    for (uint8_t c : a) {
        EXPECT_NE(alphabet.find(static_cast<char>(c)), std::string::npos);
        seen.insert(c);
    }
    EXPECT_EQ(seen.size(), 62u); // every character turns up in 4096 draws
    EXPECT_NE(crypto__random_alnum(16), crypto__random_alnum(16));
}
