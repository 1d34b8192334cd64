#pragma once

#include "portal/periods.h"

#include <QDate>
#include <QString>
#include <QTime>

#include <cstdint>

inline constexpr int order_count_timeout_ms = 10000;
inline constexpr char order_count_path[] = "/ass/outerOrder/load-process";

// portal_base_url is scheme and host without a trailing "/".
QString order_count_url(const QString& portal_base_url);

// The nd value for a local wall-clock time and a zone's base bias in minutes
// (UTC = local + bias). Counted through a floating day number, with its
// limits and rounding, so the value is what the portal has always been sent.
std::int64_t nd_value_at(const QDate& local_date, const QTime& local_time, int bias_minutes);

// nd_value_at for now, as decimal text. Made once per search run.
QString make_nd_value();

// A period's two date values as the query means them, e.g. "2024-05-01
// 00:00:00" and "2024-05-08 00:00:00"; the last period of a month ends at
// "23:59:59" of its last day. The body carries them with "+" for the space
// and "%3A" for the colon.
struct rg_query_dates {
    QString start_value;
    QString end_value;
};
rg_query_dates query_date_values(const QString& period_text);
// The same for a period as the list made it; what a run sends.
rg_query_dates query_date_values(const rg_period& period);

// The form-style body of one order-count query for a period text, and for a
// period as the list made it: the same body for the period's own text.
QString build_order_count_query(const QString& period_text, const QString& nd);
QString build_order_count_query(const rg_period& period, const QString& nd);
