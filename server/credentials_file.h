#pragma once
// The one-time credentials file: an administrator places "credentials.txt"
// beside the server program with lines "port = N" and "passphrase = text"
// ("//" starts a comment, keys in any letter case). At start the server applies
// them to "server.arc", saves it and only then deletes the file. The file is
// trusted only when it is a regular file, not writable by group or others and
// owned by the server's user or root; anything else is ignored with a WARNING.
#include "foundation/logbuf.h"
#include "foundation/std_str.h"
#include "foundation/sync.h"
#include "platform/owned_file.h"

#include <cstdint>
#include <string>

class QUM__server_config__GENERAL;

// Larger files are not credentials files.
inline constexpr size_t credentials_file__max_bytes = 64 * 1024;

// The program's folder followed by "credentials.txt".
CStdStr<wchar_t> credentials_file__default_path();

// Empty when a file with these properties may be trusted by a process running
// as own_uid; otherwise why not.
CStdStr<wchar_t> credentials_file__distrust_reason(const owned_file__info& info, uint32_t own_uid);

enum class credentials_file__status { missing, ignored, read };

// Reads the file's text (lines joined by "\n") when it may be trusted; `reason`
// tells why an existing file was ignored. mode, when given, gets the file's
// permission bits.
credentials_file__status credentials_file__read(const std::string& path_utf8, CStdStr<wchar_t>& text,
                                                CStdStr<wchar_t>& reason, uint32_t* mode = nullptr);

// Applies each "port" and "passphrase" line of the text to the configuration
// in line order; the number of lines applied. The caller holds its lock.
uint32_t credentials_file__apply(QUM__server_config__GENERAL& config, const CStdStr<wchar_t>& text);

// The whole start-up step: read, apply under config_lock, save "server.arc"
// when a value changed, and delete the file only once the values are safely
// saved. Every log line carries `header`. True when a line applied.
bool credentials_file__apply_at_start(QUM__server_config__GENERAL& config,
                                      CriticalSection_Wrapper& config_lock, const CStdStr<wchar_t>& path,
                                      const process__log_accessor& log, const CStdStr<wchar_t>& header);
