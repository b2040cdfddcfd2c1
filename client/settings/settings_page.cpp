/*
 * Builds settings pages from row descriptors. Each row becomes Qt widgets on the page's parent,
 * and each editable widget is bound to a FlaggedVar_Base whose text it rewrites on every edit,
 * after which the page's change callbacks run. Rows are recorded as groups, so after clear the
 * page can rebuild the same rows. The bindings let a row's DEFAULT button or the page's restore
 * button reset variables and push the values back through each widget's own change event. layout
 * stacks rows with a fixed restore slot, a label slot and an even split of the rest, and wheel
 * events on edits, sliders and pickers go to the page's wheel callbacks.
 */
#include "client/settings/settings_page.h"

#include "client/net/client_log.h"
#include "client/settings/settings_page__impl.h"
#include "client/widgets/color_picker.h"
#include "client/widgets/ui_helpers.h"
#include "foundation/config_var.h"
#include "foundation/logbuf.h"
#include "foundation/text.h"

#include <QCheckBox>
#include <QEvent>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cwctype>
#include <stdexcept>

namespace
{

QString qs(const CStdStr<wchar_t>& text)
{
    return QString::fromStdWString(std::wstring(text));
}

CStdStr<wchar_t> ws(const QString& text)
{
    return CStdStr<wchar_t>(text.toStdWString());
}

// A null colour leaves that side of the palette as it is. A background also turns on auto-fill so
// that the window role is actually painted.
void set_colors(QWidget& widget, const QColor* background, const QColor* foreground)
{
    QPalette palette = widget.palette();
    if (background) {
        for (auto role : {QPalette::Window, QPalette::Button, QPalette::Base})
            palette.setColor(role, *background);
        widget.setAutoFillBackground(true);
    }
    if (foreground)
        for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
            palette.setColor(role, *foreground);
    widget.setPalette(palette);
}

// Buttons draw their own face; a style sheet is what reliably colours it.
void set_button_colors(QPushButton& button, const QColor& background, const QColor& foreground)
{
    button.setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; }")
                             .arg(background.name(), foreground.name()));
}

// Compares the trimmed text with "true" through ssicmp, or with "1". Any other text, including
// empty, gives false.
bool is_true(const CStdStr<wchar_t>& text)
{
    const CStdStr<wchar_t> t = ss_trim(text);
    return ssicmp(t.c_str(), L"true") == 0 || t == L"1";
}

// Keeps the text up to the first newline and drops a trailing carriage return, so "12\r\nx" gives
// "12". Text without a newline is taken whole.
CStdStr<wchar_t> first_line(const QString& text)
{
    const qsizetype end = text.indexOf(QLatin1Char('\n'));
    QString line = end < 0 ? text : text.left(end);
    if (line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    return ws(line);
}

// Rows store colours as "r, g, b"; anything else is logged and read as black.
QColor color_of_text(const CStdStr<wchar_t>& text)
{
    // Brackets are stripped first, so "(10, 20, 30)" reads the same as "10, 20, 30".
    CStdStr<wchar_t> bare = text;
    bare.Replace(L"(", L"");
    bare.Replace(L")", L"");
    const auto parts = ss_split(bare, L",", false, -1);
    if (parts.size() != 3) {
        logbuf line = logbuf__ERROR(L"nana_settings_page__Impl::add_row__label__internal");
        line.append(logbuf::text(std::wstring(L"RGB tuple is malformed")));
        client_log__write(line, true);
        return QColor(0, 0, 0);
    }
    // Each part is clamped: a part read as 300 becomes 255, and one read as negative becomes 0.
    int rgb[3];
    for (int i = 0; i < 3; ++i)
        rgb[i] = std::clamp(ss_to_int(parts[size_t(i)]), 0, 255);
    return QColor(rgb[0], rgb[1], rgb[2]);
}

// Writes the form that color_of_text reads back; for example, the colour (10, 20, 30) becomes "10,
// 20, 30".
CStdStr<wchar_t> color_text(const QColor& color)
{
    return ssformat(L"%u, %u, %u", unsigned(color.red()), unsigned(color.green()), unsigned(color.blue()));
}

// An event filter installed by take_wheel. It takes every wheel event sent to the widget, runs the
// page's wheel callbacks with it and marks it handled, so the widget itself never reacts to the
// wheel.
class wheel_diverter : public QObject
{
  public:
    explicit wheel_diverter(nana_settings_page__Impl& page) : page_(page) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::Wheel)
            return false;
        page_.run_wheel_callbacks(static_cast<QWheelEvent*>(event));
        event->accept();
        return true;
    }

  private:
    nana_settings_page__Impl& page_;
};

} // namespace

