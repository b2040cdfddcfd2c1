/*
 * Fills each item's style option through the base delegate, then swaps its text for the drawn form
 * and forces left-to-right; the model data stays as stored.
 */
#include "client/widgets/shown_text_delegate.h"

#include "client/widgets/shown_text.h"

#include <QStyleOptionViewItem>

void shown_text__item_option(QStyleOptionViewItem* option)
{
    if (!option->text.isEmpty())
        option->text = shown_text__drawn(option->text);
    option->direction = Qt::LeftToRight;
}

void shown_text__delegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    shown_text__item_option(option);
}
