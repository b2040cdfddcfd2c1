/*
 * Shows the server's recent connections in a top-level fading window: a three-column table model
 * over reply entries, a tree view over it, and Blacklist, Reload and Close buttons in a 40-pixel
 * strip underneath. Reload asks the network client for the recent-connections variable. The
 * registered variable listener receives the reply, turns it into sorted rows and swaps them into
 * the model, keeping the selection by remote text. Blacklist turns the selected remotes into
 * addresses and hands them to the owner's callback. The facade owns the window, and close requests
 * only fade it out until close() sets the closing flag.
 */
#include "client/editors/connection_viewer.h"

#include "client/net/client_log.h"
#include "client/net/network_client.h"
#include "client/editors/connection_viewer__impl.h"
#include "client/editors/connection_viewer__rows.h"
#include "client/widgets/prompt.h"
#include "client/widgets/shown_text_delegate.h"
#include "client/widgets/ui_helpers.h"
#include "foundation/logbuf.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelection>
#include <QPushButton>
#include <QScreen>
#include <QTextDocument>
#include <QTreeView>
#include <QWheelEvent>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace
{
const wchar_t* const variable_name = L"SERVER__recent_connections";
constexpr int button_row_height = 40;

const wchar_t* const tooltip__blacklist =
    L"Add \"BLOCK\" rules for the IP's of any selected connections.\n\n-loopback cannot be blacklisted.\n"
    L"-Blacklist additions will be added to the \"FRONT\" of your firewall rules.\n"
    L"-You will have a chance to edit these rules (or to cancel) before server submission.\n"
    L"-Insertions only happen when blacklist-rules do not already exist for an IP.\n"
    L"-The existence of blacklist-rules does not necessarily mean an IP is actually being blocked. [eg, an "
    L"above allow rule may permit a connection]\n\n** Hand inspection of firewall rules is strongly advised!";
const wchar_t* const tooltip__reload = L"Request a new snapshot of recent connections from the server.";
const wchar_t* const tooltip__close = L"Close this dialog.";

// Qt style sheet for a flat button; QColor::name yields "#rrggbb", so both colours go in as hex
// names.
QString button_style(const QColor& background, const QColor& text)
{
    return QStringLiteral("QPushButton { background-color: %1; color: %2; border: none; }")
        .arg(background.name(), text.name());
}

QPushButton* make_button(QWidget* parent, const wchar_t* caption, const QColor& background,
                         const wchar_t* tooltip)
{
    auto* b = new QPushButton(QString::fromWCharArray(caption), parent);
    b->setStyleSheet(button_style(background, Qt::white));
    // convertFromPlainText turns the plain tooltip into rich text, so its line breaks survive and
    // long lines wrap.
    b->setToolTip(Qt::convertFromPlainText(QString::fromWCharArray(tooltip)));
    return b;
}
} // namespace

// ---------------------------------------------------------------- model

void connection_viewer__model::set_rows(std::vector<RecentClient__entry> rows)
{
    // A full reset rather than row inserts: the view loses its selection here, which fill_rows
    // restores afterwards.
    beginResetModel();
    entries = std::move(rows);
    endResetModel();
}

int connection_viewer__model::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(entries.size());
}

int connection_viewer__model::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 3;
}

QVariant connection_viewer__model::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(entries.size()))
        return {};
    const RecentClient__entry& e = entries[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case 0:
            return QString::fromStdWString(e.remote);
        case 1:
            return QString::fromStdWString(connection_viewer__age_text(e.age));
        default:
            return e.authenticated ? QStringLiteral("True") : QStringLiteral("False");
        }
    case Qt::BackgroundRole:
        // The row colour depends only on authentication and is the same in every column.
        return e.authenticated ? QColor(144, 238, 144) : QColor(255, 191, 191);
    case Qt::ForegroundRole:
        // Fixed black text, so it stays readable on both light backgrounds whatever the palette.
        return QColor(0, 0, 0);
    default:
        return {};
    }
}

QVariant connection_viewer__model::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    static const char* const captions[] = {"Remote", "Last heard", "Auth"};
    // Out-of-range sections yield an empty QVariant instead of reading past the array.
    return section >= 0 && section < 3 ? QString::fromLatin1(captions[section]) : QVariant();
}

