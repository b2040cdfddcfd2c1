#pragma once
// Where the programs keep their files: the user's documents folder, the
// folder of the running program and the per-user temporary folder. Paths are
// UTF-8 bytes with "/" separators and no trailing "/"; empty when unknown.
#include <string>

// XDG_DOCUMENTS_DIR, else the DOCUMENTS entry of user-dirs.dirs in the
// configuration folder, else $HOME/Documents; created when missing.
std::string folders__documents();

// The DOCUMENTS entry of a user-dirs.dirs text, "$HOME" expanded; empty when
// there is none or it is not an absolute path.
std::string folders__parse_user_dirs(const std::string& text, const std::string& home);

// The running program's file, from /proc/self/exe.
std::string folders__program_file();

// XDG_RUNTIME_DIR where it is set (private to the user), else the system's
// temporary folder. Throws std::filesystem::filesystem_error when there is no
// usable temporary folder.
std::string folders__temp();
