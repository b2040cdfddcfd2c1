#pragma once
// Paints the "Executable" cell in place of a widget per row: the process icon
// in a square of the row height and the name beside it, with the list's
// colours, font and hover, through the same painter as the image widget. A
// selected row's cell takes the selection colours of the row's other cells. The icon is decoded the first
// time its row is painted. Other columns paint as usual.
#include <QStyledItemDelegate>

class client__process_list__model;

class client__process_list__delegate : public QStyledItemDelegate
{
    Q_OBJECT

  public:
    client__process_list__delegate(client__process_list__model& model, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

    // The row under the mouse (-1: none); the whole row shows hovered.
    void set_hovered_row(int row) { hovered_row = row; }
    int get_hovered_row() const { return hovered_row; }

  private:
    client__process_list__model& model;
    int hovered_row = -1;
};
