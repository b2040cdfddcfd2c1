/*
 * Builds the connect dialog and runs it modally: a stored-site chooser, address and passphrase
 * fields, a show-passphrase box and Confirm/Cancel buttons laid out in fixed rows on a fading
 * window. Choosing a site only copies its address and passphrase into the fields. Confirm writes
 * the fields into the configuration, starts the fade-out and calls the connect callback; Cancel
 * only fades out. The closing flag lets only the first of these actions take effect.
 * client__connect_dialog__run places the dialog, runs a local event loop until hideEvent's
 * deferred on_closed fires or the dialog is destroyed, then deletes it.
 */
#include "client/app/connect_dialog.h"

#include "client/config/client_config.h"
#include "client/widgets/ui_helpers.h"
#include "foundation/std_str.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

namespace
{

// Captions for the show box; toggle_mask swaps them so the box always names the current state of
// the passphrase field.
const QString hidden_caption = QStringLiteral("passphrase hidden [click to show]");
const QString shown_caption = QStringLiteral("passphrase shown [click to hide]");
// Rows sit at y = 0, 25, 50 and 75: chooser, address, passphrase, then the show box.
constexpr int row_height = 25;
// The buttons fill the bottom strip, so they start at y = 140 - 40 = 100.
constexpr int button_height = 40;

// A function-local static exists on first use whatever the initialisation order; it is empty until
// a test installs a hook, so run skips it.
client__connect_dialog__hook& test_hook()
{
    static client__connect_dialog__hook hook;
    return hook;
}

// The text colour comes from nana__contrast_color so the label stays readable on the good/bad
// background.
QString button_style(const QColor& background)
{
    return QStringLiteral("QPushButton { background-color: %1; color: %2; border: none; }")
        .arg(background.name(), nana__contrast_color(background).name());
}

QString wide(const std::wstring& text)
{
    return QString::fromStdWString(text);
}

} // namespace

