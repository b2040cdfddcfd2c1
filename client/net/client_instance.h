#pragma once
// The handle through which every part of the client reaches the running main
// window: its log tabs, its form and its services. `current` is the running
// window's own handle, null before the window is built and from the start of
// its destruction on; other threads read it, so it is atomic.
#include "foundation/logbuf.h"

#include <cstdint>

class QWidget;

// What the running main window offers through the handle; the window
// implements it and attaches itself while it lives.
class QUM__client_instance__window
{
  public:
    virtual void log__server(const logbuf& line, bool carry_style) = 0;
    virtual void clear__server_log() = 0;
    virtual QWidget* main_form_widget() const = 0;
    virtual uint32_t process_data_state() const = 0;

  protected:
    ~QUM__client_instance__window() = default;
};

class QUM__client_instance
{
  public:
    QUM__client_instance() = default;
    QUM__client_instance(const QUM__client_instance&) = delete;
    QUM__client_instance& operator=(const QUM__client_instance&) = delete;

    static QUM__client_instance* current();
    static void set_current(QUM__client_instance* instance);

    bool is_valid() const { return window != nullptr; }
    void attach(QUM__client_instance__window* impl) { window = impl; }
    QUM__client_instance__window* impl() const { return window; }

    // Any thread; lines written before the Client tab exists are kept for it.
    void log__client(const logbuf& line, bool carry_style);
    // GUI thread.
    void log__server(const logbuf& line, bool carry_style);
    void clear__server_log();
    // The main form: owner of the client's prompts; null without a window.
    QWidget* get_main_window() const;
    // 0 no process data on this connection yet; 1 with readable priorities; 2 without.
    uint32_t process_data_state() const;

  private:
    QUM__client_instance__window* window = nullptr;
};
