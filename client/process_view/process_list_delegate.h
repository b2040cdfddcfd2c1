#pragma once
// Paints the "Executable" cell in place of a widget per row: the process icon
// in a square of the row height and the name beside it, with the list's
// colours, font and hover, through the same painter as the image widget. A
// selected row's cell takes the selection colours of the row's other cells,
// and its name is laid out by the style as theirs are. Icons are decoded
// when their rows are painted and only those lately in view are kept
// decoded. Other columns paint as usual.
#include "client/process_view/process_list_icons.h"

#include <QString>
#include <QStyledItemDelegate>

class client__process_list__model;

// The most characters of a cell that are laid out: wider than any screen at
// any font, so a cut never shows except on texts no cell could show whole
// (a hostile multi-megabyte path or command line would otherwise be laid
// out whole on every paint). The cut is marked with an ellipsis.
inline constexpr qsizetype client__process_list__cell_chars = 4096;
QString client__process_list__cell_text(const QString& text);
// The cell's text as it is drawn (and so measured): cut, and in its stored order.
QString client__process_list__drawn_cell_text(const QString& text);

class client__process_list__delegate : public QStyledItemDelegate
{
    Q_OBJECT

  public:
    client__process_list__delegate(client__process_list__model& model, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

    // The width a cell of this text asks for, as sizeHint would give it for
    // an index holding the text, without asking the model; `option` is the
    // view's item option (its text and features are overwritten). The
    // "Executable" cell needs the icon's square beside it.
    int text_width(QStyleOptionViewItem& option, const QString& text) const;

    // The row under the mouse (-1: none); the whole row shows hovered.
    void set_hovered_row(int row) { hovered_row = row; }
    int get_hovered_row() const { return hovered_row; }
    const client__process_list__icon_cache& icon_cache() const { return icons; }

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

  private:
    client__process_list__model& model;
    int hovered_row = -1;
    mutable client__process_list__icon_cache icons;
};
