/*
 * Runs the modal "Site Manager" dialog, which edits the client's saved server sites, each a name
 * with an address and a passphrase. The constructor unpacks the config into a
 * SiteManager__container and builds a name list on the left and the site's fields on the right,
 * with a splitter between them. EDIT, Enter or a double click opens the last selected name, and
 * every change to a field is written straight back to the entry under `current_name`. Confirm
 * calls the container's `store` and fades the dialog out, while Cancel only fades it out. Both the
 * dialog and the rename form block in a local event loop until they hide after closing, and an
 * optional hook can drive each form once it is shown.
 */
#include "client/editors/site_manager.h"

#include "client/config/site_list.h"
#include "client/config/client_config.h"
#include "client/widgets/simple_blitter.h"
#include "client/widgets/splitter_container.h"
#include "client/widgets/ui_helpers.h"
#include "foundation/text.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>

namespace
{

// Converts to a QString by way of std::wstring.
QString qs(const CStdStr<wchar_t>& text)
{
    return QString::fromStdWString(std::wstring(text));
}

// The reverse of `qs`, for reading widget text back into the site container.
CStdStr<wchar_t> ws(const QString& text)
{
    return CStdStr<wchar_t>(text.toStdWString());
}

// A function-local static, so the hook exists on first use and stays empty until
// `client__site_manager__set_hook` fills it.
client__site_manager__hook& dialog_hook()
{
    static client__site_manager__hook hook;
    return hook;
}

// Holds the hook for the rename form, kept apart from the dialog's own hook and replaced through
// `client__site_manager__set_rename_hook`.
client__site_manager__rename_hook& rename_hook()
{
    static client__site_manager__rename_hook hook;
    return hook;
}

// Uses `QColor::name`, which gives "#rrggbb" text, so any colour can go into the style sheet.
void style_button(QPushButton& button, const QColor& background, const QColor& text)
{
    button.setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; }")
                             .arg(background.name(), text.name()));
}

// With CustomizeWindowHint set, only the title and the close button are shown, so the window
// offers no minimise or maximise.
constexpr Qt::WindowFlags dialog_flags =
    Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;

// Runs a modal fading form until it has faded out (or is destroyed).
void run_modal(nana_FaderForm& form, std::function<void()>& on_hidden, const std::function<void()>& hook)
{
    // Tracks whether the form survives the loop, because `on_hidden` is a member of that form.
    QPointer<nana_FaderForm> alive(&form);
    QEventLoop loop;
    // The form's hideEvent calls this once `closing` is set, so the loop ends when the fade-out
    // hides the window. The lambda holds the local loop by reference.
    on_hidden = [&loop] { loop.quit(); };
    // Destruction also ends the loop, for example when the owner takes the form with it during the
    // run.
    QObject::connect(&form, &QObject::destroyed, &loop, &QEventLoop::quit);
    form.setWindowModality(Qt::ApplicationModal);
    form.fade_in();
    // A zero timer makes the hook run from inside `loop.exec`, after the fade-in has begun. With
    // the form as context, the call is dropped if the form is already destroyed.
    if (hook)
        QTimer::singleShot(0, &form, hook);
    loop.exec();
    // Clears the callback that refers to the local loop. The call is skipped when the form is
    // gone, because `on_hidden` then belongs to a destroyed object.
    if (alive)
        on_hidden = nullptr;
}

// One labelled field row: the label 100 pixels wide, the field the rest.
class line_container : public QWidget
{
  public:
    // Reparents `target` into this row, so the caller places the row and not the field itself.
    line_container(QWidget* parent, QWidget* target, const QString& caption) : QWidget(parent)
    {
        label = new QLabel(caption, this);
        // Plain text, so that a caption is never read as rich text.
        label->setTextFormat(Qt::PlainText);
        label->setFixedWidth(100);
        target->setParent(this);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        row->addWidget(label);
        row->addWidget(target, 1);
    }
    QLabel* label = nullptr;
};

