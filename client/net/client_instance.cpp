#include "client/net/client_instance.h"

#include "client/net/client_log.h"

#include <atomic>

namespace
{

std::atomic<QUM__client_instance*> current_instance{nullptr};

} // namespace

QUM__client_instance* QUM__client_instance::current()
{
    return current_instance.load();
}

void QUM__client_instance::set_current(QUM__client_instance* instance)
{
    current_instance.store(instance);
}

void QUM__client_instance::log__client(const logbuf& line, bool carry_style)
{
    // Through the client log: a line from any thread, or from before the Client
    // tab exists, never meets a tab that is going away.
    client_log__write(line, carry_style);
}

void QUM__client_instance::log__server(const logbuf& line, bool carry_style)
{
    if (window)
        window->log__server(line, carry_style);
}

void QUM__client_instance::clear__server_log()
{
    if (window)
        window->clear__server_log();
}

QWidget* QUM__client_instance::get_main_window() const
{
    return window ? window->main_form_widget() : nullptr;
}

uint32_t QUM__client_instance::process_data_state() const
{
    return window ? window->process_data_state() : 0;
}
