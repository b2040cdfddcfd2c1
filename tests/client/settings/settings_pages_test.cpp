/*
 * Tests for the four ready-made settings pages. Each one builds a page with restore buttons
 * through a fill function and counts changes after building, then checks the row counts, the names
 * of the first and last rows, and selected rows. It also checks that the bounds on number rows
 * hold and that a column checkbox reaches a live process list through the change callback.
 */
#include "client/settings/settings_pages.h"

#include "client/process_view/process_list.h"
#include "client/process_view/process_list_columns.h"
#include "client/widgets/color_picker.h"
#include "client/settings/settings_page__impl.h"
#include "settings_fixture.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

namespace
{

class SettingsPagesTest : public ::testing::Test
{
  protected:
    settings__temp_config tmp;
    QUM__client_config& config = *tmp.config;
    QWidget host;
    settings__prompt_log prompts;
    int changes = 0;

    // The change counter is attached after fill, so only later edits are counted.
    std::unique_ptr<nana_settings_page> make(void (*fill)(nana_settings_page&, QUM__client_config&))
    {
        auto page = std::make_unique<nana_settings_page>(&host, true, 150);
        page->set_prompts(prompts.calls());
        fill(*page, config);
        page->add_on_change([this] { ++changes; });
        return page;
    }
    // The row whose label or single caption is `caption`.
    static size_t row_of(nana_settings_page& page, const wchar_t* caption)
    {
        // Returns the first row whose label or first descriptor name matches, or 0 with a recorded
        // failure if none does.
        const auto& groups = page.impl().groups;
        for (size_t i = 0; i < groups.size(); ++i)
            if (groups[i].label == caption ||
                (!groups[i].descriptors.empty() && groups[i].descriptors[0].name == caption))
                return i;
        ADD_FAILURE() << "no row";
        return 0;
    }
    // The edited widget is the last one in its row, after the restore button and any label.
    template <typename W> static W* widget(nana_settings_page& page, size_t row)
    {
        return qobject_cast<W*>(page.impl().rows.at(row).widgets.back().data());
    }
};

TEST_F(SettingsPagesTest, EveryPageHasItsRows)
{
    struct page_case {
        void (*fill)(nana_settings_page&, QUM__client_config&);
        size_t rows;
        const wchar_t* first;
        const wchar_t* last;
    };
    // Each case gives a fill function, its number of rows and the names of its first and last
    // rows.
    const page_case cases[] = {
        {settings_pages__graph, 87, L"General", L"CPU[63]"},
        {settings_pages__list, 26, L"Misc", L"background"},
        {settings_pages__log, 21, L"Misc", L"error - text"},
        {settings_pages__misc, 21, L"Startup", L"defaults => settings-tab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::wstring(c.first) + L" .. " + c.last);
        auto page = make(c.fill);
        const auto& groups = page->impl().groups;
        ASSERT_EQ(groups.size(), c.rows);
        EXPECT_EQ(page->impl().rows.size(), c.rows);
        EXPECT_EQ(groups.front().descriptors[0].name, c.first);
        EXPECT_EQ(groups.back().descriptors[0].name, c.last);
        page->finish();
        // finish adds two rows, so content height is (rows + 2) * 25.
        EXPECT_EQ(page->content_height(25), (c.rows + 2) * 25);
    }
    // Building the rows changed nothing: the stored colour texts are already
    // in the rows' own form.
    EXPECT_EQ(changes, 0);
}

TEST_F(SettingsPagesTest, GraphPageHasSixtyFourCoreColours)
{
    auto page = make(settings_pages__graph);
    const auto& groups = page->impl().groups;
    // Row 22 is the header, and rows 23 to 86 each bind one core's colour text and cache, in core
    // order.
    EXPECT_EQ(groups[22].descriptors[0].name, L"Logical-Core Colors");
    for (int n = 0; n < 64; ++n) {
        const auto& d = groups[size_t(23 + n)].descriptors[0];
        EXPECT_EQ(d.name, ssformat(L"CPU[%i]", n));
        EXPECT_EQ(d.var, &config.graph__cpu_colors[size_t(n)]);
        EXPECT_EQ(d.color_cache, &config.graph__cpu_colors__cache[size_t(n)]);
    }
    // Four pickers come before the 64 core pickers, so CPU[0]'s picker is at index 4.
    ASSERT_EQ(page->impl().pickers.size(), 68u);
    auto* cpu0 = page->impl().pickers[4].data();
    EXPECT_EQ(cpu0->get_color(), QColor(230, 25, 75));
    cpu0->set_color(QColor(1, 2, 3));
    EXPECT_EQ(config.graph__cpu_colors[0].value, L"1, 2, 3");
    EXPECT_EQ(config.graph__cpu_colors__cache[0], QColor(1, 2, 3));
}

TEST_F(SettingsPagesTest, NumberRowsRefuseOutOfRange)
{
    auto graph = make(settings_pages__graph);
    auto* spacing = widget<QLineEdit>(*graph, row_of(*graph, L"Plot-Spacing"));
    ASSERT_NE(spacing, nullptr);
    EXPECT_EQ(spacing->toolTip(),
              QStringLiteral("The number of horizontal-pixels between points on the plot.\n\n"
                             "expected: unsigned-integer >= 1 and <= 500"));
    // Both bounds are rejected, and each one stores 5 rather than keeping the 7 set before.
    for (const char* text : {"0", "501"}) {
        config.graph__vertical_pixels__plot_spacing.set(7);
        spacing->setText(QString::fromUtf8(text));
        EXPECT_EQ(config.graph__vertical_pixels__plot_spacing.value, 5u) << text;
        EXPECT_EQ(spacing->palette().color(QPalette::Base), QColor(200, 0, 0));
    }
    auto* key = widget<QLineEdit>(*graph, row_of(*graph, L"Key font-size"));
    EXPECT_EQ(key->toolTip(), QStringLiteral("font-size to use for graph key\n\nexpected: unsigned-integer"));
    // This row has no bounds, so 0 is accepted.
    key->setText(QStringLiteral("0"));
    EXPECT_EQ(config.graph__key_font_size.value, 0u);

    const int before = changes;
    widget<QLineEdit>(*graph, row_of(*graph, L"Times font-size"))->setText(QStringLiteral("17"));
    EXPECT_EQ(config.graph__timestamp_font_size.value, 17u);
    EXPECT_EQ(changes, before + 1);

    auto list = make(settings_pages__list);
    config.list__font_size.set(12);
    widget<QLineEdit>(*list, row_of(*list, L"font-size"))->setText(QStringLiteral("23"));
    // 23 is above the list font size's maximum of 22, so 10 is stored instead of keeping 12.
    EXPECT_EQ(config.list__font_size.value, 10u);
}

TEST_F(SettingsPagesTest, UncheckingAColumnHidesItInTheLiveList)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* list = new client__process_list(
        &window, [](CQUM_Client::process_data_callback) {}, config);
    layout->addWidget(list);
    window.resize(900, 300);
    window.show();
    ASSERT_FALSE(list->isColumnHidden(plc__3d));

    auto page = make(settings_pages__list);
    // This callback runs after the counter from make, so the list applies the new settings on each
    // edit.
    page->add_on_change([list] { list->apply_settings(); });
    auto* box = widget<QCheckBox>(*page, row_of(*page, L"Uses 3D API"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->toolTip(), QStringLiteral("Shows \"Uses 3D API\" column."));
    const int before = changes;
    box->setChecked(false);
    EXPECT_FALSE(config.list__show_3D.value);
    EXPECT_EQ(changes, before + 1);
    EXPECT_TRUE(list->isColumnHidden(plc__3d));
    box->setChecked(true);
    EXPECT_FALSE(list->isColumnHidden(plc__3d));
}

} // namespace