// The small modal form that asks for a new site name. The button handlers in `prompt_rename` set
// `closing`, `confirmed` and `result`, and `run_modal` sets `on_hidden`.
class rename_form : public nana_FaderForm
{
  public:
    explicit rename_form(QWidget* owner) : nana_FaderForm(owner, dialog_flags) {}
    bool closing = false;
    bool confirmed = false;
    CStdStr<wchar_t> result;
    std::function<void()> on_hidden;

  protected:
    // A close request goes through the same `closing` flag that the buttons use.
    void closeEvent(QCloseEvent* event) override { fade_out_on_close(event, closing); }
    void hideEvent(QHideEvent* event) override
    {
        nana_FaderForm::hideEvent(event);
        // Only a hide that follows a close request ends the modal loop.
        if (closing && on_hidden)
            on_hidden();
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        nana__paint_background(painter, rect());
    }
    // Swallows wheel events so they do not travel on to the owner window.
    void wheelEvent(QWheelEvent* event) override { event->accept(); }
};

} // namespace

// Lists at most ten names, one per line, then "... and more ..." when there are more. With 12
// names, the first 10 are shown and then the marker.
std::wstring client__site_manager__delete_question(const std::vector<CStdStr<wchar_t>>& names)
{
    std::wstring list;
    for (size_t i = 0; i < names.size() && i < 10; ++i)
        list += std::wstring(names[i]) + L"\n";
    if (names.size() > 10)
        list += L"... and more ...";
    return L"Continuing will delete the site entries for:\n" + list +
           L"\n\nAre you sure you want to do this?";
}

