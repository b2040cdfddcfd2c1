#pragma once
// The main window's side of the settings dialog: at most one dialog at a
// time, made on demand, placed where the last one was closed, and retired
// when the user closes it. Rules confirmed in the rule editor and addresses
// the connection viewer wants blocked reach the dialog's lists through here.
// GUI thread only.
#include "client/settings/settings_dlg.h"
#include "client/widgets/prompt_calls.h"

#include <QObject>
#include <QRect>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class client__settings_host
{
  public:
    // Makes a dialog that runs `close` when the user closes its window.
    using factory = std::function<std::unique_ptr<client__settings_dlg>(std::function<void()> close)>;

    // Messages go to `prompt_owner` (the main form).
    client__settings_host(factory make, QWidget* prompt_owner,
                          prompt_calls prompts = prompt_calls::standard());
    // Closes an open dialog without asking.
    ~client__settings_host();
    client__settings_host(const client__settings_host&) = delete;
    client__settings_host& operator=(const client__settings_host&) = delete;

    // Creates the dialog when there is none (hidden, at the remembered place).
    void open_settings();
    // File > Settings: 0, Rules > Firewall: 4, Rules > Parallel: 5, Rules > Top-Down: 6.
    void show_tab(uint32_t index);
    // A rule confirmed in the rule editor. Without an open dialog the rule
    // is refused with a message (false), so the editor stays open with it:
    // a dialog made just for it would lose it to the server's lists the
    // moment it is shown.
    bool apply_rule(const process_rule& rule, uint8_t type, const CStdStr<wchar_t>& loaded_name);
    // The connection viewer's Blacklist: an empty text, or why nothing was added.
    std::wstring add_blacklist_rules(const std::vector<std::wstring>& addresses);
    // The dialog's close function: remembers its place, closes it and
    // destroys it once its own close handler has returned.
    void OnSettings__close();
    // Shutdown: closes and destroys an open dialog at once.
    void close_now();

    client__settings_dlg* dialog() const { return current.get(); }
    std::optional<QRect> remembered_rect() const { return rect; }

  private:
    factory make;
    QWidget* prompt_owner;
    prompt_calls prompts;
    std::unique_ptr<client__settings_dlg> current;
    std::vector<std::unique_ptr<client__settings_dlg>> retired;
    std::optional<QRect> rect;
    QObject reaper; // queued clean-ups die with the host
};

// The running client's dialogs: centred over `main_form`, editing `config`,
// with the network client's server tabs, the client's rule editor, and the
// main window's callbacks after each page's changes.
client__settings_host::factory client__settings_host__factory(QWidget* main_form, QUM__client_config& config,
                                                              CQUM_Client& client,
                                                              client__rule_editor* editor,
                                                              std::function<void()> open_viewer,
                                                              client__settings_dlg__callbacks callbacks);

inline constexpr wchar_t client__settings_host__not_open[] = L"Settings panel must be opened first.";
inline constexpr wchar_t client__settings_host__all_blocked[] =
    L"\"BLOCK\" rules are already defined in the editor for all selected addresses.";
