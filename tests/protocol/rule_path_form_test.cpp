#include "protocol/rule_path_form.h"

#include "protocol/process_rule.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

const std::wstring X = L"\uFFFD";

// Each character a rule line cannot hold as itself stands as U+FFFD; a line
// made of the form is one plain target line that matches the path's form and
// not the form of the program named inside it.
TEST(RulePathForm, CharactersNoLineHoldsStandAsTheMark)
{
    struct row {
        std::wstring path, form, named_inside;
    } rows[] = {
        {L"/usr/bin/sleep", L"/usr/bin/sleep", L""},
        {L"/tmp/x\n/usr/bin/sleep\n/p", L"/tmp/x" + X + L"/usr/bin/sleep" + X + L"/p", L"/usr/bin/sleep"},
        {L"/tmp/x\r\n/usr/bin/sleep", L"/tmp/x" + X + X + L"/usr/bin/sleep", L"/usr/bin/sleep"},
        {L"/tmp/*/p", L"/tmp/" + X + L"/p", L"/tmp/a/p"},
        {L"/tmp/x\\y", L"/tmp/x" + X + L"y", L"/tmp/x/y"},
        {L"/tmp/a\u2028/bin/sh", L"/tmp/a" + X + L"/bin/sh", L"/bin/sh"},
        {L"/tmp/a\u2029/bin/sh", L"/tmp/a" + X + L"/bin/sh", L"/bin/sh"},
        {L"/tmp/a\uFDD0/bin/sh", L"/tmp/a" + X + L"/bin/sh", L"/bin/sh"},
        {L"/tmp/a\u00A0b", L"/tmp/a" + X + L"b", L"/tmp/a b"},
        // C0, DEL and C1 controls; a tab or blank inside stays, as a line keeps it.
        {std::wstring(L"/t/\x01\x1F\x7F\x80\x85\x9F", 9), L"/t/" + X + X + X + X + X + X, L"/t/"},
        {std::wstring(L"/t/a\0b", 6), L"/t/a" + X + L"b", L"/t/ab"},
        {L"/t/a\tb c", L"/t/a\tb c", L""},
        // Blanks and tabs at either end, which a line loses.
        {L" /t/p\t ", X + L"/t/p" + X + X, L"/t/p"},
        {L"\uFEFF/t/p", X + L"/t/p", L"/t/p"},
        {L"/t/\uFEFFp", L"/t/\uFEFFp", L""},
        {std::wstring(L"/t/") + wchar_t(0xD800) + L"p", L"/t/" + X + L"p", L""},
        // Not absolute (a kernel thread's name): the same rules.
        {L"kworker/0:1-events", L"kworker/0:1-events", L""},
        {L"if=>*", L"if=>" + X, L""},
        {L"", L"", L""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "case " << (&r - rows));
        const CStdStr<wchar_t> form = rule_path__form(r.path);
        EXPECT_EQ(std::wstring(form), r.form);
        // Kept beside the path only where it differs from it.
        CStdStr<wchar_t> kept = L"a form of an earlier path";
        rule_path__keep_form(r.path, kept);
        EXPECT_EQ(rule_path__is_own_form(r.path), r.form == r.path);
        EXPECT_EQ(std::wstring(kept), r.form == r.path ? L"" : r.form);
        if (r.path.empty() || r.path[0] != L'/')
            continue;
        process_rule rule;
        rule.parse_text(form);
        ASSERT_EQ(rule.targets().size(), 1u);
        EXPECT_TRUE(rule.conditions().empty());
        EXPECT_TRUE(rule.matches(form));
        if (!r.named_inside.empty())
            EXPECT_FALSE(rule.matches(rule_path__form(r.named_inside)));
    }
}

} // namespace