client__site_manager__Impl::client__site_manager__Impl(QWidget* owner, QUM__client_config& config)
    : nana_FaderForm(owner, dialog_flags), sites(std::make_unique<SiteManager__container>())
{
    // Changes stay in the container until `confirm` calls `store`, so Cancel leaves the config as
    // it was.
    sites->unpack(config);
    setWindowTitle(QStringLiteral("Site Manager"));
    setMinimumSize(300, 100);
    if (owner) {
        QWidget* owner_form = nana__root_window(owner);
        // The rectangle comes back in the owner window's coordinates. It is mapped to global ones
        // because this form is a top-level window.
        const QRect inside = nana__center_rect(*owner_form, 600, 400);
        setGeometry(QRect(owner_form->mapToGlobal(inside.topLeft()), inside.size()));
    } else {
        resize(600, 400);
    }

    bottom_bar = new QWidget(this);
    main_panel = new QWidget(this);
    left_pane = new QWidget(main_panel);
    right_pane = new QWidget(main_panel);
    splitter = std::make_unique<splitter_container>();
    splitter->set_pane(0, left_pane);
    splitter->set_pane(1, right_pane);
    splitter->attach(*main_panel, 1, false, 15);

    confirm_button = new QPushButton(QStringLiteral("Confirm"), bottom_bar);
    cancel_button = new QPushButton(QStringLiteral("Cancel"), bottom_bar);
    style_button(*confirm_button, color__good(), Qt::white);
    style_button(*cancel_button, color__bad(), Qt::white);
    confirm_button->setToolTip(QStringLiteral("Save changes and close this dialog."));
    cancel_button->setToolTip(QStringLiteral("Discard changes and close this dialog."));
    auto* bottom = new QHBoxLayout(bottom_bar);
    bottom->setContentsMargins(0, 0, 0, 0);
    bottom->setSpacing(0);
    for (auto* b : {confirm_button, cancel_button}) {
        // With an Ignored size policy, the stretch factor of 1 splits the bar evenly, whatever the
        // width of each button's text.
        b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        bottom->addWidget(b, 1);
    }

    title = new SimpleBlitter(right_pane);
    title->setFixedHeight(30);
    address = new QLineEdit(right_pane);
    passphrase = new QLineEdit(right_pane);
    show_passphrase = new QCheckBox(QStringLiteral("show passphrase"), right_pane);
    set_title(L"No selection");
    connect(show_passphrase, &QCheckBox::toggled, this, [this] { OnPassphrase__toggled(); });
    // Called once so that the checkbox text and the echo mode start out matching the unchecked,
    // hidden state.
    OnPassphrase__toggled();

    site_names = new QListWidget(left_pane);
    // Lets Delete act on several names at once. Edit and rename use only the last selected one.
    site_names->setSelectionMode(QAbstractItemView::ExtendedSelection);
    site_names->setEditTriggers(QAbstractItemView::NoEditTriggers);
    site_names->setSortingEnabled(false);
    auto* button_row = new QWidget(left_pane);
    add_button = new QPushButton(QStringLiteral("ADD"), button_row);
    edit_button = new QPushButton(QStringLiteral("EDIT"), button_row);
    delete_button = new QPushButton(QStringLiteral("DELETE"), button_row);
    rename_button = new QPushButton(QStringLiteral("RENAME"), button_row);
    const struct {
        QPushButton* button;
        QColor color;
        const char* tip;
    } row_buttons[] = {
        {add_button, color__good(), "Add a new server entry."},
        {edit_button, QColor(0, 0, 139),
         "Edit the currently selected entry.\n\n-You may also hit the \"Enter\" key or double-click a site."},
        {delete_button, color__bad(),
         "Delete the current selection(s) from the servers list.\n\n-You may also hit the \"Delete\" key."},
        {rename_button, QColor(47, 79, 79), "Change the name of the current selection in the servers list."},
    };
    auto* buttons = new QHBoxLayout(button_row);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(0);
    for (const auto& b : row_buttons) {
        // Each button's text colour is worked out from its background colour.
        style_button(*b.button, b.color, nana__contrast_color(b.color));
        b.button->setToolTip(QString::fromUtf8(b.tip));
        b.button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        buttons->addWidget(b.button, 1);
    }
    auto* left = new QVBoxLayout(left_pane);
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(0);
    button_row->setFixedHeight(25);
    left->addWidget(button_row);
    left->addWidget(site_names, 1);
    // Fills the list before any selection or button action can read it.
    refresh_list();

    connect(add_button, &QPushButton::clicked, this, [this] {
        // The selection is kept by name, because `refresh_list` rewrites the item texts in place
        // and a name can move to another row.
        const auto selected = selected_names();
        sites->add_new_entry();
        refresh_list();
        select_names(selected);
    });
    connect(edit_button, &QPushButton::clicked, this, [this] { open_for_edit(false); });
    connect(delete_button, &QPushButton::clicked, this, [this] { delete_selected(); });
    connect(rename_button, &QPushButton::clicked, this, [this] { rename_selected(); });
    // Key presses reach the list itself, but mouse double clicks arrive at its viewport, so both
    // need the filter.
    site_names->installEventFilter(this);
    site_names->viewport()->installEventFilter(this);

    auto* address_row = new line_container(right_pane, address, QStringLiteral("address"));
    auto* passphrase_row = new line_container(right_pane, passphrase, QStringLiteral("passphrase"));
    // Each keystroke writes both fields back to the open site. `open_for_edit` blocks these
    // signals while it loads a site.
    connect(address, &QLineEdit::textChanged, this, [this] { store_fields(); });
    connect(passphrase, &QLineEdit::textChanged, this, [this] { store_fields(); });
    auto* right = new QVBoxLayout(right_pane);
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(0);
    address_row->setFixedHeight(25);
    passphrase_row->setFixedHeight(25);
    show_passphrase->setFixedHeight(25);
    right->addWidget(title);
    right->addWidget(address_row);
    right->addWidget(passphrase_row);
    right->addWidget(show_passphrase);
    right->addStretch(1);
    address->setPlaceholderText(QStringLiteral("address:port"));
    passphrase->setPlaceholderText(QStringLiteral("passphrase"));
    address->setToolTip(QStringLiteral("format: *Server IP* : *Port Number*"));
    passphrase->setToolTip(QStringLiteral("Enter your encryption-passphrase for the server here"));

    connect(confirm_button, &QPushButton::clicked, this, [this] { confirm(); });
    connect(cancel_button, &QPushButton::clicked, this, [this] { cancel(); });
    layout();
}