// ---- descriptors -------------------------------------------------------

nana_settings__base nana_settings__base::checkbox(FlaggedVar_Base* var, const CStdStr<wchar_t>& name,
                                                  const CStdStr<wchar_t>& help, bool use_bgcolor,
                                                  const QColor& bgcolor, bool use_fgcolor,
                                                  const QColor& fgcolor)
{
    // The base factory. textbox, header, unsigned_number and button start from it and then change
    // the type.
    nana_settings__base d;
    d.var = var;
    d.name = name;
    d.help = help;
    d.type = type__checkbox;
    d.use_bgcolor = use_bgcolor;
    d.bgcolor = bgcolor;
    d.use_fgcolor = use_fgcolor;
    d.fgcolor = fgcolor;
    return d;
}

nana_settings__base nana_settings__base::textbox(FlaggedVar_Base* var, const CStdStr<wchar_t>& help,
                                                 bool use_bgcolor, const QColor& bgcolor, bool use_fgcolor,
                                                 const QColor& fgcolor)
{
    // The name stays empty: style() sets text only on check boxes, labels and push buttons, never
    // on a line edit.
    nana_settings__base d = checkbox(var, L"", help, use_bgcolor, bgcolor, use_fgcolor, fgcolor);
    d.type = type__textbox;
    return d;
}

nana_settings__base nana_settings__base::header(const CStdStr<wchar_t>& name, const CStdStr<wchar_t>& help,
                                                bool use_bgcolor, const QColor& bgcolor, bool use_fgcolor,
                                                const QColor& fgcolor)
{
    // No variable: a header only shows text, and restore tooltips, at_defaults and restores all
    // skip it.
    nana_settings__base d = checkbox(nullptr, name, help, use_bgcolor, bgcolor, use_fgcolor, fgcolor);
    d.type = type__header;
    return d;
}

nana_settings__base nana_settings__base::unsigned_number(FlaggedVar_Base* var, const CStdStr<wchar_t>& help,
                                                         std::any min, std::any max, bool use_bgcolor,
                                                         const QColor& bgcolor, bool use_fgcolor,
                                                         const QColor& fgcolor)
{
    // `min` and `max` must hold uint32_t. Otherwise add_row's check throws std::bad_any_cast
    // before any widget of the row exists.
    nana_settings__base d = checkbox(var, L"", help, use_bgcolor, bgcolor, use_fgcolor, fgcolor);
    d.type = type__unsigned;
    d.min = std::move(min);
    d.max = std::move(max);
    return d;
}

nana_settings__base nana_settings__base::colorpicker(FlaggedVar_Base* var, QColor* color_cache,
                                                     const CStdStr<wchar_t>& name, uint32_t width)
{
    // Colour rows take no help text or colours; `color_cache`, when not null, receives every
    // colour the row shows.
    nana_settings__base d;
    d.var = var;
    d.color_cache = color_cache;
    d.name = name;
    d.type = type__colorpicker;
    d.width = width;
    return d;
}

nana_settings__base nana_settings__base::inline_colorpicker(FlaggedVar_Base* var, QColor* color_cache,
                                                            const CStdStr<wchar_t>& name, uint32_t width)
{
    nana_settings__base d = colorpicker(var, color_cache, name, width);
    d.type = type__inline_colorpicker;
    return d;
}

nana_settings__base nana_settings__base::button(const CStdStr<wchar_t>& name, const CStdStr<wchar_t>& help,
                                                std::function<void()> action, bool use_bgcolor,
                                                const QColor& bgcolor, bool use_fgcolor,
                                                const QColor& fgcolor)
{
    nana_settings__base d = checkbox(nullptr, name, help, use_bgcolor, bgcolor, use_fgcolor, fgcolor);
    d.type = type__button;
    d.action = std::move(action);
    return d;
}

// Bounds at the type's limits are left out. For example, help "Port" with 1..65535 gives
// "Port\n\nexpected: unsigned-integer >= 1 and <= 65535", while 0..0xFFFFFFFF gives just
// "expected: unsigned-integer".
CStdStr<wchar_t> nana_settings__unsigned_tooltip(const CStdStr<wchar_t>& help, uint32_t min, uint32_t max)
{
    CStdStr<wchar_t> tip = help;
    if (!help.empty())
        tip += L"\n\n";
    tip += L"expected: unsigned-integer";
    if (min != 0)
        tip += ssformat(L" >= %u", min);
    if (min != 0 && max != 0xFFFFFFFFu)
        tip += L" and";
    if (max != 0xFFFFFFFFu)
        tip += ssformat(L" <= %u", max);
    return tip;
}

