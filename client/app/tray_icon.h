#pragma once
// The main window's tray icon, behind a small interface so that tests can
// watch which icon file is shown and click it. GUI thread only.
#include <QString>

#include <functional>
#include <memory>

class QObject;

class client__tray
{
  public:
    virtual ~client__tray() = default;
    // Whether the desktop offers a tray at all; without one the window
    // minimises instead of hiding, so it can always be reached.
    virtual bool available() const = 0;
    virtual void set_icon_file(const QString& path) = 0;
    virtual void set_tooltip(const QString& text) = 0;
    virtual void show() = 0;

    // Runs on a click of any button (not on a double click's second press).
    std::function<void()> on_click;
};

// The desktop's tray icon.
std::unique_ptr<client__tray> client__tray__system();
