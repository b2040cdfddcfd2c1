// The main window as a user first sees it, at a small and a large screen's
// size: the graph's key stays on the plot, apart from its time labels, and is
// laid out again when the window grows. Each size is grabbed to a PNG in
// <build>/bin/screenshots/ for people to look at.
#include "client/process_view/cpu_graph.h"
#include "client/process_view/process_list.h"
#include "client/widgets/fader_form.h"
#include "main_window_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>

#include <cmath>
#include <string>

namespace
{

QString shot_folder()
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    return folder;
}

void feed(QUM__client_instance__Impl& w)
{
    CQUM_Client__process_data processes;
    const wchar_t* names[] = {L"/usr/bin/make",           L"/usr/bin/cc1plus", L"/usr/lib/xorg/Xorg",
                              L"/usr/sbin/sshd",          L"/usr/bin/bash",    L"/usr/bin/python3",
                              L"/usr/lib/systemd/systemd"};
    for (uint32_t pid = 100; pid < 140; ++pid) {
        process_info__snapshot& s = processes.map[pid];
        s.pid = pid;
        s.path = names[pid % 7];
        s.command_line = s.path + L" --job " + std::to_wstring(pid).c_str();
        s.cpu_now = double(pid % 13) * 7.5;
        s.thread_count = pid % 9 + 1;
        s.working_set = uint64_t(pid) * 1048576;
        s.private_bytes = uint64_t(pid) * 524288;
        s.start_time = 1700000000 + pid;
        s.owner_user = L"user";
        processes.added.push_back(pid);
    }
    w.processes().OnChange__processes(processes);
    w.processes().resume_drawing();

    // Four minutes of eight CPUs, the newest drawn.
    CQUM_Client__cpu_stats__data sample;
    sample.total = 16ull << 30;
    for (int t = 0; t < 960; ++t) {
        sample.loads.clear();
        for (int k = 0; k < 8; ++k)
            sample.loads.push_back(50 + 45 * std::sin(t / 20.0 + k));
        sample.used = (6ull << 30) + uint64_t(t) * (4ull << 20);
        w.cpu_graph().OnCpuStats(sample, t == 959);
    }
}

// The key's entries and the time labels of the last pass, as the state says.
// On a short graph the entries that find no room on the plot are left out.
void expect_key_clear_of_labels(client__cpu_graph& graph, const char* when, bool all_entries)
{
    client__cpu_graph__Impl& state = graph.state();
    const cpu_graph__layout& L = state.layout();
    const QRect plot(0, L.title_h, int(L.plot_w), L.plot_h);
    const auto& keys = state.key_entry_rects();
    ASSERT_FALSE(keys.empty()) << when;
    if (all_entries) {
        EXPECT_EQ(keys.size(), 9u) << when << ": eight CPUs and the memory";
    }
    EXPECT_TRUE(plot.contains(QRect(QPoint(0, L.title_h), state.key().size()))) << when;
    for (size_t i = 0; i < keys.size(); ++i) {
        const QRect r = keys[i].rect.translated(0, L.title_h);
        EXPECT_TRUE(plot.contains(r)) << when << " " << i;
        for (size_t j = i + 1; j < keys.size(); ++j)
            EXPECT_FALSE(r.intersects(keys[j].rect.translated(0, L.title_h))) << when << " " << i << "/" << j;
        for (const QRect& t : state.time_label_rects())
            EXPECT_FALSE(r.intersects(t)) << when << " " << i;
    }
    for (const QRect& t : state.time_label_rects()) {
        EXPECT_GE(t.left(), 0) << when;
        EXPECT_LE(t.right(), plot.right()) << when;
        EXPECT_LE(t.bottom(), graph.height() - 1) << when;
    }
}

TEST_F(MainWindowFixture, GraphKeyAndScreenshotsAtTwoScreenSizes)
{
    QUM__client_instance__Impl& w = build();
    nana_FaderForm& form = w.main_form();
    ASSERT_TRUE(pump_until([&] { return form.isVisible(); }));
    feed(w);

    const struct {
        int width, height;
        const char* file;
    } sizes[] = {{800, 500, "main_window_800x500.png"},
                 {1600, 1000, "main_window_1600x1000.png"},
                 {800, 500, nullptr}};
    for (const auto& size : sizes) {
        form.resize(size.width, size.height);
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
        const QImage shot = form.grab().toImage();
        const std::string when = std::to_string(size.width) + "x" + std::to_string(size.height);
        expect_key_clear_of_labels(w.cpu_graph(), when.c_str(), size.width == 1600);
        if (size.file) {
            EXPECT_TRUE(shot.save(shot_folder() + QLatin1Char('/') + QLatin1String(size.file), "PNG"));
        }
    }
    // Grown from the small size: the key is laid out for the larger plot.
    const uint64_t rebuilds = w.cpu_graph().state().key_rebuilds;
    form.resize(1600, 1000);
    for (int i = 0; i < 3; ++i)
        QApplication::processEvents();
    (void)form.grab();
    EXPECT_GT(w.cpu_graph().state().key_rebuilds, rebuilds);
    expect_key_clear_of_labels(w.cpu_graph(), "grown", true);
}

} // namespace
