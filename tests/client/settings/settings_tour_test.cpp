// A tour of the settings dialog's seven tabs and the site manager with its
// rename window, each grabbed to a PNG in <build>/bin/screenshots/ for people
// to look at. Run it under Xvfb (QT_QPA_PLATFORM=xcb) for real window frames;
// the offscreen platform draws the same contents.
#include "client/config/site_list.h"
#include "client/editors/site_manager.h"
#include "client/net/network_client.h"
#include "client/settings/settings_dlg.h"
#include "client/settings/settings_dlg__impl.h"
#include "client/settings/settings_host.h"
#include "client/widgets/simple_blitter.h"
#include "settings_fixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QTabBar>

#include <atomic>

namespace
{

int64_t fast_clock()
{
    static std::atomic<int64_t> now{0};
    return now += 1'000'000'000;
}

QString shot_folder()
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    return folder;
}

QImage save(QWidget& widget, const QString& name)
{
    for (int i = 0; i < 3; ++i)
        QApplication::processEvents();
    const QImage image = widget.grab().toImage();
    EXPECT_TRUE(image.save(shot_folder() + QLatin1Char('/') + name, "PNG")) << name.toStdString();
    return image;
}

TEST(SettingsTour, EveryTabAndTheSiteManager)
{
    settings__temp_config tmp;
    QWidget main_form;
    main_form.resize(1000, 700);
    // The client's own dialog on a network client that never connects.
    CQUM_Client client{{}, {}, {}};
    client__settings_host host(
        client__settings_host__factory(&main_form, *tmp.config, client, nullptr, {}, {}), &main_form);
    host.open_settings();
    client__settings_dlg& dlg = *host.dialog();
    const char* names[] = {"graph", "list", "log", "misc", "firewall", "rules_parallel", "rules_topdown"};
    for (uint32_t tab = 0; tab < 7; ++tab) {
        dlg.show_tab(tab, true);
        const QImage image = save(*dlg.form(), QStringLiteral("settings_%1_%2.png").arg(tab).arg(names[tab]));
        ASSERT_FALSE(image.isNull());
        // The caption bar under the tabs: yellow text on slate grey.
        const int y = 25 + int(dlg.impl().caption_bar->ideal_height()) / 2;
        EXPECT_EQ(image.pixelColor(int(image.width() / image.devicePixelRatio()) - 5, y).rgb(),
                  QColor(47, 79, 79).rgb());
        // No caption shows cut: every label shown is as wide as its text asks.
        for (const QLabel* label : dlg.form()->findChildren<QLabel*>()) {
            if (label->isVisibleTo(dlg.form()) && !label->text().isEmpty()) {
                EXPECT_GE(label->width(), label->sizeHint().width())
                    << names[tab] << ": " << label->text().toStdString();
            }
        }
    }

    SiteManager__container sites;
    for (const wchar_t* name : {L"home", L"office", L"lab 2", L"lab 10"}) {
        sites.add(name);
        sites.set(name, {CStdStr<wchar_t>(name) + L".example:1021", L"secret"});
    }
    tmp.config->SiteManager__packed.set(sites.pack());
    client__site_manager__set_rename_hook([](nana_FaderForm& prompt) {
        prompt.set_clock(fast_clock);
        EXPECT_FALSE(save(prompt, QStringLiteral("site_manager_rename.png")).isNull());
        for (auto* b : prompt.findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("Cancel"))
                b->click();
    });
    client__site_manager__set_hook([](client__site_manager__Impl& d) {
        d.set_clock(fast_clock);
        d.site_names->item(1)->setSelected(true);
        d.open_for_edit(false);
        EXPECT_FALSE(save(d, QStringLiteral("site_manager.png")).isNull());
        d.rename_button->click();
        d.cancel_button->click();
    });
    client__site_manager__show(&main_form, *tmp.config);
    client__site_manager__set_hook({});
    client__site_manager__set_rename_hook({});
    EXPECT_TRUE(QFile::exists(shot_folder() + QStringLiteral("/site_manager_rename.png")));
}

} // namespace