bool nana_settings__unsigned_accepts(const CStdStr<wchar_t>& text, uint32_t min, uint32_t max)
{
    if (!ss_is_integer(text, false))
        return false;
    const CStdStr<wchar_t> digits = ss_trim(text);
    // Read as a 64-bit value so that ten-digit numbers above the range are
    // refused instead of wrapping into it.
    uint64_t value = 0;
    for (wchar_t c : digits) {
        // The value is checked after each digit, so it never exceeds 0xFFFFFFFF before the next
        // multiply, and the 64-bit product cannot overflow. "4294967296" is refused at its last
        // digit.
        value = value * 10 + uint64_t(c - L'0');
        if (value > 0xFFFFFFFFull)
            return false;
    }
    // Only the range is checked here; for example, with 1..10, "0" and "11" are refused and "5" is
    // accepted.
    return value >= min && value <= max;
}

// ---- page --------------------------------------------------------------

nana_settings_page__Impl::nana_settings_page__Impl(QWidget* parent_, bool show_defaults_,
                                                   uint32_t label_width_)
    : show_defaults(show_defaults_), label_width(label_width_), parent(parent_),
      wheel_filter(std::make_unique<wheel_diverter>(*this)), parent_alive(parent_)
{
    // The page is refused before any widget exists; every widget it makes is created on this
    // parent.
    if (!parent)
        throw std::runtime_error("nana_settings_page::nana_settings_page : a page needs a parent widget");
}

nana_settings_page__Impl::~nana_settings_page__Impl()
{
    clear();
}

QWidget* nana_settings_page__Impl::prompt_owner() const
{
    // Messages go to the parent's top-level window, or to no owner once the parent has been
    // destroyed.
    return parent_alive ? parent_alive->window() : nullptr;
}

void nana_settings_page__Impl::take_wheel(QWidget& widget)
{
    widget.installEventFilter(wheel_filter.get());
}

void nana_settings_page__Impl::run_change_callbacks()
{
    // A callback may add rows or callbacks; run a copy.
    const auto callbacks = change_callbacks;
    for (const auto& callback : callbacks)
        if (callback)
            callback();
}

void nana_settings_page__Impl::run_wheel_callbacks(QWheelEvent* event)
{
    // Copied for the same reason as the change callbacks. The callbacks run before wheel_diverter
    // accepts the event.
    const auto callbacks = wheel_callbacks;
    for (const auto& callback : callbacks)
        if (callback)
            callback(event);
}

CStdStr<wchar_t> nana_settings_page__Impl::color_row__caption(const CStdStr<wchar_t>& name,
                                                              const QColor& color)
{
    // For example, " Text " with (1, 2, 3) gives "Text | RGB(1, 2, 3)", and a blank name gives
    // just "RGB(1, 2, 3)".
    const CStdStr<wchar_t> trimmed = ss_trim(name);
    CStdStr<wchar_t> caption;
    if (!trimmed.empty())
        caption = trimmed + L" | ";
    caption +=
        ssformat(L"RGB(%u, %u, %u)", unsigned(color.red()), unsigned(color.green()), unsigned(color.blue()));
    return caption;
}

