// The main window after construction: its timers, the status thread, the tray,
// the close box, the exit and the orderly shutdown.
#include "client/app/main_window.h"
#include "client/app/main_window__parts.h"

#include "client/app/about_page.h"
#include "client/app/log_panel.h"
#include "client/net/network_client.h"
#include "client/app/statusbar.h"
#include "client/app/stop_guard.h"
#include "client/app/tray_icon.h"
#include "client/editors/connection_viewer.h"
#include "client/editors/rule_editor.h"
#include "client/process_view/process_list.h"
#include "client/config/client_config.h"
#include "client/settings/settings_host.h"
#include "client/widgets/fader_form.h"
#include "client/widgets/prompt.h"
#include "client/widgets/splitter_container.h"

#include <QApplication>

#include <mutex>
#include <thread>

namespace
{
// While the shutdown waits for the connection's threads to end.
constexpr int shutdown_recheck_ms = 10;
} // namespace

QUM__client_instance__Impl::~QUM__client_instance__Impl()
{
    // First: no call is queued for this object once it is going.
    if (client)
        client->set_incoming_waiting({});
    refresh_timer.stop();
    commit_timer.stop();
    OnTimer__ConfigFile_commit();
    if (options_.stop_guard) {
        options_.stop_guard->set_request({});
        options_.stop_guard->set_last_save({});
    }
    status_thread.reset();
    QUM__client_instance::set_current(nullptr);
    if (application && application->impl() == this)
        application->attach(nullptr);
    form->removeEventFilter(this);
    // The rest goes in reverse order of declaration: the Client tab leaves the
    // client log before it is destroyed, the connection after the views.
}

int QUM__client_instance__Impl::run()
{
    if (finished_)
        return 0;
    return QApplication::exec();
}

void QUM__client_instance__Impl::start_timers()
{
    if (!commit_timer.isActive()) {
        connect(&commit_timer, &QTimer::timeout, this, [this] { OnTimer__ConfigFile_commit(); });
        commit_timer.start(static_cast<int>(client__commit_ms));
    }
    if (!tick_connected) {
        tick_connected = true;
        // The tick runs only while it has something to do (wants_tick); what
        // arrives is applied without it, below.
        connect(&refresh_timer, &QTimer::timeout, this, [this] { OnTimer__tick(); });
        refresh_timer.setInterval(static_cast<int>(client__tick_ms));
        tick_when_wanted();
        // What arrives is applied as soon as the GUI thread is free, not at
        // the next tick: a new process shows up to a tick sooner. One such
        // call waits in the queue at a time: the tick applies too, and a
        // wake-up it leads to while a call is queued would start a second
        // chain of calls beside the first; every tick of a long flood would
        // add one, and anything else queued would wait behind all of them.
        client->set_incoming_waiting([this] {
            if (apply_queued.exchange(true))
                return;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    apply_queued.store(false);
                    if (!exit_requested_ && !finished_)
                        apply_incoming();
                },
                Qt::QueuedConnection);
        });
    }
}

void QUM__client_instance__Impl::OnTimer__ConfigFile_commit()
{
    if (!configuration || !configuration->is_dirty())
        return;
    // Never beside the stop guard's last save.
    std::unique_lock<std::timed_mutex> saving;
    if (options_.stop_guard)
        saving = std::unique_lock<std::timed_mutex>(options_.stop_guard->save_lock());
    const CStdStr<wchar_t> header(L"void QUM__client_instance__Impl::OnTimer__ConfigFile_commit()");
    CStdStr<wchar_t> message;
    // A failed write leaves the configuration changed, so the next tick tries again.
    if (configuration->commit(&message)) {
        log__client(logbuf__NORMAL(header).append(logbuf::text(message)), true);
    } else {
        log__client(logbuf__ERROR(header).append(logbuf::text(message)), true);
        log__client(logbuf__WARNING(header).append(logbuf::text(L"Will try again in a bit...")), true);
    }
}

void QUM__client_instance__Impl::DoConnect()
{
    const CStdStr<wchar_t>& address =
        options_.server.empty() ? configuration->dst_address.value : options_.server;
    const CStdStr<wchar_t>& passphrase =
        options_.passphrase.empty() ? configuration->passphrase.value : options_.passphrase;
    CStdStr<wchar_t> text;
    text.Format(L"Initiating connection to [%ls]", address.c_str());
    log__client(logbuf__NORMAL(CStdStr<wchar_t>(L"void QUM__client_instance__Impl::DoConnect()"))
                    .append(logbuf::text(text)),
                true);
    client->Connect(address, passphrase, true);
}

void QUM__client_instance__Impl::OnTimer__tick()
{
    if (exit_requested_) {
        shutdown_step();
        return;
    }
    status_bar->decay();
    apply_incoming();
    if (!wants_tick())
        refresh_timer.stop();
}

