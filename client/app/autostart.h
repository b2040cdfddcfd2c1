#pragma once
// Starting the client at login: an XDG autostart entry,
// "QUM_Client_AutoStart.desktop" in the desktop's autostart folder, that runs
// this program with the argument "minimized" (the client then starts in the
// tray). The main window's "Start at Login" entry shows and switches it.
// GUI thread only.
#include "foundation/std_str.h"

#include <string>

inline constexpr wchar_t autostart__file_name[] = L"QUM_Client_AutoStart.desktop";

class __AutoStart
{
  public:
    // The running program and the desktop's autostart folder.
    __AutoStart();
    // Any program and folder; an empty folder means none could be found.
    __AutoStart(const CStdStr<wchar_t>& target, const CStdStr<wchar_t>& folder);

    // Whether anything is in the entry's place.
    bool exists() const;
    // Writes the entry unless something is in its place; true when it is there
    // afterwards. Without an autostart folder nothing is written.
    bool add();
    // Deletes the entry when it is there; true when it is gone afterwards.
    bool remove();

    const CStdStr<wchar_t>& target() const { return target_; }
    // Empty when there is no autostart folder.
    const CStdStr<wchar_t>& link() const { return link_; }

    // The entry's full text (UTF-8) for a program path.
    static std::string desktop_entry(const CStdStr<wchar_t>& target);

  private:
    CStdStr<wchar_t> target_;
    CStdStr<wchar_t> link_;
};

// The process-wide instance, built on the first call.
__AutoStart& autostart__instance();
