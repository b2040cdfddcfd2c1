#pragma once
// A menu's action by the texts of its path (submenus, then the action); null
// when a step is missing.
#include <QAction>
#include <QApplication>
#include <QLatin1String>
#include <QMenu>
#include <QTimer>

#include <functional>
#include <initializer_list>

inline QAction* find_action(QMenu& menu, std::initializer_list<const char*> path)
{
    QMenu* at = &menu;
    QAction* found = nullptr;
    for (const char* step : path) {
        found = nullptr;
        for (QAction* a : at->actions())
            if (a->text() == QLatin1String(step))
                found = a;
        if (!found)
            return nullptr;
        if (found->menu())
            at = found->menu();
    }
    return found;
}

// Runs act on the popup menu that the caller opens next, from inside the
// menu's own loop; nothing when no menu opened. The timer must outlive the
// opening.
inline void when_menu_opens(QTimer& chooser, std::function<void(QMenu&)> act)
{
    chooser.setSingleShot(true);
    QObject::connect(&chooser, &QTimer::timeout, [act = std::move(act)] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()))
            act(*menu);
    });
    chooser.start(0);
}
