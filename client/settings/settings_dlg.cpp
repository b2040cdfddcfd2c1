/*
 * Builds the settings window: a top-level form holding a tab bar, a caption strip and one panel
 * per tab, which are four scrollable settings pages, the firewall panel and the two rule lists.
 * The public dialog forwards to an Impl that owns every widget. tab_activated shows one panel and
 * hides the others, layout stacks the tab bar, the caption and the current panel, and resize
 * filters lay out each page again as its scroll area changes size. Closing the form hides it and
 * calls the close function once; close() clears the pages and hides the form, and after it shown()
 * does nothing.
 */
#include "client/settings/settings_dlg.h"

#include "client/net/network_client.h"
#include "client/editors/firewall_editor.h"
#include "client/config/client_config.h"
#include "client/settings/settings_dlg__impl.h"
#include "client/settings/settings_pages.h"
#include "client/widgets/simple_blitter.h"
#include "client/widgets/ui_helpers.h"

#include <QCloseEvent>
#include <QEvent>
#include <QTabBar>
#include <QWheelEvent>
#include <QWidget>

#include <stdexcept>

namespace
{

class settings_form : public QWidget
{
  public:
    // Built with no parent and with Qt::Window, so the form is a window of its own whose events
    // all go to the dialog's Impl.
    explicit settings_form(client__settings_dlg__Impl& dlg) : QWidget(nullptr, Qt::Window), dlg_(dlg) {}

  protected:
    void closeEvent(QCloseEvent* event) override
    {
        event->accept();
        // The window is only hidden: the Impl and its widgets stay alive, so show_tab can show it
        // again.
        dlg_.unload();
    }
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        dlg_.layout();
    }
    void showEvent(QShowEvent* event) override
    {
        QWidget::showEvent(event);
        // Spontaneous show events come from the window system, for example when the window is
        // restored; only a show() from the program rebuilds the pages.
        if (!event->spontaneous())
            dlg_.shown();
    }
    // Wheel events that reach the form are accepted and dropped; the pages scroll through the
    // wheel callbacks set in add_page.
    void wheelEvent(QWheelEvent* event) override { event->accept(); }

  private:
    client__settings_dlg__Impl& dlg_;
};

class resize_watch : public QObject
{
  public:
    explicit resize_watch(std::function<void()> on_resize) : on_resize_(std::move(on_resize)) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            on_resize_();
        // The filter only watches: returning false lets the resize reach the panel as usual.
        return false;
    }

  private:
    std::function<void()> on_resize_;
};

class firewall_tab : public client__settings_dlg__firewall
{
  public:
    firewall_tab(QWidget* panel, CQUM_Client& client, std::function<void()> open_viewer)
        : editor(panel, client, std::move(open_viewer))
    {
    }
    void request_refresh() override { editor.request_refresh(); }
    bool add_block_rules(const std::vector<std::wstring>& addresses) override
    {
        return editor.add_block_rules(addresses);
    }

  private:
    firewall_editor editor;
};

} // namespace

client__settings_dlg__services client__settings_dlg__services__of(CQUM_Client& client,
                                                                  client__rule_editor* editor,
                                                                  std::function<void()> open_viewer)
{
    client__settings_dlg__services services;
    services.server = client__server_variables__of(client);
    services.editor = editor;
    // The client is captured by reference, so it must outlive any dialog built from these
    // services; open_viewer is captured by value.
    services.make_firewall = [&client, open_viewer](QWidget* panel) {
        return std::make_unique<firewall_tab>(panel, client, open_viewer);
    };
    return services;
}