client__site_manager__Impl::~client__site_manager__Impl()
{
    // The list filter reaches back into this object; the widgets go with the
    // base class, after these members.
    if (site_names) {
        site_names->removeEventFilter(this);
        site_names->viewport()->removeEventFilter(this);
    }
    splitter.reset();
}

void client__site_manager__Impl::run()
{
    // Takes a copy, so a hook that is replaced during the run still works for this run. The
    // wrapper passes the dialog to it.
    const client__site_manager__hook hook = dialog_hook();
    run_modal(*this, on_hidden, hook ? std::function<void()>([this, hook] { hook(*this); }) : nullptr);
}

void client__site_manager__Impl::set_title(const CStdStr<wchar_t>& text)
{
    // Every call resets all of the title's looks, not just its text.
    title->set_bgcolor(QColor(0, 0, 0));
    title->set_fgcolor(QColor(255, 255, 255));
    title->set_text(std::wstring(text));
    title->set_font_size(12.0);
    title->set_centered(true);
}

void client__site_manager__Impl::OnPassphrase__toggled()
{
    const bool shown = show_passphrase->isChecked();
    show_passphrase->setText(shown ? QStringLiteral("passphrase shown [click to hide]")
                                   : QStringLiteral("passphrase hidden [click to show]"));
    passphrase->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
}

std::vector<CStdStr<wchar_t>> client__site_manager__Impl::selected_names() const
{
    // Returns names in list order, top to bottom, so `back()` is the lowest selected row.
    std::vector<CStdStr<wchar_t>> out;
    for (int i = 0; i < site_names->count(); ++i)
        if (site_names->item(i)->isSelected())
            out.push_back(ws(site_names->item(i)->text()));
    return out;
}

void client__site_manager__Impl::select_names(const std::vector<CStdStr<wchar_t>>& names)
{
    // Selects each row whose text is in `names` and deselects every other row.
    for (int i = 0; i < site_names->count(); ++i) {
        const CStdStr<wchar_t> text = ws(site_names->item(i)->text());
        site_names->item(i)->setSelected(std::find(names.begin(), names.end(), text) != names.end());
    }
}

void client__site_manager__Impl::refresh_list()
{
    // Stops repainting while rows are added, removed and renamed. Rows are reused from the top, so
    // their old selection flags stay on, and callers reselect by name afterwards.
    site_names->setUpdatesEnabled(false);
    const auto names = sites->names();
    while (size_t(site_names->count()) < names.size())
        site_names->addItem(QString());
    while (size_t(site_names->count()) > names.size())
        delete site_names->takeItem(0);
    for (size_t i = 0; i < names.size(); ++i)
        site_names->item(int(i))->setText(qs(names[i]));
    site_names->setUpdatesEnabled(true);
}

void client__site_manager__Impl::layout()
{
    const int w = width(), h = height();
    nana__set_rect(*bottom_bar, 0, h - 40, w, 40);
    nana__set_rect(*main_panel, 0, 0, std::max(w, 0), std::max(h - 40, 0));
    splitter->update();
}

// With `clear` set, no site is open: the name is empty and the fields are blank. Otherwise the
// last selected name is opened.
void client__site_manager__Impl::open_for_edit(bool clear)
{
    CStdStr<wchar_t> name;
    SiteManager__entry entry;
    if (!clear) {
        const auto selected = selected_names();
        if (selected.empty())
            return; // nothing chosen: the open site stays open
        name = selected.back();
        // A name missing from the container leaves the fields as they are.
        if (!sites->exists(name))
            return;
        entry = sites->get(name);
    }
    const bool same = current_name == name;
    current_name = name;
    // Reopening the open site does nothing, since the fields already mirror it. When `clear` is
    // asked and no site is open, the title also stays as it is.
    if (same)
        return;
    {
        // The fields show the site; that is no edit of it.
        const QSignalBlocker a(address), p(passphrase);
        address->setText(qs(entry.address));
        passphrase->setText(qs(entry.passphrase));
    }
    set_title(clear ? CStdStr<wchar_t>(L"No selection") : CStdStr<wchar_t>(L"Editing \"") + name + L"\"");
    // Applies the echo mode again after the fields are loaded.
    OnPassphrase__toggled();
}

