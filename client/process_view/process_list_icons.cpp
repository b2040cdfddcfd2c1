#include "client/process_view/process_list_icons.h"

#include "client/widgets/image_picture.h"

#include <algorithm>

client__process_list__icon_cache::client__process_list__icon_cache(size_t byte_limit) : limit(byte_limit) {}

void client__process_list__icon_cache::clear()
{
    order.clear();
    by_icon.clear();
    held = 0;
}

void client__process_list__icon_cache::drop_oldest_until(size_t room)
{
    while (!order.empty() && held + room > limit) {
        held -= order.back().cost;
        by_icon.erase(order.back().icon.get());
        order.pop_back();
    }
}

QImage client__process_list__icon_cache::get(const std::shared_ptr<client__process_list__icon>& icon,
                                             int side)
{
    if (!icon || !icon->packed || side < 1)
        return QImage();
    // No cell is drawn larger than the largest icon a server may send.
    side = std::min(side, int(nana__image__max_side));
    auto found = by_icon.find(icon.get());
    if (found != by_icon.end()) {
        if (found->second->side == side) {
            order.splice(order.begin(), order, found->second);
            return found->second->image;
        }
        held -= found->second->cost;
        order.erase(found->second);
        by_icon.erase(found);
    }

    ++decoded;
    QImage image = client__process_list__decode_icon(*icon->packed, icon->width, icon->height);
    if (image.width() > side || image.height() > side)
        image = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    entry made;
    made.icon = icon;
    made.side = side;
    made.cost = size_t(image.sizeInBytes()) + icon->packed->size() + entry_overhead;
    made.image = image;
    // Not with the default limit (a side of 256 is 256 KiB, packed bytes at
    // most as much), but a picture larger than the whole cache is not kept.
    if (made.cost > limit)
        return image;
    drop_oldest_until(made.cost);
    held += made.cost;
    peak = std::max(peak, held);
    order.push_front(std::move(made));
    by_icon.emplace(icon.get(), order.begin());
    return image;
}
