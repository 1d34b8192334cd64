/*
 * Turns a list of month totals into a bar chart, drawn by one shared routine for both the screen
 * and an image that can be saved as PNG. Setting new totals refreshes the screen reader's text and
 * asks for a repaint; painting only reads what is stored. The layout is worked out afresh from the
 * painter's font and the given area, so a change of size or font leaves nothing stale. The value
 * axis is settled before the bars, because its last tick is the scale they are drawn to.
 */
#include "app/month_chart.h"

#include "platform/ui/accessibility.h"
#include "platform/whole_file.h"

#include <QBuffer>
#include <QFontMetrics>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

#include <algorithm>
#include <cmath>

namespace {

// The chart is drawn on white whatever the palette says, on screen and in the
// saved picture, so its colours are its own: each at least 4.5:1 to white
// (the grid, a guide behind the bars, excepted).
const QColor background_colour(Qt::white);
const QColor text_colour(0x20, 0x20, 0x20);
const QColor bar_colour(0x2a, 0x62, 0xb8);
const QColor failure_colour(0xc0, 0x20, 0x20);
const QColor grid_colour(0xdd, 0xdd, 0xdd);

// Draws legend boxes and bars alike, so the two match. It leaves the painter's pen changed, so
// callers set their own before writing text.
void draw_swatch(QPainter& painter, const QRect& box, bool failed)
{
    painter.fillRect(box, bar_colour);
    if (failed)
        painter.fillRect(box, QBrush(failure_colour, Qt::BDiagPattern));
    painter.setPen(failed ? failure_colour : bar_colour.darker(130));
    // A one-pixel outline reaches one pixel past the rectangle's width and height, so it is shrunk
    // to stay within the filled box.
    painter.drawRect(box.adjusted(0, 0, -1, -1));
}

} // namespace

QList<std::int64_t> value_ticks(std::int64_t largest)
{
    // A fifth of the largest value, rounded up, is the smallest step that gets there in five. For
    // 23 it is 27 / 5 = 5, giving ticks 0, 5, 10, 15, 20, 25; for 27 it is 6, which is raised to
    // 10, giving 0, 10, 20, 30. Negative input counts as 0.
    const std::int64_t least_step = (std::max<std::int64_t>(largest, 0) + 4) / 5;
    std::int64_t step = 0;
    // Candidates rise as 1, 2, 5, 10, 20, 50 and so on; the test for step == 0 keeps the first
    // that is large enough.
    for (std::int64_t power = 1; step == 0; power *= 10)
        for (std::int64_t factor : {1, 2, 5})
            if (step == 0 && power * factor >= least_step)
                step = power * factor;
    QList<std::int64_t> ticks{0};
    // The body runs once even for 0, so the last tick is at least 1 and paint_chart can divide by
    // it.
    do
        ticks.append(ticks.back() + step);
    while (ticks.back() < largest);
    return ticks;
}

rg_month_chart::rg_month_chart(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("month_chart"));
    QPalette own = palette();
    own.setColor(QPalette::Base, background_colour);
    setPalette(own);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    // Reached with Tab, where a screen reader reads its month totals.
    setFocusPolicy(Qt::TabFocus);
    set_accessible_role(this, QAccessible::Chart);
    setAccessibleName(QStringLiteral("月合计图表"));
    setAccessibleDescription(totals_text());
}

void rg_month_chart::set_totals(const QList<rg_month_total>& totals)
{
    totals_ = totals;
    setAccessibleDescription(totals_text());
    update();
}

QString rg_month_chart::totals_text() const
{
    if (totals_.isEmpty())
        return QStringLiteral("无数据");
    QStringList months;
    for (const rg_month_total& total : totals_) {
        // A month with 17 orders and one failed period reads "2024年2月 工单数 17，失败 1".
        QString month =
            QStringLiteral("%1年%2月 工单数 %3").arg(total.year).arg(total.month).arg(total.count);
        if (total.failed > 0)
            month += QStringLiteral("，失败 %1").arg(total.failed);
        months << month;
    }
    return months.join(QStringLiteral("；"));
}

