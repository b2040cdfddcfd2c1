/*
 * Builds and runs the settings page for one rule set that the server keeps as a hex-text variable:
 * a table of rules, a side column of action buttons and a Submit/Reload row. The server's text
 * comes in through the variable listener, is parsed by load_text into `rules`, and its serialized
 * form is kept in server_copy, so the page is dirty whenever the local list serializes
 * differently. Add, copy and edit only open the shared rule editor, and the editor's confirmed
 * rule comes back through apply_rule, which replaces or inserts it. Delete and move change `rules`
 * directly. Every action ends in refresh, which repaints the rows and the Submit colour.
 */
#include "client/editors/rules_list.h"

#include "client/editors/rules_list__impl.h"
#include "client/net/client_log.h"
#include "client/widgets/shown_text_delegate.h"
#include "client/widgets/ui_helpers.h"
#include "foundation/logbuf.h"
#include "foundation/os_helpers.h"
#include "foundation/text.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace
{

// The order here must match the cells array in fill_rows, and column_count must equal the number
// of names.
const wchar_t* const column_names[] = {
    L"Name",           L"Enabled",       L"Scope",          L"Operation Mode",  L"Delay (ms)", L"Require 3D",
    L"Apply Affinity", L"Affinity Mask", L"Apply Priority", L"Target Priority", L"Pacekeeper"};
constexpr int column_count = 11;

// Slate grey paints the move buttons and a clean Submit button; divider grey is the background of
// blank rows.
const QColor slate_grey(47, 79, 79);
const QColor divider_grey(169, 169, 169);
// The table's highlight colour; selected rows also get white text in fill_rows.
const QColor selected_row_color(0, 0, 200);

QString qs(const CStdStr<wchar_t>& text)
{
    return QString::fromStdWString(text);
}

// Converted to rich text so the line breaks in the tooltip strings show as written.
QString tip(const wchar_t* text)
{
    return Qt::convertFromPlainText(QString::fromWCharArray(text));
}

// An invalid label colour, the default, means the text colour is derived from the background with
// nana__contrast_color.
void set_bgcolor_contrast(QPushButton& button, const QColor& background,
                          const QColor& label = QColor::Invalid)
{
    const QColor text = label.isValid() ? label : nana__contrast_color(background);
    button.setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; }")
                             .arg(background.name(), text.name()));
}

// Clamps the first three channels to 0..255 and drops fractions; the fourth entry is not read.
// Example: {300, -5, 12.7, 1} gives (255, 0, 12). A NaN channel fails v > 0 and becomes 0.
QColor color_of(const std::array<double, 4>& c)
{
    auto channel = [](double v) { return v > 0 ? (v >= 255 ? 255 : int(v)) : 0; };
    return QColor(channel(c[0]), channel(c[1]), channel(c[2]));
}

// Case-insensitive comparison through ssicmp, so "Game" and "GAME" count as the same name.
bool same_name(const CStdStr<wchar_t>& a, const CStdStr<wchar_t>& b)
{
    return ssicmp(a.c_str(), b.c_str()) == 0;
}

// In class mode only the low 32 bits are used, as a class constant named by
// priority_class__to_name. In number mode the value is printed as signed, so a stored value of all
// ones shows as "-1".
CStdStr<wchar_t> target_priority_text(const process_rule& rule)
{
    if (process_rule__priority_is_class(rule))
        return priority_class__to_name(uint32_t(rule.target_priority & 0xFFFFFFFFu));
    return ssformat(L"%lld", static_cast<long long>(int64_t(rule.target_priority)));
}

} // namespace

