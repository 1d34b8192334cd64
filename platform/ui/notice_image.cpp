/*
 * Turns an image into rows of RGBA bytes laid end to end, shrunk to fit 64 by 64 pixels with its
 * proportions kept.
 */
#include "platform/ui/notice_image.h"

#include <QImage>

rg_notice_image notice_image(const QImage& image)
{
    if (image.isNull())
        return {};
    const QImage rgba = (image.width() > 64 || image.height() > 64
                             ? image.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                             : image)
                            .convertToFormat(QImage::Format_RGBA8888);
    rg_notice_image made{rgba.width(), rgba.height(), {}};
    // A 128 by 32 image becomes 64 by 16: rows of 256 bytes, 4096 in all.
    const qsizetype row = qsizetype(rgba.width()) * 4;
    made.rgba.reserve(row * rgba.height());
    for (int y = 0; y < rgba.height(); ++y)
        made.rgba.append(reinterpret_cast<const char*>(rgba.constScanLine(y)), row);
    return made;
}