QImage rg_month_chart::render_image(bool titled) const
{
    const QSize drawn =
        isVisible() ? size().expandedTo(minimumSizeHint()) : size().expandedTo(sizeHint());
    const int title_height = titled && !title_.isEmpty() ? fontMetrics().height() + 12 : 0;
    QImage image(drawn + QSize(0, title_height), QImage::Format_ARGB32_Premultiplied);
    image.fill(background_colour);
    QPainter painter(&image);
    // A painter on an image does not start with the widget's font. The title height is measured
    // with that font and paint_chart measures with the painter's, so the two must agree.
    painter.setFont(font());
    if (title_height > 0) {
        painter.setPen(text_colour);
        painter.drawText(QRect(8, 6, drawn.width() - 16, title_height - 6),
                         Qt::AlignLeft | Qt::AlignVCenter, title_);
    }
    paint_chart(painter, QRect(QPoint(0, title_height), drawn));
    return image;
}

bool rg_month_chart::save_png(const QString& path) const
{
    QByteArray png;
    QBuffer buffer(&png);
    // The picture is encoded in memory first and && stops at the first failure, so the file at the
    // path is replaced only once the PNG is complete.
    return buffer.open(QIODevice::WriteOnly) && render_image(true).save(&buffer, "PNG") &&
           rg_whole_file::replace(path, png, rg_whole_file::new_file_mode::by_umask);
}

void rg_month_chart::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), background_colour);
    paint_chart(painter, rect());
    // The focus frame is drawn here rather than in paint_chart, which keeps it out of saved
    // pictures.
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = rect().adjusted(1, 1, -1, -1);
        focus.backgroundColor = background_colour;
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
    }
}

