#pragma once

#include "app/main_window.h"

#include <QTest>

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>
#include <QWidget>

// The demo portal's documented rule: none on the 11th to the 21st of a month;
// on any other day, with number n (days since 1970-01-01), (n mod 7) + 1
// orders, order k at 23:59:30 - k x 3 h.
inline int demo_orders_between(const QDateTime& first, const QDateTime& last)
{
    int count = 0;
    for (QDate day = first.date(); day <= last.date(); day = day.addDays(1)) {
        if (day.day() >= 11 && day.day() <= 21)
            continue;
        const qint64 n = QDate(1970, 1, 1).daysTo(day);
        for (int k = 0; k <= n % 7; ++k) {
            const QDateTime at(day, QTime(23, 59, 30).addSecs(-k * 3 * 3600));
            if (at >= first && at <= last)
                ++count;
        }
    }
    return count;
}

template <typename T> T* child(QWidget* window, const char* name)
{
    return window ? window->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

// Keeps events going until the window's run has ended.
inline bool wait_for_run_end(rg_my_main_window& window, int limit_ms = 300000)
{
    return QTest::qWaitFor([&] { return !window.search_run.running(); }, limit_ms);
}