// Writes each run of set flags as one range, reading at most the first 65 entries. Example: flags
// {1,1,1,0,1} give "0", then "-2" once the run reaches index 2, then ", 4", so the result is "0-2,
// 4". No set flags give an empty text.
CStdStr<wchar_t> rules_list__affinity_text(const byte_vector& flags)
{
    const size_t end = std::min<size_t>(flags.size(), 65);
    CStdStr<wchar_t> text;
    size_t i = 0;
    while (i < end) {
        if (!flags[i]) {
            ++i;
            continue;
        }
        // Extends the run while the next flag is still within the read range and set.
        size_t last = i;
        while (last + 1 < end && flags[last + 1])
            ++last;
        if (!text.empty())
            text += L", ";
        text += ssformat(L"%i", int(i));
        if (last > i)
            text += ssformat(L"-%i", int(last));
        i = last + 1;
    }
    return text;
}

// Throws when there is no parent widget. The listener is registered before any action can run, and
// the first refresh shows an empty, dirty list until the server's copy arrives.
client__rules_editor__SSIDE__Impl::client__rules_editor__SSIDE__Impl(QWidget* parent_widget, uint8_t type,
                                                                     const std::wstring& name,
                                                                     client__rule_editor* rule_editor,
                                                                     client__server_variables link)
    : rule_type(type), parent(parent_widget), variable_name(name), editor(rule_editor),
      server(std::move(link))
{
    if (!parent)
        throw std::runtime_error(
            "client__rules_editor__SSIDE::client__rules_editor__SSIDE : A parent is required");
    page = new QWidget(parent);
    // A QPointer to the page: it becomes null if the parent deletes the page first, so the
    // destructor's delete then does nothing.
    page_alive = page;
    if (editor)
        editor_window = editor->handle();
    table = new QTableWidget(0, column_count, page);
    // The rule names are the server's text.
    table->setItemDelegate(new shown_text__delegate(table));
    button_row = new QWidget(page);
    submit_button = new QPushButton(QStringLiteral("Submit"), button_row);
    reload_button = new QPushButton(QStringLiteral("Reload"), button_row);
    side_column = new QWidget(page);
    add_button = new QPushButton(QStringLiteral("+"), side_column);
    delete_button = new QPushButton(QStringLiteral("-"), side_column);
    edit_button = new QPushButton(QStringLiteral("E"), side_column);
    copy_button = new QPushButton(QStringLiteral("C"), side_column);
    divider_button = new QPushButton(QStringLiteral("D"), side_column);
    up_button = new QPushButton(QString(QChar(0x25B2)), side_column);
    down_button = new QPushButton(QString(QChar(0x25BC)), side_column);

    QPalette black = page->palette();
    black.setColor(QPalette::Window, QColor(0, 0, 0));
    page->setPalette(black);
    page->setAutoFillBackground(true);
    // A parent without a layout gets one that the page fills edge to edge; otherwise the page is
    // appended to the existing layout.
    if (!parent->layout()) {
        auto* fill = new QVBoxLayout(parent);
        fill->setContentsMargins(0, 0, 0, 0);
        fill->addWidget(page);
    } else {
        parent->layout()->addWidget(page);
    }
    // Page resizes are caught in eventFilter and re-run layout.
    page->installEventFilter(this);

    submit_button->setToolTip(
        tip(L"Submit rules to the server.\r\n\r\nNew rules will go in to effect immediately on submission."));
    reload_button->setToolTip(
        tip(L"Request rules refresh from the server.\r\n\r\nCan also be thought of as an "
            L"\"undo\" or cancel of any operations."));
    auto* row_layout = new QHBoxLayout(button_row);
    row_layout->setContentsMargins(0, 0, 0, 0);
    row_layout->setSpacing(0);
    row_layout->addWidget(submit_button, 1);
    row_layout->addWidget(reload_button, 1);
    set_bgcolor_contrast(*reload_button, color__bad());
    set_bgcolor_contrast(*submit_button, color__good());

    // Each side button gets the same font size, tooltip style, colour and 25-pixel height, and is
    // stacked in this order from the top; the stretch added after them keeps them at the top.
    const struct {
        QPushButton* button;
        QColor color;
        const wchar_t* tooltip;
    } side[] = {
        {add_button, color__good(),
         L"Add a completely new rule.\r\n\r\nThe rule will start with all fields blank."},
        {divider_button, QColor(0, 0, 0),
         L"Add a divider.\n\n-A divider is simply a blank rule that does nothing but show a category + "
         L"change "
         L"colors."},
        {delete_button, color__bad(),
         L"Delete the currently selected rule(s).\r\n\r\n-You may also hit the \"Delete\" key."},
        {edit_button, QColor(0, 0, 139),
         L"Edit the currently selected rule.\r\n\r\nThe rule will start with all fields filled in per the "
         L"selected "
         L"rule.\r\nA maximum of one rule may be selected.\r\n\r\n-You may also hit the \"Enter\" key or "
         L"double-click a rule."},
        {copy_button, QColor(255, 140, 0),
         L"Copy the currently selected rule.\r\n\r\nThe rule will start with all fields filled in per the "
         L"selected "
         L"rule.\r\nA maximum of one rule may be selected."},
        {up_button, slate_grey, L"Move the currently selected rule(s) one entry higher."},
        {down_button, slate_grey, L"Move the currently selected rule(s) one entry lower."},
    };
    auto* column_layout = new QVBoxLayout(side_column);
    column_layout->setContentsMargins(0, 0, 0, 0);
    column_layout->setSpacing(0);
    for (const auto& s : side) {
        nana__set_font_size(*s.button, 14);
        s.button->setToolTip(tip(s.tooltip));
        set_bgcolor_contrast(*s.button, s.color);
        s.button->setFixedHeight(25);
        column_layout->addWidget(s.button);
    }
    column_layout->addStretch(1);

    // Registered only when the link provides it, with 0 as the id otherwise. The destructor
    // removes it, since the callback captures this.
    listener_id = server.add_variable_listener
                      ? server.add_variable_listener([this](const std::wstring& n, const std::wstring& v) {
                            OnReceive__response(n, v);
                        })
                      : 0;

    // Each click runs its action and then refresh, so the table and the Submit colour always show
    // the result.
    const std::pair<QPushButton*, void (client__rules_editor__SSIDE__Impl::*)()> actions[] = {
        {submit_button, &client__rules_editor__SSIDE__Impl::submit},
        {reload_button, &client__rules_editor__SSIDE__Impl::reload},
        {add_button, &client__rules_editor__SSIDE__Impl::new_rule},
        {divider_button, &client__rules_editor__SSIDE__Impl::new_divider},
        {delete_button, &client__rules_editor__SSIDE__Impl::delete_rules},
        {edit_button, &client__rules_editor__SSIDE__Impl::edit_rule},
        {copy_button, &client__rules_editor__SSIDE__Impl::copy_rule},
        {up_button, &client__rules_editor__SSIDE__Impl::move_up},
        {down_button, &client__rules_editor__SSIDE__Impl::move_down},
    };
    for (const auto& [button, action] : actions) {
        // The binding is copied into an init-capture because a structured binding cannot be
        // captured by name before C++20.
        QObject::connect(button, &QPushButton::clicked, this, [this, action = action] {
            (this->*action)();
            refresh();
        });
    }

    // Sorting stays off because a table row index is used directly as an index into rules.rules.
    table->setSortingEnabled(false);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Cells are never edited in place; changes go only through the rule editor or the buttons.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    QPalette selection = table->palette();
    selection.setColor(QPalette::Highlight, selected_row_color);
    selection.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
    table->setPalette(selection);
    for (int c = 0; c < column_count; ++c) {
        table->setHorizontalHeaderItem(c, new QTableWidgetItem(QString::fromWCharArray(column_names[c])));
        table->setColumnWidth(c, 120);
    }
    // Selecting rows changes their label colour, so the rows are repainted with drawing paused.
    QObject::connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        table->setUpdatesEnabled(false);
        fill_rows();
        table->setUpdatesEnabled(true);
    });
    table->installEventFilter(this);
    // A double-click on empty space opens nothing; with several rows selected, edit_rule reports
    // the problem itself.
    QObject::connect(table, &QTableWidget::doubleClicked, this, [this] {
        if (!first_selected_name().empty()) {
            edit_rule();
            refresh();
        }
    });

    refresh();
    layout();
}

