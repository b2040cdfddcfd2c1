// A full list of 65,536 processes on its way through the client: decoded as
// the connection's receive thread does, then applied on the GUI thread the
// way the window's tick does it, one ProcessIncoming slice at a time, with
// the events (paints) in between. One iteration is one full list arriving
// while the previous one is shown; with the argument 1 a header click lands
// while the list is half built (the new list then takes the new order too).
//   longest_slice_ms  the longest the GUI thread was held at once (a slice of
//                     applying or the events after it): what a user waits
//   click_ms          the click itself (it sorts the rows shown at once),
//                     not counted in the slices
//   total_ms          GUI-thread time the list took, all slices together
//   slices            how many slices it took
//   decode_ms         the receive thread's part (not on the GUI thread)
#include "../tests/client/net/client_test_link.h"
#include "bench/bench_client_samples.h"
#include "bench/qt_benchmark_main.h"
#include "client/config/client_config.h"
#include "client/process_view/process_list.h"
#include "client/process_view/process_list_model.h"

#include <QApplication>
#include <QHeaderView>

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{

constexpr uint32_t process_count = 65536;

double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Processes of a few hundred programs, a few with long command lines, and a
// handful of shared small icons (the whole list has to inflate within the
// client's 64 MiB a frame), as a large machine's list looks.
Network_Packet make_full_list(uint32_t generation)
{
    const std::vector<byte_vector> icons = bench_client_icons(16);
    Network_Packet p;
    p.append(uint8_t(net_msg__type::full_update));
    p.append(process_count);
    for (uint32_t pid = 1; pid <= process_count; ++pid) {
        process_info__snapshot s;
        s.pid = pid;
        const uint32_t program = pid * 7919 % 300;
        s.path = L"/usr/lib/program-" + std::to_wstring(program % 40) + L"/worker-" + std::to_wstring(program);
        std::wstring command_line = s.path + CStdStr<wchar_t>(L" --serve --id=" + std::to_wstring(pid));
        if (program % 17 == 0)
            command_line += L" " + std::wstring(size_t(200 + program), L'x');
        s.command_line = command_line;
        s.owner_user = L"user" + std::to_wstring(program % 7);
        s.priority_class = 0x20;
        s.priority_error = priority_error__none;
        s.start_time = 1700000000 + pid;
        s.cpu_now = double((pid + generation) % 1000) / 10;
        s.working_set = uint64_t(pid) * 4096;
        s.private_bytes = uint64_t(pid) * 8192;
        s.thread_count = 1 + pid % 5;
        s.handle_count = 10 + pid % 50;
        s.affinity.assign(snapshot__affinity_entries, 1);
        s.icon_width = s.icon_height = 16;
        s.icon_pixels = snapshot__icon_share(icons[program % icons.size()]);
        p.append(pid);
        s.write_packet(p);
    }
    return p;
}

void BM_ClientFullList(benchmark::State& state)
{
    bench_client_config temp("full_list", true);
    CQUM_Client__Impl client({}, {}, {}, CQUM_Client__log_sink{});
    CQUM_Client::process_data_callback list_callback;
    client__process_list list(
        nullptr, [&](CQUM_Client::process_data_callback callback) { list_callback = std::move(callback); },
        *temp.config);
    client.set_callback__process_data([&](CQUM_Client__process_data& data) {
        if (list_callback)
            list_callback(data);
    });
    list.resize(1600, 900);
    list.show();
    QCoreApplication::processEvents();

    const Network_Packet lists[2] = {make_full_list(0), make_full_list(1)};
    test_link link(true);
    double longest = 0, total = 0, decode_total = 0, click = 0;
    uint64_t slices = 0, lists_applied = 0, clicked = 0;
    int building_slices = 2;
    for (auto _ : state) {
        link.receive(lists[lists_applied % 2]);
        const double d0 = now_ms();
        auto message = std::make_unique<CQUM_Client__decoded>();
        if (client.decode(link, *message) != CQUM_Client__decode_result::message) {
            state.SkipWithError("full list refused");
            return;
        }
        decode_total += now_ms() - d0;
        link.conn.inbox.push_back(std::move(message));
        double gui = 0;
        int building = 0;
        for (int guard = 0; guard < 100000; ++guard) {
            // Half way through the slices the last list was built in.
            if (state.range(0) != 0 && guard == std::max(1, building_slices / 2)) {
                const double c0 = now_ms();
                emit list.horizontalHeader()->sectionClicked(lists_applied % 2 ? plc__executable
                                                                               : plc__cpu_now);
                click = std::max(click, now_ms() - c0);
                clicked += list.model_of_list().building() ? 1 : 0;
            }
            const double t0 = now_ms();
            client.apply_inbox(link);
            list.resume_drawing();
            const double t1 = now_ms();
            QCoreApplication::processEvents();
            const double t2 = now_ms();
            longest = std::max({longest, t1 - t0, t2 - t1});
            gui += t2 - t0;
            ++slices;
            building += list.model_of_list().building() ? 1 : 0;
            if (link.dropped) {
                state.SkipWithError("connection dropped");
                return;
            }
            if (!link.conn.applying && link.conn.inbox.empty())
                break;
        }
        total += gui;
        building_slices = building;
        ++lists_applied;
        state.SetIterationTime(gui / 1000.0);
    }
    if (list.model_of_list().rowCount() != int(process_count))
        state.SkipWithError("the list does not show every process");
    state.counters["longest_slice_ms"] = longest;
    state.counters["total_ms"] = total / double(lists_applied);
    state.counters["slices"] = double(slices) / double(lists_applied);
    state.counters["decode_ms"] = decode_total / double(lists_applied);
    if (state.range(0) != 0) {
        state.counters["click_ms"] = click;
        if (clicked != lists_applied)
            state.SkipWithError("a click came after the list was shown");
        const client__process_list__model& model = list.model_of_list();
        for (int r = 1; r < model.rowCount(); ++r)
            if (model.sort_reverse()
                    ? client__process_list__less(*model.row_at(r - 1), *model.row_at(r), model.sort_column())
                    : client__process_list__less(*model.row_at(r), *model.row_at(r - 1),
                                                 model.sort_column())) {
                state.SkipWithError("the list shown is out of the header's order");
                break;
            }
    }
    state.SetLabel(state.range(0) != 0 ? "a header click half way" : "no click");
}
BENCHMARK(BM_ClientFullList)->Arg(0)->Arg(1)->Iterations(6)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int main(int argc, char** argv)
{
    return qt_benchmark_main(argc, argv);
}
