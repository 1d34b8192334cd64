#pragma once

#include "app/main_window.h"
#include "platform/ui/browser_engine.h"
#include "tests/support/browser_test_helpers.h"
#include "tests/support/desk_seam.h"

#include <QDate>
#include <QDateTime>
#include <QSignalSpy>
#include <QString>
#include <QTest>
#include <QTime>
#include <QWidget>

#include <gtest/gtest.h>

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

// The texts of a run's periods, in list order.
inline QStringList period_texts(const QList<rg_period>& periods)
{
    QStringList texts;
    for (const rg_period& p : periods)
        texts << p.text;
    return texts;
}

template <typename T> T* child(QWidget* window, const char* name)
{
    return window ? window->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

// The months of 2024 from `start_month` to `end_month`, seven days a period.
inline void choose_months_of_2024(rg_my_main_window& window, const char* start_month,
                                  const char* end_month)
{
    window.start_year_list->setCurrentText(QStringLiteral("2024"));
    window.start_month_list->setCurrentText(QString::fromLatin1(start_month));
    window.end_year_list->setCurrentText(QStringLiteral("2024"));
    window.end_month_list->setCurrentText(QString::fromLatin1(end_month));
    window.period_days_list->setCurrentText(QStringLiteral("7"));
}

// Keeps events going until the window's run has ended.
inline bool wait_for_run_end(rg_my_main_window& window, int limit_ms = 300000)
{
    return QTest::qWaitFor([&] { return !vex_test::desk_run(window.desk).running(); }, limit_ms);
}

// Signs in inside the portal's own page; closing the login window hands the
// session over.
inline void sign_in_through_the_page(rg_my_main_window& window)
{
    window.login_button->click();
    auto* view = child<rg_browser_view>(window.login_window.window(), "browser_view");
    ASSERT_NE(view, nullptr);
    QSignalSpy loads(view, &rg_browser_view::load_finished);
    ASSERT_TRUE(loads.wait(page_wait_ms));
    view->run_script(QStringLiteral("document.getElementById('mobile').value='13800000000';"
                                    "document.getElementById('passwd').value='demo123';"
                                    "document.getElementById('login').click();"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return evaluate(*view, QStringLiteral("window.SESSIONUSERNAME || ''")).toString() ==
                   QStringLiteral("演示操作员");
        },
        page_wait_ms));
    window.login_window.window()->close();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return !vex_test::desk_session_check_pending(window.desk) &&
                   window.login_group->title() == QStringLiteral("演示操作员");
        },
        page_wait_ms));
}