client__rules_editor__SSIDE__Impl::~client__rules_editor__SSIDE__Impl()
{
    if (server.remove_variable_listener)
        server.remove_variable_listener(listener_id);
    // The shared editor is hidden so it does not keep a rule bound for a list that no longer
    // exists.
    if (actions_allowed())
        editor->hide();
    delete page_alive.data();
}

// Return, Enter and Delete on the table are consumed after running edit or delete; all other
// events go on to the base filter.
bool client__rules_editor__SSIDE__Impl::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == page && event->type() == QEvent::Resize) {
        layout();
    } else if (watched == table && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            edit_rule();
            refresh();
            return true;
        }
        if (key == Qt::Key_Delete) {
            delete_rules();
            refresh();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// The table takes all but a 25-pixel right column and a 40-pixel bottom row. Example: an 800x600
// page gives a 775x560 table, the side column at x 775 and the button row at y 560 with height 40.
void client__rules_editor__SSIDE__Impl::layout()
{
    const int w = page->width();
    const int h = page->height();
    table->setGeometry(0, 0, std::max(w - 25, 0), std::max(h - 40, 0));
    side_column->setGeometry(w - 25, 0, 25, std::max(h - 40, 0));
    button_row->setGeometry(0, h - 40, std::max(w, 0), 40);
}

// Repaints every row from rules.rules. The row colour flows down the list: it starts white, each
// rule that does not inherit sets it from its own colour, and later inheriting rules take it.
// Enabled rows use that colour, blank rows divider grey, and other disabled rows black. Example:
// red A, inheriting B and disabled C give red, red and black.
void client__rules_editor__SSIDE__Impl::fill_rows()
{
    // Removing selected rows changes the selection, which fills again.
    if (filling)
        return;
    filling = true;
    // Clears the guard on every way out of the function.
    struct done {
        bool& flag;
        ~done() { flag = false; }
    } clear_flag{filling};
    const int count = int(rules.rules.size());
    // The row count is changed only when it differs, since that change alters the selection.
    if (table->rowCount() != count)
        table->setRowCount(count);
    QColor current(255, 255, 255);
    for (int i = 0; i < count; ++i) {
        const process_rule& rule = rules.rules[size_t(i)];
        if (!rule.inherit_colour)
            current = color_of(rule.colour);
        CStdStr<wchar_t> visible = rule.text();
        for (const wchar_t* gone : {L"\n", L"\r", L" ", L"\t"})
            visible.Replace(gone, L"");
        // Blank means disabled, not inheriting, and text() holding no characters other than line
        // breaks, carriage returns, spaces or tabs.
        const bool blank = !rule.enabled && !rule.inherit_colour && visible.empty();
        const QColor background = rule.enabled ? current : blank ? divider_grey : QColor(0, 0, 0);
        const bool selected = table->selectionModel()->isRowSelected(i, QModelIndex());
        const QColor label = selected ? QColor(255, 255, 255) : nana__contrast_color(background);

        const CStdStr<wchar_t> cells[column_count] = {
            rule.name,
            ss_from_bool(rule.enabled),
            process_rule__scope_to_text(rule.scope),
            process_rule__trigger_to_text(rule.trigger),
            ssformat(L"%u", rule.delay),
            ss_from_bool(rule.only_3d),
            ss_from_bool(rule.apply_affinity),
            rules_list__affinity_text(rule.affinity_flags),
            ss_from_bool(rule.apply_priority),
            target_priority_text(rule),
            ss_from_bool(rule.pacekeeper),
        };
        for (int c = 0; c < column_count; ++c) {
            QTableWidgetItem* item = table->item(i, c);
            if (!item) {
                item = new QTableWidgetItem;
                table->setItem(i, c, item);
            }
            // Blank rows show only their name; the other cells are cleared.
            const QString text = c == 0 || !blank ? qs(cells[c]) : QString();
            // The text is set only when it differs, so unchanged cells are not touched on every
            // repaint.
            if (item->text() != text)
                item->setText(text);
            item->setBackground(background);
            item->setForeground(label);
        }
    }
}

// Repaints the rows with drawing paused; the guard turns drawing back on even if fill_rows throws.
// Submit shows the good colour while dirty and slate grey when clean, always with the label colour
// of the good colour.
void client__rules_editor__SSIDE__Impl::refresh()
{
    table->setUpdatesEnabled(false);
    struct resume {
        QTableWidget* t;
        ~resume() { t->setUpdatesEnabled(true); }
    } resume_drawing{table};
    fill_rows();
    set_bgcolor_contrast(*submit_button, is_dirty() ? color__good() : slate_grey,
                         nana__contrast_color(color__good()));
}

// Dirty until a server copy has been loaded at least once, and afterwards whenever the local list
// serializes differently.
bool client__rules_editor__SSIDE__Impl::is_dirty() const
{
    return !server_copy_known || rules.to_hex_text() != server_copy;
}

// Returns indices that are valid in rules.rules, in ascending order; delete and move rely on that
// order.
std::vector<int> client__rules_editor__SSIDE__Impl::selected_rows() const
{
    std::vector<int> rows;
    for (const QModelIndex& index : table->selectionModel()->selectedRows())
        if (index.row() < int(rules.rules.size()))
            rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

CStdStr<wchar_t> client__rules_editor__SSIDE__Impl::first_selected_name() const
{
    const auto rows = selected_rows();
    return rows.empty() ? CStdStr<wchar_t>() : rules.rules[size_t(rows.front())].name;
}

// Selects each listed row across all columns, so selectedRows reports it.
void client__rules_editor__SSIDE__Impl::select_rows(const std::vector<int>& rows)
{
    table->clearSelection();
    QItemSelection selection;
    for (int r : rows)
        selection.select(table->model()->index(r, 0), table->model()->index(r, column_count - 1));
    table->selectionModel()->select(selection, QItemSelectionModel::Select);
}

void client__rules_editor__SSIDE__Impl::tell(const std::wstring& message, QWidget* owner)
{
    prompts.ok(owner ? owner : page, message);
}

// Opens nothing and tells the user when the link cannot report process data or reports none yet.
// Returns whether the editor received the rule.
bool client__rules_editor__SSIDE__Impl::open_editor(process_rule rule, const CStdStr<wchar_t>& loaded_name)
{
    if (!server.process_data_received || !server.process_data_received()) {
        tell(L"Please verify that you're connected to a QUM server.");
        return false;
    }
    editor->load_rule(rule, client__rule_editor__rule_type::types(rule_type), loaded_name);
    return true;
}

// Starts with all 64 CPUs set and class priority mode. The empty loaded name makes apply_rule
// insert it as a new rule.
void client__rules_editor__SSIDE__Impl::new_rule()
{
    if (!actions_allowed())
        return;
    process_rule r;
    r.name = L"NEW RULE";
    r.affinity_flags.assign(64, 1);
    process_rule__set_priority_is_class(r, true);
    open_editor(r, L"");
}

// The divider does not inherit and carries its own black colour, so inheriting rules below it take
// that colour in fill_rows.
void client__rules_editor__SSIDE__Impl::new_divider()
{
    if (!actions_allowed())
        return;
    process_rule r;
    r.name = L"NEW DIVIDER";
    r.affinity_flags.assign(64, 1);
    r.inherit_colour = 0;
    r.colour = {0, 0, 0, 1};
    r.enabled = 0;
    process_rule__set_priority_is_class(r, true);
    open_editor(r, L"");
}

// The copy is loaded with an empty name so apply_rule inserts it as a new rule, which still fails
// if "COPY -- " plus the name is already taken.
void client__rules_editor__SSIDE__Impl::copy_rule()
{
    if (!actions_allowed())
        return;
    const auto rows = selected_rows();
    if (rows.size() > 1) {
        tell(L"More than one rule is selected.\n\nPlease choose a single rule to base the new one from.");
        return;
    }
    if (rows.empty()) {
        tell(L"No rule slected to copy from.\n\nYou must first select a rule from the settings dialog.");
        return;
    }
    // The selected row itself, not the first rule of its name: names repeat
    // in sets written by other means.
    process_rule r = rules.rules[size_t(rows.front())];
    r.name = L"COPY -- " + r.name;
    open_editor(r, L"");
}

void client__rules_editor__SSIDE__Impl::edit_rule()
{
    if (!actions_allowed())
        return;
    const auto rows = selected_rows();
    if (rows.size() > 1) {
        tell(L"More than one rule is selected.\n\nPlease choose a single rule to edit.");
        return;
    }
    if (rows.empty()) {
        tell(L"No rule slected to edit.\n\nYou must first select a rule from the settings dialog.");
        return;
    }
    const process_rule& r = rules.rules[size_t(rows.front())];
    // The row is recorded only when the editor opened, so apply_rule can replace exactly this row.
    if (open_editor(r, r.name))
        edit_row = rows.front();
}

// Asks once, listing every selected name, then removes the rows.
void client__rules_editor__SSIDE__Impl::delete_rules()
{
    if (!actions_allowed())
        return;
    const auto rows = selected_rows();
    if (rows.empty()) {
        tell(L"No rule slected to delete.\n\nYou must first select one or more rules from the settings "
             L"dialog.");
        return;
    }
    std::wstring question = L"delete the following rules:\r\n";
    for (int r : rows)
        question += rules.rules[size_t(r)].name + L"\r\n";
    question += L"\r\nAre you sure you want to do this?";
    if (!prompts.yes_no(page, question))
        return;
    // Only the selected rows go, even when other rules share their names.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        rules.rules.erase(rules.rules.begin() + *it);
    // Row indices have shifted, so no edit may target a stored row.
    edit_row = -1;
    table->clearSelection();
}

void client__rules_editor__SSIDE__Impl::move_up()
{
    if (!actions_allowed())
        return;
    auto rows = selected_rows();
    if (rows.empty()) {
        tell(L"No rule slected to move up.\n\nYou must first select one or more rules from the settings "
             L"dialog.");
        return;
    }
    // Top to bottom; the first rule that cannot move stops the rest.
    for (int& r : rows) {
        if (r == 0)
            break;
        std::swap(rules.rules[size_t(r)], rules.rules[size_t(r - 1)]);
        --r;
    }
    edit_row = -1;
    table->setUpdatesEnabled(false);
    fill_rows();
    table->setUpdatesEnabled(true);
    select_rows(rows);
}

void client__rules_editor__SSIDE__Impl::move_down()
{
    if (!actions_allowed())
        return;
    auto rows = selected_rows();
    if (rows.empty()) {
        tell(L"No rule slected to move down.\n\nYou must first select one or more rules from the settings "
             L"dialog.");
        return;
    }
    const int last = int(rules.rules.size()) - 1;
    // Bottom to top, the mirror of move_up: the row already at the end stops the rest, and each
    // moved index is raised so select_rows follows the rules.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (*it >= last)
            break;
        std::swap(rules.rules[size_t(*it)], rules.rules[size_t(*it + 1)]);
        ++*it;
    }
    edit_row = -1;
    table->setUpdatesEnabled(false);
    fill_rows();
    table->setUpdatesEnabled(true);
    select_rows(rows);
}

// Reload only asks the server; the reply replaces the list later through the listener and
// load_text.
void client__rules_editor__SSIDE__Impl::reload()
{
    if (prompts.yes_no(page, L"Continuing will replace the editor's contents with a copy from the "
                             L"server.\r\n\r\nAre you sure you want to do this?"))
        request_refresh();
}

// Requests the variable and then lets the client process incoming traffic; the answer arrives as
// OnReceive__response.
void client__rules_editor__SSIDE__Impl::request_refresh()
{
    if (server.request_variable)
        server.request_variable(variable_name);
    if (server.ProcessIncoming)
        server.ProcessIncoming();
}

// Does nothing while the page is clean.
void client__rules_editor__SSIDE__Impl::submit()
{
    const CStdStr<wchar_t> text = rules.to_hex_text();
    if (!is_dirty())
        return;
    // The server copy stays as it is: the page is clean only once the
    // server answers with what it stored.
    if (server.write_variable)
        server.write_variable(variable_name, text);
}

// Called with the editor's confirmed rule; returning false leaves the editor open. A non-empty
// loaded name means an edit: the stored edit_row is used while it still has that name, otherwise
// the name is looked up. A rename is rejected if the new name is taken; an unchanged name skips
// the check, which would otherwise find the rule itself. A new rule goes after the last selected
// row, so selection {2,5} inserts at 6, and at the top when nothing is selected.
bool client__rules_editor__SSIDE__Impl::apply_rule(const process_rule& rule,
                                                   const CStdStr<wchar_t>& loaded_name)
{
    // Messages go over the editor window when it is usable, otherwise over the page.
    QWidget* owner = actions_allowed() ? editor->handle() : page;
    const CStdStr<wchar_t> original = ss_trim(loaded_name);
    const CStdStr<wchar_t> in_use =
        L"The rule name \"" + rule.name + L"\" is already in use.\n\nPlease pick another name.";
    // A rule without a name could be neither found nor told apart afterwards.
    if (process_rule__list::name_key(rule.name).empty()) {
        tell(L"A rule must have a name.\n\nPlease enter a name for the rule.", owner);
        return false;
    }
    if (!original.empty()) {
        size_t index = 0;
        const bool row_still_there =
            edit_row >= 0 && size_t(edit_row) < rules.rules.size() &&
            same_name(process_rule__list::name_key(rules.rules[size_t(edit_row)].name),
                      process_rule__list::name_key(original));
        if (row_still_there)
            index = size_t(edit_row);
        else if (!rules.lookup(original, &index)) {
            tell(L"Could not find the rule \"" + rule.name +
                     L"\" for editing.\n\nIf the settings page has been refreshed, close and re-open the "
                     L"editor.",
                 owner);
            return false;
        }
        if (!same_name(original, ss_trim(rule.name)) && rules.lookup(rule.name)) {
            tell(in_use, owner);
            return false;
        }
        rules.rules[index] = rule;
        edit_row = -1;
        refresh();
        return true;
    }
    if (rules.lookup(rule.name)) {
        tell(in_use, owner);
        return false;
    }
    const auto rows = selected_rows();
    const size_t at = rows.empty() ? 0 : size_t(rows.back()) + 1;
    // std::min keeps the insert position within the list.
    rules.rules.insert(rules.rules.begin() + std::min(at, rules.rules.size()), rule);
    refresh();
    return true;
}

// Reads the first 16 characters as eight hex pairs, lowest byte first. Example: "0300000000000000"
// gives 3. Texts shorter than 16 return false and leave count untouched; characters above 127 are
// read as '?'.
bool rules_list__peek_count(const std::wstring& text, uint64_t& count)
{
    if (text.size() < 16)
        return false;
    // Pairs read as from_hex_text reads them, so both agree on the count.
    count = 0;
    for (int i = 0; i < 8; ++i) {
        const char pair[3] = {char(text[size_t(2 * i)] < 128 ? text[size_t(2 * i)] : '?'),
                              char(text[size_t(2 * i + 1)] < 128 ? text[size_t(2 * i + 1)] : '?'), '\0'};
        count |= uint64_t(static_cast<uint8_t>(std::strtol(pair, nullptr, 16))) << (8 * i);
    }
    return true;
}

// Oversized text is refused before parsing, first by length and then by the peeked count. Whether
// or not parsing succeeds, server_copy becomes whatever the list now serializes to, so the page is
// clean afterwards.
void client__rules_editor__SSIDE__Impl::load_text(const CStdStr<wchar_t>& text)
{
    uint64_t count = 0;
    const bool too_large = text.size() > rules_list__max_text ||
                           (rules_list__peek_count(text, count) && count > rules_list__max_rules);
    if (too_large || !rules.from_hex_text(text)) {
        // The list shown stays, and counts as what the server holds: a click
        // on Submit must never replace the server's rules with a list that
        // was not read from it.
        logbuf line = logbuf__WARNING(LOGBUF__HEADER());
        CStdStr<wchar_t> why;
        if (too_large)
            why.Format(L"\" holds more than the %llu rules (or %llu characters) a page shows",
                       static_cast<unsigned long long>(rules_list__max_rules),
                       static_cast<unsigned long long>(rules_list__max_text));
        else
            why = L"\" could not be read";
        CStdStr<wchar_t> text = L"The server's rule list \"";
        text += variable_name;
        text += why;
        text += L"; the list shown is kept and nothing is submitted for it.";
        line.append(logbuf::text(text));
        client_log__write(line, true);
    }
    // Indices from before the load may not match, so a later edit falls back to looking up the
    // name.
    edit_row = -1;
    const CStdStr<wchar_t> now = rules.to_hex_text();
    if (now != server_copy)
        server_copy = now;
    server_copy_known = true;
    refresh();
}

// The listener receives every variable; only this page's variable is loaded.
void client__rules_editor__SSIDE__Impl::OnReceive__response(const std::wstring& name,
                                                            const std::wstring& value)
{
    if (name == variable_name)
        load_text(value);
}

client__rules_editor__SSIDE::client__rules_editor__SSIDE(QWidget* parent,
                                                         client__rule_editor__rule_type::types rule_type,
                                                         const std::wstring& variable_name,
                                                         client__rule_editor* editor,
                                                         client__server_variables server)
    : impl_(std::make_unique<client__rules_editor__SSIDE__Impl>(parent, rule_type, variable_name, editor,
                                                                std::move(server)))
{
}

// Adapts a client object into the function set the page uses.
client__rules_editor__SSIDE::client__rules_editor__SSIDE(QWidget* parent,
                                                         client__rule_editor__rule_type::types rule_type,
                                                         const std::wstring& variable_name,
                                                         client__rule_editor* editor, CQUM_Client& client)
    : client__rules_editor__SSIDE(parent, rule_type, variable_name, editor,
                                  client__server_variables__of(client))
{
}

client__rules_editor__SSIDE::~client__rules_editor__SSIDE() = default;

// Each function captures the client by reference, so the client must outlive the returned value
// and every page built from it.
client__server_variables client__server_variables__of(CQUM_Client& client)
{
    client__server_variables v;
    v.request_variable = [&client](const std::wstring& name) { client.request_variable(name); };
    v.write_variable = [&client](const std::wstring& name, const std::wstring& value) {
        client.write_variable(name, value);
    };
    v.ProcessIncoming = [&client] { return client.ProcessIncoming(); };
    v.add_variable_listener = [&client](client__server_variables::listener listener) {
        return client.add_variable_listener(std::move(listener));
    };
    v.remove_variable_listener = [&client](uint32_t handle) {
        return client.remove_variable_listener(handle);
    };
    v.process_data_received = [&client] { return client.process_data_received(); };
    return v;
}

bool client__rules_editor__SSIDE::apply_rule(const process_rule& rule, const CStdStr<wchar_t>& loaded_name)
{
    return impl_->apply_rule(rule, loaded_name);
}

void client__rules_editor__SSIDE::request_refresh()
{
    impl_->request_refresh();
}

const std::wstring& client__rules_editor__SSIDE::variable_name() const
{
    return impl_->variable_name;
}

// The local list as it now stands, which may differ from the server's copy.
CStdStr<wchar_t> client__rules_editor__SSIDE::rules_hex() const
{
    return impl_->rules.to_hex_text();
}

// Takes the same path as a server answer, including the size checks and the page becoming clean.
void client__rules_editor__SSIDE::load_rules_hex(const CStdStr<wchar_t>& text)
{
    impl_->load_text(text);
}

void client__rules_editor__SSIDE::set_prompts(prompt_calls prompts)
{
    impl_->prompts = std::move(prompts);
}
