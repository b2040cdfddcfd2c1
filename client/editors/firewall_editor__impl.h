#pragma once
// The firewall page's widgets and state; see firewall_editor.h.
#include "client/editors/firewall_editor.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QSyntaxHighlighter>

#include <cstdint>
#include <string>
#include <vector>

class QPlainTextEdit;
class QPushButton;
class QTimer;

// Colours each line by the verdict of the last checking pass (not by the text
// as typed since), so lines change colour on the editor's timer.
class firewall_editor__highlighter : public QSyntaxHighlighter
{
  public:
    using QSyntaxHighlighter::QSyntaxHighlighter;
    // One flag per line: true for a refused line; lines beyond count as good.
    void set_verdicts(std::vector<uint8_t> refused);

  protected:
    void highlightBlock(const QString& text) override;

  private:
    std::vector<uint8_t> refused_lines;
};

class firewall_editor__Impl : public QObject
{
  public:
    firewall_editor__Impl(QWidget* parent, CQUM_Client& client, std::function<void()> open_viewer);
    ~firewall_editor__Impl() override;

    void OnResized();
    void OnTextChanged();
    void OnTimer__highlight() { refresh_highlighting(); }
    void OnClick__submit();
    void OnClick__reload() { ask_and_request(L"SERVER__whitelist_blacklist"); }
    void OnClick__defaults() { ask_and_request(L"SERVER__whitelist_blacklist__DEFAULTS"); }
    void OnClick__view();
    void OnReceive__response(const std::wstring& name, const std::wstring& value);

    // Recolours every line and Submit; does nothing unless the text changed.
    void refresh_highlighting();
    void request_refresh();
    bool add_block_rules(const std::vector<std::wstring>& addresses);
    std::wstring get_text() const;
    void set_text(const std::wstring& text);

    bool error_flag() const { return refused_seen; }
    const std::wstring& server_copy() const { return server_text; }
    QColor submit_color() const { return submit_background; }
    QPlainTextEdit& text_box() { return *text; }
    QWidget& page() { return *page_panel; }
    QPushButton& button__submit() { return *submit; }
    QPushButton& button__reload() { return *reload; }
    QPushButton& button__defaults() { return *defaults; }
    QPushButton& button__view() { return *view; }
    QTimer& timer() { return *highlight_timer; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void ask_and_request(const wchar_t* variable);
    void set_submit_color(const QColor& color);

    std::function<void()> open_viewer;
    bool refused_seen = false;
    bool refresh_needed = true;
    bool highlighting = false;
    QTimer* highlight_timer = nullptr;
    uint32_t listener_handle = 0;
    std::wstring server_text;
    // Answers replace the text only when this page asked for them (a refresh,
    // Reload, Defaults, or the answer to its own Submit), never unasked over
    // the user's edits.
    bool awaiting_text = false;
    bool awaiting_defaults = false;
    CQUM_Client* client;
    QWidget* parent_widget;
    QPointer<QWidget> page_panel;
    QPlainTextEdit* text = nullptr;
    firewall_editor__highlighter* highlighter = nullptr;
    QWidget* button_panel = nullptr;
    QPushButton* submit = nullptr;
    QPushButton* reload = nullptr;
    QPushButton* defaults = nullptr;
    QPushButton* view = nullptr;
    QColor submit_background;
    QColor submit_label;
};
