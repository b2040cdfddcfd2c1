#pragma once
// Cells of lists and tables that show texts from the server (rule names,
// addresses, process names and command lines) are drawn in their stored
// order: the style lays out, elides and measures the drawn form, while the
// model keeps, sorts and hands out the stored text.
#include <QStyledItemDelegate>

class QStyleOptionViewItem;

// Turns the option's text into its drawn form, laid out left to right.
void shown_text__item_option(QStyleOptionViewItem* option);

class shown_text__delegate : public QStyledItemDelegate
{
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};
