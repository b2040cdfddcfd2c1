#pragma once
// The connect dialog: the server's address with its port and the passphrase,
// typed in or loaded from a stored site, stored in the configuration and
// connected with on Confirm. Loading a site only fills the fields; a stored
// site is never changed here, and nothing reaches the configuration unless the
// user confirms. Cancel and the close box fade the dialog out and change
// nothing. GUI thread only.
#include "client/config/site_list.h"
#include "client/widgets/fader_form.h"

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QUM__client_config;

inline constexpr int client__connect_dialog__width = 500;
inline constexpr int client__connect_dialog__height = 140;

class client__connect_dialog : public nana_FaderForm
{
  public:
    // do_connect runs on Confirm, after the fields were stored.
    client__connect_dialog(QWidget* owner, QUM__client_config& config, std::function<void()> do_connect);
    ~client__connect_dialog() override;

    QComboBox& site_chooser() const { return *chooser; }
    QLineEdit& address_field() const { return *address; }
    QLineEdit& passphrase_field() const { return *passphrase; }
    QCheckBox& show_checkbox() const { return *show_box; }
    QPushButton& confirm_button() const { return *confirm; }
    QPushButton& cancel_button() const { return *cancel; }
    QLabel& label(int row) const { return *labels[row]; }
    // Set by Confirm, Cancel and the first press of the close box.
    bool is_closing() const { return closing; }
    // Runs once the dialog has faded out after closing.
    std::function<void()> on_closed;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void load_site(int index);
    void toggle_mask();
    void OnConfirm();
    void OnCancel();

    QUM__client_config& configuration;
    std::function<void()> connect_now;
    SiteManager__container sites;
    QComboBox* chooser = nullptr;
    QLineEdit* address = nullptr;
    QLineEdit* passphrase = nullptr;
    QPushButton* confirm = nullptr;
    QPushButton* cancel = nullptr;
    bool closing = false;
    QCheckBox* show_box = nullptr;
    QLabel* labels[3] = {};
};

// Shows the dialog modally over the owner and returns once it has closed (or
// the application is leaving).
void client__connect_dialog__run(QWidget* owner, QUM__client_config& config,
                                 std::function<void()> do_connect);

// Tests drive the dialog through a hook that runs once inside its loop, right
// after its fade-in began. Returns the hook it replaces.
using client__connect_dialog__hook = std::function<void(client__connect_dialog& dialog)>;
client__connect_dialog__hook client__connect_dialog__set_hook(client__connect_dialog__hook hook);
