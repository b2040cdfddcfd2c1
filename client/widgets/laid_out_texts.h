#pragma once
// Texts drawn again and again in one font (a graph's titles, its time labels
// and its gauge's figure at every sample): each is laid out once and drawn
// from that layout afterwards, as plain text. A text of another font drops
// those of the last one. GUI thread.
#include <QFont>
#include <QHash>
#include <QStaticText>
#include <QString>

class QPainter;
class QPoint;

class laid_out_texts
{
  public:
    struct text {
        QStaticText line;
        int width = 0; // the advance, as QFontMetrics::horizontalAdvance gives it
    };

    const text& of(const QFont& font, const QString& s);
    // The font's metrics; those of the last font asked for.
    int ascent() const { return ascent_; }
    int height() const { return height_; }
    // Draws with the left end of the baseline at the point, as
    // QPainter::drawText(QPoint, QString) does; the painter's font is the text's.
    void draw(QPainter& painter, const QPoint& baseline, const text& t) const;

  private:
    QFont font_;
    bool has_font_ = false;
    int ascent_ = 0;
    int height_ = 0;
    QHash<QString, text> texts_;
};
