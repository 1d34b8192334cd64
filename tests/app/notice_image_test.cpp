#include "platform/ui/notice_image.h"

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

namespace {

struct picture_case {
    QSize given;
    QSize sent;
};

// The icon as the notice carries it: RGBA bytes row after row, at most 64
// pixels across, its colour kept; nothing for no picture.
TEST(NoticeImage, TheIconAsRgbaRowsAtMost64PixelsAcross)
{
    const picture_case cases[] = {
        {{16, 10}, {16, 10}}, {{64, 64}, {64, 64}}, {{256, 128}, {64, 32}}};
    for (const picture_case& c : cases) {
        QImage icon(c.given, QImage::Format_ARGB32);
        icon.fill(QColor(0xd0, 0x30, 0x20));
        const rg_notice_image sent = notice_image(icon);
        EXPECT_EQ(QSize(sent.width, sent.height), c.sent) << c.given.width();
        ASSERT_EQ(sent.rgba.size(), qsizetype(c.sent.width()) * c.sent.height() * 4);
        EXPECT_EQ(sent.rgba.left(4), QByteArray("\xd0\x30\x20\xff", 4));
        EXPECT_EQ(sent.rgba.right(4), QByteArray("\xd0\x30\x20\xff", 4));
    }
    const rg_notice_image none = notice_image(QImage());
    EXPECT_EQ(none.width, 0);
    EXPECT_TRUE(none.rgba.isEmpty());
}

} // namespace
