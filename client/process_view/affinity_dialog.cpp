/*
 * Builds a top-level picker with 64 CPU check boxes, preset from the given affinity flags, and a
 * Confirm/Cancel row whose tool tips list the given names. `exec` shows the window
 * application-modal and spins a local QEventLoop. `finish` sets `close_allowed`, which lets
 * `closeEvent` accept and quit that loop, and `exec` then returns which button was chosen. A
 * process-wide hook, swapped by `set_hook`, is queued to run once inside that loop, so code can
 * answer the dialog without a user. `result` reads the boxes back afterwards.
 */
#include "client/process_view/affinity_dialog.h"

#include "client/widgets/shown_text.h"
#include "client/widgets/ui_helpers.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QStringList>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>

namespace
{

// A function-local static: created on first use and shared by every dialog.
client__affinity_dialog::hook& current_hook()
{
    static client__affinity_dialog::hook h;
    return h;
}

// Sits behind the check boxes and fills its whole rect through nana__paint_background on every
// paint.
class gradient_panel : public QWidget
{
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        nana__paint_background(painter, rect());
    }
};

// Sets the button's background to the given colour and its text to the colour nana__contrast_color
// returns for that background.
void style_button(QPushButton& button, const QColor& background)
{
    button.setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; }")
                             .arg(background.name(), nana__contrast_color(background).name()));
}

} // namespace

// The old hook is moved out before the new one is stored, so the caller gets back exactly the hook
// it replaced and can restore it. An empty hook stops the automatic answer.
client__affinity_dialog::hook client__affinity_dialog::set_hook(hook h)
{
    hook previous = std::move(current_hook());
    current_hook() = std::move(h);
    return previous;
}

// A parentless window with a title bar and close box, kept on top. It is centred on the anchor's
// root window when nana__root_window returns one; otherwise Qt places it.
client__affinity_dialog::client__affinity_dialog(QWidget* anchor, const std::vector<byte_vector>& affinities,
                                                 uint32_t cpu_count, const std::wstring& names)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint),
      cpus(cpu_count)
{
    setWindowTitle(QStringLiteral("Specify Process Affinity"));
    setFixedSize(400, 400);
    if (QWidget* root = nana__root_window(anchor))
        move(nana__center_rect__screen(*root, 400, 400).topLeft());

    panel_a = new gradient_panel(this);
    panel_b = new QWidget(this);
    // There are always 64 boxes, whatever `cpu_count` is. Boxes at or past `cpu_count` are
    // disabled and never checked.
    for (int k = 0; k < 64; ++k) {
        auto* box = new QCheckBox(QString::number(k), panel_a);
        bool allowed = false;
        // A box starts checked when any entry of `affinities` has a nonzero flag at its index. For
        // example, with cpu_count 4 and affinities {{1,0,0,0},{0,0,1}}, boxes 0 and 2 are checked
        // and boxes 4 to 63 are disabled.
        for (const auto& flags : affinities)
            allowed = allowed || (size_t(k) < flags.size() && flags[size_t(k)] != 0);
        box->setChecked(uint32_t(k) < cpus && allowed);
        box->setEnabled(uint32_t(k) < cpus);
        boxes.push_back(box);
    }
    confirm_button = new QPushButton(QStringLiteral("Confirm"), panel_b);
    cancel_button = new QPushButton(QStringLiteral("Cancel"), panel_b);
    style_button(*confirm_button, color__good());
    style_button(*cancel_button, color__bad());
    // The names read as stored, as in the prompts: each line in its drawn
    // form (which marks line breaks), the lines then joined as the tip's own.
    auto tip = [&names](const wchar_t* heading) {
        // The heading becomes the first line and `names` is split on "\r\n". For example,
        // L"a\r\nb" yields the lines heading, a and b. Each line goes through shown_text__drawn
        // before they are joined with '\n' and passed to Qt::convertFromPlainText.
        QStringList lines =
            QString::fromStdWString(heading + std::wstring(L"\r\n") + names).split(QStringLiteral("\r\n"));
        for (QString& line : lines)
            line = shown_text__drawn(line);
        return Qt::convertFromPlainText(lines.join(u'\n'));
    };
    confirm_button->setToolTip(tip(L"Confirm affinity selection for processes:"));
    cancel_button->setToolTip(tip(L"Cancel affinity selection for processes:"));
    auto* row = new QHBoxLayout(panel_b);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(confirm_button, 1);
    row->addWidget(cancel_button, 1);
    // Both buttons go through `finish`, the step that lets `closeEvent` accept the close.
    connect(confirm_button, &QPushButton::clicked, this, [this] { finish(true); });
    connect(cancel_button, &QPushButton::clicked, this, [this] { finish(false); });
    // Places the panels once now; `resizeEvent` repeats this on every size change.
    layout();
}

client__affinity_dialog::~client__affinity_dialog() = default;

void client__affinity_dialog::layout()
{
    // The box panel takes everything above a 40-pixel button strip, with its height clamped at
    // zero.
    panel_a->setGeometry(0, 0, width(), std::max(height() - 40, 0));
    panel_b->setGeometry(0, height() - 40, width(), 40);
    layout_boxes();
}

// Box k goes to column k/16 and row k%16, each box a quarter of the width wide and 20 px tall. Box
// 17, for example, lands at x = w/4, y = 20.
void client__affinity_dialog::layout_boxes()
{
    const int w = panel_a->width();
    for (int k = 0; k < int(boxes.size()); ++k)
        boxes[size_t(k)]->setGeometry((w / 4) * (k / 16), 20 * (k % 16), w / 4, 20);
}

void client__affinity_dialog::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layout();
}

void client__affinity_dialog::closeEvent(QCloseEvent* event)
{
    // Closing from the title bar, or any close() before `finish`, is refused here.
    if (!close_allowed) {
        event->ignore();
        return;
    }
    event->accept();
    // An accepted close ends the loop that `exec` is waiting in, if one is running.
    if (running_loop)
        running_loop->quit();
}

void client__affinity_dialog::finish(bool confirm)
{
    // Must be set before close(), or `closeEvent` would ignore the close.
    close_allowed = true;
    confirmed = confirm;
    close();
}

bool client__affinity_dialog::exec()
{
    setWindowModality(Qt::ApplicationModal);
    show();
    QEventLoop loop;
    running_loop = &loop;
    // The hook is queued on a zero timer so it runs only once `loop.exec()` is spinning. It checks
    // the hook again because it may have been swapped in the meantime.
    if (current_hook()) {
        QTimer::singleShot(0, this, [this] {
            if (current_hook())
                current_hook()(*this);
        });
    }
    // If `finish` has already run, no later close would quit the loop, so the loop is skipped.
    if (!close_allowed)
        loop.exec();
    // Cleared so that a later `closeEvent` never quits a loop that no longer exists.
    running_loop = nullptr;
    return confirmed;
}

byte_vector client__affinity_dialog::result() const
{
    // The vector has min(cpus, 64) entries: cpus 8 gives 8 flags, and cpus 0 gives an empty
    // vector.
    byte_vector flags(std::min<size_t>(cpus, 64), 0);
    for (size_t k = 0; k < flags.size(); ++k)
        flags[k] = boxes[k]->isChecked() ? 1 : 0;
    return flags;
}
