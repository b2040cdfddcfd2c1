// The real main window against a scripted server whose texts hold a
// right-to-left letter before numbers: in the Server tab, in the process list
// and in the prompt that names a process, every character stands where it is
// stored. Each text is shown beside copies that differ in one character (the
// letter, the first number, the last number); where the pictures differ tells
// where that character was drawn.
#include "tests/client/app/hostile/hostile_peer.h"
#include "tests/client/app/main_window_fixture.h"
#include "tests/client/process_view/find_action.h"
#include "tests/client/stored_order_pictures.h"

#include "client/config/client_config.h"
#include "client/process_view/process_list.h"
#include "client/process_view/process_list_columns.h"
#include "client/process_view/process_list_model.h"
#include "client/widgets/fader_form.h"
#include "client/widgets/log_display__impl.h"
#include "client/widgets/prompt.h"
#include "foundation/logbuf.h"
#include "protocol/process_snapshot.h"

#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTabBar>
#include <QTimer>

namespace
{

// One passphrase shared by the scripted server and, through the fixture constructor, by the
// window, so the two sides agree.
const std::wstring passphrase = L"server text order test";

// Index 0 to 3 maps to pid 101 to 104; row_of and the kill prompts find each process by these
// numbers.
uint32_t pid_of(int i)
{
    return uint32_t(101 + i);
}

// One full_update message with four processes, one per name variant: the stored name, then copies
// with the letter, the first number and the last number changed. The count 4 goes first and must
// match the loop.
Network_Packet process_list()
{
    Network_Packet p = script_message(net_msg__type::full_update);
    const std::wstring names[] = {stored_order__name.stored, stored_order__name.letter,
                                  stored_order__name.first, stored_order__name.last};
    p.append(uint32_t(4));
    for (int i = 0; i < 4; ++i) {
        process_info__snapshot s;
        s.pid = pid_of(i);
        s.path = L"/usr/bin/" + names[i];
        s.command_line = s.path;
        s.owner_user = L"user";
        s.priority_class = 0x20;
        s.priority_error = priority_error__none;
        // Each entry goes out as its pid, then whatever write_packet writes for the snapshot.
        p.append(s.pid);
        s.write_packet(p);
    }
    return p;
}

// One server_log message with the four log-line variants, in the same order as the process names,
// each a logbuf with the NORMAL colour and then the text.
Network_Packet server_lines()
{
    Network_Packet p = script_message(net_msg__type::server_log);
    p.append(uint32_t(4));
    for (const std::wstring& line : {stored_order__log_line.stored, stored_order__log_line.letter,
                                     stored_order__log_line.first, stored_order__log_line.last})
        logbuf().append(logbuf::color_named(L"NORMAL")).append(logbuf::text(line)).write_packet(p);
    return p;
}

// Each call moves the value 50,000,000 on, so successive reads give 50,000,000, 100,000,000,
// 150,000,000; the counter is static and keeps growing across every prompt in the run.
int64_t fast_clock()
{
    static int64_t now = 0;
    now += 50'000'000;
    return now;
}

struct ServerTextOrder : MainWindowFixture {
    // Sets the fixture's passphrase member, which build passes on in options.passphrase, to this
    // file's.
    ServerTextOrder() { passphrase = ::passphrase; }

    // Linear scan of the model by pid; -1 while the process has not arrived, which the wait in the
    // test waits out.
    int row_of(uint32_t pid)
    {
        client__process_list__model& model = window->processes().model_of_list();
        for (int r = 0; r < model.rowCount(); ++r)
            if (model.row_at(r)->pid == pid)
                return r;
        return -1;
    }

