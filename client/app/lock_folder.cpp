/*
 * Builds the client's lock-folder paths under the temporary folder and keeps the tray icons
 * written there. An icon file is rewritten only when its bytes differ from the embedded ones, so
 * repeated starts leave a matching file untouched.
 */
#include "client/app/lock_folder.h"

#include "client/app/main_window.h"
#include "foundation/encoding.h"
#include "foundation/folders.h"
#include "platform/durable_file.h"
#include "platform/owned_file.h"

#include <cstring>
#include <exception>

CStdStr<wchar_t> client__lock_folder()
{
    // Any exception while finding the temporary folder yields an empty path, which every path
    // below passes on as empty.
    try {
        return path__temp_folder() + L"Bellcastworks/QUM_lock/";
    } catch (const std::exception&) {
        return {};
    }
}

namespace
{
CStdStr<wchar_t> in_lock_folder(const wchar_t* name)
{
    const CStdStr<wchar_t> folder = client__lock_folder();
    return folder.empty() ? folder : folder + name;
}
} // namespace

CStdStr<wchar_t> client__lock_file_path()
{
    return in_lock_folder(L"QUMM_Client.lock");
}

CStdStr<wchar_t> client__icon_path__main()
{
    return in_lock_folder(L"QUM_MAIN.ico");
}

CStdStr<wchar_t> client__icon_path__blocked()
{
    return in_lock_folder(L"QUM_BLOCKED.ico");
}

bool QUM__client_instance__Impl::write_lock_icon(const CStdStr<wchar_t>& path, const unsigned char* bytes,
                                                 uint32_t count)
{
    // Zero bytes with a null pointer is allowed and means an empty icon file.
    if (path.empty() || (count > 0 && !bytes))
        return false;
    const std::string file = ss_wide_to_utf8(path);
    // With count 10, a file holding 11 or more bytes reads back 11 and fails the size test, so it
    // is rewritten.
    owned_file__info info;
    // When the file is missing, is not a regular file or differs, it is written durably with mode
    // 0600, readable and writable only by its owner.
    std::string present;
    // Read with room for one byte more, so a longer file never reads as equal.
    if (owned_file__read(file, static_cast<size_t>(count) + 1, info, present) == 0 && info.regular &&
        present.size() == count && (count == 0 || std::memcmp(present.data(), bytes, count) == 0))
        return true;
    // Written whole or reported failed: a short write is no icon.
    return durable_file__write(file, bytes, count, 0600) == 0;
}
