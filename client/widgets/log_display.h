#pragma once
// The log view: rich log lines, one per row, stored compressed, filtered,
// scrolled with auto-scroll to the newest row and drawn in the view's font and
// named colours. add_line may be called from any thread; everything else
// belongs to the GUI thread.
#include "foundation/logbuf.h"
#include "foundation/std_str.h"

#include <QColor>
#include <QFont>
#include <QWidget>

#include <memory>
#include <string>

class log_display__Impl;

class log_display : public QWidget
{
  public:
    explicit log_display(QWidget* parent = nullptr);
    ~log_display() override;

    void add_line(const logbuf& line, bool continue_formatting);
    void set_max_lines(uint32_t limit);
    uint32_t max_lines();
    void clear();
    uint32_t count();
    void set_filter(const CStdStr<wchar_t>& expression);
    void set_filter(const std::string& utf8_expression);
    CStdStr<wchar_t> get_filter();
    bool has_filter();
    CStdStr<wchar_t> get_text();

    void redraw();
    void set_bgcolor(const QColor& color);
    // The colour must stay valid until it is rebound or the view goes; null
    // returns to the view's own background.
    void set_bgcolor__ref(const QColor* color);
    void set_color__named(const std::wstring& name, const QColor& color);
    // As above for the bound colour; its changes show at the next repaint.
    void set_color__named(const std::wstring& name, const QColor* color);
    QColor get_color__named(const std::wstring& name);
    void set_font(const QFont& font);
    void set_active(bool active);
    bool is_active();

    log_display__Impl& impl() { return *impl_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    std::unique_ptr<log_display__Impl> impl_;
};
