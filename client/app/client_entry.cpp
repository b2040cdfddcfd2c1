/*
 * Runs the client from start to exit: checks the lock folder, takes the per-user lock, writes both
 * tray icon images into the folder, sets the application icon, then builds and runs the main
 * window. Each failure before the window exists shows a message and returns the failure code. The
 * application object and the window live in an inner scope, so both are destroyed before the lock
 * is released.
 */
#include "client/app/client_entry.h"

#include "client/app/embedded_images.h"
#include "client/app/lock_folder.h"
#include "client/app/main_window.h"
#include "client/app/stop_guard.h"
#include "client/widgets/prompt.h"
#include "foundation/encoding.h"
#include "foundation/lock_file.h"
#include "foundation/std_str.h"
#include "platform/lock_file.h"

#include <QApplication>
#include <QIcon>
#include <QImage>

namespace
{

// A stop request while the message is up ends it unanswered.
void tell(const wchar_t* format, const CStdStr<wchar_t>& path, client__stop_guard* stop_guard)
{
    CStdStr<wchar_t> text;
    // %ls formats the wide path into the wide message.
    text.Format(format, path.c_str());
    if (stop_guard)
        stop_guard->set_request([] { QCoreApplication::exit(client__exit_failed); });
    nana_choice__ok(nullptr, L"", text);
    // Clearing the request afterwards means a later stop is no longer handled by ending this
    // message.
    if (stop_guard)
        stop_guard->set_request({});
}

} // namespace

int client__entry(const std::vector<std::string>& args, const client__entry_options& entry)
{
    const CStdStr<wchar_t> folder = client__lock_folder();
    // The folder must be the user's own and private: the lock and the icons live there.
    if (folder.empty() || lock_file__prepare_folder(ss_wide_to_utf8(folder)) != 0) {
        tell(L"Failed to verify or create lock-dir \"%ls\"", folder, entry.stop_guard);
        return client__exit_failed;
    }
    CLockFile lock(client__lock_file_path());
    if (!lock.TryLock())
        return client__exit_ok;

    // Pairs each icon's path on disk with its embedded bytes; the first entry is the main icon,
    // which is read back below.
    const struct {
        CStdStr<wchar_t> path;
        const unsigned char* bytes;
        unsigned size;
    } icons[] = {
        {client__icon_path__main(), resource__tray_icon_main(), resource__tray_icon_main__size()},
        {client__icon_path__blocked(), resource__tray_icon_blocked(), resource__tray_icon_blocked__size()}};
    // The first icon that cannot be written stops startup, and the message names that icon's path.
    for (const auto& icon : icons)
        if (!QUM__client_instance__Impl::write_lock_icon(icon.path, icon.bytes, icon.size)) {
            tell(L"Failed to acquire lock on \"%ls\"", icon.path, entry.stop_guard);
            return client__exit_failed;
        }
    // Reads back the file just written; the size check leaves the window icon unset when the file
    // does not decode.
    const QImage main_icon(QString::fromStdString(ss_wide_to_utf8(icons[0].path)));
    if (main_icon.width() > 0 && main_icon.height() > 0)
        QApplication::setWindowIcon(QIcon(QPixmap::fromImage(main_icon)));

    int result = client__exit_ok;
    {
        QUM__client_instance application;
        client__window_options options;
        options.args = args;
        options.stop_guard = entry.stop_guard;
        options.server = ss_utf8_to_wide(entry.server);
        options.passphrase = ss_utf8_to_wide(entry.passphrase);
        // The options are moved into the window, which runs against the application object above.
        QUM__client_instance__Impl window(application, std::move(options));
        result = window.run();
    }
    // Released only after the inner scope, so the lock is held until the window and the
    // application are gone.
    lock.Close();
    return result;
}
