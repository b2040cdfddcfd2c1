/*
 * Builds the main window's log pane: a tab bar, a status label and two stacked pages, each with a
 * log view under a filter row. client__logger__Impl extends log_display, lays out its row and view
 * on resize events, keeps the applied filter text and colours the box by whether its text still
 * matches it, and exports its rows to a chosen file. client_logger_container__Impl owns the
 * widgets and shows one page per tab. The public container forwards lines, clearing, export and
 * settings to the panes, and the result line of either export goes to the client pane.
 */
#include "client/app/log_panel.h"

#include "client/config/client_config.h"
#include "client/widgets/log_display__impl.h"
#include "client/widgets/simple_blitter.h"
#include "client/widgets/ui_helpers.h"
#include "foundation/encoding.h"
#include "foundation/folders.h"

#include <QEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QTabBar>

#include <cstdio>
#include <vector>

namespace
{

// Passed to set_max_lines for each pane.
constexpr uint32_t pane_line_limit = 2000;
constexpr int filter_row_height = 30;
constexpr int apply_button_width = 100;
constexpr int tab_bar_height = 25;

// Empty by default, so choose_file falls back to the toolkit's save dialog.
client_logger__file_chooser& chooser_slot()
{
    static client_logger__file_chooser chooser;
    return chooser;
}

std::optional<QString> choose_file(QWidget* owner, const QString& start_folder)
{
    if (const client_logger__file_chooser& chooser = chooser_slot())
        return chooser(owner, start_folder);
    QFileDialog dialog(owner, QString(), start_folder, QStringLiteral("Log Text-File (*.txt)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    // A cancelled dialog or one with nothing selected means no export.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    // A desktop's own dialog may leave the suffix to the program.
    const QString chosen = client_logger__with_default_suffix(dialog.selectedFiles().front());
    if (chosen.isEmpty())
        return std::nullopt;
    return chosen;
}

void set_colors(QWidget& widget, QPalette::ColorRole background_role, const QColor& background,
                QPalette::ColorRole text_role, const QColor& text)
{
    // palette() returns a copy, so it is changed and then set back.
    QPalette palette = widget.palette();
    palette.setColor(background_role, background);
    palette.setColor(text_role, text);
    widget.setPalette(palette);
}

} // namespace

client_logger__file_chooser client_logger__set_file_chooser(client_logger__file_chooser chooser)
{
    client_logger__file_chooser previous = std::move(chooser_slot());
    chooser_slot() = std::move(chooser);
    return previous;
}

QString client_logger__with_default_suffix(const QString& chosen)
{
    // lastIndexOf returns -1 when there is no slash, so mid(0) keeps the whole name; "/home/u/log"
    // becomes "/home/u/log.txt", while "/home/u/.log" and "/home/u/" stay as they are.
    const QString name = chosen.mid(chosen.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.isEmpty() || name.contains(QLatin1Char('.')))
        return chosen;
    return chosen + QStringLiteral(".txt");
}

int client_logger__write_export(const std::string& path, const std::string& utf8_text)
{
    // Binary mode truncates the file and writes line ends exactly as they are in the text.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return 1;
    // UTF-8 byte order mark; with empty text the file holds just these 3 bytes.
    static const unsigned char mark[3] = {0xEF, 0xBB, 0xBF};
    bool written = std::fwrite(mark, 1, sizeof(mark), file) == sizeof(mark);
    if (written && !utf8_text.empty())
        written = std::fwrite(utf8_text.data(), 1, utf8_text.size(), file) == utf8_text.size();
    // Buffered bytes that do not reach the file show up only here.
    const bool closed = std::fclose(file) == 0;
    // 0 only when every byte was written and fclose succeeded; an open failure has already
    // returned 1.
    return written && closed ? 0 : 2;
}

client__logger__Impl::client__logger__Impl(QWidget* page_widget, QUM__client_config& configuration)
    : log_display(page_widget), row(new QWidget(page_widget)), button(new QPushButton(row)),
      box(new QLineEdit(row)), page(page_widget), config(&configuration)
{
    set_max_lines(pane_line_limit);
    // apply_settings calls this, so the filter box is recoloured from the current configuration.
    color_callback = [this] { update_filter_colors(); };

    button->setAutoFillBackground(true);
    set_colors(*button, QPalette::Button, config->log__Filter_button_bgcolor__cache, QPalette::ButtonText,
               config->log__Filter_button_fgcolor__cache);
    button->setText(QStringLiteral("Apply"));
    button->setToolTip(
        QStringLiteral("Click this button to apply filter criteria.\n\n-Criteria is defined in the "
                       "field to the left.\n-Alternatively hitting the \"enter\" key has the same "
                       "effect."));
    QObject::connect(button, &QPushButton::clicked, this, [this] { apply(); });

    box->setToolTip(QStringLiteral(
        "This field defines the current search filter criteria.\n\nexample: process added && firefox"));
    // The box is recoloured on each keystroke, so it shows "not matching" until the text is
    // applied.
    QObject::connect(box, &QLineEdit::textChanged, this, [this] { update_filter_colors(); });
    QObject::connect(box, &QLineEdit::returnPressed, this, [this] { apply(); });
    update_filter_colors();

    // The row and page resizes drive layout_row and layout_page through eventFilter.
    row->installEventFilter(this);
    page->installEventFilter(this);
    layout_row();

    // The colours are passed by address into the configuration's caches, not as copies of their
    // current values.
    set_color__named(L"NORMAL", &config->log__panel_NORMAL__cache);
    set_color__named(L"WARNING", &config->log__panel_WARNING__cache);
    set_color__named(L"ERROR", &config->log__panel_ERROR__cache);
    set_color__named(L"TIMESTAMP", &config->log__panel_TIMESTAMP__cache);
    set_bgcolor__ref(&config->log__panel_BACKGROUND__cache);
    // The stored font size from the start, not only after the settings dialog applied it.
    apply_settings();

    layout_page();
    row->show();
    show();
}

client__logger__Impl::~client__logger__Impl()
{
    // The page outlives the pane (the container deletes panes first), so its filter is removed
    // here. The row is a child of the page and goes with it.
    page->removeEventFilter(this);
}

bool client__logger__Impl::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize) {
        if (watched == page)
            layout_page();
        else if (watched == row)
            layout_row();
    }
    return log_display::eventFilter(watched, event);
}

