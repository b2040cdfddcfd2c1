/*
 * Builds the programs' paths from the platform folder queries: results use "/" separators and end
 * in "/" when they name a folder. The pure string helpers (parent folder, file name, trailing
 * slash) need no file system. path__ensure_folder and path__exists reach std::filesystem through a
 * UTF-8 conversion of the path. app_folders::instance joins the documents and program folders once
 * into the process-wide set.
 */
#include "foundation/folders.h"

#include "foundation/encoding.h"
#include "foundation/text.h"
#include "platform/folders.h"

#include <filesystem>

namespace
{

// Accepts both "/" and "\", so paths that mix them are handled alike.
bool ends_in_separator(const CStdStr<wchar_t>& path)
{
    return !path.empty() && (path.back() == L'/' || path.back() == L'\\');
}

CStdStr<wchar_t> forward_slashes(CStdStr<wchar_t> path)
{
    for (auto& c : path)
        if (c == L'\\')
            c = L'/';
    return path;
}

// The file system sees the path as UTF-8 bytes.
std::filesystem::path fs_path(const CStdStr<wchar_t>& path)
{
    return std::filesystem::path(ss_wide_to_utf8(path));
}

} // namespace

CStdStr<wchar_t> path__temp_folder()
{
    CStdStr<wchar_t> folder = ss_utf8_to_wide(folders__temp());
    if (!folder.empty() && !ends_in_separator(folder))
        folder += L'/';
    return ss_trim(forward_slashes(folder));
}

CStdStr<wchar_t> path__documents_folder(const CStdStr<wchar_t>& sub_path)
{
    CStdStr<wchar_t> result = ss_utf8_to_wide(folders__documents());
    if (!result.empty() && !ends_in_separator(result))
        result += L'/';
    // Example: documents "/home/u" with sub_path "a/b" becomes "/home/u/a/b/".
    result += sub_path;
    if (!result.empty() && !ends_in_separator(result))
        result += L'/';
    return forward_slashes(result);
}

CStdStr<wchar_t> path__program_folder()
{
    const CStdStr<wchar_t> file = ss_utf8_to_wide(folders__program_file());
    // Example: "/opt/x/bin/prog" keeps "/opt/x/bin/"; a name with no "/" gives an empty folder,
    // which stays empty.
    const auto pos = file.find_last_of(L'/');
    CStdStr<wchar_t> folder =
        pos == std::wstring::npos ? CStdStr<wchar_t>() : CStdStr<wchar_t>(file.substr(0, pos + 1));
    return forward_slashes(path__with_trailing_slash(folder));
}

CStdStr<wchar_t> path__parent_folder(const CStdStr<wchar_t>& path)
{
    if (path.empty())
        return CStdStr<wchar_t>();
    // A path ending in a separator keeps that separator's position, so "a/b/" returns "a/b/"
    // itself.
    size_t sep = path.size() - 1;
    if (!ends_in_separator(path)) {
        sep = path.find_last_of(L"/\\");
        if (sep == std::wstring::npos)
            return CStdStr<wchar_t>();
    }
    // A single separator at the start means a name right below the root, such as "/x", which has
    // no folder part.
    if (sep == 0)
        return CStdStr<wchar_t>();
    CStdStr<wchar_t> folder(path.substr(0, sep));
    if (!ends_in_separator(folder))
        folder += L'/';
    return forward_slashes(folder);
}

CStdStr<wchar_t> path__file_name(const CStdStr<wchar_t>& path)
{
    const auto pos = path.find_last_of(L"/\\");
    return pos == std::wstring::npos ? path : CStdStr<wchar_t>(path.substr(pos + 1));
}

CStdStr<wchar_t> path__with_trailing_slash(const CStdStr<wchar_t>& path)
{
    if (path.empty() || ends_in_separator(path))
        return path;
    return path + L'/';
}

CStdStr<wchar_t> path__to_backslashes(const CStdStr<wchar_t>& path)
{
    return path;
}

bool path__ensure_folder(const CStdStr<wchar_t>& path)
{
    const CStdStr<wchar_t> folder = path__parent_folder(path);
    if (folder.empty())
        return true;
    try {
        std::error_code ec;
        // The error-code overloads report file system failures without throwing; is_directory then
        // decides the result, so a folder that already existed also returns true.
        std::filesystem::create_directories(fs_path(folder), ec);
        return std::filesystem::is_directory(fs_path(folder), ec);
    } catch (...) {
        return false;
    }
}

bool path__exists(const CStdStr<wchar_t>& path)
{
    // Uses the throwing form of status; a missing path reports false without throwing.
    return std::filesystem::exists(std::filesystem::status(fs_path(path)));
}

const app_folders& app_folders::instance()
{
    // A function-local static is initialized once even when several threads call first.
    static const app_folders folders = [] {
        app_folders f;
        f.client_folder = path__documents_folder(L"Bellcastworks/QUM/client");
        f.server_folder = path__documents_folder(L"Bellcastworks/QUM/server");
        f.icon_folder = path__program_folder() + L"icon/";
        return f;
    }();
    return folders;
}