void rg_month_chart::paint_chart(QPainter& painter, const QRect& area) const
{
    const QFontMetrics metrics(painter.font());
    const int line = metrics.height();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(text_colour);
    if (totals_.isEmpty()) {
        painter.drawText(area, Qt::AlignCenter, QStringLiteral("无数据"));
        return;
    }

    // Legend across the top.
    const int swatch = line * 2 / 3;
    int x = area.left() + 8;
    const int legend_y = area.top() + 6;
    for (const auto& [failed, text] : {std::pair{false, QStringLiteral("工单数")},
                                       std::pair{true, QStringLiteral("含失败周期的月份")}}) {
        draw_swatch(painter, QRect(x, legend_y + (line - swatch) / 2, swatch, swatch), failed);
        x += swatch + 4;
        painter.setPen(failed ? failure_colour : text_colour);
        painter.drawText(QRect(x, legend_y, metrics.horizontalAdvance(text) + 2, line),
                         Qt::AlignVCenter | Qt::AlignLeft, text);
        x += metrics.horizontalAdvance(text) + 16;
    }

    std::int64_t highest = 0;
    bool any_failed = false;
    for (const rg_month_total& total : totals_) {
        highest = std::max(highest, total.count);
        any_failed = any_failed || total.failed > 0;
    }
    const QList<std::int64_t> ticks = value_ticks(highest);
    const std::int64_t top = ticks.back();
    const int scale_width = metrics.horizontalAdvance(QString::number(top)) + 8;
    // Room over the tallest bar for its count and, where a month failed, "失败 n".
    const int over_bars = line * (any_failed ? 2 : 1) + 4;
    // The height subtracts what lies above the bars and, below them, two text lines plus 12 pixels
    // for months and years. With a line of 16, no failures and an area 280 high, the plot starts
    // 48 down and is 280 - 92 = 188 high.
    const QRect plot(area.left() + scale_width + 4, legend_y + line + 6 + over_bars,
                     area.width() - scale_width - 16,
                     area.height() - (legend_y - area.top()) - line - 6 - over_bars - 2 * line -
                         12);
    // With too little room only the legend stays. Stopping here also keeps slot above zero for the
    // division below.
    if (plot.width() < 10 || plot.height() < 10)
        return;

    for (std::int64_t tick : ticks) {
        const int y =
            plot.bottom() - int(std::lround(double(plot.height()) * double(tick) / double(top)));
        painter.setPen(grid_colour);
        painter.drawLine(plot.left(), y, plot.right(), y);
        painter.setPen(text_colour);
        painter.drawText(QRect(area.left(), y - line / 2, scale_width, line),
                         Qt::AlignRight | Qt::AlignVCenter, QString::number(tick));
    }

    const qsizetype months = totals_.size();
    const double slot = double(plot.width()) / double(months);
    const int bar_width = std::max(1, int(slot * 0.7));
    // Month labels: every k-th when "12月" does not fit a slot.
    const int label_width = metrics.horizontalAdvance(QStringLiteral("12月")) + 4;
    // A label 40 wide over slots of 15 gives ceil(2.67) = 3, so the first, fourth and seventh
    // months are labelled.
    const int label_every = std::max(1, int(std::ceil(label_width / slot)));
    // Judged once on the highest count, so the counts are shown or left out together.
    const bool counts_fit = metrics.horizontalAdvance(QString::number(highest)) + 2 <= slot;
    int previous_year = 0;
    // Far enough left that the first year label is not pushed aside by a previous one.
    int year_label_end = plot.left() - 1000;
    for (qsizetype i = 0; i < months; ++i) {
        const rg_month_total& total = totals_[i];
        const int slot_left = plot.left() + int(std::lround(slot * double(i)));
        const int centre = plot.left() + int(std::lround(slot * (double(i) + 0.5)));
        const int height =
            int(std::lround(double(plot.height()) * double(total.count) / double(top)));
        // QRect's bottom() is its last row of pixels, hence the + 1: the bar's lowest row is then
        // plot.bottom(), just above the axis line.
        const QRect bar(centre - bar_width / 2, plot.bottom() - height + 1, bar_width, height);
        if (height > 0)
            draw_swatch(painter, bar, total.failed > 0);

        const QRect over(slot_left, bar.top() - line - 2, int(slot), line);
        if (counts_fit || months == 1) {
            painter.setPen(text_colour);
            painter.drawText(over.adjusted(-20, 0, 20, 0), Qt::AlignHCenter | Qt::AlignBottom,
                             QString::number(total.count));
        }
        if (total.failed > 0) {
            const QString failed = QStringLiteral("失败 %1").arg(total.failed);
            painter.setPen(failure_colour);
            // A red tick on the axis marks the month even where the text has no room.
            painter.fillRect(QRect(centre - 3, plot.bottom() + 1, 6, 3), failure_colour);
            if (metrics.horizontalAdvance(failed) <= slot || months == 1)
                painter.drawText(over.translated(0, -line).adjusted(-20, 0, 20, 0),
                                 Qt::AlignHCenter | Qt::AlignBottom, failed);
        }

        painter.setPen(text_colour);
        if (i % label_every == 0)
            painter.drawText(QRect(centre - label_width, plot.bottom() + 4, label_width * 2, line),
                             Qt::AlignHCenter | Qt::AlignTop,
                             QStringLiteral("%1月").arg(total.month));
        if (total.year != previous_year) {
            const QString year = QStringLiteral("%1年").arg(total.year);
            const int year_width = metrics.horizontalAdvance(year);
            // Kept inside the chart, and left out where it would run into the last one.
            const int left =
                std::min(std::max(slot_left, year_label_end + 8), area.right() - year_width - 2);
            // The clamp to the right edge can pull the label back over the last one; it is then
            // skipped, while the dividing line below is still drawn.
            if (left > year_label_end + 4) {
                painter.drawText(QRect(left, plot.bottom() + 4 + line, year_width + 2, line),
                                 Qt::AlignLeft | Qt::AlignTop, year);
                year_label_end = left + year_width;
            }
            if (i > 0) {
                painter.setPen(grid_colour);
                painter.drawLine(slot_left, plot.bottom() + 2, slot_left,
                                 plot.bottom() + 4 + 2 * line);
            }
            // Updated even when the label was skipped, so a year gets one attempt, at its first
            // month in a run.
            previous_year = total.year;
        }
    }
    painter.setPen(text_colour);
    painter.drawLine(plot.left(), plot.bottom() + 1, plot.right(), plot.bottom() + 1);
}
