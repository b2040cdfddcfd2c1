/*
 * Builds the about window: the about picture, decoded from PNG bytes and shown at double size,
 * with the client's title line drawn over its top band and a full-width Okay button in a strip
 * below. The constructor decodes and scales the picture, fixes the form to the scaled picture plus
 * the button strip, then lays out the panel and the button; each resize repeats that layout. The
 * nested panel widget paints from its page's scaled image, title text, title font and title
 * rectangle. Okay and the close box both call fade_out, and the close event is ignored so the form
 * is kept.
 */
#include "client/app/about_page.h"

#include "client/app/embedded_images.h"
#include "client/widgets/ui_helpers.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPushButton>

#include <algorithm>

namespace
{
// Pen color of the title text drawn over the picture.
const QColor title_color(0x2F, 0x4F, 0x4F);
} // namespace

QString client__title_line()
{
    // One arg call with two strings fills %1 and %2 in a single pass.
    return QStringLiteral("QUM - %1 client, %2")
        .arg(QStringLiteral("Linux"), QStringLiteral("v1.0.9 *BETA*"));
}

class AboutPage__Impl::picture_panel__widget : public QWidget
{
  public:
    // Parented to the page, so Qt deletes it with the page; the reference lets every paint read
    // the page's current picture and title.
    picture_panel__widget(AboutPage__Impl& page) : QWidget(&page), owner(page)
    {
        setAutoFillBackground(true);
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // A picture that did not decode leaves scaled null, and then only the background fill
        // shows.
        if (!owner.scaled.isNull())
            painter.drawImage(QPoint(0, 0), owner.scaled);
        // The title is set last in the page's constructor, so a paint before that draws the
        // picture alone.
        if (owner.title_text.isEmpty())
            return;
        painter.setFont(owner.title_font());
        painter.setPen(title_color);
        painter.drawText(owner.title_rect(), Qt::AlignLeft | Qt::AlignTop, owner.title_text);
    }

  private:
    AboutPage__Impl& owner;
};

AboutPage__Impl::AboutPage__Impl(QWidget* owner)
    : AboutPage__Impl(owner, resource__about_picture(), resource__about_picture__size())
{
}

AboutPage__Impl::AboutPage__Impl(QWidget* owner, const unsigned char* picture, unsigned picture_size)
    : nana_FaderForm(owner, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint)
{
    resize(300, 200);
    panel = new picture_panel__widget(*this);
    okay = new QPushButton(this);
    setWindowTitle(QStringLiteral("QUM, about..."));

    // The label color is worked out from the button's background color, so the text stays readable
    // on it.
    const QColor text = nana__contrast_color(color__good());
    okay->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; border: none; }")
                            .arg(color__good().name(), text.name()));
    connect(okay, &QPushButton::clicked, this, [this] { fade_out(); });
    okay->setText(QStringLiteral("Okay"));
    okay->setToolTip(QStringLiteral(
        "Closes this awesome page.\n\n-This button is also infused with the power of a million roosters."));

    // Null or zero-length bytes skip decoding and give a null image; the cast is there because
    // QImage::fromData takes an int length.
    const QImage image = picture && picture_size > 0
                             ? QImage::fromData(picture, static_cast<int>(picture_size), "PNG")
                             : QImage();
    if (!image.isNull())
        scaled = image.scaled(image.width() * 2, image.height() * 2, Qt::IgnoreAspectRatio,
                              Qt::FastTransformation);
    // A page of width 0 is no window the desktop can show: keep 1 pixel.
    setFixedSize(std::max(1, scaled.width()), scaled.height() + button_strip_height);
    // Called directly so the children have their places before the form is first shown.
    layout();

    title_text = client__title_line();
}

AboutPage__Impl::~AboutPage__Impl() = default;

QWidget& AboutPage__Impl::picture_panel() const
{
    return *panel;
}

QFont AboutPage__Impl::title_font() const
{
    // Only the family comes from the panel; size, weight and styles are set here so the title does
    // not follow the panel's own font.
    QFont font(panel->font().family());
    font.setPointSizeF(35.0);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    font.setUnderline(false);
    font.setStrikeOut(false);
    return font;
}

QRect AboutPage__Impl::title_rect() const
{
    const QFontMetrics metrics(title_font());
    const int tw = metrics.horizontalAdvance(title_text);
    const int th = metrics.height();
    // Centred in the panel's width and in the 120-pixel band; for example, a 300-wide panel with
    // text 250 wide and 40 high gives x 25 and y 40. Text wider than the panel gets a negative x
    // and starts left of the panel's edge.
    return QRect(panel->width() / 2 - tw / 2, title_band_height / 2 - th / 2, tw, th);
}

void AboutPage__Impl::layout()
{
    const int w = width(), h = height();
    // The max keeps the panel's height from going negative on a form shorter than the button
    // strip.
    nana__set_rect(*panel, 0, 0, w, std::max(0, h - button_strip_height));
    nana__set_rect(*okay, 0, h - button_strip_height, w, button_strip_height);
}

void AboutPage__Impl::resizeEvent(QResizeEvent* event)
{
    // The base class handles the event first, then the children are fitted to the new size.
    nana_FaderForm::resizeEvent(event);
    layout();
}

void AboutPage__Impl::closeEvent(QCloseEvent* event)
{
    // The page lives as long as the main window; the close box only hides it.
    event->ignore();
    fade_out();
}