// Builds one row in this order: an optional DEFAULT button, an optional label, then one or more
// widgets per descriptor. row.widgets keeps that order because layout reads the leading slots by
// position. Unless replaying, the row is also recorded in `groups` for rebuild.
void nana_settings_page__Impl::add_row__label__internal(bool has_label, const CStdStr<wchar_t>& label,
                                                        const std::vector<nana_settings__base>& descriptors,
                                                        bool replay)
{
    // Widgets are created on `parent`, so a destroyed parent stops the row before anything is
    // made.
    if (!parent_alive)
        throw std::runtime_error("nana_settings_page::add_row : the page's parent is gone");
    // Refuse a row before anything of it exists, so that a refused row leaves
    // neither widgets nor a group record behind.
    {
        bool label_taken = has_label;
        for (const auto& d : descriptors) {
            if (d.type == nana_settings__base::type__unsigned) {
                (void)std::any_cast<uint32_t>(d.min);
                (void)std::any_cast<uint32_t>(d.max);
            } else if (d.type == nana_settings__base::type__colorpicker) {
                // A colour picker fills the row's label slot. A row may therefore have a label or
                // one colorpicker, never both, and a second colorpicker in the same row also
                // throws.
                if (label_taken)
                    throw std::runtime_error("ERROR: label must not be set for type__colorpicker, as the "
                                             "colorpicker uses the row's label");
                label_taken = true;
            }
        }
    }
    // A replay comes from rebuild, which iterates over `groups`; recording it again would
    // duplicate the row.
    if (!replay)
        groups.push_back({has_label, label, descriptors});

    row_entry row;
    std::vector<binding> row_bindings;

    // A row holding only a header or only a button gets no DEFAULT button, since neither has a
    // variable to restore.
    const bool lone_fixed =
        descriptors.size() == 1 && (descriptors[0].type == nana_settings__base::type__header ||
                                    descriptors[0].type == nana_settings__base::type__button);
    QPushButton* restore = nullptr;
    CStdStr<wchar_t> title;
    if (show_defaults && !descriptors.empty() && !lone_fixed) {
        restore = new QPushButton(QStringLiteral("DEFAULT"), parent);
        set_button_colors(*restore, color__bad(), nana__contrast_color(color__bad()));
        title = !label.empty() ? label : descriptors[0].name;
        // The tooltip lists the default texts of the descriptors that have a variable; for
        // example, defaults "true" and "5" give "title\r\nTo restore: true, 5".
        CStdStr<wchar_t> tip = title + L"\r\nTo restore: ";
        bool first = true;
        for (const auto& d : descriptors) {
            if (!d.var)
                continue;
            if (!first)
                tip += L", ";
            tip += FlaggedVar_Base::default_text(*d.var);
            first = false;
        }
        restore->setToolTip(qs(tip));
        restore->show();
        buttons.emplace_back(restore);
        row.widgets.emplace_back(restore);
        // These flags tell layout that the first widget takes the fixed restore slot and the next
        // one takes the label slot.
        row.flags |= row__restore;
    }
    if (has_label) {
        auto* text = new QLabel(qs(label), parent);
        text->setTextFormat(Qt::PlainText);
        text->show();
        labels.emplace_back(text);
        row.widgets.emplace_back(text);
        row.flags |= row__label;
    }

    // Only check boxes, labels and push buttons show the descriptor's name. Help becomes a
    // tooltip, and the colours apply only where their use flag is set.
    const auto style = [](QWidget& widget, const nana_settings__base& d) {
        if (auto* box = qobject_cast<QCheckBox*>(&widget))
            box->setText(qs(d.name));
        else if (auto* text = qobject_cast<QLabel*>(&widget))
            text->setText(qs(d.name));
        else if (auto* push = qobject_cast<QPushButton*>(&widget))
            push->setText(qs(d.name));
        if (!d.help.empty())
            widget.setToolTip(qs(d.help));
        set_colors(widget, d.use_bgcolor ? &d.bgcolor : nullptr, d.use_fgcolor ? &d.fgcolor : nullptr);
    };

    for (const auto& d : descriptors) {
        switch (d.type) {
        case nana_settings__base::type__checkbox: {
            auto* box = new QCheckBox(parent);
            style(*box, d);
            FlaggedVar_Base* var = d.var;
            // Connected before the initial setChecked, so a variable reading true fires this once
            // during construction: it writes "true" back and runs the change callbacks.
            QObject::connect(box, &QCheckBox::toggled, box, [this, var](bool checked) {
                if (var)
                    var->set__text(checked ? L"true" : L"false");
                run_change_callbacks();
            });
            if (var)
                box->setChecked(ssicmp(ss_trim(var->text()).c_str(), L"true") == 0);
            box->show();
            checkboxes.emplace_back(box);
            row.widgets.emplace_back(box);
            row_bindings.push_back({var, d.type, box});
            break;
        }
        case nana_settings__base::type__textbox: {
            auto* edit = new QLineEdit(parent);
            style(*edit, d);
            FlaggedVar_Base* var = d.var;
            // The text is set before connecting, so building a text row neither writes the
            // variable nor runs callbacks.
            if (var)
                edit->setText(qs(var->text()));
            QObject::connect(edit, &QLineEdit::textChanged, edit, [this, var](const QString& text) {
                if (var)
                    var->set__text(first_line(text));
                run_change_callbacks();
            });
            // Wheel events over the edit go to the page's wheel callbacks instead of the edit.
            take_wheel(*edit);
            edit->show();
            textboxes.emplace_back(edit);
            row.widgets.emplace_back(edit);
            row_bindings.push_back({var, d.type, edit});
            break;
        }
        case nana_settings__base::type__header: {
            auto* text = new QLabel(parent);
            text->setTextFormat(Qt::PlainText);
            text->setAlignment(Qt::AlignCenter);
            // The design's weight value 5 maps to the normal weight here.
            QFont font = text->font();
            font.setPointSizeF(14.0);
            font.setWeight(QFont::Normal);
            text->setFont(font);
            style(*text, d);
            text->show();
            labels.emplace_back(text);
            row.widgets.emplace_back(text);
            break;
        }
        case nana_settings__base::type__unsigned: {
            // These casts cannot throw here; the check at the top of the method already made them.
            const uint32_t min = std::any_cast<uint32_t>(d.min);
            const uint32_t max = std::any_cast<uint32_t>(d.max);
            auto* edit = new QLineEdit(parent);
            edit->setToolTip(qs(nana_settings__unsigned_tooltip(d.help, min, max)));
            set_colors(*edit, d.use_bgcolor ? &d.bgcolor : nullptr, d.use_fgcolor ? &d.fgcolor : nullptr);
            // Captured after the descriptor's colours are applied, so a valid entry goes back to
            // those colours rather than to Qt's defaults.
            const QPalette normal = edit->palette();
            const bool normal_fill = edit->autoFillBackground();
            FlaggedVar_Base* var = d.var;
            QObject::connect(edit, &QLineEdit::textChanged, edit,
                             [this, var, edit, min, max, normal, normal_fill](const QString& text) {
                                 const CStdStr<wchar_t> line = first_line(text);
                                 // Invalid text resets the variable to its default while the edit
                                 // keeps showing the text, in red. For example, with range 1..10,
                                 // typing "11" leaves the variable at its default value.
                                 if (nana_settings__unsigned_accepts(line, min, max)) {
                                     if (var)
                                         var->set__text(line);
                                     edit->setPalette(normal);
                                     edit->setAutoFillBackground(normal_fill);
                                 } else {
                                     if (var)
                                         FlaggedVar_Base::reset_to_default(*var);
                                     const QColor red(200, 0, 0), white(255, 255, 255);
                                     set_colors(*edit, &red, &white);
                                 }
                                 run_change_callbacks();
                             });
            // Set after connecting, so a non-empty stored value is validated, may show red, and
            // runs the change callbacks once during construction.
            if (var)
                edit->setText(qs(var->text()));
            take_wheel(*edit);
            edit->show();
            textboxes.emplace_back(edit);
            row.widgets.emplace_back(edit);
            row_bindings.push_back({var, d.type, edit});
            break;
        }
        case nana_settings__base::type__colorpicker: {
            FlaggedVar_Base* var = d.var;
            QColor* cache = d.color_cache;
            // Malformed text is logged and shows as black; no variable also gives black.
            const QColor initial = var ? color_of_text(var->text()) : QColor(0, 0, 0);
            if (cache)
                *cache = initial;
            auto* caption = new QLabel(parent);
            caption->setTextFormat(Qt::PlainText);
            labels.emplace_back(caption);
            row.widgets.emplace_back(caption);
            // A colour row's caption gets its own width of 200 instead of the page's label_width.
            // row__label makes layout treat the caption as the label slot, which still widens to
            // the caption's size hint.
            row.label_width = 200;
            row.flags |= row__label;
            // The three sliders hold red, green and blue, each from 0 to 255.
            std::array<QSlider*, 3> three{};
            for (auto& slider : three) {
                slider = new QSlider(Qt::Horizontal, parent);
                slider->setRange(0, 255);
                take_wheel(*slider);
                sliders.emplace_back(slider);
                row.widgets.emplace_back(slider);
            }
            const CStdStr<wchar_t> name = d.name;
            // Paints the caption and sliders in the current colour with contrast text, and puts
            // the caption text on each slider as its tooltip.
            const auto recolor = [caption, three, name] {
                const QColor c(three[0]->value(), three[1]->value(), three[2]->value());
                const QColor k = nana__contrast_color(c);
                const CStdStr<wchar_t> text = color_row__caption(name, c);
                caption->setText(qs(text));
                set_colors(*caption, &c, &k);
                for (auto* slider : three) {
                    set_colors(*slider, &c, &k);
                    slider->setToolTip(qs(text));
                }
            };
            // Set before the sliders are connected, so the initial values write neither the
            // variable nor the cache, and recolor is called by hand instead.
            three[0]->setValue(initial.red());
            three[1]->setValue(initial.green());
            three[2]->setValue(initial.blue());
            recolor();
            for (auto* slider : three)
                QObject::connect(slider, &QSlider::valueChanged, slider, [this, recolor, three, var, cache] {
                    recolor();
                    const QColor c(three[0]->value(), three[1]->value(), three[2]->value());
                    const CStdStr<wchar_t> t = color_text(c);
                    // Compared first, so a variable already holding this exact text is not written
                    // again.
                    if (var && var->text() != t)
                        var->set__text(t);
                    if (cache)
                        *cache = c;
                    run_change_callbacks();
                });
            caption->show();
            for (auto* slider : three)
                slider->show();
            break;
        }
        case nana_settings__base::type__inline_colorpicker: {
            FlaggedVar_Base* var = d.var;
            QColor* cache = d.color_cache;
            const QColor initial = var ? color_of_text(var->text()) : QColor(0, 0, 0);
            auto* picker = new inline__color_picker(parent, d.name, d.width, initial);
            picker->on_change = [this, var, cache](const QColor& c) {
                const CStdStr<wchar_t> t = color_text(c);
                if (var && var->text() != t)
                    var->set__text(t);
                if (cache)
                    *cache = c;
                run_change_callbacks();
            };
            // Called once at build time, so the cache is filled, the variable takes the color_text
            // form, and the change callbacks run during construction.
            picker->on_change(picker->get_color());
            take_wheel(*picker);
            // Children get the filter too, because wheel events go to the widget under the
            // pointer.
            for (auto* child : picker->findChildren<QWidget*>())
                take_wheel(*child);
            picker->show();
            pickers.emplace_back(picker);
            row.widgets.emplace_back(picker);
            row_bindings.push_back({var, d.type, picker});
            break;
        }
        case nana_settings__base::type__button: {
            auto* push = new QPushButton(parent);
            style(*push, d);
            push->setToolTip(d.help.empty() ? QString() : qs(d.help));
            set_button_colors(*push, d.bgcolor, d.fgcolor);
            const auto action = d.action;
            // The action is copied into the slot; an empty action makes the click do nothing.
            QObject::connect(push, &QPushButton::clicked, push, [action] {
                if (action)
                    action();
            });
            push->show();
            buttons.emplace_back(push);
            row.widgets.emplace_back(push);
            break;
        }
        default:
            break;
        }
    }

    // One entry per added row, empty for rows with no editable widget. at_defaults treats an empty
    // list as at its defaults.
    bindings.push_back(row_bindings);
    if (restore)
        QObject::connect(restore, &QPushButton::clicked, restore,
                         [this, row_bindings, title] { row_restore(row_bindings, title); });
    // A row that made no widget is not kept, so content_height counts only rows that place
    // something.
    if (!row.widgets.empty())
        rows.push_back(std::move(row));
}