client__settings_dlg__Impl::client__settings_dlg__Impl(std::function<void()> close_fn, QWidget* parent_,
                                                       QUM__client_config& config_,
                                                       client__settings_dlg__services services,
                                                       client__settings_dlg__callbacks callbacks_)
    : parent(parent_), config(config_)
{
    // The form is made first because the tab bar, the caption and every panel are its children.
    form = std::make_unique<settings_form>(*this);
    form->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowCloseButtonHint);
    if (parent_) {
        QWidget* owner = nana__root_window(parent_);
        // An 800×400 rect centred on the parent's root window, mapped to screen coordinates
        // because the form is a top-level window.
        const QRect inside = nana__center_rect(*owner, 800, 400);
        form->setGeometry(QRect(owner->mapToGlobal(inside.topLeft()), inside.size()));
    } else {
        form->resize(800, 400);
    }

    tabs = new QTabBar(form.get());
    tabs->setExpanding(false);
    tabs->setDrawBase(false);
    caption_bar = new SimpleBlitter(form.get());
    // shown() starts it with 0, so relayout runs once after the events already queued.
    relayout_timer.setSingleShot(true);

    graph_scroll = std::make_unique<nana_scrollable>(form.get(), QRect());
    graph_page = std::make_unique<nana_settings_page>(&graph_scroll->panel__inner(), true, 150);
    misc_scroll = std::make_unique<nana_scrollable>(form.get(), QRect());
    misc_page = std::make_unique<nana_settings_page>(&misc_scroll->panel__inner(), true, 150);
    list_scroll = std::make_unique<nana_scrollable>(form.get(), QRect());
    list_page = std::make_unique<nana_settings_page>(&list_scroll->panel__inner(), true, 150);
    log_scroll = std::make_unique<nana_scrollable>(form.get(), QRect());
    log_page = std::make_unique<nana_settings_page>(&log_scroll->panel__inner(), true, 150);

    firewall_panel = new QWidget(form.get());
    // Without make_firewall the firewall stays null. show_tab and firewall__add_block_rules check
    // for that, and the firewall tab is still added with an empty panel.
    if (services.make_firewall)
        firewall = services.make_firewall(firewall_panel);
    parallel_panel = new QWidget(form.get());
    parallel_rules = std::make_unique<client__rules_editor__SSIDE>(
        parallel_panel, client__rule_editor__rule_type::parallel, L"SERVER__rules_parallel", services.editor,
        services.server);
    topdown_panel = new QWidget(form.get());
    topdown_rules = std::make_unique<client__rules_editor__SSIDE>(
        topdown_panel, client__rule_editor__rule_type::topdown, L"SERVER__rules_topdown", services.editor,
        services.server);

    form->setMinimumSize(300, 100);
    // Stored before init because add_page passes these callbacks into the pages.
    callbacks = std::move(callbacks_);
    init(std::move(close_fn));

    QPalette bar = tabs->palette();
    tabs->setAutoFillBackground(true);
    bar.setColor(QPalette::Window, color__panel_dark());
    bar.setColor(QPalette::WindowText, Qt::white);
    bar.setColor(QPalette::ButtonText, Qt::white);
    tabs->setPalette(bar);
    caption_bar->set_fgcolor(QColor(255, 255, 0));
    caption_bar->set_bgcolor(QColor(47, 79, 79));
    for (nana_scrollable* scroll :
         {graph_scroll.get(), list_scroll.get(), log_scroll.get(), misc_scroll.get()}) {
        scroll->gradient(color__gradient_top(), color__gradient_bottom(), true);
        scroll->gradient__surrounding(QColor(128, 128, 128), QColor(0, 0, 0), false);
    }
}

client__settings_dlg__Impl::~client__settings_dlg__Impl()
{
    close();
    relayout_timer.stop();
    // The lists and the firewall tab first: they reach into panels of the form.
    topdown_rules.reset();
    parallel_rules.reset();
    firewall.reset();
    log_page.reset();
    list_page.reset();
    misc_page.reset();
    graph_page.reset();
    // The resize filters refer to the scroll areas and pages, so they go before the scroll areas
    // do.
    filters.clear();
    log_scroll.reset();
    list_scroll.reset();
    misc_scroll.reset();
    graph_scroll.reset();
    // Last, because the tab bar, the caption bar and the plain panels are its children and are
    // deleted with it.
    form.reset();
}

void client__settings_dlg__Impl::add_tab(const CStdStr<wchar_t>& caption, QWidget* window,
                                         nana_settings_page* page)
{
    // A tab with no window would leave tab_activated nothing to show.
    if (!window)
        throw std::invalid_argument(
            "Appening a tab to a tabbar - error: tabbar.attach: invalid window handle");
    tabs->addTab(QString::fromStdWString(std::wstring(caption)));
    // tab_records follows the tab bar's indexes, and tab_activated looks windows up by that index.
    tab_records.push_back({window, caption});
    if (page)
        restore_pages.push_back(page);
}

