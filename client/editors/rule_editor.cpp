/*
 * The rule editor window: a fading top-level form holding a scrollable column of inputs for one
 * process_rule. load_rule fills the inputs from a rule. get_rule reads them back into a fresh
 * rule. Confirm passes that rule, with its type and the loaded name, to the apply callback, and
 * fades out only when the callback returns true. Cancel and the close button compare the inputs
 * with the loaded rule and ask before discarding. The divider box and the enabled, inherit and
 * criteria inputs keep each other in step through connections that are dropped while one side
 * changes the other.
 */
#include "client/editors/rule_editor.h"

#include "client/editors/rule_editor__impl.h"
#include "client/widgets/color_picker.h"
#include "client/widgets/nana_scrollable.h"
#include "client/widgets/simple_blitter.h"
#include "client/widgets/ui_helpers.h"
#include "foundation/folders.h"
#include "foundation/os_helpers.h"
#include "foundation/sync.h"
#include "foundation/text.h"
#include "protocol/rule_path_form.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cstdint>

namespace
{

QString qs(const CStdStr<wchar_t>& text)
{
    return QString::fromStdWString(text);
}

CStdStr<wchar_t> ws(const QString& text)
{
    return text.toStdWString();
}

// Converted to rich text so the tooltip keeps the strings' line breaks and escapes characters such
// as "<".
QString tip(const wchar_t* text)
{
    return Qt::convertFromPlainText(QString::fromWCharArray(text));
}

const wchar_t T1[] =
    L"The \"Rule Name\" is the display-name assigned to a rule.\n\n-This can be anything that you want "
    L"it to be, yet must be a unique identifier for the rule.";
const wchar_t T2[] = L"If checked, this item will function as a divider.\n\n-A divider is an inactive-rule "
                     L"for display only and "
                     L"setting the color of those underneath it.\n-Checking or unchecking this checkbox will "
                     L"make changes to other "
                     L"fields.\n\n** The criteria field is wiped on switching a rule to a divider.";
const wchar_t T3[] =
    L"If checked, color will be inheritted from the parent rule (some higher rule in the list).\n\n-In "
    L"otherwords, to explicitly specify a color this must be \"unchecked\".";
const wchar_t T4[] =
    L"If checked, the rule is enabled.\n\n-A rule can be disabled to temporarily pass over it rather "
    L"than permanently deleting it.";
const wchar_t T5[] =
    L"If checked, an application must use OpenGL, Direct3D, or Vulkan in order to trigger the "
    L"rule.\n\n-This type of logic can be used to auto-exclude some game launchers from a wildcard "
    L"match.";
const wchar_t T6[] =
    L"Defines restrictions on when a rule is matched.\n\n-A foreground rule may be useful to allow "
    L"power-savings when a game is minimized.";
const wchar_t T7[] =
    L"Traits of this rule can be applied repeatedly or a single-time.\n\n-In some cases a process may "
    L"change its own priority constantly.\n-You can alter the operation mode to prevent fighting "
    L"these processes.";
const wchar_t T8[] =
    L"Specifies an initial delay (ms) before a rule applies affinity or priority.\n\n-Only has an "
    L"effect when \"Constant\" operation mode is not set.\n-It may be useful for some games that make "
    L"changes to their process at startup.\nexpected: unsigned-integer";
const wchar_t T9[] =
    L"Opens a File-Browser for adding inactive processes to this rule.\n\n-The right-click menu from "
    L"the process-pane is probably easier for running tasks.\n-Please note that this option does not "
    L"currently support browsing files remotely on the server!";
const wchar_t T10[] =
    L"Contains a list of process names or paths that this rule applies to.\n\nEntries may contain "
    L"rules that use \"*\" wildcards in their match.\neg, C:/Steam/SteamApps/common/*.exe";
const wchar_t T11[] = L"If checked, this rule will make changes to process affinity when it's evaluated.";
const wchar_t T12[] = L"If checked, this rule will make changes to process priority when it's evaluated.";
const wchar_t T13[] = L"Specifies a priority level to assign to any processes matched by this rule.";
const wchar_t T14[] =
    L"If this rule is evaluates true, then the Pacekeeper module will be started.\n\n-You might want "
    L"to check this if a game is giving you trouble.";

// The order here is the order of the Target Priority list in class mode, from idle up to realtime.
const uint32_t priority_classes[] = {priority_class__idle,   priority_class__below_normal,
                                     priority_class__normal, priority_class__above_normal,
                                     priority_class__high,   priority_class__realtime};

void style_button(QPushButton& button, const QColor& background)
{
    const QColor text = nana__contrast_color(background);
    button.setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; }")
                             .arg(background.name(), text.name()));
}

