#pragma once
// How a process icon cell looks: the picture stretched into a square at the
// left edge, the selection and hover tints over the whole cell, and a one-line
// caption right of the square. The image widget and the process list's
// delegate both draw through nana__image__paint, so a cell looks the same
// with or without a widget of its own.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QRect>
#include <QString>

class QPainter;

struct nana__image__look {
    QColor background{0, 0, 0};
    QColor foreground{0, 0, 0};
    QFont font;
    bool selected = false;
    bool hovered = false; // the row or the cell is under the mouse
};

const QColor& nana__image__selection_color(); // (51, 153, 255)
const QColor& nana__image__hover_color();     // (119, 136, 153)

// Draws inside target only. A null picture draws no picture; the whole
// picture is always the source, so nothing outside it is read.
void nana__image__paint(QPainter& painter, const QRect& target, const QImage& picture, const QString& caption,
                        const nana__image__look& look);