// Call this after the last row, so that the header and the restore button end the page. Both rows
// hold a single header or button and get no DEFAULT button. Being added with replay false, they
// are recorded in groups and come back after a rebuild.
void nana_settings_page__Impl::finish()
{
    if (!show_defaults)
        return;
    const QColor black(0, 0, 0), white(255, 255, 255);
    add_row__label__internal(
        false, L"", {nana_settings__base::header(L"Default Settings", L"", true, black, true, white)}, false);
    add_row__label__internal(false, L"",
                             {nana_settings__base::button(
                                 L"Restore this tab to defaults",
                                 L"Click restore all settings shown in this tab to their defaults at once.",
                                 [this] { tab_restore(); }, true, color__bad(), true, white)},
                             false);
}

uint32_t nana_settings_page__Impl::layout(uint32_t x0, uint32_t y0, uint32_t h, int32_t width)
{
    // A negative width means the parent's current width, or 0 once the parent is gone.
    const int32_t W = width < 0 ? (parent_alive ? parent_alive->width() : 0) : width;
    // Colour strips of one page line up: each takes the widest caption any
    // of them needs.
    int caption = 0;
    for (const auto& picker : pickers)
        if (picker)
            caption = std::max(caption, picker->fitted_caption_width());
    for (const auto& picker : pickers)
        if (picker)
            picker->set_caption_width(uint32_t(caption));
    uint32_t y = y0;
    for (const auto& row : rows) {
        int32_t x = int32_t(x0);
        size_t next = 0;
        // The restore button always takes 80 pixels at the left of the row.
        if ((row.flags & row__restore) && next < row.widgets.size()) {
            if (row.widgets[next])
                nana__set_rect(*row.widgets[next], x, int32_t(y), 80, int32_t(h));
            x += 80;
            ++next;
        }
        if ((row.flags & row__label) && next < row.widgets.size()) {
            // The label width is a floor: a caption never shows cut.
            int32_t w = row.label_width < 0 ? int32_t(label_width) : row.label_width;
            if (row.widgets[next])
                w = std::max(w, int32_t(row.widgets[next]->sizeHint().width()));
            if (row.widgets[next])
                nana__set_rect(*row.widgets[next], x, int32_t(y), w, int32_t(h));
            x += w;
            ++next;
        }
        // The remaining widgets share what is left of the row. For example, with W 500, x 280 and
        // three widgets, step is 73.33 and the edges land at 280, 353, 426 and 500. The widths are
        // 73, 73 and 74, with no gaps, and the last edge is exactly W.
        const size_t n = row.widgets.size() - next;
        if (n > 0) {
            const double step = double(W - x) / double(n);
            for (size_t j = 0; j < n; ++j) {
                const int32_t left = x + int32_t(std::floor(double(j) * step));
                const int32_t right = x + int32_t(std::floor(double(j + 1) * step));
                if (row.widgets[next + j])
                    nana__set_rect(*row.widgets[next + j], left, int32_t(y), right - left, int32_t(h));
            }
        }
        y += h;
    }
    // The result is y0 plus content_height(h): the first free y below the page.
    return y;
}

