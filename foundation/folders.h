#pragma once
// Paths of the programs: "/" separators, folders end in "/". The per-user
// and per-program folders, folder creation, and the process-wide app_folders.
#include "foundation/std_str.h"

#include <cstdint>

// The temporary folder (the per-user runtime folder where there is one) with
// a trailing "/". Throws std::filesystem::filesystem_error when there is no
// usable temporary folder.
CStdStr<wchar_t> path__temp_folder();
// The user's documents folder, then sub_path, with a trailing "/"; only the
// sub-path when the documents folder is unknown.
CStdStr<wchar_t> path__documents_folder(const CStdStr<wchar_t>& sub_path);
// The folder of the running program file, with a trailing "/".
CStdStr<wchar_t> path__program_folder();

// The folder part with a trailing "/"; the path itself when it ends in a
// separator; empty for a bare name or a name right below the root.
CStdStr<wchar_t> path__parent_folder(const CStdStr<wchar_t>& path);
// The text after the last "/" or "\"; empty when the path ends in one.
CStdStr<wchar_t> path__file_name(const CStdStr<wchar_t>& path);
CStdStr<wchar_t> path__with_trailing_slash(const CStdStr<wchar_t>& path);
// Paths handed to the operating system keep "/" here.
CStdStr<wchar_t> path__to_backslashes(const CStdStr<wchar_t>& path);
// Creates the folder part of a file's path with all missing parents; true
// when it exists afterwards or there is no folder part. Never throws.
bool path__ensure_folder(const CStdStr<wchar_t>& path);
// Whether anything exists there; throws std::filesystem::filesystem_error
// when the query fails for another reason than a missing path.
bool path__exists(const CStdStr<wchar_t>& path);

struct app_folders {
    CStdStr<wchar_t> client_folder;
    CStdStr<wchar_t> server_folder;
    CStdStr<wchar_t> icon_folder;
    uint32_t default_port = 1021;

    // Built on the first call, read-only afterwards.
    static const app_folders& instance();
};