// ---------------------------------------------------------------- window

client__connection_viewer__Impl::client__connection_viewer__Impl(
    QWidget* owner, CQUM_Client& client, client__connection_viewer::blacklist_callback callback)
    : nana_FaderForm(nullptr,
                     Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      on_blacklist(std::move(callback)), client(&client)
{
    (void)owner; // a window of its own: closing the main form must not take it along unasked
    // Checked here because blacklist_selected calls the callback without testing it.
    if (!on_blacklist)
        throw std::runtime_error("client__connection_viewer__Impl::client__connection_viewer__Impl : empty "
                                 "blacklist callback");
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // A 600x700 rectangle whose top-left is the screen centre minus half its size, so it opens
    // centred: an available area of 1920x1080 at the origin has centre (959,539), which puts the
    // corner at (659,189).
    setGeometry(QRect(0, 0, 600, 700).translated(screen.center() - QPoint(300, 350)));

    // The listener sees every variable reply from the client, and OnReceive__response filters by
    // name. The destructor removes it, so the client never calls into a destroyed window.
    listener_handle = client.add_variable_listener(
        [this](const std::wstring& name, const std::wstring& value) { OnReceive__response(name, value); });

    rows_model = new connection_viewer__model(this);
    list_view = new QTreeView(this);
    list_view->setModel(rows_model);
    // The addresses are the server's text.
    list_view->setItemDelegate(new shown_text__delegate(list_view));
    list_view->setRootIsDecorated(false);
    list_view->setUniformRowHeights(true);
    list_view->setItemsExpandable(false);
    list_view->setSortingEnabled(false);
    // Several whole rows may be picked at once for blacklisting.
    list_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The headers neither sort nor react, so the row order stays the one rows_from_reply produced.
    list_view->header()->setSectionsClickable(false);
    list_view->header()->setStretchLastSection(false);
    for (int c = 0; c < 3; ++c)
        list_view->setColumnWidth(c, 120);

    button_panel = new QWidget(this);
    blacklist = make_button(button_panel, L"Blacklist", color__good(), tooltip__blacklist);
    reload = make_button(button_panel, L"Reload", color__bad(), tooltip__reload);
    close_button = make_button(button_panel, L"Close", color__bad(), tooltip__close);
    setWindowTitle(QString::fromStdWString(title));

    QObject::connect(blacklist, &QPushButton::clicked, this, [this] { OnClick__blacklist(); });
    QObject::connect(reload, &QPushButton::clicked, this, [this] { OnClick__reload(); });
    QObject::connect(close_button, &QPushButton::clicked, this, [this] { OnClick__close(); });
    // Lays out the children once for the initial geometry; later sizes come through resizeEvent.
    OnResized();
}

client__connection_viewer__Impl::~client__connection_viewer__Impl()
{
    client->remove_variable_listener(listener_handle);
}

void client__connection_viewer__Impl::OnReceive__response(const std::wstring& name, const std::wstring& value)
{
    // Replies for other variables are ignored.
    if (name != variable_name)
        return;
    std::vector<RecentClient__entry> rows;
    if (!connection_viewer__rows_from_reply(value, rows)) {
        client_log__write(
            logbuf__WARNING(LOGBUF__HEADER()).append(logbuf::text(L"malformed server response")), true);
        // A bad reply empties the list rather than leaving an older one that could be taken as
        // current.
        rows_model->set_rows({});
        return;
    }
    // The ages stay as the server answered until Reload asks again: the
    // window is a picture of that moment, not a live list.
    fill_rows(std::move(rows));
}

void client__connection_viewer__Impl::OnClick__reload()
{
    // Asking alone shows nothing. The reply is delivered through the client's listeners, which
    // ProcessIncoming runs, so an answer that is already waiting appears now.
    client->request_variable(variable_name);
    client->ProcessIncoming();
}

void client__connection_viewer__Impl::OnResized()
{
    const int w = width(), h = height();
    // The list sits above and the button strip fills the bottom 40 pixels; the three buttons go to
    // nana__arrange_row in that order.
    nana__set_rect(*list_view, 0, 0, w, h - button_row_height);
    nana__set_rect(*button_panel, 0, h - button_row_height, w, button_row_height);
    nana__arrange_row(*button_panel, 0, 0, button_row_height, {blacklist, reload, close_button});
}

void client__connection_viewer__Impl::fill_rows(std::vector<RecentClient__entry> rows)
{
    // Remote texts are saved rather than row numbers, because the new rows may come in another
    // order and the model reset clears the selection.
    const std::vector<std::wstring> selected = selected_remotes();
    rows_model->set_rows(std::move(rows));
    for (int c = 0; c < 3; ++c)
        list_view->resizeColumnToContents(c);
    select_remotes(selected);
}

std::vector<std::wstring> client__connection_viewer__Impl::selected_remotes() const
{
    std::vector<int> picked;
    // selectedRows returns one index per fully selected row in selection order, not row order,
    // hence the sort.
    for (const QModelIndex& index : list_view->selectionModel()->selectedRows())
        picked.push_back(index.row());
    std::sort(picked.begin(), picked.end());
    std::vector<std::wstring> remotes;
    for (const int row : picked)
        remotes.push_back(rows_model->rows()[size_t(row)].remote);
    return remotes;
}

void client__connection_viewer__Impl::select_remotes(const std::vector<std::wstring>& remotes)
{
    // A set makes each row's lookup cost log n. Remotes that no longer appear simply select
    // nothing.
    const std::set<std::wstring> wanted(remotes.begin(), remotes.end());
    const auto& rows = rows_model->rows();
    QItemSelection selection;
    // Contiguous runs as one range each: a list of 40000 rows stays cheap.
    for (size_t i = 0; i < rows.size();) {
        if (!wanted.count(rows[i].remote)) {
            ++i;
            continue;
        }
        size_t end = i;
        // Extends the run while the next row is wanted too; for example, wanted rows 0, 1 and 3
        // give the ranges 0–1 and 3–3.
        while (end + 1 < rows.size() && wanted.count(rows[end + 1].remote))
            ++end;
        // Each range spans columns 0 to 2, so the whole row is selected, which selectedRows needs
        // in order to report it.
        selection.select(rows_model->index(int(i), 0), rows_model->index(int(end), 2));
        i = end + 1;
    }
    // ClearAndSelect replaces the old selection, so an empty set leaves nothing selected.
    list_view->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

void client__connection_viewer__Impl::blacklist_selected()
{
    // Loopback, non-IPv4 and duplicate remotes are dropped first. If nothing is left, the callback
    // is not called.
    const std::vector<std::wstring> addresses = connection_viewer__blacklist_addresses(selected_remotes());
    if (addresses.empty())
        return;
    const std::wstring message = on_blacklist(addresses);
    if (!message.empty())
        nana_choice__ok(this, L"", message);
}

void client__connection_viewer__Impl::closeEvent(QCloseEvent* event)
{
    // Set only by allow_close, which the facade's close uses. Otherwise the close box fades the
    // window out, and ignoring the event keeps it alive for the next refresh.
    if (closing) {
        event->accept();
        return;
    }
    fade_out();
    event->ignore();
}

void client__connection_viewer__Impl::resizeEvent(QResizeEvent* event)
{
    nana_FaderForm::resizeEvent(event);
    OnResized();
}

void client__connection_viewer__Impl::wheelEvent(QWheelEvent* event)
{
    // Wheel events that reach the window itself are consumed here and not passed to the base
    // class.
    event->accept();
}

// ---------------------------------------------------------------- facade

client__connection_viewer::client__connection_viewer(QWidget* owner, CQUM_Client& client,
                                                     blacklist_callback on_blacklist)
    : state(std::make_unique<client__connection_viewer__Impl>(owner, client, std::move(on_blacklist)))
{
}

// Defaulted here, where client__connection_viewer__Impl is complete, as unique_ptr's deleter
// requires.
client__connection_viewer::~client__connection_viewer() = default;

void client__connection_viewer::request_refresh()
{
    // Asks first, then shows: the window fades in at once with its current rows, and the reply
    // replaces them when it arrives.
    state->OnClick__reload();
    state->fade_in();
}

void client__connection_viewer::hide()
{
    state->fade_out();
}

void client__connection_viewer::close()
{
    // Without the flag, closeEvent would turn this close into another fade-out.
    state->allow_close();
    state->close();
}