uint32_t nana_settings_page__Impl::content_height(uint32_t h) const
{
    return uint32_t(rows.size()) * h;
}

void nana_settings_page__Impl::clear()
{
    // The lists hold guarded pointers, so a widget already destroyed with its parent reads as
    // null, and deleting it is a no-op.
    const auto drop = [](auto& list) {
        for (auto& widget : list)
            delete widget.data();
        list.clear();
    };
    // Pickers first: their children are not in the other lists, but the
    // wheel filter is installed on them.
    drop(pickers);
    drop(checkboxes);
    drop(textboxes);
    drop(labels);
    drop(buttons);
    drop(sliders);
    // groups, change callbacks and wheel callbacks survive, so rebuild can restore the same page.
    rows.clear();
    bindings.clear();
}

void nana_settings_page__Impl::rebuild()
{
    // Rebuild acts only on a cleared page; with rows present, it would double them.
    if (!rows.empty())
        return;
    bindings.clear();
    // While replaying, the widgets fire their change events (initial setChecked, setText, picker
    // on_change). With the callbacks emptied, those events do not reach the owners. The callbacks
    // are then restored from the registered list.
    change_callbacks.clear();
    const auto replayed = groups;
    for (const auto& group : replayed)
        add_row__label__internal(group.has_label, group.label, group.descriptors, true);
    change_callbacks = registered_change_callbacks;
}

