#pragma once
// The decoded process icons the list paints: only those of rows lately in
// view, each at most the cell's side in device pixels (a larger icon is
// scaled down once, when it is decoded), least recently painted first out
// once the held bytes would pass the limit. A server may send tens of
// thousands of distinct 256 × 256 icons; the rows keep them packed and a
// screenful costs a few kilobytes each. GUI thread only.
#include "client/process_view/process_list_columns.h"

#include <QImage>

#include <cstddef>
#include <list>
#include <memory>
#include <unordered_map>

class client__process_list__icon_cache
{
  public:
    // Two screens of 64 × 64 icons (a tall window at twice the pixels).
    static constexpr size_t default_byte_limit = size_t(4) << 20;
    // What each entry is charged beyond its pixels and its packed bytes: a
    // flood of 1 × 1 icons is bounded in entries as well.
    static constexpr size_t entry_overhead = 256;

    explicit client__process_list__icon_cache(size_t byte_limit = default_byte_limit);

    // The icon as drawn in a square of `side` device pixels; null for none or
    // for bytes that do not decode. Decoded when not held at that side.
    QImage get(const std::shared_ptr<client__process_list__icon>& icon, int side);

    size_t bytes() const { return held; }
    size_t peak_bytes() const { return peak; }
    size_t byte_limit() const { return limit; }
    size_t entries() const { return order.size(); }
    // Icons decoded since the start (tests see what a paint decoded).
    uint64_t decodes() const { return decoded; }
    void clear();

  private:
    struct entry {
        // Held so that its address names it while the entry lives.
        std::shared_ptr<const client__process_list__icon> icon;
        int side = 0;
        QImage image;
        size_t cost = 0;
    };
    void drop_oldest_until(size_t room);

    size_t limit;
    size_t held = 0;
    size_t peak = 0;
    uint64_t decoded = 0;
    std::list<entry> order; // most recently painted first
    std::unordered_map<const client__process_list__icon*, std::list<entry>::iterator> by_icon;
};
