#include "platform/console_session.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <vector>

namespace
{

bool is_folder(const std::string& path)
{
    struct stat st{};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file_of(const std::string& path, uint32_t uid)
{
    struct stat st{};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid;
}

// The X cookie the user's display manager or startx left, when one of the
// usual places holds a file that belongs to the user.
std::string find_xauthority(const console_session& s)
{
    const std::string candidates[] = {
        s.runtime_dir.empty() ? std::string() : s.runtime_dir + "/gdm/Xauthority",
        s.runtime_dir.empty() ? std::string() : s.runtime_dir + "/Xauthority",
        s.home.empty() ? std::string() : s.home + "/.Xauthority",
    };
    for (const auto& c : candidates)
        if (is_file_of(c, s.uid))
            return c;
    return {};
}

// ":N" or ":N.S" (local displays only) -> N; -1 otherwise.
long local_display_number(const char* display)
{
    if (!display || display[0] != ':')
        return -1;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(display + 1, &end, 10);
    if (errno != 0 || end == display + 1 || (*end != '\0' && *end != '.') || n < 0 || n > 65535)
        return -1;
    return n;
}

} // namespace

int console_session__describe_user(uint32_t uid, console_session& out)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    int rc;
    while ((rc = getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || !found)
        return ENOENT;
    out.uid = uid;
    out.gid = pw.pw_gid;
    out.user = pw.pw_name ? pw.pw_name : "";
    out.home = pw.pw_dir ? pw.pw_dir : "";
    const std::string runtime = "/run/user/" + std::to_string(uid);
    out.runtime_dir = is_folder(runtime) ? runtime : std::string();
    return 0;
}

bool console_session__display_named()
{
    return local_display_number(std::getenv("DISPLAY")) >= 0;
}

int console_session__query(console_session& out)
{
    out = console_session{};
    char* session = nullptr;
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", &session, &uid) >= 0 && session) {
        char* display = nullptr;
        const bool has_display = sd_session_get_display(session, &display) >= 0 && display;
        const std::string display_text = has_display ? display : "";
        std::free(display);
        std::free(session);
        if (console_session__describe_user(uid, out) != 0)
            return ENOENT;
        out.display = display_text;
        out.xauthority = find_xauthority(out);
        return 0;
    }
    std::free(session);

    // No logind seat: the display we were pointed at, but only when its
    // socket is our own user's (a test machine's Xvfb). Anyone can create a
    // socket of that name; its owner is no console user.
    const char* display = std::getenv("DISPLAY");
    const long number = local_display_number(display);
    if (number < 0)
        return ENOENT;
    struct stat st{};
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    if (lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid())
        return ENOENT;
    if (console_session__describe_user(st.st_uid, out) != 0)
        return ENOENT;
    out.display = display;
    out.xauthority = find_xauthority(out);
    return 0;
}
