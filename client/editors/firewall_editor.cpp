/*
 * Edits the server's firewall rules as plain text on a page panel laid over a host widget, with
 * Submit, Reload, Defaults and View buttons beneath. A 250 ms timer rechecks which lines
 * firewall_lines__line_accepted refuses, colours each line through the highlighter, and dims
 * Submit unless the text differs from the last server copy and no line is refused. Reload and
 * Defaults ask for confirmation before requesting a variable. Replies come through the client's
 * variable listener and are used only while the matching awaiting flag is set, and each reply
 * consumes its flag. Oversized replies are logged and dropped.
 */
#include "client/editors/firewall_editor.h"

#include "client/editors/firewall_editor__impl.h"
#include "client/editors/firewall_lines.h"
#include "client/net/client_log.h"
#include "client/net/network_client.h"
#include "client/widgets/prompt.h"
#include "client/widgets/ui_helpers.h"
#include "foundation/logbuf.h"
#include "protocol/firewall_rule.h"

#include <QEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace
{
const wchar_t* const variable_name = L"SERVER__whitelist_blacklist";
const wchar_t* const variable_defaults = L"SERVER__whitelist_blacklist__DEFAULTS";
constexpr int button_row_height = 40;
constexpr int highlight_period_ms = 250;

// Submit's colour while submitting would be refused, that is, when the text is unchanged or a line
// is refused.
const QColor submit_dim(47, 79, 79);

const wchar_t* const tooltip__submit =
    L"Submit firewall contents to the server.\n\nNote that new rules only apply "
    L"to new-sessions and not current sessions.";
const wchar_t* const tooltip__reload =
    L"Request firewall contents refresh from the server.\n\nCan also be thought "
    L"of as an \"undo\" or cancel.";
const wchar_t* const tooltip__defaults =
    L"Request firewall page defaults from the server.\n\nThis can be done to "
    L"return the original comments if deleted.";
const wchar_t* const tooltip__view = L"Opens a view of recent and active connections by IP.";
const wchar_t* const question__replace =
    L"Continuing will replace the editor's contents with a copy from the "
    L"server.\r\n\r\nAre you sure you want to do this?";

QString button_style(const QColor& background, const QColor& text)
{
    return QStringLiteral("QPushButton { background-color: %1; color: %2; border: none; }")
        .arg(background.name(), text.name());
}

QPushButton* make_button(QWidget* parent, const wchar_t* caption, const QColor& background,
                         const QColor& label, const wchar_t* tooltip)
{
    auto* b = new QPushButton(QString::fromWCharArray(caption), parent);
    b->setStyleSheet(button_style(background, label));
    b->setToolTip(Qt::convertFromPlainText(QString::fromWCharArray(tooltip)));
    return b;
}
} // namespace

// ---------------------------------------------------------------- highlighter

void firewall_editor__highlighter::set_verdicts(std::vector<uint8_t> refused)
{
    // One byte per text block in document order; nonzero marks a refused line.
    refused_lines = std::move(refused);
}

void firewall_editor__highlighter::highlightBlock(const QString& line)
{
    const int n = currentBlock().blockNumber();
    // Blocks beyond the verdict list, such as lines typed since the last timer tick, get the
    // accepted colour until the next refresh.
    const bool refused = n >= 0 && size_t(n) < refused_lines.size() && refused_lines[size_t(n)] != 0;
    setFormat(0, int(line.size()), refused ? color__bad() : color__good());
}

// ---------------------------------------------------------------- page

