#pragma once

#include "journal/run_journal.h"

#include <QHash>
#include <QList>
#include <QString>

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
bool write_workbook(const QString& path, const QList<rg_journal_run>& runs,
                    const QHash<qint64, QList<rg_journal_period>>& periods_by_run,
                    QString* error = nullptr);