void client__site_manager__Impl::store_fields()
{
    // With no site open, field edits are not saved anywhere.
    if (current_name.empty())
        return;
    sites->set(current_name, {ws(address->text()), ws(passphrase->text())});
}

void client__site_manager__Impl::delete_selected()
{
    const auto names = selected_names();
    if (names.empty()) {
        prompts.ok(this, L"No site(s) selected to delete.");
        return;
    }
    if (!prompts.yes_no(this, client__site_manager__delete_question(names)))
        return;
    sites->remove(names);
    refresh_list();
    site_names->clearSelection();
    // Clears the fields when the open site was deleted, so `store_fields` never writes under a
    // removed name.
    if (std::find(names.begin(), names.end(), current_name) != names.end())
        open_for_edit(true);
}

void client__site_manager__Impl::rename_selected()
{
    auto names = selected_names();
    if (names.empty())
        return;
    // Renames only the last selected name.
    const CStdStr<wchar_t> old = names.back();
    // Runs on the form's Confirm with the trimmed text. A name that already exists passes only
    // when `ssicmp` matches it to `old`, which allows a rename that changes only letter case.
    const validator check = [this, old](const CStdStr<wchar_t>& proposed) -> CStdStr<wchar_t> {
        if (proposed.empty())
            return L"New site-name must be at least one-character.";
        if (sites->exists(proposed) && ssicmp(proposed.c_str(), old.c_str()) != 0)
            return CStdStr<wchar_t>(L"site-name \"") + proposed + L"\" already exists, please pick another.";
        return {};
    };
    // Checks the name again, then moves the entry: remove the old name, add the new one, copy the
    // address and passphrase over. The new name joins the mutable copy of `names`, so it is
    // selected after the refresh.
    const apply take = [this, old, names](const CStdStr<wchar_t>& accepted) mutable {
        if (!accepted.empty() && (!sites->exists(accepted) || ssicmp(accepted.c_str(), old.c_str()) == 0)) {
            const SiteManager__entry entry = sites->get(old);
            sites->remove({old});
            sites->add(accepted);
            sites->set(accepted, entry);
            names.push_back(accepted);
            if (current_name == old) {
                current_name = accepted;
                set_title(CStdStr<wchar_t>(L"Editing \"") + accepted + L"\"");
            }
        }
        // Refreshes and reselects even when the name is not taken, which restores the selection
        // that the modal form left.
        refresh_list();
        select_names(names);
    };
    rename(*this, old, check, take);
}

void client__site_manager__Impl::confirm()
{
    // Guards against a second click while fading, which would otherwise call `store` twice.
    if (closing)
        return;
    closing = true;
    // Disabled so that no edit lands during the fade-out.
    setEnabled(false);
    fade_out();
    sites->store();
}

void client__site_manager__Impl::cancel()
{
    if (closing)
        return;
    closing = true;
    setEnabled(false);
    fade_out();
}

