#pragma once
// The Help menu's pages: the project's documentation, installed with the
// client in <prefix>/share/doc/qum/ beside <prefix>/lib/qum/ where the
// programs go, opened in the desktop's default viewer. GUI thread only.
#include "foundation/std_str.h"

#include <QUrl>

#include <functional>
#include <string>

// Opens an address with the desktop (QDesktopServices::openUrl); tests pass
// their own.
using client__url_opener = std::function<bool(const QUrl& url)>;
client__url_opener client__url_opener__desktop();

// The documentation file for a program file at <prefix>/lib/qum/<name>; empty
// for an empty program path.
std::string client__documentation_file(const std::string& program_file);

// Logs the NORMAL line `log_text` under `header`, then opens the documentation
// of that program file. When the file is missing, a WARNING says so and
// nothing is opened. True when the opener took it.
bool client__open_documentation(const CStdStr<wchar_t>& header, const CStdStr<wchar_t>& log_text,
                                const client__url_opener& open, const std::string& program_file);
