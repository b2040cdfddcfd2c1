/*
 * Fills the per-font advance tables lazily. advance answers from a page when it can, and look_up
 * measures the character, stores it and returns it. log_display__advances keeps the tables in
 * most-recently-used order.
 */
#include "client/widgets/log_display__advances.h"

#include <QString>

#include <algorithm>

log_display__advance_table::log_display__advance_table(const QFont& font) : font_(font), metrics_(font) {}

qreal log_display__advance_table::look_up(char32_t c)
{
    // Characters beyond the first plane are checked in the map here, because advance only looks at
    // the pages.
    if (c >= 0x10000) {
        const auto known = others_.find(c);
        if (known != others_.end())
            return known->second;
    }
    qreal a = 0;
    if (c == U'\t')
        a = metrics_.horizontalAdvance(QStringLiteral("\t"));
    else if (c < 0x10000)
        a = metrics_.horizontalAdvance(QChar(char16_t(c)));
    else
        a = metrics_.horizontalAdvance(QString::fromUcs4(&c, 1));
    // Clamped so that no stored advance is negative; a negative value on a page would read as not
    // yet asked for.
    a = std::max<qreal>(a, 0);
    if (c < 0x10000) {
        auto& page = pages_[c >> 8];
        if (!page) {
            page = std::make_unique<std::array<float, 256>>();
            page->fill(-1.0f);
        }
        (*page)[c & 0xFF] = float(a);
    } else {
        if (others_.size() >= log_display__advances::max_others)
            others_.clear();
        others_[c] = float(a);
    }
    return a;
}

log_display__advance_table& log_display__advances::of(const QFont& font)
{
    for (auto it = tables_.begin(); it != tables_.end(); ++it) {
        if (it->font() == font) {
            // A found table moves to the front, so the back is always the least recently used, and
            // it is the one dropped when a ninth font arrives.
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
