/*
 * Turns the server's 4-byte pixels into an opaque RGB32 QImage, one scan line at a time, once the
 * size and the byte count agree.
 */
#include "client/widgets/image_picture.h"

QImage nana__image__decode(const std::vector<uint8_t>& data, int32_t width, int32_t height)
{
    if (width < 1 || height < 1)
        return QImage();
    // Computed in 64 bits so that width times height cannot wrap before the length check; 32 × 32
    // expects 4096 bytes.
    const uint64_t expected = uint64_t(width) * uint64_t(height) * 4u;
    if (width > nana__image__max_side || height > nana__image__max_side || data.size() != expected) {
        QImage black(1, 1, QImage::Format_RGB32);
        black.fill(Qt::black);
        return black;
    }
    QImage picture(width, height, QImage::Format_RGB32);
    const uint8_t* pixel = data.data();
    for (int32_t y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int32_t x = 0; x < width; ++x, pixel += 4)
            row[x] = qRgb(pixel[1], pixel[2], pixel[3]);
    }
    return picture;
}
