/*
 * Checks the XDG folder helpers: folders__parse_user_dirs takes the documents folder out of
 * user-dirs text, expanding $HOME, and folders__autostart builds the autostart path from
 * XDG_CONFIG_HOME or HOME.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{

TEST(UserDirs, DocumentsEntry)
{
    // Commented lines are skipped and trailing slashes are dropped. A relative path, an unknown
    // $-name such as $HOMEWORK, an unterminated quote or a look-alike key gives an empty result,
    // while spaces around the key and '=' are allowed.
    struct {
        const char* text;
        const char* documents;
    } cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", "/home/u/Documents"},
        {"# XDG_DOCUMENTS_DIR=\"/nope\"\nXDG_DOCUMENTS_DIR=\"/data/docs/\"", "/data/docs"},
        {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", "/home/u"},
        {"XDG_DOCUMENTS_DIR=\"docs\"\n", ""},
        {"XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"\n", ""},
        {"XDG_DOCUMENTS_DIR=\"$HOME/unterminated\n", ""},
        {"XDG_DOCUMENTS_DIRX=\"/x\"\nXDG_DESKTOP_DIR=\"/d\"\n", ""},
        {"  XDG_DOCUMENTS_DIR = \"/spaced/docs\"\n", "/spaced/docs"},
        {"", ""},
    };
    for (auto& c : cases)
        EXPECT_EQ(folders__parse_user_dirs(c.text, "/home/u"), c.documents) << c.text;
    // With an empty home, $HOME cannot be expanded and nothing is returned.
    EXPECT_EQ(folders__parse_user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/Documents\"", ""), "");
}

} // namespace

namespace
{

// The autostart folder follows XDG_CONFIG_HOME when it is absolute, else HOME.
TEST(Folders, Autostart)
{
    // The process environment is shared with later tests, so both variables are saved here and
    // restored at the end, copied into strings first because setenv may invalidate getenv's
    // pointer.
    const char* saved_config = std::getenv("XDG_CONFIG_HOME");
    const char* saved_home = std::getenv("HOME");
    const std::string keep_config = saved_config ? saved_config : "";
    const std::string keep_home = saved_home ? saved_home : "";
    struct {
        const char* config;
        const char* home;
        const char* expected;
    } cases[] = {
        {"/cfg", "/home/u", "/cfg/autostart"},
        {"/cfg/", "/home/u", "/cfg/autostart"},
        {"relative/cfg", "/home/u", "/home/u/.config/autostart"},
        {nullptr, "/home/u/", "/home/u/.config/autostart"},
        {"", "/home/u", "/home/u/.config/autostart"},
        {"/", "/home/u", "/autostart"},
    };
    for (auto& c : cases) {
        if (c.config)
            setenv("XDG_CONFIG_HOME", c.config, 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        setenv("HOME", c.home, 1);
        EXPECT_EQ(folders__autostart(), c.expected) << (c.config ? c.config : "(unset)");
    }
    if (saved_config)
        setenv("XDG_CONFIG_HOME", keep_config.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    if (saved_home)
        setenv("HOME", keep_home.c_str(), 1);
    else
        unsetenv("HOME");
}

} // namespace
