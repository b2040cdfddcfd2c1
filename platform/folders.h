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

// Where the desktop looks for programs to start at login: the "autostart"
// folder in XDG_CONFIG_HOME, else in $HOME/.config (a relative XDG_CONFIG_HOME
// is ignored, as the desktop ignores it); empty when neither is known. Not
// created here.
std::string folders__autostart();

// A folder only the user can write: XDG_RUNTIME_DIR, else the service's
// runtime folder (RUNTIME_DIRECTORY), each only when it is a real folder of
// the user's own that group and others cannot write; else the cache folder
// in the user's home (XDG_CACHE_HOME or ~/.cache, created 0700). Never a
// shared one like /tmp, where another user could plant folders first. Throws
// std::filesystem::filesystem_error when there is no such folder.
std::string folders__temp();
