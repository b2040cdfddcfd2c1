/*
 * Builds the server's two archives, "server.arc" and "profile.arc", and loads each one from the
 * server folder or a given folder. Each class also has a defaults-only instance, built on first
 * use, that restores its defaults without reading any file. register_variables binds each field to
 * its archive name in a static table that every instance shares. set_defaults stores each value
 * and then clears its assigned bit. The free helpers at the end check the passphrase in force and
 * build the warning or error text that tells how to set one.
 */
#include "server/server_config.h"

#include "foundation/encoding.h"
#include "foundation/folders.h"

#include <filesystem>

namespace
{

// This mask keeps every flag bit except flag__assigned, so a default value keeps its other flags
// but does not count as assigned.
constexpr auto not_assigned = static_cast<uint8_t>(~FlaggedVar_Base::flag__assigned);

// The assigned bit is cleared after set(), whatever set() did to it, so the value reads as a
// default rather than a chosen one.
template <typename T> void set_default(FlaggedVar<T>& variable, const T& value)
{
    variable.set(value);
    variable.flags &= not_assigned;
}

CStdStr<wchar_t> server_folder_or(const CStdStr<wchar_t>& folder)
{
    // An empty folder falls back to the app_folders server folder. A given folder gets a trailing
    // slash so that a file name can be appended to it directly.
    return folder.empty() ? app_folders::instance().server_folder : path__with_trailing_slash(folder);
}

// The archives hold the passphrase: only the service account may enter the folder.
void make_folder_private(const CStdStr<wchar_t>& folder)
{
    // The error_code overload keeps a permission failure from throwing, and the failure is then
    // ignored. Replace sets the mode to exactly owner read, write and execute.
    std::error_code ec;
    std::filesystem::permissions(std::filesystem::path(ss_wide_to_utf8(folder)),
                                 std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 ec);
}

void open_archive(CBase_ConfigFile& config, const process__log_accessor& log, const CStdStr<wchar_t>& folder,
                  const wchar_t* file_name, const wchar_t* header)
{
    config.set_log(log);
    const CStdStr<wchar_t> dir = server_folder_or(folder);
    const CStdStr<wchar_t> path = dir + file_name;
    // Permissions are tightened only when path__ensure_folder returns true.
    if (path__ensure_folder(path))
        make_folder_private(dir);
    // Defaults are restored before the load, so any value the load does not supply keeps its
    // default, including when the load fails.
    config.restore_defaults();
    CStdStr<wchar_t> message;
    if (config.load(path, &message))
        return;
    // A missing file is the normal first start and is not logged. A file that exists, or one whose
    // existence check throws, gets an ERROR line carrying the load's message.
    bool exists = false;
    try {
        exists = path__exists(path);
    } catch (...) {
        exists = true; // there is something we could not even look at
    }
    if (exists && log) {
        logbuf line = logbuf__ERROR(header);
        line.append(logbuf::text(std::wstring(message)));
        log(line, true);
    }
}

} // namespace

const CStdStr<wchar_t>& server_config__default_firewall_text()
{
    // Built once on the first call. Adjacent literals join into one array entry, so each entry
    // becomes one text line, ended by CR LF in the loop below.
    static const CStdStr<wchar_t> text = [] {
        static const wchar_t* const lines[] = {
            L"// This settings tab defines a list of rules that can either accept or reject "
            L"client-connections",
            L"// The evaluation is top-down, and the first matching rule halts evaluation.",
            L"// ",
            L"// For example: ",
            L"// allow => *.*.*.* // -allow connect from all sources",
            L"// block => *.*.*.* // -block connect from all sources",
            L"// allow => 192.168.1.* // -allow connect from just our LAN, perhaps",
            L"// ",
            L"// Additionally, if no rules are specified there are two implied behaviors.",
            L"// -Connections from loopback are allowed, (unwritten rule) for initial configuration and as "
            L"an "
            L"anti-lockout",
            L"// -If no rule matches, the default is to BLOCK a connection",
            L"// **In otherwords, if no rules are specified then only connections from loopback are "
            L"allowed**",
            L"// ",
        };
        CStdStr<wchar_t> t;
        for (const wchar_t* line : lines) {
            t += line;
            t += L"\r\n";
        }
        return t;
    }();
    return text;
}

// ---------------------------------------------------------------- GENERAL

void QUM__server_config__GENERAL::default_log_callback(const logbuf&, bool) {}

QUM__server_config__GENERAL::QUM__server_config__GENERAL(process__log_accessor log,
                                                         const CStdStr<wchar_t>& folder)
{
    initialize();
    open_archive(*this, log, folder, L"server.arc",
                 L"QUM__server_config__GENERAL::QUM__server_config__GENERAL(...)");
    // The passphrase that was in the file is unknown: the built-in one must not
    // take its place, neither now nor in the file written next.
    if (load_failed_on_existing_file())
        SERVER__encryption_phrase.set(CStdStr<wchar_t>());
}

// The defaults instance never reads a file: its values are restored right away.
QUM__server_config__GENERAL::QUM__server_config__GENERAL(defaults_only)
{
    initialize();
    restore_defaults();
}

const config_defaults_ref& QUM__server_config__GENERAL::defaults_instance()
{
    // A function-local static, built on the first call through defaults_only, so it never touches
    // an archive file.
    static QUM__server_config__GENERAL defaults{defaults_only{}};
    static const config_defaults_ref ref(&defaults);
    return ref;
}