void client__settings_dlg__Impl::add_page(const wchar_t* caption, nana_scrollable& scroll,
                                          nana_settings_page& page,
                                          void (*fill)(nana_settings_page&, QUM__client_config&),
                                          std::function<void()> on_change)
{
    add_tab(caption, &scroll.panel__outer(), &page);
    fill(page, config);
    scroll.set_scroll_step(25);
    // The watch holds the scroll area and the page by reference; the Impl owns both.
    auto watch = std::make_unique<resize_watch>([this, &scroll, &page] { page_layout(scroll, page); });
    scroll.panel__outer().installEventFilter(watch.get());
    filters.push_back(std::move(watch));
    // on_change is copied into the page, and an empty one is skipped when a change fires.
    page.add_on_change([on_change] {
        if (on_change)
            on_change();
    });
    page.add_on_wheel([&scroll](QWheelEvent* event) { scroll.OnWheel(event); });
    page.finish();
}

void client__settings_dlg__Impl::init(std::function<void()> close_fn)
{
    first_show = true;
    current_page = nullptr;
    close_function = std::move(close_fn);
    form->setWindowTitle(QStringLiteral("QUM - Settings"));
    caption_bar->set_centered(true);
    QObject::connect(tabs, &QTabBar::currentChanged, form.get(), [this](int index) { tab_activated(index); });

    // The page rows are added before the change callbacks, so that building
    // them applies nothing.
    add_page(L"graph", *graph_scroll, *graph_page, settings_pages__graph, callbacks.on_graph_changed);
    add_page(L"list", *list_scroll, *list_page, settings_pages__list, callbacks.on_list_changed);
    add_page(L"log", *log_scroll, *log_page, settings_pages__log, callbacks.on_log_changed);
    add_page(L"misc", *misc_scroll, *misc_page, settings_pages__misc, [this] { misc_changed(); });
    // The plain panels have no settings page, so they are not in restore_pages and the
    // confirmation settings never reach them.
    add_tab(L"firewall", firewall_panel, nullptr);
    add_tab(L"rules [*parallel*]", parallel_panel, nullptr);
    add_tab(L"rules [*topdown*]", topdown_panel, nullptr);

    QObject::connect(&relayout_timer, &QTimer::timeout, form.get(), [this] { relayout(); });
    // Each page starts with the current confirmation settings; misc_changed applies them again
    // when the misc settings change.
    for (nana_settings_page* page : restore_pages) {
        page->show_single_defaults_confirmation(config.misc__show_single_defaults_confirmation.value);
        page->show_ALL_defaults_confirmation(config.misc__show_ALL_defaults_confirmation.value);
    }
    tab_activated(0);
    layout();
}

void client__settings_dlg__Impl::layout()
{
    if (!form)
        return;
    const int w = form->width(), h = form->height();
    // The tab bar is 25 high, the caption sits below it and the page takes the rest. With h = 100
    // and a caption 20 high, the page is 55 high; the height is clamped at 0 when the form is
    // shorter.
    nana__set_rect(*tabs, 0, 0, w, 25);
    const int caption_height = int(caption_bar->ideal_height());
    nana__set_rect(*caption_bar, 0, 25, w, caption_height);
    if (current_page)
        nana__set_rect(*current_page, 0, 25 + caption_height, w, std::max(h - 25 - caption_height, 0));
}

void client__settings_dlg__Impl::tab_activated(int index)
{
    // An index out of range, such as the -1 QTabBar reports when it has no tabs, is ignored.
    if (index < 0 || size_t(index) >= tab_records.size())
        return;
    current_page = tab_records[size_t(index)].window;
    current_page->show();
    for (const auto& record : tab_records)
        if (record.window != current_page)
            record.window->hide();
    caption_bar->set_text(std::wstring(tab_records[size_t(index)].caption));
    layout();
}

void client__settings_dlg__Impl::page_layout(nana_scrollable& scroll, nana_settings_page& page)
{
    const QSize size = scroll.panel__outer().size();
    const uint32_t content = page.content_height(25);
    int w = size.width();
    // Room for the scrollbar is taken only when the content is taller than the viewport and the
    // width would stay positive. With content 600, height 400, width 800 and a scrollbar 16 wide,
    // the page is laid out 784 wide.
    if (int64_t(content) > size.height() && w > int(scroll.scrollbar_size()))
        w -= int(scroll.scrollbar_size());
    page.layout(0, 0, 25, w);
    scroll.set_content_size(QSize(w, int(content)));
}

void client__settings_dlg__Impl::misc_changed()
{
    for (nana_settings_page* page : restore_pages) {
        page->show_single_defaults_confirmation(config.misc__show_single_defaults_confirmation.value);
        page->show_ALL_defaults_confirmation(config.misc__show_ALL_defaults_confirmation.value);
    }
    if (callbacks.on_misc_changed)
        callbacks.on_misc_changed();
}

