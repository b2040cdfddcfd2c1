/*
 * Holds the rule editor's window, its field widgets and the state behind the client__rule_editor
 * facade, as a fading form. load_rule records the rule type, the loaded name and the loaded rule,
 * and confirm passes the built rule with that type and name to the apply function. Callers must go
 * through the facade and never keep the widget pointers apart from the form.
 */
#pragma once
// The rule editor's window and fields. Its widgets are public so that the
// facade's tests can drive them as a user would.
#include "client/editors/rule_editor.h"
#include "client/widgets/fader_form.h"

#include <QMetaObject>

#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class SimpleBlitter;
class nana__color_picker;
class nana_scrollable;

inline constexpr int rule_editor__content_height = 1150;

class client__rule_editor__Impl : public nana_FaderForm
{
  public:
    explicit client__rule_editor__Impl(client__rule_editor__apply apply);
    ~client__rule_editor__Impl() override;

    void load_rule(const process_rule& rule, uint8_t type, const CStdStr<wchar_t>& name);
    void add_process(const CStdStr<wchar_t>& name);
    void get_rule(process_rule& out) const;
    void set_priority_mode(bool is_class);
    bool confirm();
    void cancel();
    void browse_executable();
    void layout();

    // The priority mode of the loaded rule; the editor keeps it as loaded and never flips it on
    // its own.
    bool priority_is_class = true;
    // Empty for a new rule; otherwise the name the rule had when loaded, so the list can find the
    // row even after the name field is changed.
    CStdStr<wchar_t> loaded_name;
    uint8_t rule_type = client__rule_editor__rule_type::parallel;
    client__rule_editor__apply apply;
    client__rule_editor__file_chooser file_chooser;
    // Starts with the standard prompts so the editor can ask questions before set_prompts is
    // called.
    prompt_calls prompts = prompt_calls::standard();
    bool allow_close = false;

    QWidget* bar = nullptr;
    QPushButton* confirm_button = nullptr;
    QPushButton* cancel_button = nullptr;
    std::unique_ptr<nana_scrollable> scroll;
    SimpleBlitter* status = nullptr;

    QLineEdit* name_field = nullptr;
    QCheckBox* is_divider = nullptr;
    std::unique_ptr<nana__color_picker> color_picker;
    QCheckBox* inherit_color = nullptr;
    QCheckBox* enabled = nullptr;
    QCheckBox* require_3d = nullptr;
    QComboBox* scope = nullptr;
    QComboBox* trigger = nullptr;
    QLineEdit* delay = nullptr;
    QPushButton* browse_button = nullptr;
    QPlainTextEdit* criteria = nullptr;
    QCheckBox* apply_affinity = nullptr;
    std::vector<QPushButton*> affinity_presets; // all, even, odd, none
    std::vector<QCheckBox*> affinity_boxes;     // 64, CPU i at index i
    QCheckBox* apply_priority = nullptr;
    QComboBox* target_priority = nullptr;
    QCheckBox* pacekeeper = nullptr;

    bool divider_busy = false;
    // A copy of the rule as load_rule received it.
    process_rule loaded_rule;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  private:
    void build_rows();
    void validate__name();
    void validate__delay();
    void __is_divider__OnChecked(bool checked);
    void __is_divider__refresh();
    void __is_divider__bind_callbacks();
    void __is_divider__unbind_callbacks();
    void bind_divider_handler();
    void scroll_wheel_from(QWidget* widget);

    // Held so the divider checkbox handler and the refresh handlers can be disconnected and bound
    // again.
    QMetaObject::Connection divider_connection;
    std::vector<QMetaObject::Connection> refresh_connections;
    QObject* wheel_forwarder = nullptr;
};
