/*
 * Holds the state behind nana_settings_page: the widget lists, the layout entry of each row, the
 * variable bindings of each row and the callbacks. Widgets are held through QPointer, so an entry
 * reads null once Qt has deleted its widget instead of dangling. groups keeps the label and
 * descriptors of every added row, which is what rebuild needs to make the widgets again after
 * clear.
 */
#pragma once
// The state behind nana_settings_page; tests read its rows and widgets.
#include "client/settings/settings_page.h"

#include <QObject>
#include <QPointer>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class inline__color_picker;

class nana_settings_page__Impl
{
  public:
    // The values are distinct bits, so one row's flags can hold both (1 | 2 = 3).
    enum row_flags : uint8_t { row__label = 1, row__restore = 2 };

    struct row_entry {
        int32_t label_width = -1; // -1: the page's label_width
        std::vector<QPointer<QWidget>> widgets;
        uint8_t flags = 0;
    };
    struct group_record {
        bool has_label = false;
        CStdStr<wchar_t> label;
        std::vector<nana_settings__base> descriptors;
    };
    struct binding {
        FlaggedVar_Base* var = nullptr;
        uint8_t type = 0;
        QPointer<QWidget> widget;
    };

    nana_settings_page__Impl(QWidget* parent, bool show_defaults, uint32_t label_width);
    ~nana_settings_page__Impl();

    void add_row__label__internal(bool has_label, const CStdStr<wchar_t>& label,
                                  const std::vector<nana_settings__base>& descriptors, bool replay);
    void finish();
    uint32_t layout(uint32_t x, uint32_t y, uint32_t row_height, int32_t width);
    uint32_t content_height(uint32_t row_height) const;
    void clear();
    void rebuild();
    void restore_all();
    void run_change_callbacks();
    void run_wheel_callbacks(QWheelEvent* event);

    // The steps of a restore, also run by the buttons.
    void row_restore(const std::vector<binding>& row_bindings, const CStdStr<wchar_t>& title);
    void tab_restore();
    static CStdStr<wchar_t> color_row__caption(const CStdStr<wchar_t>& name, const QColor& color);

    // Both start true, so restores ask for confirmation until the page's setters turn them off.
    bool show_single_defaults_confirmation = true;
    bool show_ALL_defaults_confirmation = true;
    bool show_defaults = false;
    std::vector<std::function<void()>> change_callbacks;
    std::vector<std::function<void()>> registered_change_callbacks;
    std::vector<nana_settings__wheel> wheel_callbacks;
    uint32_t label_width = 0;
    QWidget* parent = nullptr; // not owned
    std::vector<QPointer<QCheckBox>> checkboxes;
    std::vector<QPointer<QLineEdit>> textboxes;
    std::vector<QPointer<QLabel>> labels;
    std::vector<QPointer<QPushButton>> buttons;
    std::vector<QPointer<QSlider>> sliders;
    std::vector<QPointer<inline__color_picker>> pickers;
    std::vector<row_entry> rows;
    std::vector<group_record> groups;
    // One vector per row, in the shape row_restore takes as row_bindings.
    std::vector<std::vector<binding>> bindings;
    // Starts as the standard prompts until set_prompts replaces them.
    prompt_calls prompts = prompt_calls::standard();

  private:
    void show_value(const binding& bound);
    void take_wheel(QWidget& widget);
    bool at_defaults(const std::vector<binding>& row_bindings) const;
    QWidget* prompt_owner() const;

    std::unique_ptr<QObject> wheel_filter;
    // parent is a raw pointer the page does not own; this QPointer reads null once that widget is
    // destroyed.
    QPointer<QWidget> parent_alive;
};