void client__settings_dlg__Impl::shown()
{
    // After close the pages stay cleared; a later show does not rebuild them.
    if (closed)
        return;
    for (nana_settings_page* page : {graph_page.get(), list_page.get(), log_page.get(), misc_page.get()})
        page->rebuild();
    // The pages are laid out now, and the tab and window fix-up in relayout runs after the show
    // has been processed.
    relayout_timer.start(0);
    page_layout(*graph_scroll, *graph_page);
    page_layout(*list_scroll, *list_page);
    page_layout(*log_scroll, *log_page);
    page_layout(*misc_scroll, *misc_page);
}

void client__settings_dlg__Impl::relayout()
{
    tab_activated(int(current_tab));
    {
        // With its signals blocked, the tab bar's index changes without running tab_activated a
        // second time.
        const QSignalBlocker block(tabs);
        tabs->setCurrentIndex(int(current_tab));
    }
    if (first_show) {
        first_show = false;
        // Growing the form by one pixel on its first show sends a resize, which runs layout and
        // the current page's resize filter.
        form->resize(form->width() + 1, form->height() + 1);
    }
    form->update();
    relayout_timer.stop();
}

void client__settings_dlg__Impl::unload()
{
    form->hide();
    // close_function runs only once for this Impl; later closes only hide the form.
    if (close_notified)
        return;
    close_notified = true;
    if (close_function)
        close_function();
}

void client__settings_dlg__Impl::show_tab(uint32_t index, bool focus)
{
    current_tab = index;
    // setCurrentIndex emits currentChanged, which runs tab_activated; it is skipped when the tab
    // is already current.
    if (tabs->currentIndex() != int(index))
        tabs->setCurrentIndex(int(index));
    // A window already open only takes focus on request, and its lists are not refreshed.
    if (form->isVisible()) {
        form->show();
        if (focus)
            form->activateWindow();
        return;
    }
    if (firewall)
        firewall->request_refresh();
    parallel_rules->request_refresh();
    topdown_rules->request_refresh();
    // A hidden window refreshes the firewall tab and the rule lists before showing, and it is
    // activated whatever `focus` says.
    form->show();
    form->activateWindow();
}

void client__settings_dlg__Impl::close()
{
    if (closed)
        return;
    // Nothing in this file sets closed back, so close runs once and shown does nothing from then
    // on.
    closed = true;
    relayout_timer.stop();
    for (nana_settings_page* page : {graph_page.get(), list_page.get(), log_page.get(), misc_page.get()})
        if (page)
            page->clear();
    if (firewall_panel)
        firewall_panel->hide();
    if (form)
        form->hide();
}

client__settings_dlg::client__settings_dlg(std::function<void()> close, QWidget* parent,
                                           QUM__client_config& config,
                                           client__settings_dlg__services services,
                                           client__settings_dlg__callbacks callbacks)
    : impl_(std::make_unique<client__settings_dlg__Impl>(std::move(close), parent, config,
                                                         std::move(services), std::move(callbacks)))
{
}

client__settings_dlg::~client__settings_dlg() = default;

void client__settings_dlg::show_tab(uint32_t index, bool focus)
{
    impl_->show_tab(index, focus);
}

void client__settings_dlg::close()
{
    impl_->close();
}

QRect client__settings_dlg::window_rect() const
{
    return impl_->form->geometry();
}

void client__settings_dlg::move(const QRect& rect)
{
    impl_->form->setGeometry(rect);
}

bool client__settings_dlg::apply_rule(const process_rule& rule, uint8_t type,
                                      const CStdStr<wchar_t>& loaded_name)
{
    // A type other than parallel or topdown applies nothing and returns false.
    if (type == client__rule_editor__rule_type::parallel)
        return impl_->parallel_rules->apply_rule(rule, loaded_name);
    if (type == client__rule_editor__rule_type::topdown)
        return impl_->topdown_rules->apply_rule(rule, loaded_name);
    return false;
}

bool client__settings_dlg::firewall__add_block_rules(const std::vector<std::wstring>& addresses)
{
    // False when no firewall tab was built.
    return impl_->firewall && impl_->firewall->add_block_rules(addresses);
}

QWidget* client__settings_dlg::form() const
{
    return impl_->form.get();
}
