// The real main window against a scripted server that lists 60,000
// processes, each with its own 256 x 256 icon: scrolled from the top to the
// bottom, the list keeps decoded only the icons lately in view, within the
// icon cache's byte limit, and the process does not grow with the icons it
// has shown.
#include "tests/client/app/hostile/hostile_peer.h"
#include "tests/client/app/hostile/window_probe.h"
#include "tests/client/app/main_window_fixture.h"

#include "client/process_view/process_list.h"
#include "client/process_view/process_list_delegate.h"
#include "client/process_view/process_list_model.h"
#include "client/widgets/fader_form.h"
#include "protocol/process_snapshot.h"

#include <QScrollBar>

#include <zlib.h>

#include <fstream>
#include <iostream>

namespace
{

const std::wstring passphrase = L"hostile icons test";

constexpr uint32_t icon_side = 256;
constexpr uint32_t icon_bytes = icon_side * icon_side * 4;

// Gzip members of 256 x 256 pixels that differ in their first pixel, made
// without compressing each: a stored block of that pixel, then one deflated
// block of the rest, which is the same for all.
class icon_maker
{
  public:
    icon_maker()
    {
        const std::vector<uint8_t> rest(icon_bytes - 4, 0x40);
        z_stream z{};
        deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        tail.resize(deflateBound(&z, uLong(rest.size())));
        z.next_in = const_cast<Bytef*>(rest.data());
        z.avail_in = uInt(rest.size());
        z.next_out = tail.data();
        z.avail_out = uInt(tail.size());
        deflate(&z, Z_FINISH);
        tail.resize(z.total_out);
        deflateEnd(&z);
        rest_crc = crc32(0, rest.data(), uInt(rest.size()));
    }

    byte_vector operator()(uint32_t n) const
    {
        const uint8_t pixel[4] = {0, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16)};
        byte_vector out = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
        // Not the last block; stored; 4 bytes and their complement.
        const uint8_t stored[5] = {0x00, 4, 0, 0xfb, 0xff};
        out.insert(out.end(), stored, stored + 5);
        out.insert(out.end(), pixel, pixel + 4);
        out.insert(out.end(), tail.begin(), tail.end());
        const uLong crc = crc32_combine(crc32(0, pixel, 4), rest_crc, z_off_t(icon_bytes - 4));
        for (uint32_t v : {uint32_t(crc), icon_bytes})
            for (int i = 0; i < 4; ++i)
                out.push_back(uint8_t(v >> (8 * i)));
        return out;
    }

  private:
    byte_vector tail;
    uLong rest_crc = 0;
};

Network_Packet listed_with_icons(uint32_t count)
{
    const icon_maker icon;
    Network_Packet p;
    p.append(uint8_t(net_msg__type::full_update));
    p.append(count);
    for (uint32_t pid = 1; pid <= count; ++pid) {
        process_info__snapshot s;
        s.pid = pid;
        s.path = L"/usr/bin/p" + std::to_wstring(pid);
        s.command_line = s.path;
        s.owner_user = L"user";
        s.priority_class = 0x20;
        s.priority_error = priority_error__none;
        s.icon_width = s.icon_height = icon_side;
        s.icon_pixels = std::make_shared<const byte_vector>(icon(pid));
        p.append(pid);
        s.write_packet(p);
    }
    return p;
}

struct HostileIcons : MainWindowFixture {
    HostileIcons() { passphrase = ::passphrase; }
};

// A page of rows decodes what it shows; before the cache, each decoded icon
// (256 KiB) stayed with its row, 15 GiB for the whole list.
TEST_F(HostileIcons, ScrollingSixtyThousandLargeIconsKeepsTheDecodedOnesWithinTheLimit)
{
    constexpr uint32_t processes = 60000;
    // Pages shown on the way down, 25 rows each: kept decoded, their icons
    // would hold 250 MiB, 60 times the limit.
    constexpr int pages = 40;
    // Beyond what the window held once the list was in: the limit, and room
    // for the sanitizer's quarantine of freed inflate buffers (256 MiB).
    constexpr uint64_t growth_bound = uint64_t(320) << 20;

    const Network_Packet list = listed_with_icons(processes);
    hostile_server server(passphrase, [&](hostile_connection& c) {
        // Then only keep-alives: a silent server is dropped after 30 s.
        Network_Packet keep_alive;
        keep_alive.append(uint8_t(net_msg__type::keep_alive));
        if (!c.send(list))
            return;
        while (c.wait(1000) && c.send(keep_alive)) {
        }
    });
    QUM__client_instance__Impl& w = build({"QUM_Client"}, server.address());
    w.main_form().resize(1000, 1400);
    client__process_list& view = w.processes();
    ASSERT_TRUE(pump_until([&] { return view.model_of_list().rowCount() == int(processes); }, 45000));
    pump_until([] { return false; }, 500);

    const client__process_list__icon_cache& icons = view.delegate_of_list().icon_cache();
    QScrollBar& bar = *view.verticalScrollBar();
    ASSERT_GT(bar.maximum(), 0);
    const uint64_t before = resident_bytes();
    uint64_t peak = before;
    const uint64_t decoded_before = icons.decodes();
    for (int page = 0; page <= pages; ++page) {
        bar.setValue(int(int64_t(bar.maximum()) * page / pages));
        view.viewport()->repaint();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        ASSERT_LE(icons.bytes(), icons.byte_limit()) << "page " << page;
        peak = std::max(peak, resident_bytes());
    }
    EXPECT_EQ(bar.value(), bar.maximum()) << "scrolled to the end";
    const uint64_t decoded = icons.decodes() - decoded_before;
    EXPECT_GT(decoded, uint64_t(pages) * 10) << "each page's icons were decoded as they showed";
    EXPECT_LE(icons.peak_bytes(), client__process_list__icon_cache::default_byte_limit);
    EXPECT_LT(peak - before, growth_bound) << "resident grew by " << ((peak - before) >> 20) << " MiB";
    std::cout << "[ icons    ] " << decoded << " icons decoded, cache peak " << (icons.peak_bytes() >> 10)
              << " KiB of " << (icons.byte_limit() >> 10) << " KiB, resident " << (before >> 20) << " -> "
              << (peak >> 20) << " MiB\n";
    w.request_exit();
    EXPECT_TRUE(pump_until([&] { return w.finished(); }, 10000));
}

} // namespace
