#include "client/process_view/process_list_delegate.h"

#include "client/process_view/process_list_model.h"
#include "client/widgets/image_painter.h"

#include <QPainter>

QString client__process_list__cell_text(const QString& text)
{
    if (text.size() <= client__process_list__cell_chars)
        return text;
    return text.left(client__process_list__cell_chars - 1) + QChar(0x2026);
}

void client__process_list__delegate::initStyleOption(QStyleOptionViewItem* option,
                                                     const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    if (option->text.size() > client__process_list__cell_chars)
        option->text = client__process_list__cell_text(option->text);
}

client__process_list__delegate::client__process_list__delegate(client__process_list__model& model,
                                                               QObject* parent)
    : QStyledItemDelegate(parent), model(model)
{
}

void client__process_list__delegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                           const QModelIndex& index) const
{
    if (index.column() != plc__executable) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const client__process_list__row* row = model.row_at(index.row());
    if (!row)
        return;
    nana__image__look look;
    look.background = option.palette.color(QPalette::Base);
    look.foreground = option.palette.color(QPalette::Text);
    look.font = option.font;
    look.selected = (option.state & QStyle::State_Selected) != 0;
    look.hovered = index.row() == hovered_row;
    nana__image__paint(*painter, option.rect, model.icon_at(index.row()),
                       client__process_list__cell_text(row->text[plc__executable]), look);
}
