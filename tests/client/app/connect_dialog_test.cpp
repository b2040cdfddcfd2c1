#include "client/app/connect_dialog.h"
#include "client/net/network_client.h"
#include "client/config/site_list.h"
#include "client/config/client_config.h"
#include "foundation/encoding.h"
#include "server/server_config.h"
#include "tests/client/net/client_server_host.h"
#include "tests/client/net/silent_listener.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <filesystem>
#include <memory>

namespace
{

namespace fs = std::filesystem;

// Every reading of this clock is 100 ms later than the one before.
int64_t fast_clock()
{
    static int64_t now = 0;
    return now += 100'000'000;
}

struct ConnectDialogTest : ::testing::Test {
    ConnectDialogTest()
    {
        static int n = 0;
        folder = fs::temp_directory_path() /
                 ("qum_connect_dialog_" + std::to_string(getpid()) + "_" + std::to_string(n++));
        fs::remove_all(folder);
        fs::create_directories(folder);
        config = std::make_unique<QUM__client_config>(true, ss_utf8_to_wide(folder.string()) + L"/");
        config->dst_address.set(L"10.1.2.3:1021");
        config->passphrase.set(L"stored secret");
        SiteManager__container none; // the defaults hold one site
        config->SiteManager__packed.set(none.pack());
        owner.resize(800, 500);
        owner.show();
    }
    ~ConnectDialogTest() override
    {
        client__connect_dialog__set_hook({});
        config.reset();
        fs::remove_all(folder);
    }
    void store_sites(const std::vector<std::tuple<std::wstring, std::wstring, std::wstring>>& list)
    {
        SiteManager__container sites;
        sites.unpack(*config);
        for (const auto& [name, address, passphrase] : list) {
            ASSERT_TRUE(sites.add(name));
            sites.set(name, {address, passphrase});
        }
        sites.store();
    }
    // Opens the dialog, lets `drive` act on it inside its loop, and returns
    // once it has closed.
    void run(const std::function<void(client__connect_dialog&)>& drive)
    {
        bool driven = false;
        client__connect_dialog__set_hook([&](client__connect_dialog& d) {
            d.set_clock(fast_clock);
            driven = true;
            drive(d);
            // A failed check must not leave the dialog open for ever.
            if (!d.is_closing())
                d.cancel_button().click();
        });
        QElapsedTimer clock;
        clock.start();
        client__connect_dialog__run(&owner, *config, [this] { ++connects; });
        EXPECT_TRUE(driven);
        EXPECT_LT(clock.elapsed(), 10000);
    }

