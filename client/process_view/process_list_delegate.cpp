#include "client/process_view/process_list_delegate.h"

#include "client/process_view/process_list_model.h"
#include "client/widgets/image_painter.h"
#include "client/widgets/shown_text.h"
#include "client/widgets/shown_text_delegate.h"

#include <QApplication>
#include <QPaintDevice>
#include <QPainter>
#include <QStyle>

#include <algorithm>
#include <cmath>

namespace
{

struct clipped_to {
    clipped_to(QPainter& painter, const QRect& rect) : painter(painter)
    {
        painter.save();
        painter.setClipRect(rect, Qt::IntersectClip);
    }
    ~clipped_to() { painter.restore(); }
    clipped_to(const clipped_to&) = delete;
    clipped_to& operator=(const clipped_to&) = delete;
    QPainter& painter;
};

} // namespace

QString client__process_list__cell_text(const QString& text)
{
    if (text.size() <= client__process_list__cell_chars)
        return text;
    return text.left(client__process_list__cell_chars - 1) + QChar(0x2026);
}

QString client__process_list__drawn_cell_text(const QString& text)
{
    return shown_text__drawn(client__process_list__cell_text(text));
}

namespace
{

// The cell's text as the style lays it out, painted and measured alike.
void laid_out(QStyleOptionViewItem* option)
{
    if (option->text.size() > client__process_list__cell_chars)
        option->text = client__process_list__cell_text(option->text);
    shown_text__item_option(option);
}

} // namespace

void client__process_list__delegate::initStyleOption(QStyleOptionViewItem* option,
                                                     const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    laid_out(option);
}

int client__process_list__delegate::text_width(QStyleOptionViewItem& option, const QString& text) const
{
    // What initStyleOption and sizeHint do with a cell holding the text.
    option.features |= QStyleOptionViewItem::HasDisplay;
    option.text = displayText(text, option.locale);
    laid_out(&option);
    const QWidget* view = option.widget;
    return (view ? view->style() : QApplication::style())
        ->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), view)
        .width();
}

client__process_list__delegate::client__process_list__delegate(client__process_list__model& model,
                                                               QObject* parent)
    : QStyledItemDelegate(parent), model(model)
{
}

void client__process_list__delegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                           const QModelIndex& index) const
{
    // A cell paints only itself: a stack of combining marks in a name or
    // command line cannot reach the rows above.
    const clipped_to cell(*painter, option.rect);
    if (index.column() != plc__executable) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const client__process_list__row* row = model.row_at(index.row());
    if (!row)
        return;
    // A selected row reads as one band: this cell takes the colours the
    // style gives the row's other cells, and its name is drawn by the style
    // as theirs are, so it stands on their baseline.
    const bool selected = (option.state & QStyle::State_Selected) != 0;
    const QPalette::ColorGroup group = (option.state & QStyle::State_Enabled) == 0  ? QPalette::Disabled
                                       : (option.state & QStyle::State_Active) != 0 ? QPalette::Active
                                                                                    : QPalette::Inactive;
    nana__image__look look;
    look.background = option.palette.color(group, selected ? QPalette::Highlight : QPalette::Base);
    look.foreground = option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
    look.font = option.font;
    look.hovered = index.row() == hovered_row;
    // Decoded at the size it shows, in device pixels, so a large icon is
    // scaled once rather than on every paint.
    const int side = std::min(option.rect.width(), option.rect.height());
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
    const QImage icon = icons.get(row->icon, int(std::ceil(side * std::max<qreal>(ratio, 1.0))));
    nana__image__paint(*painter, option.rect, icon, QString(), look);

    QStyleOptionViewItem text = option;
    initStyleOption(&text, index);
    text.rect = option.rect.adjusted(side, 0, 0, 0);
    text.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
    text.backgroundBrush = Qt::NoBrush;
    text.palette.setColor(group, QPalette::Text, look.foreground);
    const QWidget* view = option.widget;
    (view ? view->style() : QApplication::style())
        ->drawControl(QStyle::CE_ItemViewItem, &text, painter, view);
}
