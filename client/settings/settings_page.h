#pragma once
// One tab of the settings dialog: a vertical list of rows, each a line of
// widgets that edit configuration variables in place. Every edit writes its
// variable in the same event and then runs the page's change callbacks, so a
// setting applies the moment it is changed; there is no OK step.
//
// Rows are described by `nana_settings__base` descriptors. Each row that
// edits something gets a "DEFAULT" button in front (with show_defaults), and
// `finish` appends a header and a "Restore this tab to defaults" button.
// The page's widgets live on `parent` (a scrollable panel's content); they
// can be torn down with `clear` and made again from the same descriptors with
// `rebuild`. Text fields, sliders and colour strips never take the mouse
// wheel: it goes to the wheel callbacks, which scroll the page.
// GUI thread only.
#include "client/widgets/prompt_calls.h"
#include "foundation/config_var.h"
#include "foundation/std_str.h"

#include <QColor>

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QWheelEvent;
class QWidget;
class nana_settings_page__Impl;

struct nana_settings__base {
    enum kind : uint8_t {
        type__checkbox = 0,
        type__textbox = 1,
        type__header = 2,
        type__unsigned = 3,
        type__colorpicker = 4,
        type__inline_colorpicker = 5,
        type__button = 6,
    };

    FlaggedVar_Base* var = nullptr; // not owned; must outlive the page
    QColor* color_cache = nullptr;  // not owned; may be null
    CStdStr<wchar_t> name;
    CStdStr<wchar_t> help;
    uint8_t type = type__header;
    bool use_bgcolor = false;
    QColor bgcolor{0, 0, 0};
    bool use_fgcolor = false;
    QColor fgcolor{0, 0, 0};
    uint32_t width = 0;
    std::any min; // uint32_t, unsigned rows
    std::any max; // uint32_t; 0xFFFFFFFF: no upper bound
    std::function<void()> action;

    static nana_settings__base checkbox(FlaggedVar_Base* var, const CStdStr<wchar_t>& name,
                                        const CStdStr<wchar_t>& help, bool use_bgcolor = false,
                                        const QColor& bgcolor = {0, 0, 0}, bool use_fgcolor = false,
                                        const QColor& fgcolor = {0, 0, 0});
    static nana_settings__base textbox(FlaggedVar_Base* var, const CStdStr<wchar_t>& help,
                                       bool use_bgcolor = false, const QColor& bgcolor = {0, 0, 0},
                                       bool use_fgcolor = false, const QColor& fgcolor = {0, 0, 0});
    static nana_settings__base header(const CStdStr<wchar_t>& name, const CStdStr<wchar_t>& help,
                                      bool use_bgcolor = false, const QColor& bgcolor = {0, 0, 0},
                                      bool use_fgcolor = false, const QColor& fgcolor = {0, 0, 0});
    static nana_settings__base unsigned_number(FlaggedVar_Base* var, const CStdStr<wchar_t>& help,
                                               std::any min, std::any max, bool use_bgcolor = false,
                                               const QColor& bgcolor = {0, 0, 0}, bool use_fgcolor = false,
                                               const QColor& fgcolor = {0, 0, 0});
    static nana_settings__base colorpicker(FlaggedVar_Base* var, QColor* color_cache,
                                           const CStdStr<wchar_t>& name, uint32_t width);
    static nana_settings__base inline_colorpicker(FlaggedVar_Base* var, QColor* color_cache,
                                                  const CStdStr<wchar_t>& name, uint32_t width);
    static nana_settings__base button(const CStdStr<wchar_t>& name, const CStdStr<wchar_t>& help,
                                      std::function<void()> action, bool use_bgcolor = false,
                                      const QColor& bgcolor = {0, 0, 0}, bool use_fgcolor = false,
                                      const QColor& fgcolor = {0, 0, 0});
};

using nana_settings__wheel = std::function<void(QWheelEvent* event)>;

class nana_settings_page
{
  public:
    nana_settings_page(QWidget* parent, bool show_defaults, uint32_t label_width);
    ~nana_settings_page();
    nana_settings_page(const nana_settings_page&) = delete;
    nana_settings_page& operator=(const nana_settings_page&) = delete;

    // A row that is refused throws: std::bad_any_cast for an unsigned row
    // without uint32_t limits, std::runtime_error for a colour-slider row that
    // would need a second label.
    void add_row(const std::vector<nana_settings__base>& descriptors);
    void add_row(const CStdStr<wchar_t>& label, const std::vector<nana_settings__base>& descriptors);
    void add_rows_separately(const std::vector<nana_settings__base>& descriptors);
    void finish();
    void add_on_change(std::function<void()> callback);
    void add_on_wheel(nana_settings__wheel callback);
    // width -1: the parent's width. Returns the y below the last row.
    uint32_t layout(uint32_t x, uint32_t y, uint32_t row_height, int32_t width = -1);
    uint32_t content_height(uint32_t row_height) const;
    void clear();
    void rebuild();
    void restore_all();
    void show_single_defaults_confirmation(bool show);
    bool show_single_defaults_confirmation() const;
    void show_ALL_defaults_confirmation(bool show);
    bool show_ALL_defaults_confirmation() const;

    void set_prompts(prompt_calls prompts);
    nana_settings_page__Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<nana_settings_page__Impl> impl_;
};

// The tooltip of an unsigned row: its help, then the accepted range.
CStdStr<wchar_t> nana_settings__unsigned_tooltip(const CStdStr<wchar_t>& help, uint32_t min, uint32_t max);
// An unsigned row's text: blanks around a decimal number are allowed and an
// empty text counts as 0; true when the value lies in [min, max].
bool nana_settings__unsigned_accepts(const CStdStr<wchar_t>& text, uint32_t min, uint32_t max);
