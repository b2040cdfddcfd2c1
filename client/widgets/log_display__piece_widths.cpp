/*
 * Finds a piece's width in its font's table and lays the piece out only when it is missing. A
 * table that is found moves to the front, so the back holds the font asked for least recently.
 */
#include "client/widgets/log_display__piece_widths.h"

#include <algorithm>

qreal log_display__piece_widths::table::of(const QString& drawn)
{
    const auto known = widths_.constFind(drawn);
    if (known != widths_.constEnd())
        return *known;
    const float width = std::max(float(metrics_.horizontalAdvance(drawn)), 0.0f);
    // A full table is emptied all at once rather than trimmed.
    if (widths_.size() >= max_pieces)
        widths_.clear();
    widths_.insert(drawn, width);
    return width;
}

log_display__piece_widths::table& log_display__piece_widths::of(const QFont& font)
{
    for (auto it = tables_.begin(); it != tables_.end(); ++it) {
        if (it->font() == font) {
            if (it != tables_.begin())
                tables_.splice(tables_.begin(), tables_, it);
            return tables_.front();
        }
    }
    if (tables_.size() >= max_fonts)
        tables_.pop_back();
    tables_.emplace_front(font);
    return tables_.front();
}
