#pragma once
// The firewall page: the server's connection firewall list
// ("SERVER__whitelist_blacklist") as plain editable text, one rule per line,
// "//" comments and blank lines allowed. Every 250 ms, after a change, each
// line is coloured by whether the server's parser takes it (dark green) or
// refuses it (dark red). Buttons along the bottom: Submit (sends the text;
// bright only while the text differs from the server's copy and every line is
// accepted), Reload (the server's list again), Defaults (the server's shipped
// list, sent only on Submit) and View (the connection viewer).
//
// Use: the settings dialog builds it on its firewall tab's page widget, which
// it fills, calls `request_refresh` whenever the dialog is shown again, and
// forwards the connection viewer's Blacklist addresses to `add_block_rules`.
// Every answer for the list replaces the text, unsubmitted edits included.
//
// GUI thread only. The network client must outlive the editor. Destroy the
// editor before its parent widget; should the parent go first, the editor
// only goes quiet.
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;
class CQUM_Client;
class firewall_editor__Impl;

class firewall_editor
{
  public:
    // open_viewer runs for "View" (the main window's connection viewer's
    // request_refresh); it may be empty.
    firewall_editor(QWidget* parent, CQUM_Client& client, std::function<void()> open_viewer);
    ~firewall_editor();
    firewall_editor(const firewall_editor&) = delete;
    firewall_editor& operator=(const firewall_editor&) = delete;

    // Asks the server for its list; the answer replaces the text.
    void request_refresh();
    // Inserts "block => address" lines for the addresses that no block, deny
    // or reject line of the text covers yet, above the first rule line; the
    // user still has to submit them. False, text unchanged, when none was added.
    bool add_block_rules(const std::vector<std::wstring>& addresses);
    std::wstring get_text() const;
    // Also makes the text the server's copy (Submit dims until it is edited).
    void set_text(const std::wstring& text);

    firewall_editor__Impl& impl() { return *state; }

  private:
    std::unique_ptr<firewall_editor__Impl> state;
};