firewall_editor__Impl::firewall_editor__Impl(QWidget* parent, CQUM_Client& client,
                                             std::function<void()> on_view)
    : open_viewer(std::move(on_view)), client(&client), parent_widget(parent)
{
    // page_panel becomes null if the host deletes it first; refresh_highlighting and
    // OnReceive__response check for that.
    page_panel = new QWidget(parent);
    text = new QPlainTextEdit(page_panel);
    button_panel = new QWidget(page_panel);
    submit = make_button(button_panel, L"Submit", color__good(), nana__contrast_color(color__good()),
                         tooltip__submit);
    reload = make_button(button_panel, L"Reload", color__bad(), nana__contrast_color(color__bad()),
                         tooltip__reload);
    defaults = make_button(button_panel, L"Defaults", color__bad(), Qt::white, tooltip__defaults);
    view = make_button(button_panel, L"View", Qt::black, Qt::white, tooltip__view);
    submit_background = color__good();
    submit_label = nana__contrast_color(color__good());

    nana__set_font_size(*text, 14);
    QPalette palette = text->palette();
    palette.setColor(QPalette::Base, QColor(240, 240, 240));
    text->setPalette(palette);
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    text->setUndoRedoEnabled(true);
    highlighter = new firewall_editor__highlighter(text->document());

    listener_handle = client.add_variable_listener(
        [this](const std::wstring& name, const std::wstring& value) { OnReceive__response(name, value); });

    // A null host is allowed; the panel then keeps its default geometry.
    if (parent)
        page_panel->setGeometry(parent->rect());
    OnResized();

    connect(submit, &QPushButton::clicked, this, [this] { OnClick__submit(); });
    connect(reload, &QPushButton::clicked, this, [this] { OnClick__reload(); });
    connect(defaults, &QPushButton::clicked, this, [this] { OnClick__defaults(); });
    connect(view, &QPushButton::clicked, this, [this] { OnClick__view(); });
    connect(text, &QPlainTextEdit::textChanged, this, [this] { OnTextChanged(); });
    // Host resizes stretch the panel to the host, and panel resizes then re-lay out the editor and
    // buttons through eventFilter.
    if (parent)
        parent->installEventFilter(this);
    page_panel->installEventFilter(this);

    // Makes the first timer tick colour the text.
    refresh_needed = true;
    highlight_timer = new QTimer(this);
    // Colouring runs at most every 250 ms instead of on every keystroke; OnTextChanged only marks
    // it as due.
    highlight_timer->setInterval(highlight_period_ms);
    connect(highlight_timer, &QTimer::timeout, this, [this] { OnTimer__highlight(); });
    highlight_timer->start();
    page_panel->show();
}

firewall_editor__Impl::~firewall_editor__Impl()
{
    client->remove_variable_listener(listener_handle);
    highlight_timer->stop();
    // The host may already have taken the page down with its own children.
    delete page_panel.data();
}

bool firewall_editor__Impl::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize) {
        if (watched == parent_widget)
            page_panel->setGeometry(parent_widget->rect());
        else if (watched == page_panel)
            OnResized();
    }
    // Nothing is filtered out, so the resize still reaches its target.
    return QObject::eventFilter(watched, event);
}

void firewall_editor__Impl::OnResized()
{
    const int w = page_panel->width();
    // Clamped at zero, so a panel shorter than the button strip gives the editor no height rather
    // than a negative one.
    const int rows = std::max(page_panel->height() - button_row_height, 0);
    nana__set_rect(*text, 0, 0, w, rows);
    nana__set_rect(*button_panel, 0, rows, w, button_row_height);
    nana__arrange_row(*button_panel, 0, 0, button_row_height, {submit, reload, defaults, view});
}

void firewall_editor__Impl::OnTextChanged()
{
    // Recolouring touches the document too; only real edits count.
    if (!highlighting)
        refresh_needed = true;
}

void firewall_editor__Impl::refresh_highlighting()
{
    if (!refresh_needed || !page_panel)
        return;
    refresh_needed = false;
    refused_seen = false;
    std::vector<uint8_t> refused;
    for (QTextBlock b = text->document()->begin(); b.isValid(); b = b.next()) {
        // Each block is one line. Its verdict is recorded, and any refusal makes refused_seen
        // true.
        const bool bad = !firewall_lines__line_accepted(b.text().toStdWString());
        refused.push_back(bad ? 1 : 0);
        refused_seen = refused_seen || bad;
    }
    // The flag brackets the rehighlight so that OnTextChanged ignores it.
    highlighting = true;
    highlighter->set_verdicts(std::move(refused));
    highlighter->rehighlight();
    highlighting = false;
    // Bright only for a real change that would pass; text equal to server_text, or any refused
    // line, gives submit_dim.
    set_submit_color(get_text() != server_text && !refused_seen ? color__good() : submit_dim);
}

void firewall_editor__Impl::set_submit_color(const QColor& color)
{
    // Called on every tick, so skipping an unchanged colour avoids resetting the style sheet four
    // times a second.
    if (color == submit_background)
        return;
    submit_background = color;
    submit->setStyleSheet(button_style(submit_background, submit_label));
}

void firewall_editor__Impl::OnClick__submit()
{
    const std::wstring value = get_text();
    // refused_seen dates from the last tick, so the loop below also checks the current text line
    // by line.
    if (value == server_text || refused_seen)
        return;
    for (QTextBlock b = text->document()->begin(); b.isValid(); b = b.next())
        if (!firewall_lines__line_accepted(b.text().toStdWString()))
            return;
    // The server's next value for this variable is then taken as its copy and becomes server_text.
    awaiting_text = true;
    client->write_variable(variable_name, value);
}

