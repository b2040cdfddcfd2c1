#pragma once
// The interactive console session: the user at seat0 and the X display they
// work on. The session bridge is started as that user, so everything it needs
// to reach the display is gathered here.
#include <cstdint>
#include <string>

struct console_session {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string user;
    std::string home;
    // Empty when the session has no X display (a text console, Wayland only).
    std::string display;
    std::string xauthority;
    std::string runtime_dir;

    bool same_as(const console_session& other) const
    {
        return uid == other.uid && display == other.display;
    }
};

// logind's active session of seat0; without a seat, the display that DISPLAY
// names when its socket belongs to the caller's own user (never another
// user's socket). 0, or ENOENT when there is no console session (nobody
// logged on, or no seat and no display of our own).
int console_session__query(console_session& out);

// Whether the rule without a seat can answer at all: DISPLAY names a local
// display (":N" or ":N.S").
bool console_session__display_named();

// Fills user, gid, home and the runtime folder of a uid from the user
// database; 0 or ENOENT for an unknown uid.
int console_session__describe_user(uint32_t uid, console_session& out);
