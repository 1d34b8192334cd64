// The portal forgets the operator in the middle of a run, as a restarted
// portal does: the real windows offscreen, the real engine, the demo portal.
#include "app/main_window.h"
#include "login/portal_session.h"
#include "platform/ui/browser_engine.h"
#include "search/tallies.h"
#include "tests/support/browser_test_helpers.h"
#include "tests/support/config_ini.h"
#include "tests/support/demo_portal_process.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

constexpr int queries_with_session = 2;

TEST(SessionLost, later_periods_fail_the_total_keeps_the_answered_ones_and_the_login_is_asked)
{
    vex_test::demo_portal_process portal(
        {QStringLiteral("--end-session-after"), QString::number(queries_with_session)});
    ASSERT_TRUE(portal.started()) << portal.error().toStdString();
    QTemporaryDir folder;
    ASSERT_TRUE(vex_test::write_config_ini(folder.path(), {portal.base_url()}));
    rg_portal_session::instance() = rg_portal_session{};
    rg_my_main_window window(folder.path());
    window.search_pause_ms = 1;
    ASSERT_TRUE(window.create_window());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.window()));

    // Signed in inside the portal's own page.
    window.login_button->click();
    auto* view =
        window.login_window.window()->findChild<rg_browser_view*>(QStringLiteral("browser_view"));
    ASSERT_NE(view, nullptr);
    QSignalSpy loads(view, &rg_browser_view::load_finished);
    ASSERT_TRUE(loads.wait(page_wait_ms));
    view->run_script(QStringLiteral("document.getElementById('mobile').value='13800000000';"
                                    "document.getElementById('passwd').value='demo123';"
                                    "document.getElementById('login').click();"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return page_cookie_text(*view).contains(QStringLiteral("ASSSESSION=")); },
        page_wait_ms));
    window.login_window.window()->close();
    window.window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.search_button->isEnabled(); }, page_wait_ms));
    ASSERT_EQ(window.login_group->title(), QStringLiteral("演示操作员"));

    // February 2024, seven days a period: 28 and 6 orders in the first two
    // (the 11th to the 14th have none).
    window.start_year_list->setCurrentText(QStringLiteral("2024"));
    window.start_month_list->setCurrentText(QStringLiteral("2"));
    window.end_year_list->setCurrentText(QStringLiteral("2024"));
    window.end_month_list->setCurrentText(QStringLiteral("2"));
    window.period_days_list->setCurrentText(QStringLiteral("7"));
    window.search_button->click();

    ASSERT_EQ(window.period_list.size(), 4);
    const QStringList lines = window.log_box->toPlainText().split(u'\n', Qt::SkipEmptyParts);
    const QStringList expected = {
        count_line(window.period_list[0], 28),
        count_line(window.period_list[1], 6),
        failure_line(200, window.period_list[2]),
        failure_line(200, window.period_list[3]),
        QStringLiteral("> 本次检索：共 4 个周期，成功 2 个，失败 2 个，工单数 34"),
    };
    EXPECT_EQ(lines.join(u'\n').toStdString(), expected.join(u'\n').toStdString());
    EXPECT_EQ(window.order_total, 34);
    EXPECT_EQ(window.order_count_label->label_text(), QStringLiteral("工单数：34"));
    EXPECT_EQ(window.progress_label->label_text(), QStringLiteral("> 检索结束"));

    // The check after the run tells the truth once its answer is in.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.session_check_pending(); }, page_wait_ms));
    EXPECT_EQ(window.login_group->title(), QStringLiteral("未登录"));
    EXPECT_EQ(window.login_button->text(), QStringLiteral("登录"));
    EXPECT_FALSE(window.search_button->isEnabled());

    const QList<vex_test::demo_portal_request> seen = portal.requests();
    int queries = 0;
    for (const vex_test::demo_portal_request& r : seen)
        queries += r.load_process > 0;
    EXPECT_EQ(queries, 4);
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.last().path, "/ass/index/home");
    EXPECT_EQ(seen.last().load_process, 0);
}

} // namespace