// A bad value shows white text on red; a good one shows black text on white.
void set_field_colors(QLineEdit& field, bool bad)
{
    QPalette palette = field.palette();
    palette.setColor(QPalette::Base, bad ? QColor(200, 0, 0) : QColor(255, 255, 255));
    palette.setColor(QPalette::Text, bad ? QColor(255, 255, 255) : QColor(0, 0, 0));
    field.setPalette(palette);
}

// Replaces the items, keeps the box choose-only and shows `shown`; a shown
// text outside the list is added as an extra item so the stored value stays
// visible and comes back unchanged.
void fill_combo(QComboBox& box, const QStringList& items, const QString& shown)
{
    // Keeps the box's change signals quiet while it is emptied and refilled, so the transient
    // states are not reported.
    const QSignalBlocker block(&box);
    box.clear();
    box.setEditable(false);
    box.addItems(items);
    if (box.findText(shown) < 0)
        box.addItem(shown);
    // findText returns -1 for a missing item; the previous line makes sure shown exists, so the
    // index is valid here.
    box.setCurrentIndex(box.findText(shown));
}

// Unlike fill_combo, this keeps the current items and does not block signals.
void show_in_combo(QComboBox& box, const QString& shown)
{
    if (box.findText(shown) < 0)
        box.addItem(shown);
    box.setCurrentIndex(box.findText(shown));
}

SimpleBlitter* make_header(QWidget* parent, const wchar_t* text)
{
    auto* header = new SimpleBlitter(parent);
    header->set_bgcolor(QColor(0, 0, 0));
    header->set_fgcolor(QColor(255, 255, 255));
    header->set_font_size(12);
    header->set_centered(true);
    header->set_text(std::wstring(text));
    return header;
}

QCheckBox* make_checkbox(QWidget* parent, const wchar_t* caption, const wchar_t* tooltip)
{
    auto* box = new QCheckBox(QString::fromWCharArray(caption), parent);
    if (tooltip)
        box->setToolTip(tip(tooltip));
    return box;
}

// A labelled row: the caption at least 150 pixels wide (wider when its text
// needs it; build_rows lines the rows up) on the left, the input taking the rest.
template <typename W>
QWidget* make_setting_row(QWidget* parent, const wchar_t* caption, const wchar_t* tooltip, W*& input)
{
    auto* row = new QWidget(parent);
    auto* label = new QLabel(QString::fromWCharArray(caption), row);
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(QStringLiteral("setting_row_label"));
    // 150 pixels is only the floor. build_rows later widens every row label to the widest one.
    label->setFixedWidth(std::max(150, label->sizeHint().width()));
    input = new W(row);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(label);
    layout->addWidget(input, 1);
    label->setToolTip(tip(tooltip));
    input->setToolTip(tip(tooltip));
    return row;
}

// Turns of the wheel over the editor's inputs scroll the editor instead.
class wheel_forwarder : public QObject
{
  public:
    wheel_forwarder(QObject* parent, nana_scrollable& target) : QObject(parent), scroll(target) {}

  protected:
    // Returning true stops the wheel event from reaching the input itself. A combo box under the
    // pointer therefore keeps its value, and the criteria box does not scroll.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::Wheel)
            return false;
        scroll.OnWheel(static_cast<QWheelEvent*>(event));
        event->accept();
        return true;
    }

  private:
    nana_scrollable& scroll;
};

QColor color_of(const std::array<double, 4>& c)
{
    // Clamps each channel to 0..255 and truncates it: 300.5 gives 255, 127.9 gives 127, and a
    // negative or NaN value gives 0. The fourth element is not used.
    auto channel = [](double v) { return v > 0 ? (v >= 255 ? 255 : int(v)) : 0; };
    return QColor(channel(c[0]), channel(c[1]), channel(c[2]));
}

} // namespace

