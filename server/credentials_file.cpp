/*
 * Reads the credentials text file and refuses it unless its file properties pass the ownership and
 * permission checks. It applies its port and passphrase lines to the general server configuration,
 * saves that configuration, and removes the file only after the save succeeded.
 * credentials_file__apply_at_start fixes the order: credentials_file__read, then
 * credentials_file__apply under the configuration lock, then a commit under the lock again, then
 * the removal. The buffers that held the file's bytes, its lines and its values are overwritten
 * through crypto__wipe_memory or crypto__wipe once they have been used.
 */
#include "server/credentials_file.h"

#include "foundation/crypto.h"
#include "foundation/encoding.h"
#include "foundation/folders.h"
#include "foundation/text.h"
#include "server/server_config.h"
#include "server/text_file_reader.h"

#include <cerrno>
#include <filesystem>
#include <locale>
#include <sstream>

namespace
{

void wipe(CStdStr<wchar_t>& text)
{
    // The length is counted in bytes, so it is the character count times the wide character size.
    // The string is cleared only after its characters have been overwritten.
    crypto__wipe_memory(text.data(), text.size() * sizeof(wchar_t));
    text.clear();
}

void wipe(std::string& bytes)
{
    crypto__wipe_memory(bytes.data(), bytes.size());
    bytes.clear();
}

// As the standard stream extraction reads it: no number gives 0, too large
// saturates.
uint32_t read_port(const CStdStr<wchar_t>& value)
{
    // Parsed from the UTF-8 form with the classic locale, so the port is read the same way under
    // any user locale.
    std::istringstream in(ss_wide_to_utf8(value));
    in.imbue(std::locale::classic());
    unsigned int port = 0;
    in >> port;
    return port;
}

void log_line(const process__log_accessor& log, logbuf line, const CStdStr<wchar_t>& text)
{
    // A log accessor that is not set makes every log line of this file a no-op.
    if (!log)
        return;
    line.append(logbuf::text(std::wstring(text)));
    log(line, true);
}

CStdStr<wchar_t> quoted(const CStdStr<wchar_t>& path)
{
    // Paths are logged in double quotes so that spaces in a folder name stay readable.
    return L"\"" + path + L"\"";
}

} // namespace

CStdStr<wchar_t> credentials_file__default_path()
{
    return path__to_backslashes(path__program_folder() + L"credentials.txt");
}

CStdStr<wchar_t> credentials_file__distrust_reason(const owned_file__info& info, uint32_t own_uid)
{
    // Directories, devices and the like are refused before their mode or owner is looked at.
    if (!info.regular)
        return L"it is not a regular file";
    // 022 tests the group and other write bits. For example, mode 0664 gives 0664 & 022 = 020,
    // which is non-zero, so the file is distrusted. Mode 0644 gives 0 and passes this check.
    if ((info.mode & 022) != 0)
        return ssformat(L"it is writable by group or others (mode %04o)", unsigned(info.mode));
    // Owner 0 is accepted beside the process's own user.
    if (info.uid != own_uid && info.uid != 0)
        return ssformat(L"it belongs to user %u, neither the server's user (%u) nor root", unsigned(info.uid),
                        unsigned(own_uid));
    return {};
}

credentials_file__status credentials_file__read(const std::string& path_utf8, CStdStr<wchar_t>& text,
                                                CStdStr<wchar_t>& reason, uint32_t* mode)
{
    text.clear();
    reason.clear();
    owned_file__info info;
    std::string bytes;
    // The read is bounded by credentials_file__max_bytes. The errors of interest are mapped below,
    // and any other error counts as a missing file, with no reason given.
    const int error = owned_file__read(path_utf8, credentials_file__max_bytes, info, bytes);
    if (error == ELOOP) {
        reason = L"it is a symbolic link";
        return credentials_file__status::ignored;
    }
    if (error == EFBIG) {
        reason = ssformat(L"it is larger than %u bytes", unsigned(credentials_file__max_bytes));
        return credentials_file__status::ignored;
    }
    if (error != 0)
        return credentials_file__status::missing;
    // The mode is handed back before the trust check, so a caller sees the permission bits even of
    // a file that was read successfully.
    if (mode)
        *mode = info.mode;
    reason = credentials_file__distrust_reason(info, owned_file__process_uid());
    if (!reason.empty()) {
        // The contents of a distrusted file were already read, so they are wiped before returning
        // and are never parsed.
        wipe(bytes);
        return credentials_file__status::ignored;
    }
    byte_vector raw(bytes.begin(), bytes.end());
    // The bytes are copied into raw for the text reader and the original string is wiped at once.
    // The reader's scope closes before raw is wiped.
    wipe(bytes);
    {
        CTextFileRead reader(raw);
        reader.read_text(text, L"\n");
        reader.close();
    }
    crypto__wipe(raw);
    return credentials_file__status::read;
}

