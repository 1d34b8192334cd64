// What the operator reads on the main window, in the real font: every label's
// widest reading fits its rectangle, opened lists show their items whole,
// labels show the face they stand on, group captions sit in the frame's top
// edge, and the platform's own texts are Chinese.
#include "app/main_window.h"
#include "platform/ui/controls.h"
#include "portal/periods.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QGlyphRun>
#include <QImage>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRawFont>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <limits>

namespace {

// Creates the window and waits until it is exposed, because geometry and grabbed pixels mean
// something only after the layout has been applied. A fatal failure in SetUp keeps the test body
// from running. The folder is declared first, so it exists when the window is constructed with its
// path and is removed after the window is gone.
struct LaidOutWindow : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(window.create_window());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.window()));
    }
    QTemporaryDir folder;
    rg_my_main_window window{folder.path()};
};

// The faces that draw `text`, run by run, as the text engine picks them.
QStringList faces_of(const QString& text, const QFont& font)
{
    // A text layout has glyph runs only after a layout pass, hence the single line made between
    // beginLayout and endLayout. A text that mixes scripts can come back as several runs with
    // different faces.
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QStringList faces;
    for (const QGlyphRun& run : layout.glyphRuns())
        faces << run.rawFont().familyName();
    return faces;
}

// Takes the larger of the advance and the right edge of the bounding box, since a glyph may reach
// past its advance. QRect::right() is the last column inside, so a box at left 0 with width 50
// gives 49, and the added 1 makes it 50 again.
int width_of(const QString& text, const QFontMetrics& metrics)
{
    return qMax(metrics.horizontalAdvance(text), metrics.boundingRect(text).right() + 1);
}

// Counts a pixel as ink below gray 160 of 255, which leaves out the light fringe of antialiased
// glyphs. White (255) is no ink; pure red is, as qGray gives 255 * 11 / 32 = 87.
bool is_ink(QRgb pixel)
{
    return qGray(pixel) < 160;
}

// Dark pixels of a label of this size showing `text`, drawn on white.
int ink_of(const rg_label& like, const QString& text, const QSize& size)
{
    // Draws a separate label, so the one in the window keeps its text and size. Font, wrapping and
    // right alignment are copied because they decide where the glyphs fall.
    rg_label label;
    label.setFont(like.font());
    label.set_multi_line(like.wordWrap());
    label.set_right_aligned(like.alignment() & Qt::AlignRight);
    label.set_label_text(text);
    label.resize(size);
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    // DrawChildren without DrawWindowBackground leaves the white fill in place, so a dark face
    // cannot be counted as ink.
    label.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    int ink = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ink += is_ink(image.pixel(x, y));
    return ink;
}

QString with_digit(int digits, QChar digit)
{
    return QString(digits, digit);
}

