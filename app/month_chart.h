#pragma once

#include "search/run_journal.h"

#include <QList>
#include <QWidget>

class QPainter;

// The month totals of one run as bars: the count over each bar, the month
// under it and the year below the months; a month with failed periods has a
// hatched red bar and "失败 n" over its count.
class rg_month_chart : public QWidget {
    Q_OBJECT
  public:
    explicit rg_month_chart(QWidget* parent = nullptr);

    void set_totals(const QList<rg_month_total>& totals);
    const QList<rg_month_total>& totals() const { return totals_; }

    // The chart as it is drawn at the widget's size (at least its size hint
    // when the widget is smaller or has never been laid out), as a PNG file.
    bool save_png(const QString& path) const;
    QImage render_image() const;

    QSize sizeHint() const override { return {560, 280}; }
    QSize minimumSizeHint() const override { return {320, 200}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void paint_chart(QPainter& painter, const QRect& area) const;

    QList<rg_month_total> totals_;
};