uint32_t credentials_file__apply(QUM__server_config__GENERAL& config, const CStdStr<wchar_t>& text)
{
    uint32_t applied = 0;
    // Empty lines are skipped. Each line is stripped of its comment and trimmed before it is
    // split.
    for (CStdStr<wchar_t> line : ss_split(text, L"\n", false, -1)) {
        line = ss_trim(ss_strip_comment(line));
        if (line.empty())
            continue;
        // The split uses the exact text " = " and yields at most two parts, so "port=5" without
        // spaces gives one part and is skipped. In "passphrase = a = b" the value is "a = b".
        std::vector<CStdStr<wchar_t>> parts = ss_split(line, L" = ", false, 2);
        if (parts.size() == 2) {
            const CStdStr<wchar_t> key = ss_trim(parts[0]);
            CStdStr<wchar_t> value = ss_trim(parts[1]);
            if (ssicmp(key.c_str(), L"port") == 0) {
                // Text that is not a number gives 0, and port 0 is then applied. A number that is
                // too large, such as 70000, exceeds 65535 and becomes 1021.
                uint32_t port = read_port(value);
                if (port > 65535)
                    port = 1021;
                config.SERVER__port.set__text(ssformat(L"%i", int(port)));
                ++applied;
            } else if (ssicmp(key.c_str(), L"passphrase") == 0) {
                config.SERVER__encryption_phrase.set__text(value);
                ++applied;
            }
            // Lines with unknown keys are not counted, but their value, their parts and the line
            // itself are still wiped.
            wipe(value);
        }
        for (auto& part : parts)
            wipe(part);
        wipe(line);
    }
    return applied;
}

bool credentials_file__apply_at_start(QUM__server_config__GENERAL& config,
                                      CriticalSection_Wrapper& config_lock, const CStdStr<wchar_t>& path,
                                      const process__log_accessor& log, const CStdStr<wchar_t>& header)
{
    CStdStr<wchar_t> text, reason;
    uint32_t mode = 0;
    const credentials_file__status status =
        credentials_file__read(ss_wide_to_utf8(path), text, reason, &mode);
    // A distrusted file is logged with its reason and the rules, and nothing from it is applied.
    if (status == credentials_file__status::ignored) {
        log_line(log, logbuf__WARNING(header),
                 L"Ignored credentials file " + quoted(path) + L": " + reason +
                     L". It must be a regular file owned by the server's user or root and not writable by "
                     L"group or others.");
        return false;
    }
    if (status == credentials_file__status::missing)
        return false;

    uint32_t applied = 0;
    {
        // The lock is held only for the apply. It is released before the logging and taken again
        // for the commit.
        CriticalSection_EntryWrapper guard(config_lock);
        applied = credentials_file__apply(config, text);
    }
    wipe(text);
    // A file that is present but has no recognised line is left in place, and nothing is logged.
    if (applied == 0)
        return false;

    log_line(log, logbuf__WARNING(header), L"Read credentials file " + quoted(path));
    // Applied all the same: the administrator asked for these values, and
    // refusing them would keep the old passphrase in force instead.
    if ((mode & 044) != 0)
        log_line(
            log, logbuf__WARNING(header),
            ssformat(L"Credentials file %ls was readable by group or others (mode %04o): its passphrase may "
                     L"have been read by other users of this machine; write a new one with mode 0600.",
                     quoted(path).c_str(), unsigned(mode)));
    // When no value changed (is_dirty is false), nothing is saved, saved stays true, and the file
    // is removed all the same.
    bool saved = true;
    {
        CriticalSection_EntryWrapper guard(config_lock);
        if (config.is_dirty()) {
            CStdStr<wchar_t> message;
            saved = config.commit(&message);
            if (saved) {
                log_line(log, logbuf__NORMAL(header), message);
            } else {
                log_line(log, logbuf__ERROR(header), message);
                log_line(log, logbuf__WARNING(header), L"Will try again in a bit...");
            }
        }
    }
    // Deleting before the values are on disk would lose the new passphrase.
    if (!saved) {
        log_line(log, logbuf__WARNING(header),
                 L"Kept credentials file " + quoted(path) + L" until its values are saved");
        // The function still returns true because values were applied, even though they are not
        // yet on disk.
        return true;
    }
    std::error_code ec;
    // remove returns false without an error code when the file was already gone. That case is
    // reported as "it was not there".
    const bool removed = std::filesystem::remove(std::filesystem::path(ss_wide_to_utf8(path)), ec) && !ec;
    if (removed) {
        log_line(log, logbuf__WARNING(header), L"Successfully removed credentials file " + quoted(path));
    } else {
        // Its passphrase stays on disk and is applied again at every start
        // until someone removes it.
        const CStdStr<wchar_t> why =
            ec ? ss_utf8_to_wide(ec.message()) : CStdStr<wchar_t>(L"it was not there");
        log_line(log, logbuf__ERROR(header),
                 L"Failed to remove credentials file " + quoted(path) + L" (" + why +
                     L"). Remove it by hand: rm " + quoted(path) +
                     L" (under the systemd unit, its folder must be among the unit's ReadWritePaths=).");
        log_line(log, logbuf__WARNING(header),
                 L"For security reasons it's strongly recommended that the credential file be removed.");
    }
    return true;
}
