#pragma once
// A menu's action by the texts of its path (submenus, then the action); null
// when a step is missing.
#include <QAction>
#include <QLatin1String>
#include <QMenu>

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
