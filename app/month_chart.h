#pragma once

#include "journal/run_journal.h"

#include <QList>
#include <QWidget>

#include <cstdint>

class QPainter;

// The value axis's ticks for bars up to `largest`: from 0 in whole steps of 1,
// 2 or 5 times a power of ten, at most five of them, up to the first tick at
// or above `largest` (up to 1 when it is 0).
QList<std::int64_t> value_ticks(std::int64_t largest);

// The month totals of one run as bars: the count over each bar, the month
// under it and the year below the months; a month with failed periods has a
// hatched red bar and "失败 n" over its count.
class rg_month_chart : public QWidget {
    Q_OBJECT
  public:
    explicit rg_month_chart(QWidget* parent = nullptr);

    void set_totals(const QList<rg_month_total>& totals);
    const QList<rg_month_total>& totals() const { return totals_; }
    // The month totals in words, the chart's text for a screen reader.
    QString totals_text() const;
    // A line over the saved picture, which leaves the window it came from.
    void set_title(const QString& title) { title_ = title; }
    const QString& title() const { return title_; }

    // The chart as it is drawn at the widget's size (at least its size hint
    // when the widget is smaller or has never been laid out), with the title
    // line over it when `titled`.
    QImage render_image(bool titled = false) const;
    // render_image(true) as a PNG file.
    bool save_png(const QString& path) const;

    QSize sizeHint() const override { return {560, 280}; }
    QSize minimumSizeHint() const override { return {320, 200}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void paint_chart(QPainter& painter, const QRect& area) const;

    QList<rg_month_total> totals_;
    QString title_;
};
