#pragma once

#include "search/search_run.h"

#include <QByteArray>
#include <QList>

// The periods as a spreadsheet reads them: a header row, then one row per
// period (start date, end date, count or empty, status, "成功"/"失败"), UTF-8
// with a byte order mark and CR LF line ends.
QByteArray period_outcomes_csv(const QList<rg_period_outcome>& outcomes);
