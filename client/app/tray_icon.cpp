/*
 * Implements the tray interface on QSystemTrayIcon. The constructor connects the icon's activated
 * signal so that a single click, a context click or a middle click runs on_click when it is set;
 * the DoubleClick reason is left out, so a double click's second press does nothing. The remaining
 * overrides pass straight through to the icon.
 */
#include "client/app/tray_icon.h"

#include <QIcon>
#include <QSystemTrayIcon>

namespace
{

class system_tray : public client__tray
{
  public:
    system_tray()
    {
        QObject::connect(&icon, &QSystemTrayIcon::activated,
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context ||
                                  reason == QSystemTrayIcon::MiddleClick) &&
                                 on_click)
                                 on_click();
                         });
    }
    bool available() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }
    void set_icon_file(const QString& path) override { icon.setIcon(QIcon(path)); }
    void set_tooltip(const QString& text) override { icon.setToolTip(text); }
    void show() override { icon.show(); }

  private:
    QSystemTrayIcon icon;
};

} // namespace

std::unique_ptr<client__tray> client__tray__system()
{
    return std::make_unique<system_tray>();
}