void client__logger__Impl::layout_page()
{
    const int w = page->width(), h = page->height();
    // A 400 x 300 page gives a 400 x 30 filter row and a 400 x 270 view at y = 30.
    nana__set_rect(*row, 0, 0, w, std::min(filter_row_height, h));
    nana__set_rect(*this, 0, filter_row_height, w, h - filter_row_height);
}

void client__logger__Impl::layout_row()
{
    const int w = row->width(), h = row->height();
    // A 400-pixel row gives a 300-pixel box and the button at x = 300.
    nana__set_rect(*box, 0, 0, w - apply_button_width, h);
    nana__set_rect(*button, w - apply_button_width, 0, apply_button_width, h);
}

void client__logger__Impl::update_filter_colors()
{
    // The box text goes through the same UTF-8-to-wide conversion as apply, so freshly applied
    // text compares equal.
    const bool matching = ss_utf8_to_wide(box->text().toStdString()) == applied;
    set_colors(*box, QPalette::Base,
               matching ? config->log__IS__matching_filter__bgcolor__cache
                        : config->log__NOT_matching_filter__bgcolor__cache,
               QPalette::Text,
               matching ? config->log__IS__matching_filter__fgcolor__cache
                        : config->log__NOT_matching_filter__fgcolor__cache);
}

void client__logger__Impl::apply_filter()
{
    set_filter(CStdStr<wchar_t>(applied));
}

