#pragma once
// The "Specify" affinity dialog of the process actions: one check box per CPU
// (64, four columns of 16), preset from the union of the selected processes'
// affinities; CPUs the server does not have are shown disabled and
// unchecked. Only "Confirm" or "Cancel" close it (the title bar's close box
// does nothing). `exec` shows it modally in a local event loop (timers and
// other windows keep running) and returns whether it was confirmed; `result`
// then holds one flag per server CPU. GUI thread only.
#include "foundation/network_packet.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QPushButton;

class client__affinity_dialog : public QWidget
{
  public:
    // `anchor`: a widget whose top-level window the dialog is centred on (may be null).
    client__affinity_dialog(QWidget* anchor, const std::vector<byte_vector>& affinities, uint32_t cpu_count,
                            const std::wstring& names);
    ~client__affinity_dialog() override;

    bool exec();
    // Entry k is 1 when box k is checked, for the first min(cpu count, 64) boxes.
    byte_vector result() const;

    QWidget* panel_a = nullptr;
    QWidget* panel_b = nullptr;
    std::vector<QCheckBox*> boxes;
    QPushButton* confirm_button = nullptr;
    QPushButton* cancel_button = nullptr;
    bool close_allowed = false;
    bool confirmed = false;

    // Tests answer the dialog through a hook run once inside its event loop,
    // right after it is shown. Returns the hook it replaces.
    using hook = std::function<void(client__affinity_dialog&)>;
    static hook set_hook(hook h);

  protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void layout();
    void layout_boxes();
    void finish(bool confirm);

    uint32_t cpus = 0;
    class QEventLoop* running_loop = nullptr;
};
