#pragma once
// The advance of each character of a log row, as the font gives it for the
// character alone, kept per font. Rows are measured, and what is in view is
// found, by adding these up: no row is laid out to be measured, and of a row
// in view only the part the view shows is laid out. Kerning and the joining
// of letters make a laid-out text a little narrower than the sum, rarely
// wider, so the sum serves as the row's width.
#include <QFont>
#include <QFontMetricsF>

#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <unordered_map>

class log_display__advance_table
{
  public:
    explicit log_display__advance_table(const QFont& font);

    const QFont& font() const { return font_; }
    const QFontMetricsF& metrics() const { return metrics_; }
    // The advance of a code point (a lone surrogate counts as one). A tab
    // counts as a whole tab stop, the most it takes where it is drawn.
    qreal advance(char32_t c)
    {
        if (c < 0x10000) {
            const auto& page = pages_[c >> 8];
            if (page) {
                const float a = (*page)[c & 0xFF];
                if (a >= 0)
                    return a;
            }
        }
        return look_up(c);
    }

  private:
    qreal look_up(char32_t c);

    QFont font_;
    QFontMetricsF metrics_;
    // Pages of 256 characters of the first plane, each made when one of its
    // characters is first asked for; -1 marks a character not yet asked for.
    std::array<std::unique_ptr<std::array<float, 256>>, 256> pages_;
    // The other planes, bounded: emptied when full.
    std::unordered_map<char32_t, float> others_;
};

// The tables of the fonts lately used: a few, the least recently used going
// first, so a server that changes the font on every row costs look-ups, not
// memory.
class log_display__advances
{
  public:
    static constexpr size_t max_fonts = 8;
    static constexpr size_t max_others = 4096;

    log_display__advance_table& of(const QFont& font);

  private:
    std::list<log_display__advance_table> tables_;
};

// Walks a text by code points: the position of each and its advance.
template <typename Visit> void log_display__each_code_point(const QString& text, Visit&& visit)
{
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        const char16_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode())) {
            if (!visit(i, 2, QChar::surrogateToUcs4(c, text[i + 1].unicode())))
                return;
            i += 2;
        } else {
            if (!visit(i, 1, char32_t(c)))
                return;
            ++i;
        }
    }
}