void client__site_manager__Impl::prompt_rename(client__site_manager__Impl& dialog,
                                               const CStdStr<wchar_t>& old, const validator& check,
                                               const apply& take)
{
    // A guarded pointer, because the form dies with the dialog if the dialog is destroyed during
    // the modal run.
    QPointer<rename_form> form = new rename_form(&dialog);
    form->setWindowTitle(QString::fromStdWString(L"Rename \"" + std::wstring(old) + L"\""));
    const QRect inside = nana__center_rect(dialog, 500, 65);
    form->setGeometry(QRect(dialog.mapToGlobal(inside.topLeft()), inside.size()));
    form->setFixedSize(500, 65);
    auto* label = new QLabel(QStringLiteral("site-name"), form);
    label->setGeometry(0, 0, 100, 25);
    auto* field = new QLineEdit(qs(old), form);
    field->setObjectName(QStringLiteral("name field"));
    field->setPlaceholderText(QStringLiteral("new site-name"));
    nana__arrange_row(*form, 100, 0, 25, {field});
    auto* ok = new QPushButton(QStringLiteral("Confirm"), form);
    auto* no = new QPushButton(QStringLiteral("Cancel"), form);
    style_button(*ok, color__good(), nana__contrast_color(color__good()));
    style_button(*no, color__bad(), nana__contrast_color(color__bad()));
    nana__arrange_row(*form, 0, form->height() - 40, 40, {ok, no});
    rename_form* f = form.data();
    QObject::connect(ok, &QPushButton::clicked, f, [f, field, check, &dialog] {
        if (f->closing)
            return;
        // On an error the message is shown and the form stays open for another try.
        const CStdStr<wchar_t> text = ss_trim(ws(field->text()));
        const CStdStr<wchar_t> error = check(text);
        if (!error.empty()) {
            dialog.prompts.ok(f, std::wstring(error));
            return;
        }
        f->closing = true;
        f->result = text;
        f->setEnabled(false);
        f->fade_out();
        // `take` runs only after the modal loop has ended, not from inside this handler.
        f->confirmed = true;
    });
    QObject::connect(no, &QPushButton::clicked, f, [f] {
        if (f->closing)
            return;
        f->closing = true;
        f->setEnabled(false);
        f->fade_out();
    });
    const client__site_manager__rename_hook hook = rename_hook();
    run_modal(*f, f->on_hidden, hook ? std::function<void()>([f, hook] { hook(*f); }) : nullptr);
    // Applies the name only when the form survived and was confirmed. Cancel or destruction leaves
    // the sites untouched.
    if (form && form->confirmed)
        take(form->result);
    // Deleting a null pointer does nothing, so this also covers a form that is already gone.
    delete form.data();
}

void client__site_manager__Impl::closeEvent(QCloseEvent* event)
{
    fade_out_on_close(event, closing);
}

void client__site_manager__Impl::hideEvent(QHideEvent* event)
{
    nana_FaderForm::hideEvent(event);
    // Ends `run` once a close or button has started the fade-out and the window has hidden.
    if (closing && on_hidden)
        on_hidden();
}

void client__site_manager__Impl::resizeEvent(QResizeEvent* event)
{
    nana_FaderForm::resizeEvent(event);
    // Lays out the bottom bar and the main panel again on every resize.
    layout();
}

void client__site_manager__Impl::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    nana__paint_background(painter, rect());
}

void client__site_manager__Impl::wheelEvent(QWheelEvent* event)
{
    event->accept();
}

bool client__site_manager__Impl::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == site_names && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Enter and Delete are consumed here, while every other key goes on to the list.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            open_for_edit(false);
            return true;
        }
        if (key == Qt::Key_Delete) {
            delete_selected();
            return true;
        }
        return false;
    }
    if (watched == site_names->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        if (!selected_names().empty())
            open_for_edit(false);
        // A double click is always consumed, but it opens a site only when something is selected.
        return true;
    }
    return nana_FaderForm::eventFilter(watched, event);
}

void client__site_manager__show(QWidget* owner, QUM__client_config& config)
{
    // On the heap: should the owner go during the modal run, it takes the
    // dialog with it, and the pointer tells.
    QPointer<client__site_manager__Impl> dialog = new client__site_manager__Impl(owner, config);
    dialog->run();
    // Deleting through the guarded pointer also covers a dialog that the owner has already
    // destroyed.
    delete dialog.data();
}

client__site_manager__hook client__site_manager__set_hook(client__site_manager__hook hook)
{
    // Returns the previous hook so that a caller can put it back afterwards.
    client__site_manager__hook previous = std::move(dialog_hook());
    dialog_hook() = std::move(hook);
    return previous;
}

client__site_manager__rename_hook
client__site_manager__set_rename_hook(client__site_manager__rename_hook hook)
{
    // Swaps in the rename hook in the same way and returns the previous one.
    client__site_manager__rename_hook previous = std::move(rename_hook());
    rename_hook() = std::move(hook);
    return previous;
}
