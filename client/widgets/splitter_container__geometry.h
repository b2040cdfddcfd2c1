#pragma once
// The arithmetic of the splitter container: bar positions kept as fractions
// of the parent's extent, bars that never cross, and the pane rectangles
// between them. Pure, so that the cases are tested without a window.
#include <QRect>
#include <QSize>

#include <cstdint>
#include <optional>
#include <vector>

constexpr double splitter__epsilon = 2.220446049250313e-16;

// extent x fraction, truncated toward zero and held to the int range.
int splitter__position_of(double fraction, uint32_t extent);
// The smallest fraction that gives the position back; with extent 0 no
// fraction can, and keep is returned.
double splitter__fraction_for(int position, uint32_t extent, double keep);

// The bar's strip: stacked (vertical) bars run across the parent's width.
QRect splitter__bar_rect(int position, bool vertical, uint32_t thickness, const QSize& parent);

// Bars in order may touch but never cross and stay within 0 .. extent - 1;
// the positions to set, or none for a bar that stays as it is.
std::vector<std::optional<int>> splitter__clamp(const std::vector<int>& positions, uint32_t extent);

// One rectangle per pane (bars + 1), before the bars' thickness is taken off.
std::vector<QRect> splitter__pane_rectangles(const std::vector<int>& positions, bool vertical,
                                             const QSize& parent);
// Takes half a bar's thickness off every side that borders a bar.
std::vector<QRect> splitter__trim_panes(std::vector<QRect> panes, bool vertical, uint32_t thickness);
// Where bar index may be dragged: from the start of the pane before it to
// the end of the pane after it.
QRect splitter__span(const std::vector<QRect>& panes, size_t index, bool vertical);

// A press on a bar that overlaps another drags the bar last pressed while
// standing apart, so that bars pushed onto each other can be pulled apart.
struct splitter__press_result {
    size_t drag = 0;
    std::optional<size_t> last_pressed;
};
splitter__press_result splitter__press(const std::vector<int>& positions, size_t pressed, uint32_t thickness,
                                       std::optional<size_t> last_pressed);
