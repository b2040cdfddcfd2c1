#pragma once
// The lower pane of the main window: a tab bar with "Server" and "Client", a
// label naming the log shown, and one log view per tab with a filter row
// (filter box and "Apply") above it. The views' level colours and background
// are bound to the configuration's log colours; a tab's rows are exported to
// a UTF-8 text file. add__client may be called from any thread; everything
// else belongs to the GUI thread.
#include "client/widgets/log_display.h"
#include "foundation/logbuf.h"
#include "foundation/std_str.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QLineEdit;
class QPushButton;
class QTabBar;
class SimpleBlitter;
class QUM__client_config;

// Asks where to export: the chosen path, or nothing when cancelled. Tests
// install their own; the default is the toolkit's save dialog.
using client_logger__file_chooser =
    std::function<std::optional<QString>(QWidget* owner, const QString& start_folder)>;
// Returns the chooser it replaces; an empty one restores the save dialog.
client_logger__file_chooser client_logger__set_file_chooser(client_logger__file_chooser chooser);

// Writes the UTF-8 mark EF BB BF and then the text to the file, replacing it.
// 0, 1 when the file cannot be opened, 2 when a write or the close failed.
int client_logger__write_export(const std::string& path, const std::string& utf8_text);
// The save dialog's reading of a chosen name: ".txt" added when the file name
// has no dot at all (a name that has one, even a leading one, stays).
QString client_logger__with_default_suffix(const QString& chosen);

class client__logger__Impl : public log_display
{
  public:
    client__logger__Impl(QWidget* page, QUM__client_config& config);
    ~client__logger__Impl() override;

    // Save dialog and export: an empty line when cancelled, else a NORMAL or
    // an ERROR line naming the file.
    logbuf export_contents();
    void apply_settings();
    void apply_filter();
    // Apply: the box's text becomes the filter in effect.
    void apply();
    void update_filter_colors();

    QWidget* filter_row() const { return row; }
    QLineEdit* filter_box() const { return box; }
    QPushButton* apply_button() const { return button; }
    const CStdStr<wchar_t>& applied_filter() const { return applied; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void layout_page();
    void layout_row();

    QWidget* row;
    QPushButton* button;
    QLineEdit* box;
    std::function<void()> color_callback;
    QWidget* page;
    QUM__client_config* config;
    CStdStr<wchar_t> applied;
};

class client_logger_container__Impl;

class client_logger_container
{
  public:
    client_logger_container(QWidget* owner, QUM__client_config& config);
    ~client_logger_container();
    client_logger_container(const client_logger_container&) = delete;
    client_logger_container& operator=(const client_logger_container&) = delete;

    void add__client(const logbuf& line, bool continue_formatting);
    void add__server(const logbuf& line, bool continue_formatting);
    void clear__server();
    void export__client();
    void export__server();
    void apply_settings();

    QTabBar& tab_bar() const;
    SimpleBlitter& status_label() const;
    client__logger__Impl& client_pane() const;
    client__logger__Impl& server_pane() const;

  private:
    std::unique_ptr<client_logger_container__Impl> impl;
};
