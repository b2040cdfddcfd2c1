#pragma once
// The "Recent Connections" window: the server's recent connections (remote
// "address:port", seconds since last heard, authenticated or not) and three
// buttons. "Blacklist" hands the addresses of the selected rows to the owner's
// callback (for the firewall editor's block lines), "Reload" asks for a fresh
// list, "Close" hides the window.
//
// Use: the main window builds one viewer with its network client for its whole
// life; the window stays hidden until `request_refresh` (the menu entry
// "Server Connections (view)", the firewall editor's "View") asks the server
// and fades it in. Close and the close box only hide it; `close` ends it for
// good at shutdown. A list arrives only with the server's answer through the
// network client's listeners (inside `ProcessIncoming`); between answers the
// viewer ages it on its own clock, as the server's list ages.
//
// The blacklist callback receives the addresses without port, each once, in
// ordinal order, never "127.0.0.1" and only dotted-quad IPv4 addresses; the
// text it returns, when not empty, is shown to the user in an OK box.
//
// GUI thread only. The network client must outlive the viewer.
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;
class CQUM_Client;
class client__connection_viewer__Impl;

class client__connection_viewer
{
  public:
    using blacklist_callback = std::function<std::wstring(const std::vector<std::wstring>& addresses)>;

    // owner does not parent the window (it is a top-level window of its
    // own); on_blacklist must not be empty.
    client__connection_viewer(QWidget* owner, CQUM_Client& client, blacklist_callback on_blacklist);
    ~client__connection_viewer();
    client__connection_viewer(const client__connection_viewer&) = delete;
    client__connection_viewer& operator=(const client__connection_viewer&) = delete;

    // Asks the server for its recent connections and fades the window in.
    void request_refresh();
    void hide();
    // Closes the window for good (no longer turned into hiding).
    void close();

    client__connection_viewer__Impl& impl() { return *state; }

  private:
    std::unique_ptr<client__connection_viewer__Impl> state;
};