bool process_rule__is_divider(const process_rule& rule)
{
    // A divider has no flag of its own. It is any rule that is disabled, not inheriting colour and
    // has empty criteria text, which is exactly the state __is_divider__OnChecked sets.
    return !rule.enabled && !rule.inherit_colour && rule.text().empty();
}

// Accepts only values up to 2147483647. Leading zeros are dropped first, so "000" becomes empty
// and passes as 0.
bool rule_editor__delay_acceptable(const CStdStr<wchar_t>& text)
{
    if (!ss_is_integer(text, false))
        return false;
    // The conversion saturates, so a value at the limit may be one beyond it.
    const CStdStr<wchar_t> t = ss_trim(text);
    if (t.size() > 2 && t[0] == L'0' && (t[1] == L'x' || t[1] == L'X')) {
        CStdStr<wchar_t> digits = t.substr(2);
        digits.erase(0, std::min(digits.find_first_not_of(L'0'), digits.size()));
        // With leading zeros gone, eight hex digits fit only if the first is 0..7, since letters
        // sort above '7'. "0x7FFFFFFF" passes; "0x80000000" fails.
        return digits.size() < 8 || (digits.size() == 8 && digits[0] <= L'7');
    }
    CStdStr<wchar_t> digits = t;
    digits.erase(0, std::min(digits.find_first_not_of(L'0'), digits.size()));
    // Strings of equal length compare digit by digit as numbers do: "2147483648" is greater than
    // the limit, "2147483647" is not.
    return digits.size() < 10 || (digits.size() == 10 && digits <= CStdStr<wchar_t>(L"2147483647"));
}

client__rule_editor__Impl::client__rule_editor__Impl(client__rule_editor__apply apply_fn)
    : nana_FaderForm(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                  Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint),
      apply(std::move(apply_fn))
{
    setWindowTitle(QStringLiteral("Rule Editor"));
    setMinimumSize(300, 100);
    // The window is 600x700, centred on the primary screen's available area; without a screen it
    // stays at the origin.
    QRect area(0, 0, 600, 700);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        area.moveCenter(screen->availableGeometry().center());
    setGeometry(area);
    // The default chooser opens a local file dialog; set_file_chooser replaces it.
    file_chooser = [](QWidget* owner, const QString& start) {
        return QFileDialog::getOpenFileName(owner, QString(), start, QStringLiteral("All Files (*)"));
    };

    bar = new QWidget(this);
    bar->setAutoFillBackground(true);
    confirm_button = new QPushButton(QStringLiteral("Confirm"), bar);
    cancel_button = new QPushButton(QStringLiteral("Cancel"), bar);
    style_button(*confirm_button, color__good());
    style_button(*cancel_button, color__bad());
    confirm_button->setToolTip(tip(L"Save the rule addition or edit, and close the editor."));
    cancel_button->setToolTip(tip(L"Close the editor without making any changes."));
    auto* bar_layout = new QHBoxLayout(bar);
    bar_layout->setContentsMargins(0, 0, 0, 0);
    bar_layout->setSpacing(0);
    bar_layout->addWidget(confirm_button, 1);
    bar_layout->addWidget(cancel_button, 1);

    // The scroll area starts below the 35-pixel status strip; layout() sets its real size.
    scroll = std::make_unique<nana_scrollable>(this, QRect(0, 35, 600, 625));
    // The member shares the class's name, so "::" is needed to name the class. Its parent is the
    // window, which owns it.
    wheel_forwarder = new ::wheel_forwarder(this, *scroll);
    status = new SimpleBlitter(this);
    status->set_font_size(14);
    status->set_centered(true);
    status->set_text("INIT");
    status->setToolTip(tip(L"Shows what the current editor window is working on."));
    // Must run before the connects below, which use widgets such as browse_button and
    // affinity_presets that build_rows creates.
    build_rows();
    scroll->set_scroll_step(25);
    scroll->gradient(color__gradient_top(), color__gradient_bottom(), true);

    connect(confirm_button, &QPushButton::clicked, this, [this] {
        if (confirm())
            fade_out();
    });
    connect(cancel_button, &QPushButton::clicked, this, [this] { cancel(); });
    connect(browse_button, &QPushButton::clicked, this, [this] { browse_executable(); });
    // The preset index follows preset_list. 0 checks all boxes, 1 checks boxes 0, 2, 4 and so on,
    // 2 checks the odd ones, and 3 matches no case, so it clears them all.
    for (size_t preset = 0; preset < affinity_presets.size(); ++preset) {
        connect(affinity_presets[preset], &QPushButton::clicked, this, [this, preset] {
            for (size_t i = 0; i < affinity_boxes.size(); ++i)
                affinity_boxes[i]->setChecked(preset == 0 || (preset == 1 && i % 2 == 0) ||
                                              (preset == 2 && i % 2 == 1));
        });
    }
    connect(name_field, &QLineEdit::textChanged, this, [this] { validate__name(); });
    connect(delay, &QLineEdit::textChanged, this, [this] { validate__delay(); });
    bind_divider_handler();
    __is_divider__bind_callbacks();

    // Fills the three combo boxes before the first layout; the window starts in priority-class
    // mode.
    set_priority_mode(true);
    layout();
    validate__name();
    validate__delay();
}