bool nana_settings_page__Impl::at_defaults(const std::vector<binding>& row_bindings) const
{
    // A binding without a variable counts as already at its default.
    for (const auto& bound : row_bindings)
        if (bound.var && bound.var->text() != FlaggedVar_Base::default_text(*bound.var))
            return false;
    return true;
}

void nana_settings_page__Impl::show_value(const binding& bound)
{
    if (!bound.widget || !bound.var)
        return;
    // The widget's own change event writes the shown value back and runs the
    // callbacks, as an edit would; it is raised even when the shown value
    // did not change, so that a restore always applies.
    switch (bound.type) {
    case nana_settings__base::type__checkbox: {
        // The static_cast relies on add_row having made a QCheckBox for every checkbox binding.
        auto* box = static_cast<QCheckBox*>(bound.widget.data());
        {
            const QSignalBlocker block(box);
            box->setChecked(is_true(bound.var->text()));
        }
        Q_EMIT box->toggled(box->isChecked());
        break;
    }
    case nana_settings__base::type__textbox:
    case nana_settings__base::type__unsigned: {
        auto* edit = static_cast<QLineEdit*>(bound.widget.data());
        {
            const QSignalBlocker block(edit);
            edit->setText(qs(bound.var->text()));
        }
        Q_EMIT edit->textChanged(edit->text());
        break;
    }
    case nana_settings__base::type__inline_colorpicker:
        // Inline pickers take the variable's text through their own color(); no change event is
        // raised here.
        static_cast<inline__color_picker*>(bound.widget.data())->color(bound.var->text());
        break;
    default:
        break;
    }
}

void nana_settings_page__Impl::row_restore(const std::vector<binding>& row_bindings,
                                           const CStdStr<wchar_t>& title)
{
    if (show_single_defaults_confirmation) {
        if (at_defaults(row_bindings)) {
            // An already-default row gets a message and no question, and nothing is reset.
            prompts.ok(prompt_owner(),
                       L"Values for \"" + std::wstring(title) + L"\" are already the defaults.");
            return;
        }
        const std::wstring question = std::wstring(L"Continuing will reset the values for \"") +
                                      std::wstring(title) +
                                      L"\" to their default!\n\nAre you sure you want to do this?";
        if (!prompts.yes_no(prompt_owner(), question))
            return;
    }
    for (const auto& bound : row_bindings) {
        if (!bound.var)
            continue;
        // Each variable is reset and then shown again. show_value's change event also writes the
        // value back and runs the change callbacks.
        FlaggedVar_Base::reset_to_default(*bound.var);
        show_value(bound);
    }
}

