#pragma once

#include "platform/desktop_notice.h"

class QImage;

// The picture a desktop notice carries, made from `image` (the program's
// icon) at most 64 pixels across; empty for a null image.
rg_notice_image notice_image(const QImage& image);