client__rule_editor__Impl::~client__rule_editor__Impl()
{
    // The picker's strip lives on the scroll area's panel: it goes first.
    color_picker.reset();
    scroll.reset();
}

void client__rule_editor__Impl::build_rows()
{
    QWidget* inner = &scroll->panel__inner();
    struct row {
        QWidget* widget;
        int height;
    };
    std::vector<row> rows;
    // A row is 25 pixels high unless a height is given.
    auto add = [&](QWidget* w, int h = 25) { rows.push_back({w, h}); };

    add(make_setting_row(inner, L"Rule Name", T1, name_field));
    add(make_header(inner, L"Type"));
    add(is_divider = make_checkbox(inner, L"Is Divider", T2));
    add(make_header(inner, L"Colors"));
    color_picker = std::make_unique<nana__color_picker>(inner, L"background", 200, QColor(200, 200, 200));
    add(color_picker->handle());
    add(inherit_color = make_checkbox(inner, L"Inherit Color", T3));
    add(make_header(inner, L"General"));
    add(enabled = make_checkbox(inner, L"Enable Rule", T4));
    add(require_3d = make_checkbox(inner, L"Only applies if process uses 3D API", T5));
    add(make_setting_row(inner, L"Scope", T6, scope));
    add(make_setting_row(inner, L"Operation Mode", T7, trigger));
    add(make_setting_row(inner, L"Delay before starting (ms)", T8, delay));
    add(make_header(inner, L"Process Match"));
    browse_button = new QPushButton(QStringLiteral("File-Browser (LOCAL PC)"), inner);
    style_button(*browse_button, QColor(184, 134, 11));
    browse_button->setToolTip(tip(T9));
    add(browse_button);
    criteria = new QPlainTextEdit(inner);
    criteria->setToolTip(tip(T10));
    add(criteria, 200);
    add(make_header(inner, L"Affinity"));
    add(apply_affinity = make_checkbox(inner, L"Apply Affinity", T11));

    auto* presets = new QWidget(inner);
    auto* presets_layout = new QHBoxLayout(presets);
    presets_layout->setContentsMargins(0, 0, 0, 0);
    presets_layout->setSpacing(0);
    const struct {
        const wchar_t* caption;
        QColor color;
        const wchar_t* tooltip;
    } preset_list[] = {{L"all", QColor(143, 188, 143), L"Check every affinity"},
                       {L"even", QColor(72, 61, 139), L"Check every other affinity -- evens"},
                       {L"odd", QColor(47, 79, 79), L"Check every other affinity -- odds"},
                       {L"none", QColor(0, 0, 0), L"Uncheck all"}};
    for (const auto& p : preset_list) {
        auto* button = new QPushButton(QString::fromWCharArray(p.caption), presets);
        style_button(*button, p.color);
        button->setToolTip(tip(p.tooltip));
        presets_layout->addWidget(button, 1);
        affinity_presets.push_back(button);
    }
    add(presets);

    auto* grid_panel = new QWidget(inner);
    auto* grid = new QGridLayout(grid_panel);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    // Four columns of 16 boxes: box i goes to row i % 16 and column i / 16, so box 17 sits at row
    // 1, column 1.
    for (unsigned i = 0; i < 64; ++i) {
        auto* box = new QCheckBox(qs(ssformat(L"%u", i)), grid_panel);
        affinity_boxes.push_back(box);
        grid->addWidget(box, int(i % 16), int(i / 16));
    }
    add(grid_panel, 400);

    add(make_header(inner, L"Priority"));
    add(apply_priority = make_checkbox(inner, L"Apply Priority", T12));
    add(make_setting_row(inner, L"Target Priority", T13, target_priority));
    add(make_header(inner, L"Pacekeeper"));
    add(pacekeeper = make_checkbox(inner, L"GPU Pacekeeper", T14));

    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (const auto& r : rows) {
        r.widget->setFixedHeight(r.height);
        column->addWidget(r.widget);
    }
    // The rows keep their fixed heights, and the stretch takes any leftover space below them.
    column->addStretch(1);

    // The criteria box's viewport is listed too, because a QPlainTextEdit receives wheel events on
    // its viewport.
    for (QWidget* input : std::initializer_list<QWidget*>{name_field, scope, trigger, delay, criteria,
                                                          criteria->viewport(), target_priority})
        scroll_wheel_from(input);
    // The inputs of the labelled rows start in one column.
    const QList<QLabel*> labels = inner->findChildren<QLabel*>(QStringLiteral("setting_row_label"));
    int label_width = 0;
    for (const QLabel* label : labels)
        label_width = std::max(label_width, label->width());
    for (QLabel* label : labels)
        label->setFixedWidth(label_width);

    // Over the colour strip too: a turn meant for the page must not change
    // the rule's colour.
    scroll_wheel_from(color_picker->handle());
    for (QWidget* part : color_picker->handle()->findChildren<QWidget*>())
        scroll_wheel_from(part);
}

