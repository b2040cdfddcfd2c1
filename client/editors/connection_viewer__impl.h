#pragma once
// The connection viewer's window and its list model; see connection_viewer.h.
#include "client/editors/connection_viewer.h"
#include "client/widgets/fader_form.h"
#include "protocol/recent_connections.h"

#include <QAbstractTableModel>

#include <cstdint>
#include <string>
#include <vector>

class QPushButton;
class QTreeView;

// Three read-only columns over the rows of the last reply: "Remote", "Last
// heard", "Auth"; authenticated rows light green, others light red.
class connection_viewer__model : public QAbstractTableModel
{
  public:
    using QAbstractTableModel::QAbstractTableModel;

    void set_rows(std::vector<RecentClient__entry> rows);
    const std::vector<RecentClient__entry>& rows() const { return entries; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  private:
    std::vector<RecentClient__entry> entries;
};

class client__connection_viewer__Impl : public nana_FaderForm
{
  public:
    client__connection_viewer__Impl(QWidget* owner, CQUM_Client& client,
                                    client__connection_viewer::blacklist_callback on_blacklist);
    ~client__connection_viewer__Impl() override;

    // The variable listener: shows a "SERVER__recent_connections" reply.
    void OnReceive__response(const std::wstring& name, const std::wstring& value);
    void OnClick__blacklist() { blacklist_selected(); }
    void OnClick__reload();
    void OnClick__close() { fade_out(); }
    void OnResized();

    void fill_rows(std::vector<RecentClient__entry> rows);
    // Remote texts of the selected rows, in row order.
    std::vector<std::wstring> selected_remotes() const;
    // Selects exactly the rows whose remote text is listed.
    void select_remotes(const std::vector<std::wstring>& remotes);
    void blacklist_selected();
    // Lets the next close request through instead of hiding.
    void allow_close() { closing = true; }

    QTreeView& list() { return *list_view; }
    connection_viewer__model& model() { return *rows_model; }
    QPushButton& button__blacklist() { return *blacklist; }
    QPushButton& button__reload() { return *reload; }
    QPushButton& button__close() { return *close_button; }

  protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  private:
    const std::wstring title = L"Recent Connections";
    uint32_t listener_handle = 0;
    client__connection_viewer::blacklist_callback on_blacklist;
    CQUM_Client* client;
    connection_viewer__model* rows_model = nullptr;
    QTreeView* list_view = nullptr;
    QWidget* button_panel = nullptr;
    QPushButton* blacklist = nullptr;
    QPushButton* reload = nullptr;
    QPushButton* close_button = nullptr;
    bool closing = false;
};