void client__logger__Impl::apply()
{
    // The filter is stored before it is set on the view and before the recolouring, so the box
    // turns "matching" at once.
    applied = ss_utf8_to_wide(box->text().toStdString());
    apply_filter();
    update_filter_colors();
}

void client__logger__Impl::apply_settings()
{
    set_colors(*button, QPalette::Button, config->log__Filter_button_bgcolor__cache, QPalette::ButtonText,
               config->log__Filter_button_fgcolor__cache);
    color_callback();
    // Keeps the view's font family; the size comes from the configuration and the weight is reset
    // to normal.
    QFont font(impl().font().family());
    font.setPointSize(static_cast<int>(client_config__font_size(config->INIT_VARIABLE)));
    font.setWeight(QFont::Normal);
    set_font(font);
    redraw();
}

logbuf client__logger__Impl::export_contents()
{
    const CStdStr<wchar_t> header = LOGBUF__HEADER();
    // The save dialog opens in the documents folder.
    const std::optional<QString> chosen =
        choose_file(page, QString::fromStdString(ss_wide_to_utf8(path__documents_folder(L""))));
    // The name is used as chosen: leading blanks and backslashes are legal in
    // file names here.
    if (!chosen || chosen->isEmpty())
        return logbuf();
    const std::string path = chosen->toStdString();
    const CStdStr<wchar_t> shown = ss_utf8_to_wide(path);
    CStdStr<wchar_t> message;
    // The view's text is converted to UTF-8; the return code picks a NORMAL or an ERROR line.
    switch (client_logger__write_export(path, ss_wide_to_utf8(get_text()))) {
    case 0:
        message.Format(L"Successfully wrote log contents to \"%ls\"", shown.c_str());
        return logbuf__NORMAL(header).append(logbuf::text(message));
    case 1:
        message.Format(L"Could not open \"%ls\" for writing", shown.c_str());
        return logbuf__ERROR(header).append(logbuf::text(message));
    default:
        message.Format(L"Could not write log contents to \"%ls\"", shown.c_str());
        return logbuf__ERROR(header).append(logbuf::text(message));
    }
}

class client_logger_container__Impl : public QObject
{
  public:
    client_logger_container__Impl(QWidget* owner_widget, QUM__client_config& configuration)
        : owner(owner_widget), config(&configuration), tab_bar(new QTabBar(owner_widget)),
          status_label(new SimpleBlitter(owner_widget)), page_container(new QWidget(owner_widget)),
          client_page(new QWidget(page_container)), server_page(new QWidget(page_container)),
          client_pane(new client__logger__Impl(client_page, configuration)),
          server_pane(new client__logger__Impl(server_page, configuration))
    {
        // Pages are pushed in tab order, so a tab index is also an index into pages: 0 is Server,
        // 1 is Client.
        tab_bar->addTab(QStringLiteral("Server"));
        pages.push_back(server_page);
        tab_bar->addTab(QStringLiteral("Client"));
        pages.push_back(client_page);
        tab_bar->setExpanding(false);
        tab_bar->setDrawBase(false);
        status_label->set_centered(true);

        owner->installEventFilter(this);
        page_container->installEventFilter(this);
        QObject::connect(tab_bar, &QTabBar::currentChanged, this, [this](int index) { activate(index); });
        apply_colors();
        layout();
        // Shows the Server page and sets the label before anything is displayed.
        activate(0);
        page_container->show();
        tab_bar->show();
    }

    ~client_logger_container__Impl() override
    {
        // The owner outlives this object, so its filter must be removed here.
        owner->removeEventFilter(this);
        // Panes before pages: each pane watches its page.
        delete server_pane;
        delete client_pane;
        delete page_container;
        delete status_label;
        delete tab_bar;
    }

