#pragma once
// The about page: the about picture at twice its size with the client's title
// line across its top, above a full-width "Okay" button. Built once, hidden,
// with its owner; "Okay" and the close box fade it out and keep it for the next
// time. GUI thread only.
#include "client/widgets/fader_form.h"

#include <QImage>
#include <QString>

class QPushButton;

// "QUM - Linux client, v1.0.9 *BETA*", as in the main window's title.
QString client__title_line();

class AboutPage__Impl : public nana_FaderForm
{
  public:
    static constexpr int button_strip_height = 50;
    static constexpr int title_band_height = 120;

    explicit AboutPage__Impl(QWidget* owner);
    // Any picture (PNG bytes), for tests; one that does not decode leaves the
    // page 1 pixel wide above its button.
    AboutPage__Impl(QWidget* owner, const unsigned char* picture, unsigned picture_size);
    ~AboutPage__Impl() override;

    QWidget& picture_panel() const;
    QPushButton& button() const { return *okay; }
    // The picture at twice its size; null when it did not decode.
    const QImage& picture() const { return scaled; }
    const QString& title() const { return title_text; }
    // Where the title is drawn on the picture panel: centred across its width
    // and within the title band.
    QRect title_rect() const;
    // The title's font: the panel's typeface at 35 points, normal weight.
    QFont title_font() const;

    // Lays the panel and the button out over the form's size.
    void layout();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    class picture_panel__widget;

    picture_panel__widget* panel = nullptr;
    QPushButton* okay = nullptr;
    QImage scaled;
    QString title_text;
};
