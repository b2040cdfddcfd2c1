#pragma once
// The widths of the pieces log rows are drawn in, as Qt lays each out, kept
// per font for the pieces lately measured. A log repeats itself (and a flood
// of one line repeats its pieces), and laying a piece out costs far more than
// finding it again. A piece not found is laid out, so emptying a full table
// costs no more than keeping none.
#include <QFont>
#include <QFontMetricsF>
#include <QHash>
#include <QString>

#include <cstddef>
#include <list>

class log_display__piece_widths
{
  public:
    static constexpr size_t max_fonts = 8;
    static constexpr qsizetype max_pieces = 8192;

    class table
    {
      public:
        explicit table(const QFont& font) : font_(font), metrics_(font) {}
        const QFont& font() const { return font_; }
        // The width of a piece's drawn text in this font.
        qreal of(const QString& drawn);

      private:
        QFont font_;
        QFontMetricsF metrics_;
        QHash<QString, float> widths_;
    };

    // The table of a font; the one asked for least lately goes when there
    // are too many.
    table& of(const QFont& font);

  private:
    std::list<table> tables_;
};