void client__rule_editor__Impl::scroll_wheel_from(QWidget* widget)
{
    widget->installEventFilter(wheel_forwarder);
}

void client__rule_editor__Impl::layout()
{
    // The status strip is 35 pixels high, the button bar 40, and the scroll area gets the rest.
    // With height 700 the view is 625 high and the bar's top is at 660. Below 76 pixels the scroll
    // area is hidden and the bar sits right under the status strip.
    const int w = width();
    const int h = height();
    status->setGeometry(0, 0, w, 35);
    int bar_top = 35;
    if (h - 75 < 1) {
        scroll->panel__outer().hide();
    } else {
        scroll->panel__outer().setGeometry(0, 35, w, h - 75);
        scroll->panel__outer().show();
        bar_top = h - 40;
        int content_width = w;
        const int bar = int(scroll->scrollbar_size());
        // When the content is taller than the view, the scroll bar needs room, so the content
        // narrows by the bar's width.
        if (h - 75 < rule_editor__content_height && content_width >= bar)
            content_width -= bar;
        scroll->set_content_size(QSize(content_width, rule_editor__content_height));
    }
    bar->setGeometry(0, bar_top, w, 40);
}

void client__rule_editor__Impl::resizeEvent(QResizeEvent* event)
{
    nana_FaderForm::resizeEvent(event);
    layout();
}

// Wheel turns that reach the window itself are consumed here and not passed on to the base form.
void client__rule_editor__Impl::wheelEvent(QWheelEvent* event)
{
    event->accept();
}

// Unless allow_close has been set, closing is refused and cancel() decides. cancel() may then fade
// the window out instead of closing it.
void client__rule_editor__Impl::closeEvent(QCloseEvent* event)
{
    if (allow_close) {
        event->accept();
        return;
    }
    event->ignore();
    cancel();
}

// Also resets Scope to "foreground" and Operation Mode to "constantly". The priority list holds
// either the class names, defaulting to "Normal", or the values -20..19, defaulting to "0".
void client__rule_editor__Impl::set_priority_mode(bool is_class)
{
    priority_is_class = is_class;
    fill_combo(*scope, {"foreground", "background", "both"}, QStringLiteral("foreground"));
    fill_combo(*trigger, {"startup", "constantly"}, QStringLiteral("constantly"));
    QStringList levels;
    if (is_class) {
        for (uint32_t c : priority_classes)
            levels << qs(priority_class__to_name(c));
        fill_combo(*target_priority, levels, QStringLiteral("Normal"));
    } else {
        for (int i = -20; i <= 19; ++i)
            levels << QString::number(i);
        fill_combo(*target_priority, levels, QStringLiteral("0"));
    }
}

