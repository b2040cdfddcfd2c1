// Server texts shown in their stored order: laid out left to right, each
// character of a line with direction controls stands to the right of the one
// before it; names set into the client's own lines keep to their place.
#include "client/widgets/shown_text.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QTextLayout>

namespace
{

// The x of each character's left edge, laid out as one left-to-right line.
std::vector<qreal> edges(const QString& text)
{
    QTextLayout layout(text, QFont("DejaVu Sans", 10));
    QTextOption option;
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(100000);
    layout.endLayout();
    std::vector<qreal> xs;
    for (int i = 0; i <= text.size(); ++i)
        xs.push_back(line.cursorToX(i));
    return xs;
}

} // namespace

TEST(shown_text, direction_controls_no_longer_reorder_the_text)
{
    const std::u16string controls =
        u"\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069";
    for (char16_t control : controls) {
        SCOPED_TRACE(int(control));
        const QString raw =
            QString::fromStdU16String(u"abc") + QChar(control) + QString::fromStdU16String(u"exe.txt");
        const QString shown = shown_text__stored_order(raw);
        ASSERT_EQ(shown.size(), raw.size());
        EXPECT_EQ(shown[3], QChar(shown_text__mark));
        const std::vector<qreal> xs = edges(shown);
        for (size_t i = 1; i < xs.size(); ++i)
            EXPECT_GT(xs[i], xs[i - 1]) << "character " << i;
    }
    // Without the change an override does reverse: the check above can fail.
    const std::vector<qreal> reversed = edges(QString::fromStdU16String(u"abc\u202Eexe.txt"));
    EXPECT_LT(reversed[6], reversed[5]);
    const QString untouched = QString::fromStdU16String(u"plain \u05D0\u05D1 text");
    EXPECT_EQ(shown_text__stored_order(untouched), untouched);
}

TEST(shown_text, names_keep_to_their_place_in_a_line)
{
    const struct {
        std::wstring name;
        std::wstring shown;
    } cases[] = {
        {L"bash", L"bash"},
        {L"kworker/0:1-events", L"kworker/0:1-events"},
        {L"\u202Eexe.txt", L"\u2068\uFFFDexe.txt\u2069"},
        {L"two\nlines\r\u2028", L"\u2068two\uFFFDlines\uFFFD\uFFFD\u2069"},
        {L"\u05D0\u05D1", L"\u2068\u05D0\u05D1\u2069"},
        {L"tab\there", L"\u2068tab\uFFFDhere\u2069"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown_text__name(c.name), c.shown);
}
