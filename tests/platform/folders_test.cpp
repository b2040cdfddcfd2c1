#include "platform/folders.h"

#include <gtest/gtest.h>

namespace
{

TEST(UserDirs, DocumentsEntry)
{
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
    EXPECT_EQ(folders__parse_user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/Documents\"", ""), "");
}

} // namespace