void client__rule_editor__Impl::bind_divider_handler()
{
    divider_connection = connect(is_divider, &QCheckBox::toggled, this,
                                 [this](bool checked) { __is_divider__OnChecked(checked); });
}

void client__rule_editor__Impl::load_rule(const process_rule& rule, uint8_t type,
                                          const CStdStr<wchar_t>& name)
{
    // Setting is_divider below must not prompt or wipe the criteria, so its handler is off during
    // the load. The scope_exit reconnects it on every way out of this method.
    disconnect(divider_connection);
    const scope_exit rebind([this] { bind_divider_handler(); });

    loaded_rule = rule;
    rule_type = type;
    loaded_name = ss_trim(name);
    const wchar_t* type_word = type == client__rule_editor__rule_type::parallel ? L"parallel" : L"top-down";
    if (!loaded_name.empty())
        status->set_text(std::wstring(L"Editing existing ") + type_word + L" rule \"" +
                         std::wstring(loaded_name) + L"\"");
    else
        status->set_text(std::wstring(L"Creating new ") + type_word + L" rule");

    // The mode is chosen from the rule before the inputs are filled, so the priority list matches
    // the value shown.
    set_priority_mode(process_rule__priority_is_class(rule));

    CStdStr<wchar_t> shown_name = rule.name;
    // The name field is one line, so line breaks are dropped from the shown name.
    shown_name.Replace(L"\r", L"");
    shown_name.Replace(L"\n", L"");
    name_field->setText(qs(shown_name));
    enabled->setChecked(rule.enabled != 0);
    require_3d->setChecked(rule.only_3d != 0);
    const CStdStr<wchar_t> scope_text = process_rule__scope_to_text(rule.scope);
    // A value that converts to empty text shows as "both", or as "constantly" for the trigger
    // below.
    show_in_combo(*scope, scope_text.empty() ? QStringLiteral("both") : qs(scope_text));
    const CStdStr<wchar_t> trigger_text = process_rule__trigger_to_text(rule.trigger);
    show_in_combo(*trigger, trigger_text.empty() ? QStringLiteral("constantly") : qs(trigger_text));
    delay->setText(qs(ssformat(L"%u", rule.delay)));
    criteria->setPlainText(qs(rule.text()));
    apply_affinity->setChecked(rule.apply_affinity != 0);
    for (size_t i = 0; i < affinity_boxes.size(); ++i)
        affinity_boxes[i]->setChecked(i < rule.affinity_flags.size() && rule.affinity_flags[i] != 0);
    apply_priority->setChecked(rule.apply_priority != 0);
    if (priority_is_class) {
        CStdStr<wchar_t> text = priority_class__to_name(uint32_t(rule.target_priority));
        // A class value with no name falls back to Normal.
        if (text == L"UNKNOWN")
            text = priority_class__to_name(priority_class__normal);
        show_in_combo(*target_priority, qs(text));
    } else {
        // The stored value is read as signed, so a value get_rule saved from "-5" shows as "-5"
        // again.
        show_in_combo(*target_priority, QString::number(int64_t(rule.target_priority)));
    }
    pacekeeper->setChecked(rule.pacekeeper != 0);
    is_divider->setChecked(process_rule__is_divider(rule));
    inherit_color->setChecked(rule.inherit_colour != 0);
    color_picker->set_color(color_of(rule.colour));

    // The large negative step scrolls back to the top for the new rule.
    scroll->scroll_by(-9999999);
    fade_in();
}

void client__rule_editor__Impl::add_process(const CStdStr<wchar_t>& name)
{
    const CStdStr<wchar_t> t = ss_trim(name);
    if (t.empty())
        return;
    const CStdStr<wchar_t> text = ws(criteria->toPlainText());
    const auto parts = ss_split(ss_normalize_newlines(text), L"\n", false, -1);
    for (const auto& part : parts) {
        const CStdStr<wchar_t> trimmed = ss_trim(part);
        if (trimmed.empty())
            continue;
        // In priority-class mode names match regardless of case; otherwise they must match
        // exactly. A name already present leaves the text as it is.
        const bool same = priority_is_class ? ssicmp(trimmed.c_str(), t.c_str()) == 0 : trimmed == t;
        if (same)
            return;
    }
    CStdStr<wchar_t> appended = text;
    // A separating newline goes in only when the last piece of the split is non-empty. Empty text
    // gets the name with nothing before it.
    if (!parts.empty() && !parts.back().empty())
        appended += L"\n";
    appended += t;
    criteria->setPlainText(qs(appended));
}

