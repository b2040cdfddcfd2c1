// Server texts shown in their stored order: laid out left to right, each
// character stands to the right of the one stored before it, whatever
// direction controls or right-to-left letters the text holds; names set into
// the client's own lines add no line of their own.
#include "client/widgets/shown_text.h"
#include "client/widgets/shown_text_delegate.h"
#include "tests/client/stored_order_pictures.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QFontMetricsF>
#include <QStandardItemModel>
#include <QTextLayout>
#include <QTreeView>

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

TEST(shown_text, names_set_into_a_line_show_their_controls_as_marks)
{
    const struct {
        std::wstring name;
        std::wstring shown;
    } cases[] = {
        {L"bash", L"bash"},
        {L"kworker/0:1-events", L"kworker/0:1-events"},
        {L"\u202Eexe.txt", L"\uFFFDexe.txt"},
        {L"two\nlines\r\u2028", L"two\uFFFDlines\uFFFD\uFFFD"},
        {L"\u05D0\u05D1 12", L"\u05D0\u05D1 12"},
        {L"tab\there\x85", L"tab\uFFFDhere\uFFFD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown_text__name(c.name), c.shown);
}

// A right-to-left letter no longer reorders what follows it once the text is
// in its drawn form, and the form takes no more room than the text.
TEST(shown_text, the_drawn_form_keeps_right_to_left_letters_and_numbers_in_stored_order)
{
    for (const std::u16string& stored :
         {std::u16string(u"\u0627 11 22 33"), std::u16string(u"blocked \u05D0 10.0.0.1 20.0.0.2"),
          std::u16string(u"x\u202E\u0627 1 \u001C\u0627 2 \u2029\u0627 3")}) {
        const QString text = QString::fromStdU16String(stored);
        SCOPED_TRACE(text.toStdString());
        const QString drawn = shown_text__drawn(text);
        ASSERT_EQ(drawn.size(), text.size() + 2);
        const std::vector<qreal> xs = edges(drawn);
        // After the opening control, every character ends right of where it starts.
        for (int i = 1; i < drawn.size() - 1; ++i)
            EXPECT_GE(xs[size_t(i) + 1], xs[size_t(i)]) << "character " << i - 1;
        const std::vector<qreal> raw = edges(text);
        bool reordered = false;
        for (size_t i = 1; i < raw.size(); ++i)
            reordered = reordered || raw[i] < raw[i - 1];
        EXPECT_TRUE(reordered) << "without the override the text reorders";
    }
    const QFontMetricsF metrics(QFont("DejaVu Sans", 10));
    const QString plain = QStringLiteral("kworker/0:1-events");
    EXPECT_EQ(metrics.horizontalAdvance(shown_text__drawn(plain)), metrics.horizontalAdvance(plain));
}

// A list or table that shows server texts through the shared delegate draws
// them in their stored order.
TEST(shown_text, cells_drawn_by_the_delegate_keep_the_stored_order)
{
    QStandardItemModel model;
    const stored_order_variants& v = stored_order__name;
    for (const std::wstring& text : {v.stored, v.letter, v.first, v.last})
        model.appendRow(new QStandardItem(QString::fromStdWString(text)));
    QTreeView view;
    view.setModel(&model);
    view.setItemDelegate(new shown_text__delegate(&view));
    view.resize(300, 200);
    view.show();
    const QImage picture = view.viewport()->grab().toImage();
    auto cell = [&](int row) { return picture.copy(view.visualRect(model.index(row, 0))); };
    expect_stored_order(cell(0), cell(1), cell(2), cell(3));
}

// What Qt would take for a line break in a one-line cell shows as the mark,
// as the other control characters do: the cell of "abc<c>def" looks as the
// cell of "abc<mark>def", where a plain delegate hides "def" behind an
// ellipsis. The tab stays a tab.
TEST(shown_text, separators_and_control_characters_in_a_cell_show_as_the_mark)
{
    const char16_t marked[] = {0x2028, 0x2029, u'\n', u'\r', 0x0B, 0x0C, 0x1C, 0x1E, 0x85, 0x01, 0x7F};
    for (char16_t c : marked) {
        const QString text = QStringLiteral("abc") + QChar(c) + QStringLiteral("def");
        EXPECT_EQ(shown_text__stored_order(text), QStringLiteral("abc\uFFFDdef")) << int(c);
    }
    EXPECT_EQ(shown_text__stored_order(QStringLiteral("a\tb")), QStringLiteral("a\tb"));
    // The one-pass form from wide characters is the same, and shows a code
    // point no text may hold as the mark.
    for (const std::wstring& wide : {std::wstring(L"a\u2028b\tc\x01\u202E\U0001F600\u05D0"), std::wstring()})
        EXPECT_EQ(shown_text__drawn(wide.data(), wide.size()),
                  shown_text__drawn(QString::fromStdWString(wide)));
    const std::wstring invalid = {L'a', wchar_t(0xD800), wchar_t(0x110000), L'b'};
    EXPECT_EQ(shown_text__drawn(invalid.data(), invalid.size()),
              shown_text__drawn(QStringLiteral("a\uFFFD\uFFFDb")));

    auto cells = [](QAbstractItemDelegate* delegate, const QStringList& texts) {
        QStandardItemModel model;
        for (const QString& text : texts)
            model.appendRow(new QStandardItem(text));
        QTreeView view;
        view.setModel(&model);
        view.setItemDelegate(delegate);
        // One line a row, as the lists that show server texts are.
        view.setUniformRowHeights(true);
        view.resize(300, 300);
        view.show();
        const QImage picture = view.viewport()->grab().toImage();
        std::vector<QImage> out;
        for (int row = 0; row < model.rowCount(); ++row)
            out.push_back(picture.copy(view.visualRect(model.index(row, 0))));
        return out;
    };
    const QStringList texts = {QStringLiteral("abc\uFFFDdef"), QStringLiteral("abc\u2028def"),
                               QStringLiteral("abc\u2029def"), QStringLiteral("abc\ndef"),
                               QStringLiteral("abc\u2028xyz")};
    const std::vector<QImage> shown = cells(new shown_text__delegate, texts);
    for (size_t i = 1; i < 4; ++i)
        EXPECT_EQ(shown[i], shown[0]) << "row " << i;
    EXPECT_NE(shown[4], shown[1]) << "the text after the separator shows";
    // Without the mark the separator hides what follows it.
    const std::vector<QImage> plain = cells(new QStyledItemDelegate, texts);
    EXPECT_EQ(plain[1], plain[4]);
}
