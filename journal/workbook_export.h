#pragma once

#include "journal/run_journal.h"

#include <QHash>
#include <QList>
#include <QString>

#include <memory>

// The chosen runs as an Excel workbook (.xlsx): sheet "周期" with one row per
// period (run id, the run's start as a date-time cell, period text, its first
// and last day as date cells, count as a number, status, "成功"/"失败"), and
// sheet "月合计" with each run's month totals (month as a date cell shown
// "yyyy年m月", numbers, and the month as a text "2024年2月") and per run a
// column chart of them over the month texts, from 0, titled with the run's
// range and period length.
// The file appears whole or not at all: an existing file stays as it was when
// the write fails, and a path that names something other than a regular file
// is refused. `error`, when given, hears why in the operator's words.
// The same workbook made a run at a time, in constant memory: open, the
// runs in order, then finish to put it at `path`. A writer destroyed before
// it finished leaves nothing behind.
class rg_workbook_writer {
  public:
    rg_workbook_writer();
    ~rg_workbook_writer();
    bool open(QString* error = nullptr);
    // False once a cell or chart is refused; finish then fails.
    bool add_run(const rg_journal_run& run, const QList<rg_journal_period>& periods);
    bool finish(const QString& path, QString* error = nullptr);

  private:
    bool fail(const QString& why, QString* error);
    struct state;
    std::unique_ptr<state> state_;
};

// A sheet's rows less its header: the most periods one workbook holds.
constexpr qint64 workbook_period_limit = 1048575;
// "无法导出 Excel：所选检索共 1200000 个周期，一张工作表最多 1048575 个，请改用“导出 CSV…”"
QString workbook_too_large_text(qint64 periods);

bool write_workbook(const QString& path, const QList<rg_journal_run>& runs,
                    const QHash<qint64, QList<rg_journal_period>>& periods_by_run,
                    QString* error = nullptr);
