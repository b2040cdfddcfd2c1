/*
 * Keeps at most one settings dialog alive and routes the main window's calls to it. open_settings
 * makes the dialog through the factory and moves it to the last remembered rectangle. Both closing
 * paths save the window rectangle before closing. A user close parks the dialog in `retired` until
 * a queued call on `reaper` empties the list, while close_now destroys it at once.
 */
#include "client/settings/settings_host.h"

#include <QMetaObject>

client__settings_host::client__settings_host(factory make_, QWidget* prompt_owner_, prompt_calls prompts_)
    : make(std::move(make_)), prompt_owner(prompt_owner_), prompts(std::move(prompts_))
{
}

client__settings_host::~client__settings_host()
{
    // The user may never have closed the dialog, so an open one is saved and destroyed here.
    // Retired dialogs still waiting for their queued clear-up go with the list.
    close_now();
    retired.clear();
}

void client__settings_host::open_settings()
{
    if (current)
        return;
    // The close function captures `this`, so the host must outlive the dialog. A null result from
    // the factory is allowed by every later check.
    current = make([this] { OnSettings__close(); });
    // `rect` is empty until a dialog has been closed once, so the first dialog keeps the place the
    // factory gave it.
    if (current && rect)
        current->move(*rect);
}

void client__settings_host::show_tab(uint32_t index)
{
    open_settings();
    if (current)
        current->show_tab(index, true);
}

bool client__settings_host::apply_rule(const process_rule& rule, uint8_t type,
                                       const CStdStr<wchar_t>& loaded_name)
{
    if (!current) {
        prompts.ok(prompt_owner, client__settings_host__not_open);
        return false;
    }
    return current->apply_rule(rule, type, loaded_name);
}

std::wstring client__settings_host::add_blacklist_rules(const std::vector<std::wstring>& addresses)
{
    if (!current)
        return client__settings_host__not_open;
    // The dialog's false result becomes the message text. An empty string means some addresses
    // were added.
    if (!current->firewall__add_block_rules(addresses))
        return client__settings_host__all_blocked;
    return {};
}

void client__settings_host::OnSettings__close()
{
    if (!current)
        return;
    rect = current->window_rect();
    current->close();
    // This runs inside the dialog's own close handler: the dialog goes once
    // that handler has returned.
    retired.push_back(std::move(current));
    // The call is queued on `reaper`, so the clear runs only after the current close handler has
    // returned.
    QMetaObject::invokeMethod(
        &reaper, [this] { retired.clear(); }, Qt::QueuedConnection);
}

void client__settings_host::close_now()
{
    if (!current)
        return;
    rect = current->window_rect();
    current->close();
    // Unlike OnSettings__close, this destroys the dialog immediately, so it must not be called
    // from inside the dialog's own close handler.
    current.reset();
}

client__settings_host::factory client__settings_host__factory(QWidget* main_form, QUM__client_config& config,
                                                              CQUM_Client& client,
                                                              client__rule_editor* editor,
                                                              std::function<void()> open_viewer,
                                                              client__settings_dlg__callbacks callbacks)
{
    // `config` and `client` are captured by reference and must outlive the factory. `main_form`,
    // `editor`, `open_viewer` and `callbacks` are copied into it, and each call builds fresh
    // services.
    return [=, &config, &client](std::function<void()> close) {
        return std::make_unique<client__settings_dlg>(
            std::move(close), main_form, config,
            client__settings_dlg__services__of(client, editor, open_viewer), callbacks);
    };
}