bool QUM__client_instance__Impl::wants_tick() const
{
    // Nothing else changes by itself: a quiet connection's window sleeps
    // between the updates instead of waking ten times a second.
    return !finished_ && (exit_requested_ || status_bar->lit() || rows_to_free ||
                          pacekeeper_state != tray_state_shown || (totals_stale && form->isVisible()));
}

void QUM__client_instance__Impl::tick_when_wanted()
{
    if (tick_connected && !refresh_timer.isActive() && wants_tick())
        refresh_timer.start();
}

void QUM__client_instance__Impl::apply_incoming()
{
    const bool handled = client->ProcessIncoming();
    rows_to_free = process_list->resume_drawing();
    if (form->isVisible()) {
        if (!client->process_data_received()) {
            status_bar->set_processes(0);
            status_bar->set_handles(0);
            status_bar->set_threads(0);
        } else if (handled || totals_stale) {
            uint32_t processes = 0;
            uint64_t threads = 0, handles = 0;
            {
                // The connection thread empties the map when a connection ends.
                CQUM_Client__process_data& data = client->process_data();
                CriticalSection_EntryWrapper guard(data.lock);
                processes = static_cast<uint32_t>(data.map.size());
                for (const auto& entry : data.map) {
                    threads += entry.second.thread_count;
                    handles += entry.second.handle_count;
                }
            }
            status_bar->set_processes(processes);
            status_bar->set_threads(threads);
            status_bar->set_handles(handles);
        }
        totals_stale = false;
    } else {
        totals_stale = true;
    }
    if (pacekeeper_state != tray_state_shown) {
        tray_icon->set_icon_file(pacekeeper_state ? icon_blocked : icon_main);
        tray_state_shown = pacekeeper_state;
    }
    tick_when_wanted();
}

void QUM__client_instance__Impl::shutdown_step()
{
    if (finished_)
        return;
    client->stop();
    if (!shutdown_begun) {
        shutdown_begun = true;
        // Written while the connection's threads wind down, not after them.
        OnTimer__ConfigFile_commit();
    }
    if (client->is_running()) {
        // Looked at again soon: a stop should not wait for ticks.
        if (!shutdown_recheck_queued) {
            shutdown_recheck_queued = true;
            QTimer::singleShot(shutdown_recheck_ms, this, [this] {
                shutdown_recheck_queued = false;
                shutdown_step();
            });
        }
        return;
    }
    settings_host->close_now();
    rule_editor->close();
    connection_viewer->close();
    about_page->hide();
    close_allowed = true;
    close_flag = true;
    form->close();
    close_flag = false;
    refresh_timer.stop();
    commit_timer.stop();
    finished_ = true;
    // Ends the main loop and any prompt's loop still running inside it.
    QCoreApplication::exit(0);
}

void QUM__client_instance__Impl::request_exit()
{
    if (exit_requested_)
        return;
    exit_requested_ = true;
    // Begun once the handler that asked has returned (a close event, a prompt).
    QTimer::singleShot(0, this, [this] { shutdown_step(); });
}

void QUM__client_instance__Impl::close_main()
{
    close_flag = true;
    form->close();
    close_flag = false;
}

bool QUM__client_instance__Impl::OnUnload__main()
{
    if (!close_flag) {
        hide_window();
        return false;
    }
    if (close_allowed)
        return true;
    if (nana_choice__yes_no(form.get(), L"", L"Are you sure you want to exit the client?")) {
        request_exit();
        hide_window();
    }
    return false;
}

void QUM__client_instance__Impl::save_before_the_end()
{
    if (!configuration->is_dirty())
        return;
    CStdStr<wchar_t> message;
    configuration->commit(&message);
}

void QUM__client_instance__Impl::on_session_end()
{
    request_exit();
    OnTimer__ConfigFile_commit();
}

void QUM__client_instance__Impl::OnTray__click()
{
    if (exit_requested_)
        return;
    if (!form->isVisible() || form->isMinimized())
        show_window();
    else
        hide_window();
}

void QUM__client_instance__Impl::hide_window()
{
    // Without a tray a hidden window could not be brought back.
    if (!tray_icon->available()) {
        form->showMinimized();
        return;
    }
    form->fade_out();
}

void QUM__client_instance__Impl::show_window()
{
    if (form->isMinimized())
        form->setWindowState(form->windowState() & ~Qt::WindowMinimized);
    form->fade_in();
    form->setFocus();
    form->raise();
    form->activateWindow();
}

void QUM__client_instance__Impl::StatusThread__callback()
{
    CQUM_Client__status& status = client->status();
    const std::vector<CWaitableObject*> wait_list{&stop_event, &status.changed()};
    while (!stop_event.IsSet()) {
        const CStdStr<wchar_t> text = status.get();
        if (static_cast<const std::wstring&>(text) != last_status_text) {
            status_bar->set_status(text);
            last_status_text = text;
        }
        // Every change of the text sets the event: nothing to look at before.
        CWaitableObject::WaitForMultiple(wait_list, 0xFFFFFFFF, false);
    }
}