    void activate(int index)
    {
        // currentChanged reports -1 when no tab is current.
        if (index < 0 || index >= static_cast<int>(pages.size()))
            return;
        current_page = pages[static_cast<size_t>(index)];
        // The page is sized to the container before it is shown; all other pages are hidden, so
        // only one is visible.
        current_page->setGeometry(0, 0, page_container->width(), page_container->height());
        current_page->show();
        for (QWidget* page : pages)
            if (page != current_page)
                page->hide();
        status_label->set_text(current_page == client_page ? "Client Log" : "Server Log");
    }

    void apply_colors()
    {
        tab_bar->setAutoFillBackground(true);
        set_colors(*tab_bar, QPalette::Window, config->log__Tabbar_bgcolor__cache, QPalette::WindowText,
                   config->log__Tabbar_fgcolor__cache);
        QPalette palette = tab_bar->palette();
        palette.setColor(QPalette::ButtonText, config->log__Tabbar_fgcolor__cache);
        tab_bar->setPalette(palette);
        status_label->set_bgcolor(config->log__Tabbar_status__bgcolor__cache);
        status_label->set_fgcolor(config->log__Tabbar_status__fgcolor__cache);
    }

    // Tab bar 25 pixels, the label as tall as its text needs, the pages the rest.
    void layout()
    {
        const int w = owner->width(), h = owner->height();
        // A 600 x 400 owner with a 20-pixel label gives the tab bar 600 x 25, the label at y = 25,
        // and the pages 600 x 355 at y = 45.
        const int label_height = static_cast<int>(status_label->ideal_height());
        nana__set_rect(*tab_bar, 0, 0, w, std::min(tab_bar_height, h));
        nana__set_rect(*status_label, 0, tab_bar_height, w, std::min(label_height, h - tab_bar_height));
        nana__set_rect(*page_container, 0, tab_bar_height + label_height, w,
                       h - tab_bar_height - label_height);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize) {
            if (watched == owner)
                layout();
            else if (watched == page_container)
                for (QWidget* page : pages)
                    page->setGeometry(0, 0, page_container->width(), page_container->height());
        }
        // Only watches resizes; no event is consumed.
        return false;
    }

    QWidget* current_page = nullptr;
    QWidget* owner;
    QUM__client_config* config;
    QTabBar* tab_bar;
    std::vector<QWidget*> pages;
    SimpleBlitter* status_label;
    QWidget* page_container;
    QWidget* client_page;
    QWidget* server_page;
    client__logger__Impl* client_pane;
    client__logger__Impl* server_pane;
};

client_logger_container::client_logger_container(QWidget* owner, QUM__client_config& config)
    : impl(std::make_unique<client_logger_container__Impl>(owner, config))
{
}

client_logger_container::~client_logger_container() = default;

void client_logger_container::add__client(const logbuf& line, bool continue_formatting)
{
    impl->client_pane->add_line(line, continue_formatting);
}

void client_logger_container::add__server(const logbuf& line, bool continue_formatting)
{
    impl->server_pane->add_line(line, continue_formatting);
}

void client_logger_container::clear__server()
{
    impl->server_pane->clear();
}

void client_logger_container::export__client()
{
    impl->client_pane->add_line(impl->client_pane->export_contents(), false);
}

void client_logger_container::export__server()
{
    // The export's result line goes to the client pane, not into the server log being exported.
    impl->client_pane->add_line(impl->server_pane->export_contents(), false);
}

void client_logger_container::apply_settings()
{
    // Tab bar and label colours first, then each pane's button, filter colours and font.
    impl->apply_colors();
    impl->client_pane->apply_settings();
    impl->server_pane->apply_settings();
}

QTabBar& client_logger_container::tab_bar() const
{
    return *impl->tab_bar;
}

SimpleBlitter& client_logger_container::status_label() const
{
    return *impl->status_label;
}

client__logger__Impl& client_logger_container::client_pane() const
{
    return *impl->client_pane;
}

client__logger__Impl& client_logger_container::server_pane() const
{
    return *impl->server_pane;
}