std::pair<config_sort_cache*, config_name_table*> QUM__server_config__GENERAL::register_variables()
{
    // Both are statics, so every instance of this class returns pointers to the same cache and
    // name table.
    static config_sort_cache cache;
    static config_name_table table;
    register_variable(SERVER__port, table, L"SERVER__port");
    register_variable(SERVER__encryption_phrase, table, L"SERVER__encryption_phrase");
    register_variable(SERVER__whitelist_blacklist, table, L"SERVER__whitelist_blacklist");
    return {&cache, &table};
}

void QUM__server_config__GENERAL::set_defaults()
{
    // The port is stored as text formatted from the app_folders default; for example, 8080 becomes
    // "8080". Because this uses set__text rather than set_default, the assigned bit is cleared by
    // hand on the next line.
    SERVER__port.set__text(ssformat(L"%i", int(app_folders::instance().default_port)));
    SERVER__port.flags &= not_assigned;
    set_default(SERVER__encryption_phrase, CStdStr<wchar_t>(server_config__default_passphrase));
    set_default(SERVER__whitelist_blacklist, server_config__default_firewall_text());
}

// ---------------------------------------------------------------- PROFILE

QUM__server_config__PROFILE::QUM__server_config__PROFILE(process__log_accessor log,
                                                         const CStdStr<wchar_t>& folder)
{
    initialize();
    open_archive(*this, log, folder, L"profile.arc",
                 L"QUM__server_config__PROFILE::QUM__server_config__PROFILE(...)");
}

QUM__server_config__PROFILE::QUM__server_config__PROFILE(defaults_only)
{
    initialize();
    restore_defaults();
}

const config_defaults_ref& QUM__server_config__PROFILE::defaults_instance()
{
    // Same pattern as the GENERAL defaults: one static instance, built on first use, and no file
    // read.
    static QUM__server_config__PROFILE defaults{defaults_only{}};
    static const config_defaults_ref ref(&defaults);
    return ref;
}

std::pair<config_sort_cache*, config_name_table*> QUM__server_config__PROFILE::register_variables()
{
    static config_sort_cache cache;
    static config_name_table table;
    register_variable(SERVER__rules_parallel, table, L"SERVER__rules_parallel");
    register_variable(SERVER__rules_topdown, table, L"SERVER__rules_topdown");
    return {&cache, &table};
}

void QUM__server_config__PROFILE::set_defaults()
{
    // Both rule lists default to empty text, so a new profile applies no rules.
    set_default(SERVER__rules_parallel, CStdStr<wchar_t>());
    set_default(SERVER__rules_topdown, CStdStr<wchar_t>());
}

// ---------------------------------------------------------------- helpers

CStdStr<wchar_t> server_config__whitelist_blacklist__defaults(const QUM__server_config__GENERAL& config)
{
    return FlaggedVar_Base::default_text(config.SERVER__whitelist_blacklist);
}

bool server_config__uses_default_passphrase(const QUM__server_config__GENERAL& config)
{
    // This is an exact comparison with the built-in text. The empty passphrase left by an
    // unreadable file does not count as the default here.
    return config.SERVER__encryption_phrase.value == server_config__default_passphrase;
}

bool server_config__passphrase_missing(const QUM__server_config__GENERAL& config)
{
    return config.SERVER__encryption_phrase.value.empty();
}

CStdStr<wchar_t> server_config__passphrase_missing_text(const QUM__server_config__GENERAL& config,
                                                        const CStdStr<wchar_t>& credentials_path)
{
    // Joined, not formatted: a formatted text is cut, and long paths must not
    // cut off what to do.
    const auto quoted = [](const CStdStr<wchar_t>& text) { return L"\"" + text + L"\""; };
    // The reason is chosen in order. If the file was moved aside on this start, the text names its
    // new path. Otherwise, if an existing file failed to load, it says so. Failing both, an
    // earlier start must have moved it, to ".damaged" or a numbered name.
    CStdStr<wchar_t> why;
    if (!config.moved_aside_to().empty())
        why = quoted(config.path) + L" could not be read and was moved aside to " +
              quoted(config.moved_aside_to());
    else if (config.load_failed_on_existing_file())
        why = quoted(config.path) + L" could not be read";
    else
        why = quoted(config.path) +
              L" holds none since an earlier start could not read it and moved it aside (to " +
              quoted(config.path + L".damaged") + L" or a numbered name beside it)";
    // The text is built by concatenation rather than ssformat, so the credentials path and the
    // instructions are never truncated.
    return L"No connection passphrase is set: " + why +
           L". The built-in passphrase is not used in its place, so every authentication is refused until a "
           L"passphrase is set: place a file " +
           quoted(credentials_path) +
           L" owned by the server's user (or root), not writable by others, holding the line \"passphrase = "
           L"<your passphrase>\", and restart the server; it is read once and deleted.";
}

bool server_config__warn_default_passphrase(const QUM__server_config__GENERAL& config,
                                            const process__log_accessor& log,
                                            const CStdStr<wchar_t>& credentials_path)
{
    // Returns false, without logging, whenever the passphrase differs from the built-in one, and
    // that includes an empty passphrase.
    if (!server_config__uses_default_passphrase(config))
        return false;
    // The accessor is checked first because it may be empty. The function still returns true when
    // there is nowhere to write the warning.
    if (log) {
        logbuf line = logbuf__WARNING(L"QUM__server_config__GENERAL");
        line.append(logbuf::text(std::wstring(ssformat(
            L"The connection passphrase is still the built-in default, which every client knows. To set your "
            L"own, place a file \"%ls\" owned by the server's user (or root), not writable by others, "
            L"holding "
            L"the line \"passphrase = <your passphrase>\", and restart the server; it is read once and "
            L"deleted.",
            credentials_path.c_str()))));
        log(line, true);
    }
    return true;
}
