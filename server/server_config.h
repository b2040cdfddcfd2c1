#pragma once
// The server's two configuration archives in its data folder: "server.arc"
// (listening port, connection passphrase, connection firewall text) and
// "profile.arc" (the two process rule sets). The owner guards each instance
// with its own lock; nothing here locks.
#include "foundation/config_file.h"
#include "foundation/logbuf.h"
#include "foundation/std_str.h"

// The passphrase the clients ship with; a server still using it is open to
// anyone who has a client.
inline constexpr wchar_t server_config__default_passphrase[] = L"7_CalmAnySeas%";

// The 13 comment lines of the default firewall text, each ended by CR LF.
const CStdStr<wchar_t>& server_config__default_firewall_text();

class QUM__server_config__GENERAL : public CBase_ConfigFile
{
  public:
    FlaggedVar<unsigned int> SERVER__port;
    FlaggedVar<CStdStr<wchar_t>> SERVER__encryption_phrase;
    FlaggedVar<CStdStr<wchar_t>> SERVER__whitelist_blacklist;

    static void default_log_callback(const logbuf& line, bool carry_style);

    // Loads "server.arc" from `folder` (with a trailing "/"); an empty folder
    // means the server folder of app_folders. The folder is created (0700).
    explicit QUM__server_config__GENERAL(process__log_accessor log = default_log_callback,
                                         const CStdStr<wchar_t>& folder = {});

    const config_defaults_ref& defaults_instance() override;
    std::pair<config_sort_cache*, config_name_table*> register_variables() override;
    void set_defaults() override;

  private:
    struct defaults_only {
    };
    explicit QUM__server_config__GENERAL(defaults_only);
};

class QUM__server_config__PROFILE : public CBase_ConfigFile
{
  public:
    FlaggedVar<CStdStr<wchar_t>> SERVER__rules_parallel;
    FlaggedVar<CStdStr<wchar_t>> SERVER__rules_topdown;

    explicit QUM__server_config__PROFILE(
        process__log_accessor log = QUM__server_config__GENERAL::default_log_callback,
        const CStdStr<wchar_t>& folder = {});

    const config_defaults_ref& defaults_instance() override;
    std::pair<config_sort_cache*, config_name_table*> register_variables() override;
    void set_defaults() override;

  private:
    struct defaults_only {
    };
    explicit QUM__server_config__PROFILE(defaults_only);
};

// The value clients read as SERVER__whitelist_blacklist__DEFAULTS.
CStdStr<wchar_t> server_config__whitelist_blacklist__defaults(const QUM__server_config__GENERAL& config);

bool server_config__uses_default_passphrase(const QUM__server_config__GENERAL& config);
// An existing "server.arc" that could not be read leaves the server without a
// passphrase (an empty one, also in the file written next) until the
// credentials file sets one: the file's passphrase is unknown, and the
// built-in one would admit every client.
bool server_config__passphrase_missing(const QUM__server_config__GENERAL& config);
// The ERROR text for that state: why there is none, where the unreadable file
// went, and how to set a passphrase with the credentials file at
// `credentials_path`.
CStdStr<wchar_t> server_config__passphrase_missing_text(const QUM__server_config__GENERAL& config,
                                                        const CStdStr<wchar_t>& credentials_path);
// Logs the start-up WARNING when the passphrase in force is the shipped one,
// naming the credentials file at `credentials_path` as the way to set another.
// True when it warned.
bool server_config__warn_default_passphrase(const QUM__server_config__GENERAL& config,
                                            const process__log_accessor& log,
                                            const CStdStr<wchar_t>& credentials_path);