client__connect_dialog::client__connect_dialog(QWidget* owner, QUM__client_config& config,
                                               std::function<void()> do_connect)
    : nana_FaderForm(owner,
                     Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      configuration(config), connect_now(std::move(do_connect))
{
    // The sites must be unpacked before the chooser is filled from their names.
    sites.unpack(configuration);
    setFixedSize(client__connect_dialog__width, client__connect_dialog__height);
    setWindowTitle(QStringLiteral("Connect Login-Settings"));

    chooser = new QComboBox(this);
    address = new QLineEdit(this);
    passphrase = new QLineEdit(this);
    confirm = new QPushButton(QStringLiteral("Confirm"), this);
    cancel = new QPushButton(QStringLiteral("Cancel"), this);

    chooser->setEditable(false);
    for (const CStdStr<wchar_t>& name : sites.names())
        chooser->addItem(wide(name));
    // No site is loaded until the user picks one: filling the list must not
    // overwrite the fields.
    chooser->setPlaceholderText(QStringLiteral("No selection"));
    // QComboBox::activated fires only on a user's choice, not on this index change, so load_site
    // never runs during construction.
    chooser->setCurrentIndex(-1);
    connect(chooser, &QComboBox::activated, this, [this](int index) { load_site(index); });

    closing = false;
    show_box = new QCheckBox(QStringLiteral("show passphrase"), this);
    connect(show_box, &QCheckBox::toggled, this, [this] { toggle_mask(); });
    // An asterisk for every character while hidden, whatever the style draws.
    passphrase->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    // Applies the initial unchecked state: password echo and the hidden caption.
    toggle_mask();

    chooser->setToolTip(
        QStringLiteral("Select a site to load its address and passphrase to the fields below.\n\n-Be "
                       "aware that any changes after loading a site are temporary.\n(meaning you "
                       "cannot edit a site from this dialog)"));
    address->setPlaceholderText(QStringLiteral("address:port"));
    passphrase->setPlaceholderText(QStringLiteral("passphrase"));
    address->setToolTip(QStringLiteral("format: *Server IP* : *Port Number*"));
    passphrase->setToolTip(QStringLiteral("Enter your encryption-passphrase for the server here"));

    const QString label_texts[3] = {QStringLiteral("load site"), QStringLiteral("address"),
                                    QStringLiteral("passphrase")};
    // Labels fill a 100-pixel column; the fields start at x = 100 on the same rows.
    for (int i = 0; i < 3; ++i) {
        labels[i] = new QLabel(label_texts[i], this);
        nana__set_rect(*labels[i], 0, i * row_height, 100, row_height);
    }
    nana__arrange_row(*this, 100, 0, row_height, {chooser});
    nana__arrange_row(*this, 100, row_height, row_height, {address});
    nana__arrange_row(*this, 100, 2 * row_height, row_height, {passphrase});
    nana__arrange_row(*this, 0, 3 * row_height, row_height, {show_box});
    nana__arrange_row(*this, 0, client__connect_dialog__height - button_height, button_height,
                      {confirm, cancel});

    // The fields start from the configuration's current values, so Cancel leaves both exactly as
    // they were.
    address->setText(wide(configuration.dst_address.value));
    passphrase->setText(wide(configuration.passphrase.value));

    connect(confirm, &QPushButton::clicked, this, [this] { OnConfirm(); });
    connect(cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
    confirm->setStyleSheet(button_style(color__good()));
    cancel->setStyleSheet(button_style(color__bad()));
}

client__connect_dialog::~client__connect_dialog() = default;

void client__connect_dialog::load_site(int index)
{
    // Rejects -1 (no selection) and any index past the list.
    if (index < 0 || index >= chooser->count())
        return;
    const QString name = chooser->itemText(index);
    // The site is looked up by its shown name, converted back to wide text.
    const SiteManager__entry site = sites.get(CStdStr<wchar_t>(name.toStdWString()));
    address->setText(wide(site.address));
    passphrase->setText(wide(site.passphrase));
    // The title names the loaded site; edits made afterwards only live in the fields.
    setWindowTitle(QStringLiteral("Connect to site \"%1\"").arg(name));
}

void client__connect_dialog::toggle_mask()
{
    const bool shown = show_box->isChecked();
    show_box->setText(shown ? shown_caption : hidden_caption);
    passphrase->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
}

void client__connect_dialog::OnConfirm()
{
    // A second click while the dialog fades out must not store again or connect twice.
    if (closing)
        return;
    closing = true;
    // The fields are Unicode text; the configuration keeps it as wide text, so a
    // passphrase outside ASCII reaches the channel key unchanged.
    configuration.dst_address.set(CStdStr<wchar_t>(address->text().toStdWString()));
    configuration.passphrase.set(CStdStr<wchar_t>(passphrase->text().toStdWString()));
    // Disabling blocks further input during the fade, before the callback runs.
    setEnabled(false);
    fade_out();
    // Starts the connection and returns at once: the GUI thread never waits
    // for the network.
    if (connect_now)
        connect_now();
}

void client__connect_dialog::OnCancel()
{
    if (closing)
        return;
    closing = true;
    setEnabled(false);
    fade_out();
}

void client__connect_dialog::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Only the background is painted here; the child widgets draw on top of it.
    nana__paint_background(painter, rect());
}

void client__connect_dialog::closeEvent(QCloseEvent* event)
{
    // The close box goes to the fader form's helper together with the same closing flag that
    // Confirm and Cancel set.
    fade_out_on_close(event, closing);
}

void client__connect_dialog::hideEvent(QHideEvent* event)
{
    nana_FaderForm::hideEvent(event);
    // The fade-out hides the dialog last; once closing, that is its end.
    if (closing && on_closed)
        QTimer::singleShot(0, this, [this] {
            // Checked again because on_closed may have been cleared before the timer fires.
            if (on_closed)
                on_closed();
        });
}

void client__connect_dialog__run(QWidget* owner, QUM__client_config& config, std::function<void()> do_connect)
{
    // The QPointer turns null if the dialog is destroyed elsewhere, for example together with its
    // owner.
    QPointer<client__connect_dialog> dialog =
        new client__connect_dialog(owner, config, std::move(do_connect));
    const int w = client__connect_dialog__width, h = client__connect_dialog__height;
    if (owner) {
        // The centred rectangle is in the owner's coordinates; the dialog is a top-level window,
        // so the point is mapped to global.
        const QRect inside = nana__center_rect(*owner, w, h);
        dialog->move(owner->mapToGlobal(inside.topLeft()));
    } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // Without an owner the dialog is centred on the primary screen: on a 1920 x 1040 available
        // area the centre is (959, 519), so the 500 x 140 rectangle's top-left becomes (710, 450).
        QRect place(0, 0, w, h);
        place.moveCenter(screen->availableGeometry().center());
        dialog->move(place.topLeft());
    }
    // With an owner only that window is blocked; without one, the whole application is.
    dialog->setWindowModality(owner ? Qt::WindowModal : Qt::ApplicationModal);

    QEventLoop loop;
    // Captures by reference are valid because loop and dialog live until run returns, and run
    // cannot return before loop.exec does.
    dialog->on_closed = [&loop, &dialog] {
        dialog->close();
        loop.quit();
    };
    // Also ends the loop if the dialog is destroyed without fading out.
    QObject::connect(dialog, &QObject::destroyed, &loop, &QEventLoop::quit);
    dialog->fade_in();
    // The hook is copied into the timer, so a later set_hook does not change this run; the dialog
    // as context and the null check skip it if the dialog is gone.
    if (const client__connect_dialog__hook hook = test_hook())
        QTimer::singleShot(0, dialog, [dialog, hook] {
            if (dialog)
                hook(*dialog);
        });
    // Ends when the dialog has faded out, when it goes with its owner, or when
    // the application leaves its loops.
    loop.exec();
    // data() is null if the dialog was already destroyed, and deleting null does nothing.
    delete dialog.data();
}

client__connect_dialog__hook client__connect_dialog__set_hook(client__connect_dialog__hook hook)
{
    // The old hook is moved out before the new one is stored, so the caller can restore it.
    client__connect_dialog__hook previous = std::move(test_hook());
    test_hook() = std::move(hook);
    return previous;
}
