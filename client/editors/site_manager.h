#pragma once
// The site manager: the modal window "Site Manager" in which the user keeps
// the saved sites. It works on a private copy of the site list; every edit
// goes into that copy at once, and only Confirm writes it back into the
// configuration (which is then saved with the next commit when the packed
// text changed). Cancel and the close box discard everything.
//
// Selecting a site opens nothing: EDIT, Enter or a double click opens the
// last selected site, and from then on every keystroke in the address and
// passphrase fields is stored in that site. ADD makes "NEW_ENTRY n" sites,
// RENAME asks for a new name, DELETE (or the Delete key) asks first.
// GUI thread only.
#include "client/widgets/fader_form.h"
#include "client/widgets/prompt_calls.h"
#include "foundation/std_str.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QUM__client_config;
class SiteManager__container;
class SimpleBlitter;
class splitter_container;

// Shows the dialog over `owner` and returns when it has closed.
void client__site_manager__show(QWidget* owner, QUM__client_config& config);

class client__site_manager__Impl : public nana_FaderForm
{
  public:
    using validator = std::function<CStdStr<wchar_t>(const CStdStr<wchar_t>& proposed)>;
    using apply = std::function<void(const CStdStr<wchar_t>& accepted)>;
    // Asks for a new name for `old`; calls apply once with an accepted name.
    using rename_prompt = std::function<void(client__site_manager__Impl& dialog, const CStdStr<wchar_t>& old,
                                             const validator& check, const apply& take)>;

    // Builds the window hidden; `run` shows it and returns once it closed.
    client__site_manager__Impl(QWidget* owner, QUM__client_config& config);
    ~client__site_manager__Impl() override;

    void run();

    void open_for_edit(bool clear);
    void store_fields();
    void delete_selected();
    void rename_selected();
    void refresh_list();
    std::vector<CStdStr<wchar_t>> selected_names() const;
    void select_names(const std::vector<CStdStr<wchar_t>>& names);
    void layout();
    void confirm();
    void cancel();
    // The real rename window, modal over the dialog.
    static void prompt_rename(client__site_manager__Impl& dialog, const CStdStr<wchar_t>& old,
                              const validator& check, const apply& take);

    bool closing = false;
    std::unique_ptr<SiteManager__container> sites;
    CStdStr<wchar_t> current_name;
    prompt_calls prompts = prompt_calls::standard();
    rename_prompt rename = &client__site_manager__Impl::prompt_rename;

    QWidget* bottom_bar = nullptr;
    QWidget* main_panel = nullptr;
    std::unique_ptr<splitter_container> splitter;
    QWidget* left_pane = nullptr;
    QWidget* right_pane = nullptr;
    QPushButton* confirm_button = nullptr;
    QPushButton* cancel_button = nullptr;
    SimpleBlitter* title = nullptr;
    QLineEdit* address = nullptr;
    QLineEdit* passphrase = nullptr;
    QCheckBox* show_passphrase = nullptr;
    QListWidget* site_names = nullptr;
    QPushButton* add_button = nullptr;
    QPushButton* edit_button = nullptr;
    QPushButton* delete_button = nullptr;
    QPushButton* rename_button = nullptr;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void set_title(const CStdStr<wchar_t>& text);
    void OnPassphrase__toggled();

    std::function<void()> on_hidden;
};

// Tests reach the dialog and its rename window through hooks that run once
// inside each one's event loop, right after it began to fade in. Each setter
// returns the hook it replaces.
using client__site_manager__hook = std::function<void(client__site_manager__Impl& dialog)>;
client__site_manager__hook client__site_manager__set_hook(client__site_manager__hook hook);
using client__site_manager__rename_hook = std::function<void(nana_FaderForm& prompt)>;
client__site_manager__rename_hook
client__site_manager__set_rename_hook(client__site_manager__rename_hook hook);
// The delete question for these names: ten at most, then "... and more ...".
std::wstring client__site_manager__delete_question(const std::vector<CStdStr<wchar_t>>& names);
