// The real main window while a scripted server's log lines keep coming, one
// message after another, every row changing script at every character
// (Devanagari, Thai, CJK and Latin among them): a picture of such rows takes
// longer than the view's tick, and no grab of the Server tab may show one
// half drawn, neither at the end of the rows nor scrolled up while the oldest
// rows are trimmed.
#include "tests/client/app/hostile/hostile_peer.h"
#include "tests/client/app/main_window_fixture.h"
#include "tests/client/widgets/mixed_script_text.h"

#include "client/config/client_config.h"
#include "client/widgets/fader_form.h"
#include "client/widgets/log_display__impl.h"
#include "foundation/encoding.h"
#include "foundation/logbuf.h"

#include <QElapsedTimer>
#include <QImage>
#include <QTabBar>
#include <QWheelEvent>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <vector>

namespace
{

const std::wstring passphrase = L"log flood pictures test";

int setting(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v ? std::max(1, std::atoi(v)) : fallback;
}

// Lines of eight rows of 2,000 characters each: as wide as the view many
// times over, so every row in view holds ink across it. By hand,
// QUM_LOG_FLOOD_ROW_CHARS=16384 sends lines at the line bound.
Network_Packet flood_message(uint64_t seed)
{
    const int lines = setting("QUM_LOG_FLOOD_LINES", 50);
    const int row_chars = setting("QUM_LOG_FLOOD_ROW_CHARS", 2000);
    Network_Packet p = script_message(net_msg__type::server_log);
    p.append(uint32_t(lines));
    for (int i = 0; i < lines; ++i) {
        std::wstring text;
        for (int row = 0; row < 8; ++row)
            text += (row ? L"\n" : L"") + mixed_script_text(size_t(row_chars), seed);
        logbuf().append(logbuf::color_named(L"NORMAL")).append(logbuf::text(text)).write_packet(p);
    }
    return p;
}

// The longest run of pixel rows holding nothing but the background: a row
// in view left undrawn makes one at least a line high.
int longest_blank_run(const QImage& picture, QRgb background)
{
    int longest = 0, run = 0;
    for (int y = 0; y < picture.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        bool blank = true;
        for (int x = 0; x < picture.width() && blank; ++x)
            blank = line[x] == background;
        run = blank ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

void wheel_up(QWidget& target)
{
    QWheelEvent ev(QPointF(5, 5), target.mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, 120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&target, &ev);
}

struct LogFloodPictures : MainWindowFixture {
    LogFloodPictures() { passphrase = ::passphrase; }
};

} // namespace

TEST_F(LogFloodPictures, EveryGrabOfTheServerTabShowsEveryRowInView)
{
    std::vector<byte_vector> frames;
    hostile_server server(::passphrase, [&](hostile_connection& c) {
        for (uint64_t seed = 1; frames.size() < 4; seed += 7919)
            frames.push_back(c.frame(flood_message(seed)));
        for (size_t i = 0; c.send_raw(frames[i % frames.size()]) && c.wait(250); ++i) {
        }
    });
    QUM__client_instance__Impl& w = build({"QUM_Client"}, server.address());
    w.main_form().resize(1200, 800);
    w.log_panel().tab_bar().setCurrentIndex(0);
    log_display__Impl& view = w.log_panel().server_pane().impl();
    const QRgb background = w.config().log__panel_BACKGROUND__cache.rgb();
    ASSERT_TRUE(pump_until([&] { return w.log_panel().server_pane().count() >= 400; }, 120000))
        << ss_wide_to_utf8(client_log());
    const int lh = view.line_height();
    ASSERT_GT(view.canvas()->height(), 4 * lh) << "the view shows a few rows";
    const auto grab = [&] { return view.canvas()->grab().toImage().convertToFormat(QImage::Format_RGB32); };
    // The first picture of the flood's rows, however loaded the machine:
    // until it is whole the view shows the one before, of no rows.
    ASSERT_TRUE(pump_until([&] { return longest_blank_run(grab(), background) < lh; }, 60000))
        << "no whole picture of the rows";

    // Grabs spaced through a few seconds, as a user glances at the view; by
    // hand, QUM_LOG_FLOOD_GRABS=45 QUM_LOG_FLOOD_SPACING_MS=1000.
    const int grabs = setting("QUM_LOG_FLOOD_GRABS", 12);
    const int spacing_ms = setting("QUM_LOG_FLOOD_SPACING_MS", 300);
    auto grabs_with_a_row_missing = [&](const char* where) {
        int missing = 0;
        for (int i = 0; i < grabs; ++i) {
            pump_until([] { return false; }, spacing_ms);
            const QImage picture = grab();
            const int blank = longest_blank_run(picture, background);
            if (blank >= lh) {
                ++missing;
                ADD_FAILURE() << where << ", grab " << i << ": " << blank << " pixel rows blank, line height "
                              << lh;
            }
        }
        std::cout << "[ log view ] " << where << ": " << missing << " of " << grabs
                  << " grabs with a row in view not drawn\n";
    };
    grabs_with_a_row_missing("at the end");

    for (int i = 0; i < 5; ++i)
        wheel_up(*view.canvas());
    ASSERT_FALSE(view.auto_scroll.get());
    grabs_with_a_row_missing("scrolled up");
    EXPECT_GT(w.log_panel().server_pane().count(), 400u) << "the lines kept coming";
}
