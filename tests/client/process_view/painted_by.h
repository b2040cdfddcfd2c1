#pragma once
// What a widget paints for a change: the region of its paint events from the
// change on, up to the paint of a pixel marked right after it (Qt paints
// what is marked together, so the change's own paint has come by then),
// the marked pixel taken away again.
#include <QApplication>
#include <QElapsedTimer>
#include <QPaintEvent>
#include <QRegion>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>

inline QRegion painted_by(QWidget& widget, const std::function<void()>& change,
                          const QRect& marked = QRect(0, 0, 1, 1))
{
    struct catcher : QObject {
        QRegion painted;
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Paint)
                painted += static_cast<QPaintEvent*>(e)->region();
            return false;
        }
    } paints;
    widget.installEventFilter(&paints);
    change();
    widget.update(marked);
    QElapsedTimer waited;
    waited.start();
    while (!paints.painted.intersects(marked) && waited.elapsed() < 30000)
        QApplication::processEvents();
    widget.removeEventFilter(&paints);
    EXPECT_TRUE(paints.painted.intersects(marked)) << "the marked pixel is painted";
    return paints.painted - marked;
}