// Collects the readings of each label first, then puts every label through the same checks: width,
// face, height, ink, and its place among its neighbours.
TEST_F(LaidOutWindow, every_label_holds_its_widest_reading_in_the_real_font)
{
    // Every period text a run can show, and the most periods a run can have.
    QStringList period_texts;
    qsizetype most = 0;
    for (int p = 3; p <= 7; ++p) {
        const QStringList periods = build_period_list(2020, 1, 2027, 12, p);
        most = qMax(most, periods.size());
        period_texts << periods;
    }
    // Three-day periods give the most. A month yields ten of them, a 28-day February nine; the 96
    // months hold six such Februaries, so 96 * 10 - 6 = 954. The loops below rely on this bound.
    ASSERT_EQ(most, 954);
    QStringList totals, progress, counts, orders;
    // The largest number need not be the widest one, since digits can differ in width. The loop
    // keeps the number with the greatest advance, and the first one on a tie.
    int widest_count = 1;
    const QFontMetrics metrics(window.total_label->font());
    for (qsizetype n = 0; n <= most; ++n) {
        totals << QStringLiteral("总数据：%1").arg(n);
        if (n > 0 && metrics.horizontalAdvance(QString::number(n)) >
                         metrics.horizontalAdvance(QString::number(widest_count)))
            widest_count = int(n);
    }
    // One arg() call fills both %1 places, so 954 becomes "954 / 954".
    counts << QStringLiteral("- / -") << QStringLiteral("%1 / %1").arg(most)
           << QStringLiteral("%1 / %1").arg(widest_count);
    for (const QString& period : period_texts)
        progress << QStringLiteral("> ") + period;
    progress << QStringLiteral("> 检索结束") << QStringLiteral("> 检索已停止")
             << QStringLiteral("总进度：");
    // The two limits of a 32-bit total are the longest readings by character count: -2147483648
    // has a minus and ten digits, 2147483647 ten digits.
    orders << QStringLiteral("工单数：0") << QStringLiteral("工单数：123456")
           << QStringLiteral("工单数：1234567")
           << QStringLiteral("工单数：%1").arg(std::numeric_limits<std::int32_t>::min())
           << QStringLiteral("工单数：%1").arg(std::numeric_limits<std::int32_t>::max());
    // A minus and ten digits, all of them the font's widest: no total is wider.
    for (char16_t d = u'0'; d <= u'9'; ++d)
        orders << QStringLiteral("工单数：-") + with_digit(10, QChar(d));

    struct reading {
        rg_label* label;
        QStringList texts;
    };
    const reading readings[] = {
        {window.start_time_label, {QStringLiteral("发起时间：")}},
        {window.range_dash_label, {QStringLiteral("-")}},
        {window.start_unit_label, {QStringLiteral("年\r\n\r\n月")}},
        {window.end_unit_label, {QStringLiteral("年\r\n\r\n月")}},
        {window.period_label, {QStringLiteral("天数/周期：")}},
        {window.total_label, totals},
        {window.order_count_label, orders},
        {window.progress_label, progress},
        {window.progress_count_label, counts},
    };
    for (const reading& r : readings) {
        SCOPED_TRACE(r.label->objectName().toStdString());
        const QFontMetrics m(r.label->font());
        const bool multi_line = r.label->wordWrap();
        QString widest;
        for (const QString& text : r.texts) {
            // Measures line by line, as a line break adds no width. "年\r\n\r\n月" becomes three
            // lines, the middle one empty. The text is copied first because replace() changes the
            // string it is called on.
            for (const QString& line :
                 QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).split(u'\n')) {
                const int w = width_of(line, m);
                EXPECT_LE(w, r.label->width()) << line.toStdString();
                // Keeps the whole text and not just the line, because the face and ink checks
                // below draw it as the label would.
                if (widest.isEmpty() || w > width_of(widest, m))
                    widest = text;
            }
        }
        // Han text in the Chinese face of the system's fonts.
        for (const QString& face : faces_of(widest, r.label->font()))
            EXPECT_TRUE(face.startsWith(QStringLiteral("Noto Sans CJK SC")) ||
                        !widest.contains(QRegularExpression(QStringLiteral("\\p{Han}"))))
                << face.toStdString();
        // A wrapping label holds several lines, so comparing one line's height with it would prove
        // nothing; the ink comparison covers its height.
        if (!multi_line)
            EXPECT_LE(m.height(), r.label->height());
        // Drawn, the widest reading leaves as much ink as it does with room to spare.
        const QSize roomy = r.label->size() + QSize(200, 40);
        // Text cut off at an edge loses dark pixels, which lowers the first count. Both drawings
        // share font, wrapping and alignment, so the room is the only difference.
        EXPECT_EQ(ink_of(*r.label, widest, r.label->size()), ink_of(*r.label, widest, roomy))
            << widest.toStdString();
        // Inside its group box, clear of every other control there.
        const QWidget* group = r.label->parentWidget();
        // A widget's geometry is given in its parent's coordinates, so it can be compared directly
        // with the group's own rect and with the geometry of its siblings.
        EXPECT_TRUE(group->rect().contains(r.label->geometry()));
        for (const QWidget* other :
             group->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            // Hidden and unnamed children are passed over; only named controls on display must
            // keep clear of the label.
            if (other != r.label && other->isVisible() && !other->objectName().isEmpty())
                EXPECT_FALSE(other->geometry().intersects(r.label->geometry()))
                    << other->objectName().toStdString();
        }
    }
    // The one label whose rectangle is too small takes the room of its box.
    EXPECT_GT(window.order_count_label->width(), 80);
    EXPECT_EQ(window.order_count_label->pos(), QPoint(16, 56));
}

// Opens each list in turn and measures its items as laid out in the popup.
TEST_F(LaidOutWindow, opened_lists_show_every_item_whole)
{
    for (rg_drop_down_list* list : {window.start_year_list.data(), window.start_month_list.data(),
                                    window.end_month_list.data(), window.end_year_list.data(),
                                    window.period_days_list.data()}) {
        SCOPED_TRACE(list->objectName().toStdString());
        list->showPopup();
        QAbstractItemView* view = list->view();
        ASSERT_TRUE(view->isVisible());
        // The scroll bar takes its width from the viewport, so the checks below are made in the
        // narrower space the items really have.
        EXPECT_TRUE(view->verticalScrollBar()->isVisible());
        const QFontMetrics metrics(view->font());
        for (int i = 0; i < list->count(); ++i) {
            const QModelIndex index = view->model()->index(i, 0);
            const QRect item = view->visualRect(index);
            // The size hint includes the item's margins and the plain advance is the text alone.
            // Together with the right edge staying within the viewport, this shows that no text is
            // cut.
            EXPECT_GE(item.width(), view->sizeHintForIndex(index).width()) << i;
            EXPECT_GE(item.width(), metrics.horizontalAdvance(list->itemText(i))) << i;
            EXPECT_LE(item.right(), view->viewport()->width()) << i;
        }
        list->hidePopup();
    }
    // "2027" fits beside the scroll bar.
    window.end_year_list->showPopup();
    QAbstractItemView* years = window.end_year_list->view();
    const QFontMetrics metrics(years->font());
    // Asks for 4 pixels beyond the text's advance, so the year does not touch the scroll bar.
    EXPECT_GE(years->viewport()->width(), metrics.horizontalAdvance(QStringLiteral("2027")) + 4);
    window.end_year_list->hidePopup();
}