void nana_settings_page__Impl::tab_restore()
{
    // Without confirmation, everything is restored at once, even when it is already at its
    // defaults.
    if (!show_ALL_defaults_confirmation) {
        restore_all();
        return;
    }
    bool all_default = true;
    // Every row must be at its defaults for the "already the defaults" message.
    for (const auto& row : bindings)
        all_default = all_default && at_defaults(row);
    if (all_default) {
        prompts.ok(prompt_owner(),
                   L"\"ALL\" values in this tab are already the defaults.\n\n-Nothing has been changed.");
        return;
    }
    if (prompts.yes_no(prompt_owner(), L"Continuing will reset \"ALL\" settings in this tab to their "
                                       L"defaults!\n\nAre you sure you want to do this?"))
        restore_all();
}

void nana_settings_page__Impl::restore_all()
{
    // A snapshot, because show_value runs change callbacks that may add rows, and add_row appends
    // to `bindings`.
    const auto snapshot = bindings;
    for (const auto& row : snapshot)
        for (const auto& bound : row) {
            // Values already at their default are skipped, so only the changed ones raise change
            // events.
            if (!bound.var || bound.var->text() == FlaggedVar_Base::default_text(*bound.var))
                continue;
            FlaggedVar_Base::reset_to_default(*bound.var);
            show_value(bound);
        }
}

// ---- facade ------------------------------------------------------------

nana_settings_page::nana_settings_page(QWidget* parent, bool show_defaults, uint32_t label_width)
    : impl_(std::make_unique<nana_settings_page__Impl>(parent, show_defaults, label_width))
{
}

nana_settings_page::~nana_settings_page()
{
    // The Impl destructor clears again; the second pass finds empty lists.
    impl_->clear();
}

void nana_settings_page::add_row(const std::vector<nana_settings__base>& descriptors)
{
    impl_->add_row__label__internal(false, L"", descriptors, false);
}

void nana_settings_page::add_row(const CStdStr<wchar_t>& label,
                                 const std::vector<nana_settings__base>& descriptors)
{
    impl_->add_row__label__internal(true, label, descriptors, false);
}

void nana_settings_page::add_rows_separately(const std::vector<nana_settings__base>& descriptors)
{
    // Each descriptor becomes its own row, so each editable one gets its own DEFAULT button.
    for (const auto& d : descriptors)
        impl_->add_row__label__internal(false, L"", {d}, false);
}

void nana_settings_page::finish()
{
    impl_->finish();
}

void nana_settings_page::add_on_change(std::function<void()> callback)
{
    // Added to both lists: the live list runs on the next change, and the registered list is what
    // rebuild restores.
    impl_->change_callbacks.push_back(callback);
    impl_->registered_change_callbacks.push_back(std::move(callback));
}

void nana_settings_page::add_on_wheel(nana_settings__wheel callback)
{
    // Wheel callbacks are never cleared, not even by rebuild; they run for every wheel event on
    // any diverted widget of the page.
    impl_->wheel_callbacks.push_back(std::move(callback));
}

uint32_t nana_settings_page::layout(uint32_t x, uint32_t y, uint32_t row_height, int32_t width)
{
    return impl_->layout(x, y, row_height, width);
}

uint32_t nana_settings_page::content_height(uint32_t row_height) const
{
    return impl_->content_height(row_height);
}

void nana_settings_page::clear()
{
    impl_->clear();
}

void nana_settings_page::rebuild()
{
    impl_->rebuild();
}

void nana_settings_page::restore_all()
{
    impl_->restore_all();
}

void nana_settings_page::show_single_defaults_confirmation(bool show)
{
    // Read by row_restore: when true, a row's DEFAULT button first checks its defaults and asks
    // before resetting.
    impl_->show_single_defaults_confirmation = show;
}

bool nana_settings_page::show_single_defaults_confirmation() const
{
    return impl_->show_single_defaults_confirmation;
}

void nana_settings_page::show_ALL_defaults_confirmation(bool show)
{
    // Read by tab_restore: when true, the page's restore button checks all rows and asks before
    // resetting.
    impl_->show_ALL_defaults_confirmation = show;
}

bool nana_settings_page::show_ALL_defaults_confirmation() const
{
    return impl_->show_ALL_defaults_confirmation;
}

void nana_settings_page::set_prompts(prompt_calls prompts)
{
    // Used by row_restore and tab_restore for their messages and questions.
    impl_->prompts = std::move(prompts);
}
