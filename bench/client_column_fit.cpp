// The process list's automatic column fit at the most processes the client
// keeps (65,536), on the GUI thread: every column takes the widest cell of
// all its rows, each cell measured once after its text changed.
//   BM_ColumnFit_FirstFit   a full list that just arrived: every cell of the
//                           visible columns measured once, in slices
//     fit_ms          GUI-thread CPU of the whole fit, slices together
//     slices          event-loop turns it took (each one slice, about 15 ms)
//     cells           cells measured
//   BM_ColumnFit_SameListAgain  the same list sent whole again (a reconnect):
//                           cells whose text stayed keep their widths
//     fit_ms, cells   as above
//     apply_ms        applying the list (the widths carried over included)
//   BM_ColumnFit_EachSecond one iteration is one second: a tenth of the
//                           processes change their loads and working sets,
//                           32 start and 32 end; then the once-a-second fit
//     fit_ms          GUI-thread CPU of that fit (measuring and widths)
//     cells           cells measured per second
#include "bench/bench_client_samples.h"
#include "bench/qt_benchmark_main.h"
#include "client/config/client_config.h"
#include "client/process_view/process_list.h"
#include "client/process_view/process_list_model.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <ctime>
#include <random>

namespace
{

constexpr uint32_t process_count = 65536;
constexpr uint32_t changed_per_second = process_count / 10;
constexpr uint32_t born_per_second = 32;

double thread_cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

process_info__snapshot make(uint32_t pid)
{
    process_info__snapshot s;
    s.pid = pid;
    const uint32_t program = pid * 7919 % 300;
    s.path = L"/usr/lib/program-" + std::to_wstring(program % 40) + L"/worker-" + std::to_wstring(program);
    std::wstring line = s.path + L" --serve --id=" + std::to_wstring(pid);
    if (program % 17 == 0)
        line += L" " + std::wstring(size_t(200 + program), L'x');
    s.command_line = line;
    s.owner_user = L"user";
    s.priority_class = 0x20;
    s.priority_error = priority_error__none;
    s.start_time = 1700000000 + pid;
    s.cpu_now = double(pid % 1000) / 10;
    s.working_set = uint64_t(pid) * 4096;
    s.private_bytes = uint64_t(pid) * 8192;
    s.thread_count = 1 + pid % 50;
    s.handle_count = 10 + pid % 900;
    s.affinity.assign(snapshot__affinity_entries, 1);
    return s;
}

struct fitted_list {
    bench_client_config temp{"column_fit", true};
    client__process_list list{nullptr, client__process_list::callback_slot(), *temp.config};
    CQUM_Client__process_data data;
    uint32_t next_pid = 1;
    uint32_t oldest = 1;

    fitted_list()
    {
        list.resize(1600, 900);
        list.show();
        QCoreApplication::processEvents();
        for (; next_pid <= process_count; ++next_pid)
            data.map[next_pid] = make(next_pid);
        data.full_update = true;
        list.OnChange__processes(data);
        list.resume_drawing();
        QCoreApplication::processEvents();
    }
    // The fit and every slice it takes; GUI-thread CPU and turns.
    std::pair<double, int> fit(bool all)
    {
        const double t0 = thread_cpu_ms();
        list.fit_columns(all);
        int turns = 1;
        for (; list.fitting_columns(); ++turns)
            QCoreApplication::processEvents();
        return {thread_cpu_ms() - t0, turns};
    }
    size_t unmeasured()
    {
        size_t n = 0;
        const client__process_list__model& model = list.model_of_list();
        for (int r = 0; r < model.rowCount(); ++r)
            for (int c = 0; c < client__process_list__column_count; ++c)
                n += model.row_at(r)->width[size_t(c)] == client__process_list__unmeasured &&
                     !list.isColumnHidden(c);
        return n;
    }
};

void BM_ColumnFit_FirstFit(benchmark::State& state)
{
    double total = 0, cells = 0, turns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fitted_list f;
        const size_t to_measure = f.unmeasured();
        state.ResumeTiming();
        const auto [ms, slices] = f.fit(false);
        state.SetIterationTime(ms / 1000.0);
        total += ms;
        turns += slices;
        cells += double(to_measure);
    }
    const double n = double(state.iterations());
    state.counters["fit_ms"] = total / n;
    state.counters["slices"] = turns / n;
    state.counters["cells"] = cells / n;
}
BENCHMARK(BM_ColumnFit_FirstFit)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_ColumnFit_SameListAgain(benchmark::State& state)
{
    fitted_list f;
    f.fit(true);
    double total = 0, cells = 0, apply = 0;
    for (auto _ : state) {
        CQUM_Client__process_data& data = f.data;
        data.full_update = true;
        data.list_begins = data.list_complete = true;
        data.changed.clear();
        data.removed.clear();
        data.added.clear();
        for (const auto& entry : data.map)
            data.added.push_back(entry.first);
        const double t0 = thread_cpu_ms();
        do {
            data.more = false;
            f.list.OnChange__processes(data);
        } while (data.more);
        apply += thread_cpu_ms() - t0;
        f.list.resume_drawing();
        QCoreApplication::processEvents();
        const size_t to_measure = f.unmeasured();
        const auto [ms, slices] = f.fit(false);
        (void)slices;
        state.SetIterationTime(ms / 1000.0);
        total += ms;
        cells += double(to_measure);
    }
    const double n = double(state.iterations());
    state.counters["fit_ms"] = total / n;
    state.counters["cells"] = cells / n;
    state.counters["apply_ms"] = apply / n;
}
BENCHMARK(BM_ColumnFit_SameListAgain)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_ColumnFit_EachSecond(benchmark::State& state)
{
    fitted_list f;
    f.fit(true);
    std::mt19937 random(42);
    double total = 0, cells = 0;
    for (auto _ : state) {
        CQUM_Client__process_data& data = f.data;
        data.full_update = false;
        data.added.clear();
        data.removed.clear();
        data.changed.clear();
        for (uint32_t i = 0; i < born_per_second; ++i) {
            data.map.erase(f.oldest);
            data.removed.push_back(f.oldest++);
            data.map[f.next_pid] = make(f.next_pid);
            data.added.push_back(f.next_pid++);
        }
        for (uint32_t i = 0; i < changed_per_second; ++i) {
            const uint32_t pid = f.oldest + random() % (f.next_pid - f.oldest);
            process_info__snapshot& s = data.map[pid];
            s.cpu_now = double(random() % 10000) / 100.0;
            s.working_set += uint64_t(random() % 4) * 4096 * 1024;
            s.changed_groups = snapshot_group__cpu_now | snapshot_group__working_set;
            data.changed.push_back(pid);
        }
        f.list.OnChange__processes(data);
        f.list.resume_drawing();
        QCoreApplication::processEvents();
        const size_t to_measure = f.unmeasured();
        const auto [ms, slices] = f.fit(false);
        (void)slices;
        state.SetIterationTime(ms / 1000.0);
        total += ms;
        cells += double(to_measure);
    }
    const double n = double(state.iterations());
    state.counters["fit_ms"] = total / n;
    state.counters["cells"] = cells / n;
    state.counters["rows"] = double(f.list.model_of_list().rowCount());
}
BENCHMARK(BM_ColumnFit_EachSecond)->Iterations(20)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int main(int argc, char** argv)
{
    return qt_benchmark_main(argc, argv);
}
