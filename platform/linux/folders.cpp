/*
 * Locates per-user folders from XDG environment variables, the user-dirs.dirs file and the home
 * folder, returning absolute paths without trailing slashes, or an empty string when nothing fits.
 * home_folder falls back from HOME to the password database, and the folder functions derive their
 * results from it when their own variable is unset or relative. folders__documents creates the
 * folder it returns. folders__temp instead insists on a folder owned by the effective user and
 * writable by no one else, and throws when none qualifies.
 */
#include "platform/folders.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace
{

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// A lone "/" is kept, so the root never becomes empty.
std::string without_trailing_slashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string home_folder()
{
    std::string home = env("HOME");
    if (!home.empty())
        return home;
    // getpwuid_r needs caller storage for its strings; a lookup that fails or finds nothing gives
    // an empty home.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "";
}

} // namespace

// For XDG_DOCUMENTS_DIR="$HOME/Docs/" with home /home/u the result is /home/u/Docs. Only the
// documents key is read, and only with a double-quoted value. $HOME is expanded only as a whole
// prefix, so $HOMEX stays literal and, not being absolute, is ignored.
std::string folders__parse_user_dirs(const std::string& text, const std::string& home)
{
    std::istringstream in(text);
    std::string result;
    for (std::string line; std::getline(in, line);) {
        size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line[i] == '#')
            continue;
        const std::string key = "XDG_DOCUMENTS_DIR";
        // A longer key with the same prefix, such as XDG_DOCUMENTS_DIR_OLD, then fails the check
        // that demands an equals sign.
        if (line.compare(i, key.size(), key) != 0)
            continue;
        i = line.find_first_not_of(" \t", i + key.size());
        if (i == std::string::npos || line[i] != '=')
            continue;
        i = line.find_first_not_of(" \t", i + 1);
        if (i == std::string::npos || line[i] != '"')
            continue;
        const size_t end = line.find('"', i + 1);
        if (end == std::string::npos)
            continue;
        std::string value = line.substr(i + 1, end - i - 1);
        if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/'))
            value = home.empty() ? std::string() : home + value.substr(5);
        // The last valid entry wins, as in the shell that reads this file.
        if (!value.empty() && value[0] == '/')
            result = without_trailing_slashes(value);
    }
    return result;
}

std::string folders__documents()
{
    std::string folder = env("XDG_DOCUMENTS_DIR");
    // An empty or relative environment value is ignored in favour of the config file.
    if (folder.empty() || folder[0] != '/') {
        folder.clear();
        const std::string home = home_folder();
        std::string config = env("XDG_CONFIG_HOME");
        if (config.empty() || config[0] != '/')
            config = home.empty() ? std::string() : home + "/.config";
        if (!config.empty()) {
            std::ifstream in(config + "/user-dirs.dirs");
            if (in)
                folder = folders__parse_user_dirs(
                    std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                    home);
        }
        // The last resort is Documents under the home folder.
        if (folder.empty() && !home.empty() && home[0] == '/')
            folder = without_trailing_slashes(home) + "/Documents";
    }
    if (folder.empty())
        return "";
    folder = without_trailing_slashes(folder);
    std::error_code ec;
    // Errors from creating the folder are ignored; the path is returned even if it could not be
    // created.
    std::filesystem::create_directories(folder, ec);
    return folder;
}

std::string folders__autostart()
{
    std::string config = without_trailing_slashes(env("XDG_CONFIG_HOME"));
    if (config.empty() || config[0] != '/') {
        const std::string home = without_trailing_slashes(home_folder());
        if (home.empty() || home[0] != '/')
            return "";
        config = home + "/.config";
    }
    // A config of "/" would otherwise produce a double slash.
    return (config == "/" ? std::string() : config) + "/autostart";
}

std::string folders__program_file()
{
    std::error_code ec;
    // The kernel's link to the running executable; the result is an empty string if the link
    // cannot be read.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

namespace
{

bool private_folder(const std::string& path)
{
    struct stat st {
    };
    // lstat means a symbolic link never qualifies, even one pointing at a private folder; any
    // group or other write permission also disqualifies the folder.
    return !path.empty() && path[0] == '/' && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

} // namespace

std::string folders__temp()
{
    const std::string runtime = without_trailing_slashes(env("XDG_RUNTIME_DIR"));
    if (private_folder(runtime))
        return runtime;
    // systemd lists the unit's runtime folders separated by ":".
    std::string service = env("RUNTIME_DIRECTORY");
    // Only the first listed folder is considered.
    service = without_trailing_slashes(service.substr(0, service.find(':')));
    if (private_folder(service))
        return service;
    std::string cache = without_trailing_slashes(env("XDG_CACHE_HOME"));
    if (cache.empty() || cache[0] != '/') {
        const std::string home = without_trailing_slashes(home_folder());
        cache = home.empty() || home[0] != '/' ? std::string() : home + "/.cache";
    }
    if (!cache.empty())
        ::mkdir(cache.c_str(), 0700);
    if (private_folder(cache))
        return cache;
    throw std::filesystem::filesystem_error("no folder that only this user can write",
                                            std::make_error_code(std::errc::permission_denied));
}
