#pragma once
// The two-row strip along the bottom of the main window: the SEND and RECV
// traffic indicators and the three process totals on top, the connection
// status below. The window places it and tells it what to show. GUI thread
// only, except set_status, which the status thread calls.
#include <QColor>

#include <cstdint>
#include <memory>
#include <string>

class QWidget;
class SimpleBlitter;
class client__statusbar__Impl;

class client__statusbar
{
  public:
    // now_ns replaces the indicators' clock (nanoseconds), for tests.
    explicit client__statusbar(QWidget* parent, int64_t (*now_ns)() = nullptr);
    ~client__statusbar();
    client__statusbar(const client__statusbar&) = delete;
    client__statusbar& operator=(const client__statusbar&) = delete;

    void set_top_colors(const QColor& background, const QColor& text);
    void set_bottom_colors(const QColor& background, const QColor& text);
    // The lit look of an indicator, shown from its next lighting on.
    void set_send_colors(const QColor& background, const QColor& text);
    void set_recv_colors(const QColor& background, const QColor& text);
    void flash_send();
    void flash_recv();
    // Indicators lit more than 50 ms ago go dark.
    void decay();
    // Whether an indicator is not dark: a decay has yet to be made.
    bool lit() const;
    void set_processes(uint32_t count);
    // Sums over every record: 64 bits, so that records claiming 2^32 - 1 each
    // do not wrap.
    void set_threads(uint64_t count);
    void set_handles(uint64_t count);
    // Any thread.
    void set_status(const std::wstring& text);
    // A negative width or height counts as 0.
    void move(int32_t x, int32_t y, int32_t width, int32_t height);

    QWidget* widget() const;
    SimpleBlitter& send_indicator() const;
    SimpleBlitter& recv_indicator() const;
    SimpleBlitter& processes_total() const;
    SimpleBlitter& threads_total() const;
    SimpleBlitter& handles_total() const;
    SimpleBlitter& status_line() const;

  private:
    client__statusbar__Impl* impl;
};