    // Right-clicks the process's row and chooses "Forceful" under "Kill
    // Process"; the prompt that asks is pictured (its message field) and
    // answered No.
    QImage kill_prompt_of(uint32_t pid)
    {
        client__process_list& list = window->processes();
        const QModelIndex index = list.model_of_list().index(row_of(pid), 0);
        // Scrolling first makes visualRect below give a point inside the viewport for the click.
        list.scrollTo(index);
        list.selectRow(index.row());
        QImage pictured;
        // The hook runs on each choice prompt: it gives the form the fast clock, grabs the
        // prompt_message widget as RGB32 so the pictures compare pixel for pixel, and clicks No.
        // The previous hook is kept and restored after the wait.
        const nana_choice__hook previous = nana_choice__set_hook([&](nana_FaderForm& form) {
            form.set_clock(fast_clock);
            if (QWidget* message = form.findChild<QWidget*>(QStringLiteral("prompt_message")))
                pictured = message->grab().toImage().convertToFormat(QImage::Format_RGB32);
            for (QPushButton* b : form.findChildren<QPushButton*>())
                if (b->text() == QStringLiteral("No"))
                    b->click();
        });
        QTimer chooser;
        // The menu is closed, then the Forceful item found by its path of submenu titles is
        // triggered; with no such item nothing opens and the wait below ends with a null image.
        when_menu_opens(chooser, [](QMenu& menu) {
            QAction* item = find_action(menu, {"Immediate Actions", "Kill Process", "Forceful"});
            menu.close();
            if (item)
                item->trigger();
        });
        const QPoint at = list.visualRect(index).center();
        // Press then release with the right button, sent straight to the viewport; the release
        // reports no buttons still held.
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent event(type, QPointF(at), QPointF(list.viewport()->mapToGlobal(at)), Qt::RightButton,
                              type == QEvent::MouseButtonPress ? Qt::RightButton : Qt::NoButton,
                              Qt::NoModifier);
            QApplication::sendEvent(list.viewport(), &event);
        }
        // A null image is returned if no prompt is pictured within 5 seconds.
        pump_until([&] { return !pictured.isNull(); }, 5000);
        nana_choice__set_hook(previous);
        return pictured;
    }
};

} // namespace

TEST_F(ServerTextOrder, RightToLeftLettersBeforeNumbersKeepTheStoredOrderEverywhere)
{
    // The script sends the list and the log lines once, then a keep-alive each second until the
    // wait ends or a send fails.
    hostile_server server(::passphrase, [](hostile_connection& c) {
        if (!c.send(process_list()) || !c.send(server_lines()))
            return;
        const Network_Packet keep_alive = script_message(net_msg__type::keep_alive);
        while (c.wait(1000) && c.send(keep_alive)) {
        }
    });
    QUM__client_instance__Impl& w = build({"QUM_Client"}, server.address());
    w.main_form().resize(900, 700);
    w.log_panel().tab_bar().setCurrentIndex(0);
    client__logger__Impl& pane = w.log_panel().server_pane();
    // Up to 30 s for the last process to have a row and the Server pane to hold at least four
    // rows.
    ASSERT_TRUE(pump_until([&] { return row_of(pid_of(3)) >= 0 && pane.count() >= 4; }, 30000));
    // Auto-fit off and a fixed 300-pixel executable column give the four cells the same size, so
    // their pictures line up.
    w.config().list__auto_fit_columns.value = false;
    w.processes().setColumnWidth(plc__executable, 300);

    // The list's cells.
    pump_until([] { return false; }, 300);
    const QImage list_picture =
        w.processes().viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    auto cell = [&](int i) {
        const QRect r =
            w.processes().visualRect(w.processes().model_of_list().index(row_of(pid_of(i)), plc__executable));
        return list_picture.copy(r);
    };
    {
        SCOPED_TRACE("process list");
        expect_stored_order(cell(0), cell(1), cell(2), cell(3));
    }

    // The Server tab's last four rows.
    pump_until([] { return false; }, 300);
    log_display__Impl& view = pane.impl();
    const QImage log_picture = view.canvas()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const int lh = view.line_height();
    const int rows = int(view.visible_count());
    // With rows visible lines of height lh, the last four start at line rows-4: for rows 20, lh 16
    // and offset 0, row(0) starts at 256 and row(3) at 304.
    auto row = [&](int i) {
        const int top = (rows - 4 + i) * lh - view.vertical_offset();
        return log_picture.copy(0, top, log_picture.width(), lh);
    };
    {
        SCOPED_TRACE("server log");
        expect_stored_order(row(0), row(1), row(2), row(3));
    }

    // The prompt that asks before a process is killed names it.
    const QImage prompts[] = {kill_prompt_of(pid_of(0)), kill_prompt_of(pid_of(1)), kill_prompt_of(pid_of(2)),
                              kill_prompt_of(pid_of(3))};
    {
        SCOPED_TRACE("prompt");
        expect_stored_order(prompts[0], prompts[1], prompts[2], prompts[3]);
    }
}
