/*
 * Tests how process commands and batches of them are written to packets and read back. Each
 * command is written as its opcode, then its argument (a value or a counted byte list, or
 * nothing), then the target process identifier. A batch is a message type and a count followed by
 * the commands. Malformed batches must be refused.
 */
#include "protocol/process_command.h"

#include "protocol/process_snapshot.h"

#include "test_bytes.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace
{

const process_identifier target(0x10, L"/a", 0x20);
// These are the identifier's expected bytes; with_target appends them after each command's head.
const char* const target_bytes = "10000000 02000000 2f61 2000000000000000";

std::string with_target(const std::string& head)
{
    return head + " " + target_bytes;
}

} // namespace

TEST(ProcessCommand, GoldenBytesAndRoundTripPerOpcode)
{
    struct Case {
        process__network_command command;
        std::string bytes;
    } cases[] = {
        {process__network_command(process_command__close_windows, target), with_target("00")},
        {process__network_command(process_command__terminate, target), with_target("01")},
        {process__network_command(process_command__set_priority, uint64_t(0x80), target),
         with_target("02 8000000000000000")},
        {process__network_command(process_command__set_affinity, byte_vector{1, 0}, target),
         with_target("03 02000000 0100")},
        {process__network_command(process_command__set_affinity, byte_vector{}, target),
         with_target("03 00000000")},
    };
    for (const auto& c : cases) {
        Network_Packet p;
        c.command.write_packet(p);
        EXPECT_EQ(p.payload, hex_bytes(c.bytes)) << c.bytes;

        // r starts with another opcode, value and empty target, so a passing read must overwrite
        // every field.
        process__network_command r(process_command__set_priority, uint64_t(7), process_identifier());
        ASSERT_TRUE(r.read_packet(p)) << c.bytes;
        EXPECT_EQ(r.opcode(), c.command.opcode());
        EXPECT_EQ(r.value(), c.command.value());
        EXPECT_EQ(r.bytes(), c.command.bytes());
        EXPECT_EQ(r.target(), target);
        // A read must consume the whole command and nothing more.
        EXPECT_EQ(p.remaining(), 0u);
    }
    // Opcode 4 is outside the known opcodes, and the constructor throws for it.
    EXPECT_THROW(process__network_command(4, target), std::runtime_error);
}

TEST(ProcessCommand, IdentifierFileName)
{
    EXPECT_EQ(process_identifier(1, L"C:\\Tools\\calc.exe", 0).file_name(), L"calc.exe");
    EXPECT_EQ(process_identifier(1, L"/usr/bin/sleep", 0).file_name(), L"sleep");
    // A path ending in a slash has an empty file name.
    EXPECT_EQ(process_identifier(1, L"/usr/bin/", 0).file_name(), L"");
    EXPECT_EQ(process_identifier(1, L"sleep", 0).file_name(), L"sleep");
    // A kernel thread's name is no path: its slashes are part of it.
    EXPECT_EQ(process_identifier(1, L"kworker/0:1-events", 0).file_name(), L"kworker/0:1-events");
    EXPECT_EQ(process_identifier(1, L"\\server\\share\\x.exe", 0).file_name(), L"x.exe");
}

TEST(ProcessCommand, BatchGoldenBytesAndRoundTrip)
{
    net_msg::client_immediate_action batch;
    Network_Packet empty;
    batch.write_packet(empty);
    // An empty batch writes no bytes at all, not even a type or a count.
    EXPECT_TRUE(empty.payload.empty());
    EXPECT_FALSE(batch.pending);

    batch.add(process__network_command(process_command__terminate, target));
    // add_all appends after the earlier add, so the batch keeps both commands in order.
    batch.add_all({process__network_command(process_command__set_priority, uint64_t(0x40), target)});
    EXPECT_TRUE(batch.pending);

    Network_Packet p;
    batch.write_packet(p);
    EXPECT_EQ(p.payload,
              hex_bytes("0a 02000000 " + with_target("01") + " " + with_target("02 4000000000000000")));

    uint8_t type = 0;
    ASSERT_TRUE(p.read(type));
    net_msg::client_immediate_action r;
    ASSERT_TRUE(r.read_packet(p));
    ASSERT_EQ(r.commands.size(), 2u);
    EXPECT_TRUE(r.pending);
    EXPECT_EQ(r.commands[0].opcode(), process_command__terminate);
    EXPECT_EQ(r.commands[1].value(), 0x40u);
    // The copy holds one entry per read command.
    EXPECT_EQ(process__network_command__vector_copy(r).size(), 2u);

    // A batch of zero commands reads as empty and is not pending.
    Network_Packet zero;
    zero.payload = hex_bytes("00000000");
    // A zero count is a valid batch: it reads successfully but leaves nothing pending.
    EXPECT_TRUE(r.read_packet(zero));
    EXPECT_TRUE(r.commands.empty());
    EXPECT_FALSE(r.pending);

    batch.clear();
    EXPECT_TRUE(batch.commands.empty());
    EXPECT_FALSE(batch.pending);
}

TEST(ProcessCommand, BadBatchesAreRefused)
{
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"unknown opcode in the middle",
         "03000000 " + with_target("00") + " " + with_target("04") + " " + with_target("01")},
        {"count larger than the commands present", "05000000 " + with_target("01")},
        {"huge count with no commands", "ffffffff"},
        {"short count", "0100"},
        {"value cut short", "01000000 02 800000"},
        {"affinity count beyond the bytes", "01000000 03 ff000000 01"},
        {"target path beyond the bytes", "01000000 00 10000000 09000000 2f61"},
        {"start time cut short", "01000000 00 10000000 00000000 200000"},
    };
    for (const auto& c : cases) {
        Network_Packet p;
        p.payload = hex_bytes(c.bytes);
        net_msg::client_immediate_action r;
        EXPECT_FALSE(r.read_packet(p)) << c.what;
    }
}
