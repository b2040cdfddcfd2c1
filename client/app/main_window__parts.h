#pragma once
// The main window's members that end something on their way out.
#include "client/net/client_log.h"
#include "client/app/log_panel.h"
#include "client/app/main_window.h"
#include "client/process_view/cpu_graph.h"
#include "client/process_view/process_actions.h"
#include "client/process_view/process_list.h"

#include <thread>

// Detaches the Client tab from the client log before the tab goes, so a line
// from the connection's threads never reaches a destroyed view. An exit()
// from inside the toolkit (when its display goes) skips that: the static
// destructors run, the toolkit's font caches among them, while those threads
// still measure lines for the tab. So the tab is detached at exit too, before
// any static made so far goes; the status bar and this tab have measured text
// by now, which made the font caches.
struct QUM__client_instance__Impl::log_attachment {
    explicit log_attachment(client_logger_container& panel)
    {
        client_log__attach(
            [&panel](const logbuf& line, bool carry_style) { panel.add__client(line, carry_style); });
        client_log__detach_at_exit();
    }
    ~log_attachment() { client_log__detach(); }
};

// The status thread, joined before any member it reads goes.
struct QUM__client_instance__Impl::status_thread_holder {
    explicit status_thread_holder(QUM__client_instance__Impl& window)
        : owner(window), thread([this] { owner.StatusThread__callback(); })
    {
    }
    ~status_thread_holder()
    {
        owner.stop_event.Set();
        thread.join();
    }
    QUM__client_instance__Impl& owner;
    std::thread thread;
};
