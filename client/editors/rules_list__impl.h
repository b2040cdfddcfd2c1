#pragma once
// The rule list page's state and widgets; public so that the page's tests can
// drive it as a user would.
#include "client/editors/rules_list.h"

#include <QObject>
#include <QPointer>

class QPushButton;
class QTableWidget;

inline constexpr wchar_t rules_list__empty_set[] = L"0000000000000000";

class client__rules_editor__SSIDE__Impl : public QObject
{
  public:
    client__rules_editor__SSIDE__Impl(QWidget* parent, uint8_t rule_type, const std::wstring& variable_name,
                                      client__rule_editor* editor, client__server_variables server);
    ~client__rules_editor__SSIDE__Impl() override;

    // Button actions; each click runs its action and then `refresh`.
    void new_rule();
    void new_divider();
    void copy_rule();
    void edit_rule();
    void delete_rules();
    void move_up();
    void move_down();
    void reload();
    void submit();

    bool apply_rule(const process_rule& rule, const CStdStr<wchar_t>& loaded_name);
    void request_refresh();
    void refresh();
    void load_text(const CStdStr<wchar_t>& text);
    void OnReceive__response(const std::wstring& name, const std::wstring& value);
    bool is_dirty() const;

    void fill_rows();
    // Selected rows, top to bottom.
    std::vector<int> selected_rows() const;
    CStdStr<wchar_t> first_selected_name() const;
    void select_rows(const std::vector<int>& rows);
    void layout();

    CStdStr<wchar_t> server_copy = rules_list__empty_set;
    // False after a response that did not decode: nothing is known to match
    // the server, so the list counts as changed.
    bool server_copy_known = true;
    uint8_t rule_type;
    QWidget* parent;
    std::wstring variable_name;
    client__rule_editor* editor;
    client__server_variables server;
    uint32_t listener_id = 0;
    prompt_calls prompts = prompt_calls::standard();

    QWidget* page = nullptr;
    QTableWidget* table = nullptr;
    QWidget* button_row = nullptr;
    QPushButton* submit_button = nullptr;
    QPushButton* reload_button = nullptr;
    QWidget* side_column = nullptr;
    QPushButton* add_button = nullptr;
    QPushButton* delete_button = nullptr;
    QPushButton* edit_button = nullptr;
    QPushButton* copy_button = nullptr;
    QPushButton* divider_button = nullptr;
    QPushButton* up_button = nullptr;
    QPushButton* down_button = nullptr;

    process_rule__list rules;
    // The row the editor was opened on for an edit, so that an edit replaces
    // that rule even when others share its name.
    int edit_row = -1;
    bool filling = false;
    QPointer<QWidget> page_alive;
    QPointer<QWidget> editor_window;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool open_editor(process_rule rule, const CStdStr<wchar_t>& loaded_name);
    // The editor is gone once its window is: the list never reaches a
    // deleted editor, whatever order the owners go in.
    bool actions_allowed() const { return editor != nullptr && !editor_window.isNull(); }
    void tell(const std::wstring& message, QWidget* owner = nullptr);
};