void firewall_editor__Impl::ask_and_request(const wchar_t* variable)
{
    // Brings the colours and Submit up to date before asking.
    refresh_highlighting();
    if (!nana_choice__yes_no(page_panel->window(), L"", question__replace))
        return;
    (std::wstring(variable) == variable_defaults ? awaiting_defaults : awaiting_text) = true;
    client->request_variable(variable);
    client->ProcessIncoming();
}

void firewall_editor__Impl::OnClick__view()
{
    // The callback may be empty, in which case View does nothing.
    if (open_viewer)
        open_viewer();
}

namespace
{

// The server never keeps a longer text (each line end may arrive as CR LF):
// anything past it comes from a broken or hostile peer, and laying out tens of
// megabytes in the editor would stall the window.
constexpr size_t firewall_editor__max_text = 2 * firewall_rule__text_limit;

bool firewall_text_refused(const std::wstring& name, const std::wstring& value)
{
    // Values up to the limit pass; only longer ones are logged and refused.
    if (value.size() <= firewall_editor__max_text)
        return false;
    logbuf line = logbuf__WARNING(LOGBUF__HEADER());
    CStdStr<wchar_t> text;
    text.Format(L"The server's \"%ls\" holds %llu characters, more than the %llu the firewall page takes; "
                L"the page is kept as it was.",
                name.c_str(), static_cast<unsigned long long>(value.size()),
                static_cast<unsigned long long>(firewall_editor__max_text));
    line.append(logbuf::text(text));
    client_log__write(line, true);
    return true;
}

} // namespace

void firewall_editor__Impl::OnReceive__response(const std::wstring& name, const std::wstring& value)
{
    if (!page_panel)
        return;
    // The size check applies only to replies the page is waiting for. A refused reply clears both
    // flags, so a later reply needs a new request.
    if ((name == variable_name && awaiting_text) || (name == variable_defaults && awaiting_defaults)) {
        if (firewall_text_refused(name, value)) {
            awaiting_text = awaiting_defaults = false;
            return;
        }
    }
    if (name == variable_name) {
        // std::exchange reads and clears the flag: one reply per request, and unsolicited values
        // are dropped. set_text also records the server copy.
        if (!std::exchange(awaiting_text, false))
            return;
        set_text(value);
    } else if (name == variable_defaults) {
        if (!std::exchange(awaiting_defaults, false))
            return;
        // The server's copy stays: Submit lights up when the defaults differ.
        text->setPlainText(QString::fromStdWString(value));
    }
}

void firewall_editor__Impl::request_refresh()
{
    // Unlike the Reload button there is no question: unsubmitted edits are replaced when the reply
    // comes.
    awaiting_text = true;
    client->request_variable(variable_name);
    client->ProcessIncoming();
}

bool firewall_editor__Impl::add_block_rules(const std::vector<std::wstring>& addresses)
{
    CStdStr<wchar_t> result;
    // On failure the document is left untouched and the caller gets false.
    if (!firewall_lines__add_block_rules(get_text(), addresses, result))
        return false;
    // One edit of the document rather than a new one, so Undo takes the lines back.
    QTextCursor cursor(text->document());
    cursor.select(QTextCursor::Document);
    cursor.insertText(QString::fromStdWString(result));
    return true;
}

std::wstring firewall_editor__Impl::get_text() const
{
    return text->toPlainText().toStdWString();
}

void firewall_editor__Impl::set_text(const std::wstring& value)
{
    text->setPlainText(QString::fromStdWString(value));
    // Read back from the editor rather than copied from value, so later comparisons with get_text
    // compare the editor's own rendering on both sides.
    server_text = get_text();
}

// ---------------------------------------------------------------- facade

firewall_editor::firewall_editor(QWidget* parent, CQUM_Client& client, std::function<void()> open_viewer)
    : state(std::make_unique<firewall_editor__Impl>(parent, client, std::move(open_viewer)))
{
}

// Defaulted here, where firewall_editor__Impl is complete, as unique_ptr's deleter requires.
firewall_editor::~firewall_editor() = default;

void firewall_editor::request_refresh()
{
    state->request_refresh();
}

bool firewall_editor::add_block_rules(const std::vector<std::wstring>& addresses)
{
    return state->add_block_rules(addresses);
}

std::wstring firewall_editor::get_text() const
{
    return state->get_text();
}

void firewall_editor::set_text(const std::wstring& text)
{
    // Replaces the text and treats it as the server's copy, so Submit stays dim until the text is
    // edited.
    state->set_text(text);
}