    fs::path folder;
    std::unique_ptr<QUM__client_config> config;
    QWidget owner;
    int connects = 0;
};

// Nothing stored: an empty chooser at "No selection", the stored values in the
// fields, the passphrase masked; the layout of the 500 x 140 dialog.
TEST_F(ConnectDialogTest, OpensWithTheStoredValuesAndNoSites)
{
    run([](client__connect_dialog& d) {
        EXPECT_EQ(d.windowTitle(), QStringLiteral("Connect Login-Settings"));
        EXPECT_EQ(d.size(), QSize(500, 140));
        EXPECT_EQ(d.windowModality(), Qt::WindowModal);
        EXPECT_EQ(d.site_chooser().count(), 0);
        EXPECT_EQ(d.site_chooser().currentIndex(), -1);
        EXPECT_EQ(d.site_chooser().placeholderText(), QStringLiteral("No selection"));
        EXPECT_EQ(d.address_field().text(), QStringLiteral("10.1.2.3:1021"));
        EXPECT_EQ(d.passphrase_field().text(), QStringLiteral("stored secret"));
        EXPECT_EQ(d.passphrase_field().echoMode(), QLineEdit::Password);
        EXPECT_EQ(d.show_checkbox().text(), QStringLiteral("passphrase hidden [click to show]"));
        EXPECT_EQ(d.address_field().placeholderText(), QStringLiteral("address:port"));
        EXPECT_EQ(d.passphrase_field().placeholderText(), QStringLiteral("passphrase"));
        EXPECT_EQ(d.address_field().toolTip(), QStringLiteral("format: *Server IP* : *Port Number*"));

        const struct {
            QWidget* widget;
            QRect rect;
        } layout[] = {
            {&d.label(0), {0, 0, 100, 25}},
            {&d.site_chooser(), {100, 0, 400, 25}},
            {&d.label(1), {0, 25, 100, 25}},
            {&d.address_field(), {100, 25, 400, 25}},
            {&d.label(2), {0, 50, 100, 25}},
            {&d.passphrase_field(), {100, 50, 400, 25}},
            {&d.show_checkbox(), {0, 75, 500, 25}},
            {&d.confirm_button(), {0, 100, 250, 40}},
            {&d.cancel_button(), {250, 100, 250, 40}},
        };
        for (const auto& l : layout)
            EXPECT_EQ(l.widget->geometry(), l.rect) << l.widget->metaObject()->className();
        EXPECT_EQ(d.label(2).text(), QStringLiteral("passphrase"));

        // The mask only changes the display.
        d.show_checkbox().click();
        EXPECT_EQ(d.passphrase_field().echoMode(), QLineEdit::Normal);
        EXPECT_EQ(d.show_checkbox().text(), QStringLiteral("passphrase shown [click to hide]"));
        EXPECT_EQ(d.passphrase_field().text(), QStringLiteral("stored secret"));
        d.cancel_button().click();
    });
    EXPECT_EQ(connects, 0);
}

// Loading a site replaces both fields, even typed ones, and names the site in
// the caption; Confirm stores the fields as edited and the site stays.
TEST_F(ConnectDialogTest, LoadingASiteFillsTheFieldsOnly)
{
    store_sites({{L"site 10", L"10.0.0.10:1021", L"ten"}, {L"site 9", L"10.0.0.9:2000", L"nine"}});
    run([](client__connect_dialog& d) {
        ASSERT_EQ(d.site_chooser().count(), 2);
        EXPECT_EQ(d.site_chooser().itemText(0), QStringLiteral("site 9"));
        EXPECT_EQ(d.site_chooser().itemText(1), QStringLiteral("site 10"));
        EXPECT_EQ(d.site_chooser().currentIndex(), -1);
        EXPECT_EQ(d.address_field().text(), QStringLiteral("10.1.2.3:1021")); // not overwritten on opening

        d.address_field().setText(QStringLiteral("typed"));
        d.site_chooser().setCurrentIndex(1);
        emit d.site_chooser().activated(1);
        EXPECT_EQ(d.address_field().text(), QStringLiteral("10.0.0.10:1021"));
        EXPECT_EQ(d.passphrase_field().text(), QStringLiteral("ten"));
        EXPECT_EQ(d.windowTitle(), QStringLiteral("Connect to site \"site 10\""));

        d.address_field().setText(QStringLiteral("10.0.0.10:1022"));
        EXPECT_EQ(d.windowTitle(), QStringLiteral("Connect to site \"site 10\""));
        d.confirm_button().click();
        EXPECT_FALSE(d.isEnabled());
        d.cancel_button().click(); // too late: nothing more happens
    });
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(std::wstring(config->dst_address.value), L"10.0.0.10:1022");
    EXPECT_EQ(std::wstring(config->passphrase.value), L"ten");
    SiteManager__container sites;
    sites.unpack(*config);
    EXPECT_EQ(std::wstring(sites.get(L"site 10").address), L"10.0.0.10:1021");
}

// Cancel and the close box, also after a site was loaded: nothing stored,
// no connection; the close box fades the dialog out instead of closing it.
TEST_F(ConnectDialogTest, CancelAndCloseBoxChangeNothing)
{
    store_sites({{L"one", L"10.9.9.9:1", L"pw"}});
    for (const bool close_box : {false, true}) {
        run([close_box](client__connect_dialog& d) {
            emit d.site_chooser().activated(0);
            d.address_field().setText(QStringLiteral("edited"));
            if (close_box) {
                EXPECT_FALSE(d.close());
                EXPECT_TRUE(d.is_closing());
                EXPECT_FALSE(d.isEnabled());
            } else {
                d.cancel_button().click();
            }
        });
        EXPECT_EQ(connects, 0) << close_box;
        EXPECT_EQ(std::wstring(config->dst_address.value), L"10.1.2.3:1021") << close_box;
        EXPECT_EQ(std::wstring(config->passphrase.value), L"stored secret") << close_box;
    }
}

// Confirm stores the fields less blanks at either end, shown or masked, and
// connects even when nothing changed.
TEST_F(ConnectDialogTest, ConfirmStoresTrimmedTextAndConnects)
{
    const struct {
        QString address, passphrase;
        bool shown;
        std::wstring stored_address, stored_passphrase;
    } cases[] = {
        {" \t127.0.0.1:1234\t ", "  pass word \t", false, L"127.0.0.1:1234", L"pass word"},
        {"127.0.0.1:1234", "pass word", true, L"127.0.0.1:1234", L"pass word"},
        {"127.0.0.1:1234", "pass word", false, L"127.0.0.1:1234", L"pass word"}, // unchanged
    };
    int expected_connects = 0;
    for (const auto& c : cases) {
        run([&c](client__connect_dialog& d) {
            d.address_field().setText(c.address);
            d.passphrase_field().setText(c.passphrase);
            if (c.shown)
                d.show_checkbox().click();
            d.confirm_button().click();
        });
        EXPECT_EQ(connects, ++expected_connects);
        EXPECT_EQ(std::wstring(config->dst_address.value), c.stored_address);
        EXPECT_EQ(std::wstring(config->passphrase.value), c.stored_passphrase);
    }
}

// A passphrase outside ASCII reaches the configuration as typed and opens a
// connection to a server that uses it.
TEST_F(ConnectDialogTest, NonAsciiPassphraseAuthenticates)
{
    const std::wstring secret = L"P\u00e4ssw\u00f6rd \u2211 \u65e5\u672c \U0001F511";
    client_server_host host([&](const fs::path& documents) {
        QUM__server_config__GENERAL server_config(
            [](const logbuf&, bool) {},
            ss_utf8_to_wide((documents / "Bellcastworks/QUM/server").string()) + L"/");
        server_config.SERVER__encryption_phrase.set(secret);
        CStdStr<wchar_t> messages;
        ASSERT_TRUE(server_config.commit(&messages)) << ss_wide_to_utf8(messages);
    });
    CQUM_Client client([](bool) {}, [] {}, [] {});
    const QString typed = QString::fromUtf8(ss_wide_to_utf8(secret).c_str());
    client__connect_dialog__set_hook([&](client__connect_dialog& d) {
        d.set_clock(fast_clock);
        d.address_field().setText(QString::fromStdWString(host.address()));
        d.passphrase_field().setText(typed);
        d.confirm_button().click();
    });
    client__connect_dialog__run(&owner, *config, [&] {
        EXPECT_EQ(client.Connect(config->dst_address.value, config->passphrase.value), 0);
    });
    EXPECT_EQ(std::wstring(config->passphrase.value), secret);

    QElapsedTimer clock;
    clock.start();
    while (!client.process_data_received() && clock.elapsed() < 30000) {
        client.ProcessIncoming();
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_TRUE(client.process_data_received()) << ss_wide_to_utf8(client.status().peek());
    client.Disconnect();
}

// Confirm towards an address that never answers: the connection attempt runs
// on its own thread and the GUI thread's timers keep firing.
TEST_F(ConnectDialogTest, SilentAddressKeepsTheEventLoopRunning)
{
    silent_listener silent;
    ASSERT_NE(silent.port, 0);
    const QString address = QString::fromStdWString(silent.address());
    {
        CQUM_Client client([](bool) {}, [] {}, [] {});
        QElapsedTimer since_confirm;
        qint64 first_tick_ms = -1;
        QTimer ticker;
        ticker.setInterval(10);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            if (first_tick_ms < 0 && since_confirm.isValid())
                first_tick_ms = since_confirm.elapsed();
        });
        client__connect_dialog__set_hook([&](client__connect_dialog& d) {
            d.set_clock(fast_clock);
            d.address_field().setText(address);
            d.confirm_button().click();
        });
        client__connect_dialog__run(&owner, *config, [&] {
            EXPECT_EQ(client.Connect(config->dst_address.value, config->passphrase.value), 0);
            ticker.start();
            since_confirm.start();
        });
        QElapsedTimer wait;
        wait.start();
        while (first_tick_ms < 0 && wait.elapsed() < 5000)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        EXPECT_GE(first_tick_ms, 0);
        // A loop held by the connect would first tick after its 5 s time-out;
        // a loaded machine may delay a free loop's tick by a second or more.
        EXPECT_LT(first_tick_ms, 2500);
        EXPECT_TRUE(client.is_running());
        EXPECT_NE(std::wstring(client.status().peek()).find(L"connecting..."), std::wstring::npos);
        client.stop();
    }
}

} // namespace
