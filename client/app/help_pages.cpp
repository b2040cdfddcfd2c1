/*
 * Finds the installed documentation from the program's own path and opens it through a replaceable
 * opener. The request is logged first; when the file is missing, a warning is logged and nothing
 * is opened.
 */
#include "client/app/help_pages.h"

#include "client/net/client_log.h"
#include "foundation/encoding.h"
#include "foundation/logbuf.h"

#include <QDesktopServices>

#include <filesystem>
#include <system_error>

client__url_opener client__url_opener__desktop()
{
    return [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

std::string client__documentation_file(const std::string& program_file)
{
    // An empty result is treated by client__open_documentation as missing documentation.
    if (program_file.empty())
        return {};
    // <prefix>/lib/qum/QUM_Client -> <prefix>/share/doc/qum/README.md
    const std::filesystem::path prefix =
        std::filesystem::path(program_file).parent_path().parent_path().parent_path();
    // For a relative program path like "lib/qum/QUM_Client" the prefix is empty, which gives
    // "share/doc/qum/README.md".
    return (prefix / "share" / "doc" / "qum" / "README.md").lexically_normal().string();
}

bool client__open_documentation(const CStdStr<wchar_t>& header, const CStdStr<wchar_t>& log_text,
                                const client__url_opener& open, const std::string& program_file)
{
    client_log__write(logbuf__NORMAL(header).append(logbuf::text(log_text)), true);
    const std::string file = client__documentation_file(program_file);
    // The error_code overload makes an unreadable or absent path count as missing instead of
    // throwing.
    std::error_code ec;
    if (file.empty() || !std::filesystem::is_regular_file(file, ec)) {
        const CStdStr<wchar_t> text =
            ssformat(L"The documentation is not installed (\"%ls\" is missing): nothing to open",
                     ss_utf8_to_wide(file).c_str());
        client_log__write(logbuf__WARNING(header).append(logbuf::text(text)), true);
        return false;
    }
    // An empty opener counts as not opened.
    return open && open(QUrl::fromLocalFile(QString::fromStdString(file)));
}