void client__rule_editor__Impl::get_rule(process_rule& out) const
{
    // Starts from a default-constructed rule, so anything the inputs do not set takes
    // process_rule's own defaults, not the loaded rule's.
    process_rule r;
    CStdStr<wchar_t> name = ws(name_field->text());
    name.Replace(L"\r", L"");
    name.Replace(L"\n", L"");
    r.name = ss_trim(name);
    process_rule__set_priority_is_class(r, priority_is_class);
    // The box gives its lines back joined by LF; a loaded text whose only
    // difference is its line ends is the unchanged text.
    const CStdStr<wchar_t> typed = ws(criteria->toPlainText());
    r.parse_text(typed == ss_normalize_newlines(loaded_rule.text()) ? loaded_rule.text() : typed);
    r.enabled = enabled->isChecked() ? 1 : 0;
    r.only_3d = require_3d->isChecked() ? 1 : 0;
    r.trigger = process_rule__trigger_from_text(ws(trigger->currentText()));
    r.scope = process_rule__scope_from_text(ws(scope->currentText()));
    const int32_t delay_value = ss_to_int(ws(delay->text()));
    // A negative result becomes 0.
    r.delay = delay_value < 0 ? 0u : uint32_t(delay_value);
    r.apply_affinity = apply_affinity->isChecked() ? 1 : 0;
    // The rule always gets 64 flags, whatever the box count.
    r.affinity_flags.assign(64, 0);
    for (size_t i = 0; i < affinity_boxes.size() && i < 64; ++i)
        r.affinity_flags[i] = affinity_boxes[i]->isChecked() ? 1 : 0;
    r.apply_priority = apply_priority->isChecked() ? 1 : 0;
    if (priority_is_class)
        r.target_priority = priority_class__from_name(ws(target_priority->currentText()));
    else
        r.target_priority = uint64_t(int64_t(ss_to_int(ws(target_priority->currentText()))));
    r.pacekeeper = pacekeeper->isChecked() ? 1 : 0;
    const QColor c = color_picker->get_color();
    // Alpha is always stored as 1.0.
    r.colour = {double(c.red()), double(c.green()), double(c.blue()), 1.0};
    r.inherit_colour = inherit_color->isChecked() ? 1 : 0;
    out = r;
}

void client__rule_editor__Impl::validate__name()
{
    set_field_colors(*name_field, ss_trim(ws(name_field->text())).empty());
}

void client__rule_editor__Impl::validate__delay()
{
    set_field_colors(*delay, !rule_editor__delay_acceptable(ws(delay->text())));
}

bool client__rule_editor__Impl::confirm()
{
    // There are two checks so the user learns whether the text is not an integer at all or is only
    // too large.
    if (!ss_is_integer(ws(delay->text()), false)) {
        prompts.ok(this, L"Delay (ms) must be an unsigned integer.");
        return false;
    }
    if (!rule_editor__delay_acceptable(ws(delay->text()))) {
        prompts.ok(this, L"Delay (ms) must not be greater than 2147483647.");
        return false;
    }
    process_rule rule;
    get_rule(rule);
    // With no apply callback this returns false, and the window stays open. loaded_name is the
    // name load_rule trimmed.
    return apply && apply(rule, rule_type, loaded_name);
}

void client__rule_editor__Impl::cancel()
{
    process_rule rule;
    get_rule(rule);
    // No prompt is needed when the inputs give back a rule equal to the loaded one.
    if (rule == loaded_rule ||
        prompts.yes_no(this,
                       L"Continuing will cancel and discard all values in the editor.\n\nAre you sure you "
                       L"want to do this?"))
        fade_out();
}

void client__rule_editor__Impl::__is_divider__unbind_callbacks()
{
    for (auto& c : refresh_connections)
        disconnect(c);
    refresh_connections.clear();
}

