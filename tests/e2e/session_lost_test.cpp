// The portal forgets the operator in the middle of a run, as a restarted
// portal does: the real windows offscreen, the real engine, the demo portal.
#include "app/main_window.h"
#include "portal/portal_session.h"
#include "platform/ui/browser_engine.h"
#include "search/tallies.h"
#include "tests/e2e/journey_support.h"
#include "tests/support/browser_test_helpers.h"
#include "tests/support/config_ini.h"
#include "tests/support/demo_portal_process.h"
#include "tests/support/desk_seam.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

constexpr int queries_with_session = 2;

TEST(SessionLost, the_run_waits_for_a_new_sign_in_and_counts_every_period_once)
{
    vex_test::demo_portal_process portal(
        {QStringLiteral("--end-session-after"), QString::number(queries_with_session)});
    ASSERT_TRUE(portal.started()) << portal.error().toStdString();
    QTemporaryDir folder;
    ASSERT_TRUE(vex_test::write_config_ini(folder.path(), {portal.base_url()}));
    rg_my_main_window window(folder.path());
    vex_test::desk_run(window.desk).pause_ms = 1;
    ASSERT_TRUE(window.create_window());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.window()));

    sign_in_through_the_page(window);
    ASSERT_EQ(window.login_group->title(), QStringLiteral("演示操作员"));

    // February 2024, seven days a period: the session ends after the second.
    choose_months_of_2024(window, "2", "2");
    window.search_button->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return vex_test::desk_run(window.desk).state() ==
                       rg_search_state::waiting_for_sign_in &&
                   !vex_test::desk_session_check_pending(window.desk) &&
                   window.login_group->title() == QStringLiteral("未登录");
        },
        page_wait_ms));
    ASSERT_EQ(vex_test::desk_run(window.desk).periods().size(), 4);
    EXPECT_EQ(window.login_button->text(), QStringLiteral("登录"));
    EXPECT_EQ(window.search_button->text(), QStringLiteral("停止检索"));
    EXPECT_TRUE(window.search_button->isEnabled());
    EXPECT_EQ(window.progress_label->label_text(), waiting_for_sign_in_text());
    QStringList lines = window.log_box->toPlainText().split(u'\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines, (QStringList{
                         count_line(vex_test::desk_run(window.desk).periods()[0].text, 28),
                         count_line(vex_test::desk_run(window.desk).periods()[1].text, 6),
                         sign_in_expired_line(vex_test::desk_run(window.desk).periods()[2].text)}));

    sign_in_through_the_page(window);
    ASSERT_TRUE(wait_for_run_end(window));
    const int expected = demo_orders_between(QDateTime(QDate(2024, 2, 1), QTime(0, 0)),
                                             QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59)));
    lines = window.log_box->toPlainText().split(u'\n', Qt::SkipEmptyParts);
    // The quiet third period writes no line.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines.last(), run_summary_line({4, 0, expected}));
    EXPECT_EQ(vex_test::run_order_total(vex_test::desk_run(window.desk)), expected);
    EXPECT_EQ(window.order_count_label->label_text(), QStringLiteral("工单数：%1").arg(expected));
    EXPECT_EQ(window.progress_label->label_text(), QStringLiteral("> 检索结束"));

    // Each period answered once; the lost answer's period asked once more.
    int queries = 0;
    for (const vex_test::demo_portal_request& r : portal.requests())
        queries += r.load_process > 0;
    EXPECT_EQ(queries, 5);
}

} // namespace