// Compares a blank corner of each label with a blank spot of its box; a label painting a
// background of its own would differ there.
TEST_F(LaidOutWindow, labels_show_the_face_they_stand_on)
{
    // One picture of the whole window serves all comparisons, so points inside a box or label are
    // mapped to window coordinates before they are read.
    const QImage shot = window.window()->grab().toImage();
    struct group_face {
        rg_group_box* group;
        QPoint free; // a spot of the box's face with no control on it
    };
    const group_face groups[] = {
        {window.login_group, {10, 140}},
        {window.date_group, {350, 140}},
        {window.stats_group, {200, 145}},
    };
    for (const group_face& g : groups) {
        const QRgb face = shot.pixel(g.group->mapTo(window.window(), g.free));
        for (rg_label* label : g.group->findChildren<rg_label*>()) {
            SCOPED_TRACE(label->objectName().toStdString());
            // A corner the text leaves empty.
            const QPoint corner = label->alignment() & Qt::AlignRight
                                      ? QPoint(1, label->height() - 2)
                                      : QPoint(label->width() - 2, label->height() - 2);
            EXPECT_EQ(QColor(shot.pixel(label->mapTo(window.window(), corner))), QColor(face));
        }
    }
}

// Finds the frame's top line and the caption's ink by reading pixels, then checks that the line
// runs through the caption's height with a gap around its text.
TEST_F(LaidOutWindow, group_captions_sit_in_the_frame_top_edge)
{
    for (rg_group_box* group :
         {window.login_group.data(), window.stats_group.data(), window.log_group.data()}) {
        SCOPED_TRACE(group->objectName().toStdString());
        const QImage shot = group->grab().toImage();
        // The reference colour comes from the middle of the box near its top, at y 4 when half the
        // height exceeds 30 and at y 2 otherwise: a height of 100 reads y 4, a height of 60 reads
        // y 2.
        const QRgb face = shot.pixel(shot.width() / 2, shot.height() / 2 > 30 ? 4 : 2);
        // The top line of the frame, well right of the caption.
        int line = -1;
        // Walks down one column, 12 pixels from the right edge, and stops at the first pixel that
        // differs from the face.
        for (int y = 0; y < 30 && line < 0; ++y) {
            if (shot.pixel(shot.width() - 12, y) != face)
                line = y;
        }
        ASSERT_GE(line, 0);
        // The caption's ink.
        const int caption_width = group->fontMetrics().horizontalAdvance(group->shown_caption());
        // Scans the caption's columns, which start at x 8. The first row with ink is kept as top,
        // and bottom moves on to the last such row.
        int top = -1, bottom = -1;
        for (int y = 0; y < 30; ++y) {
            for (int x = 8; x < 8 + caption_width; ++x) {
                if (is_ink(shot.pixel(x, y))) {
                    if (top < 0)
                        top = y;
                    bottom = y;
                }
            }
        }
        ASSERT_GE(top, 0);
        EXPECT_LT(top, line);
        EXPECT_GT(bottom, line);
        // The line stops short of the caption and goes on after it.
        EXPECT_NE(shot.pixel(3, line), face);
        // For a caption 60 pixels wide the gap is checked at x 7 and x 69, and the line itself at
        // x 3 and x 72.
        EXPECT_EQ(shot.pixel(7, line), face);
        EXPECT_EQ(shot.pixel(8 + caption_width + 1, line), face);
        EXPECT_NE(shot.pixel(8 + caption_width + 4, line), face);
        // Clear of what the box holds.
        for (QWidget* inside : group->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (inside->isVisible() && !inside->objectName().isEmpty())
                EXPECT_GT(inside->y(), bottom) << inside->objectName().toStdString();
    }
}

TEST_F(LaidOutWindow, the_platform_texts_are_chinese)
{
    EXPECT_EQ(QLocale().language(), QLocale::Chinese);
    // The caller owns the menu that createStandardContextMenu returns, hence the unique_ptr.
    std::unique_ptr<QMenu> menu(window.log_box->createStandardContextMenu());
    QStringList texts;
    for (QAction* action : menu->actions())
        texts << action->text();
    EXPECT_TRUE(texts.join(u'|').contains(QStringLiteral("复制")))
        << texts.join(u'|').toStdString();
    EXPECT_TRUE(texts.join(u'|').contains(QStringLiteral("全选")))
        << texts.join(u'|').toStdString();
    // An untranslated entry would still read "Copy", so its absence is checked beside the Chinese
    // entries.
    EXPECT_FALSE(texts.join(u'|').contains(QStringLiteral("Copy")));
    // The box is never shown; its button has its text as soon as the box is constructed.
    QMessageBox box(QMessageBox::Critical, QStringLiteral("运行时异常"), QString(),
                    QMessageBox::Ok);
    EXPECT_TRUE(box.button(QMessageBox::Ok)->text().contains(QStringLiteral("确定")))
        << box.button(QMessageBox::Ok)->text().toStdString();
}

} // namespace