void client__rule_editor__Impl::__is_divider__bind_callbacks()
{
    // Calling this again while the connections exist does nothing, so they are never made twice.
    if (!refresh_connections.empty())
        return;
    refresh_connections.push_back(
        connect(enabled, &QCheckBox::toggled, this, [this] { __is_divider__refresh(); }));
    refresh_connections.push_back(
        connect(inherit_color, &QCheckBox::toggled, this, [this] { __is_divider__refresh(); }));
    refresh_connections.push_back(
        connect(criteria, &QPlainTextEdit::textChanged, this, [this] { __is_divider__refresh(); }));
}

void client__rule_editor__Impl::__is_divider__OnChecked(bool checked)
{
    // Setting is_divider back to false below emits toggled again and lands here. The busy flag
    // makes that nested call return at once.
    if (divider_busy)
        return;
    divider_busy = true;
    const scope_exit clear([this] { divider_busy = false; });
    if (checked &&
        !prompts.yes_no(this, L"Continuing will convert this rule to a divider.\n-This includes wiping "
                              L"any process criteria that you have set.\n\nAre you sure you want to do "
                              L"this?")) {
        is_divider->setChecked(false);
        return;
    }
    // The refresh callbacks are cut while the three inputs change. Otherwise unchecking enabled
    // while the criteria still hold text would run __is_divider__refresh, which would find no
    // divider and clear the box mid-change.
    __is_divider__unbind_callbacks();
    if (checked) {
        enabled->setChecked(false);
        inherit_color->setChecked(false);
        criteria->clear();
    } else {
        // Leaving divider mode turns the rule on and makes it inherit colour; the criteria stay
        // empty.
        enabled->setChecked(true);
        inherit_color->setChecked(true);
    }
    __is_divider__bind_callbacks();
}

// The divider box follows the inputs. Typing into a divider's criteria unchecks it, and the
// divider handler then enables the rule and turns inheriting on. Clearing enabled and inherit with
// empty criteria checks it, and the handler asks for confirmation.
void client__rule_editor__Impl::__is_divider__refresh()
{
    process_rule rule;
    get_rule(rule);
    is_divider->setChecked(process_rule__is_divider(rule));
}

void client__rule_editor__Impl::browse_executable()
{
    // The chooser browses this machine, not the server's.
    const QString picked = file_chooser ? file_chooser(this, qs(path__documents_folder(L""))) : QString();
    // As the server matches a path: a file named with a line break or a "*"
    // (another user may make one) must not give lines or wildcards that name
    // other programs, and on this system "\" is part of a name.
    if (!picked.isEmpty())
        add_process(rule_path__form(ws(picked)));
}

// The parent widget is ignored; the window is always created without a parent.
client__rule_editor::client__rule_editor(QWidget*, client__rule_editor__apply apply)
    : impl_(std::make_unique<client__rule_editor__Impl>(std::move(apply)))
{
}

client__rule_editor::~client__rule_editor()
{
    // Lets the window close while it is destroyed, without closeEvent turning the close into a
    // cancel prompt.
    impl_->allow_close = true;
}

void client__rule_editor::load_rule(const process_rule& rule, client__rule_editor__rule_type::types type,
                                    CStdStr<wchar_t> loaded_name)
{
    impl_->load_rule(rule, type, loaded_name);
}

void client__rule_editor::add_process(const CStdStr<wchar_t>& name)
{
    impl_->add_process(name);
}

bool client__rule_editor::visible() const
{
    return impl_->is_shown();
}

void client__rule_editor::close()
{
    // allow_close is set first, so closeEvent accepts at once without asking.
    impl_->allow_close = true;
    impl_->close();
}

void client__rule_editor::show()
{
    impl_->fade_in();
}

void client__rule_editor::hide()
{
    impl_->fade_out();
}

void client__rule_editor::get_rule(process_rule& out) const
{
    impl_->get_rule(out);
}

void client__rule_editor::set_priority_mode(bool priority_is_class)
{
    impl_->set_priority_mode(priority_is_class);
}

QWidget* client__rule_editor::handle() const
{
    // The implementation object is the window widget itself.
    return impl_.get();
}

void client__rule_editor::set_apply(client__rule_editor__apply apply)
{
    impl_->apply = std::move(apply);
}

void client__rule_editor::set_file_chooser(client__rule_editor__file_chooser chooser)
{
    impl_->file_chooser = std::move(chooser);
}

void client__rule_editor::set_prompts(prompt_calls prompts)
{
    impl_->prompts = std::move(prompts);
}
