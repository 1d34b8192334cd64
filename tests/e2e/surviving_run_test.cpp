// Runs that outlive what goes wrong around them: a portal that forgets the
// operator, failed periods asked again, a program killed in the middle of a
// run, a journal that cannot be written. The real main window offscreen,
// the demo portal, the journal on disk.
#include "app/main_window.h"
#include "tests/support/captured_session.h"
#include "platform/ui/browser_engine.h"
#include "portal/order_query.h"
#include "portal/periods.h"
#include "search/tallies.h"
#include "tests/e2e/journey_support.h"
#include "tests/support/browser_test_helpers.h"
#include "tests/support/config_ini.h"
#include "tests/support/demo_portal_process.h"
#include "tests/support/desk_seam.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <csignal>

namespace {

// The periods of February and March 2024, seven days each: 9 of them.
void choose_february_to_march(rg_my_main_window& window)
{
    window.start_year_list->setCurrentText(QStringLiteral("2024"));
    window.start_month_list->setCurrentText(QStringLiteral("2"));
    window.end_year_list->setCurrentText(QStringLiteral("2024"));
    window.end_month_list->setCurrentText(QStringLiteral("3"));
    window.period_days_list->setCurrentText(QStringLiteral("7"));
}

int february_to_march_orders()
{
    return demo_orders_between(QDateTime(QDate(2024, 2, 1), QTime(0, 0)),
                               QDateTime(QDate(2024, 3, 31), QTime(23, 59, 59)));
}

// What the portal's rule gives for one period text, read from the text alone:
// a period ends at midnight of its last day, or at 23:59:59 when that day
// ends its month.
int demo_orders_in(const QString& period)
{
    const QStringList days = period.split(QStringLiteral(" - "));
    const QDate first = QDate::fromString(days.value(0), QStringLiteral("yyyy年M月d日"));
    const QDate end = QDate::fromString(days.value(1), QStringLiteral("yyyy年M月d日"));
    const bool month_end = end.day() == end.daysInMonth();
    return demo_orders_between(QDateTime(first, QTime(0, 0)),
                               QDateTime(end, month_end ? QTime(23, 59, 59) : QTime(0, 0)));
}

// One value of a request's form body as the portal logged it, decoded.
QString form_value(const vex_test::demo_portal_request& request, const QByteArray& key)
{
    for (QByteArray pair : request.body.split('&')) {
        if (pair.startsWith(key + '='))
            return QUrl::fromPercentEncoding(pair.mid(key.size() + 1).replace('+', ' '));
    }
    return {};
}

// The first instant a load-process request asked for ("2024-02-08 00:00:00").
QString asked_start(const vex_test::demo_portal_request& request)
{
    return form_value(request, "grid_filter_startTimefilterTypeSeparatorlike");
}

// The first instants of the load-process requests numbered `from` or later,
// leaving out those numbered in `faulted`.
QStringList asked_starts(const vex_test::demo_portal_process& portal, int from,
                         const QList<int>& faulted = {})
{
    QStringList starts;
    for (const vex_test::demo_portal_request& r : portal.requests()) {
        if (r.load_process >= from && !faulted.contains(r.load_process))
            starts << asked_start(r);
    }
    return starts;
}

QStringList starts_of(const QStringList& periods)
{
    QStringList starts;
    for (const QString& period : periods)
        starts << query_date_values(period).start_value;
    return starts;
}

// Signs in to the portal over plain HTTP, as the login page's form does, and
// gives the cookie text the engine would hand over; empty on failure.
QString sign_in_over_http(const vex_test::demo_portal_process& portal)
{
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(portal.base_url() + QStringLiteral("/ass/login")));
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = network.post(request, QByteArray("mobile=13800000000&passwd=demo123"));
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!reply->isFinished() && !done.wait(page_wait_ms))
        return {};
    QStringList pairs;
    for (const QNetworkCookie& cookie :
         reply->header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>())
        pairs << QString::fromUtf8(cookie.name() + '=' + cookie.value());
    reply->deleteLater();
    return pairs.join(QStringLiteral("; "));
}

// Hands the window a session, as closing the login window after a sign-in
// does, and waits for its check to name the demo user.
bool capture(rg_my_main_window& window, const QString& cookie)
{
    emit window.login_window.session_captured(vex_test::captured_session(
        rg_PeiZhiWenJian2(vex_test::desk_config_folder(window.desk)).portal_base_url(), cookie));
    return QTest::qWaitFor(
        [&] {
            return !vex_test::desk_session_check_pending(window.desk) &&
                   window.login_group->title() == QStringLiteral("演示操作员");
        },
        page_wait_ms);
}

QAction* menu_action(rg_my_main_window& window, const char* name)
{
    return window.log_box->findChild<QAction*>(QString::fromLatin1(name));
}

QStringList log_lines(const rg_my_main_window& window)
{
    return window.log_box->toPlainText().split(u'\n', Qt::SkipEmptyParts);
}

bool waits_for_sign_in(rg_my_main_window& window)
{
    return QTest::qWaitFor(
        [&] {
            return vex_test::desk_run(window.desk).state() ==
                       rg_search_state::waiting_for_sign_in &&
                   !vex_test::desk_session_check_pending(window.desk) &&
                   window.login_group->title() == QStringLiteral("未登录");
        },
        page_wait_ms);
}

// The first column of the first row a query gives on the journal in
// `folder`; invalid while it cannot be read.
QVariant journal_value(const QString& folder, const QString& sql)
{
    QVariant value;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"),
                                                    QStringLiteral("surviving_run_reader"));
        db.setDatabaseName(QDir(folder).filePath(QStringLiteral("runs.db")));
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=1000"));
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(sql) && q.next())
                value = q.value(0);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("surviving_run_reader"));
    return value;
}

int journalled_periods(const QString& folder)
{
    const QVariant count = journal_value(folder, QStringLiteral("SELECT COUNT(*) FROM periods"));
    return count.isValid() ? count.toInt() : -1;
}

struct SurvivingRun : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    // A window on its own config.ini naming `portal`, shown and ready.
    std::unique_ptr<rg_my_main_window> open_window(const vex_test::demo_portal_process& portal)
    {
        if (!vex_test::write_config_ini(folder.path(), {portal.base_url()}))
            return nullptr;
        auto window = std::make_unique<rg_my_main_window>(folder.path());
        vex_test::desk_run(window->desk).pause_ms = 1;
        if (!window->create_window() || !QTest::qWaitForWindowExposed(window->window()))
            return nullptr;
        return window;
    }

    QTemporaryDir folder;
};

// A 401 and a JSON refusal, each while the portal has forgotten the operator:
// the run waits at that period both times, once for a sign-in in the page and
// once for a session handed over otherwise, and counts every period once.
TEST_F(SurvivingRun, waits_through_a_401_and_a_refusal_and_counts_every_period_once)
{
    vex_test::demo_portal_process portal({QStringLiteral("--fault"), QStringLiteral("2=status:401"),
                                          QStringLiteral("--fault"), QStringLiteral("2=expire"),
                                          QStringLiteral("--fault"), QStringLiteral("6=refuse"),
                                          QStringLiteral("--fault"), QStringLiteral("6=expire")});
    ASSERT_TRUE(portal.started()) << portal.error().toStdString();
    std::unique_ptr<rg_my_main_window> window = open_window(portal);
    ASSERT_TRUE(window);
    sign_in_through_the_page(*window);

    choose_february_to_march(*window);
    window->search_button->click();
    ASSERT_EQ(vex_test::desk_run(window->desk).periods().size(), 9);
    const QStringList periods = period_texts(vex_test::desk_run(window->desk).periods());

    // Query 2, the second period, is answered 401 once the session is gone.
    ASSERT_TRUE(waits_for_sign_in(*window));
    EXPECT_EQ(log_lines(*window).last(), sign_in_expired_line(periods[1]));
    EXPECT_EQ(window->progress_label->label_text(), waiting_for_sign_in_text());
    EXPECT_EQ(window->search_button->text(), QStringLiteral("停止检索"));
    sign_in_through_the_page(*window);

    // Query 6, the fifth period, gets the refusal.
    ASSERT_TRUE(waits_for_sign_in(*window));
    EXPECT_EQ(log_lines(*window).last(), sign_in_expired_line(periods[4]));
    const QString cookie = sign_in_over_http(portal);
    ASSERT_TRUE(cookie.contains(QStringLiteral("ASSSESSION="))) << cookie.toStdString();
    ASSERT_TRUE(capture(*window, cookie));

    ASSERT_TRUE(wait_for_run_end(*window));
    const int expected = february_to_march_orders();
    EXPECT_EQ(log_lines(*window).last(), run_summary_line({9, 0, expected}));
    EXPECT_EQ(vex_test::run_order_total(vex_test::desk_run(window->desk)), expected);
    EXPECT_EQ(window->order_count_label->label_text(), QStringLiteral("工单数：%1").arg(expected));
    for (qsizetype i = 0; i < periods.size(); ++i) {
        SCOPED_TRACE(periods[i].toStdString());
        const auto& outcome = vex_test::desk_run(window->desk).outcomes()[size_t(i)];
        ASSERT_TRUE(outcome && outcome->succeeded());
        EXPECT_EQ(*outcome->count, demo_orders_in(periods[i]));
    }
    EXPECT_EQ(asked_starts(portal, 1, {2, 6}), starts_of(periods));
    EXPECT_EQ(asked_starts(portal, 1).size(), 11);
}

// Two periods fail while the session lasts (a 401 that the session check
// finds harmless, a 502): the retry asks exactly those two.
TEST_F(SurvivingRun, a_retry_asks_only_the_failed_periods_and_adds_only_their_orders)
{
    vex_test::demo_portal_process portal({QStringLiteral("--fault"), QStringLiteral("2=status:401"),
                                          QStringLiteral("--fault"),
                                          QStringLiteral("4=status:502")});
    ASSERT_TRUE(portal.started()) << portal.error().toStdString();
    std::unique_ptr<rg_my_main_window> window = open_window(portal);
    ASSERT_TRUE(window);
    ASSERT_TRUE(capture(*window, sign_in_over_http(portal)));
    QAction* retry = menu_action(*window, "retry_action");
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->text(), QStringLiteral("重试失败的周期(&R)"));
    EXPECT_FALSE(retry->isEnabled());

    choose_february_to_march(*window);
    window->search_button->click();
    ASSERT_TRUE(wait_for_run_end(*window));
    const QStringList periods = period_texts(vex_test::desk_run(window->desk).periods());
    ASSERT_EQ(periods.size(), 9);
    const int expected = february_to_march_orders();
    const int missed = demo_orders_in(periods[1]) + demo_orders_in(periods[3]);
    ASSERT_GT(demo_orders_in(periods[1]), 0);
    ASSERT_GT(demo_orders_in(periods[3]), 0);
    QStringList lines = log_lines(*window);
    EXPECT_TRUE(lines.contains(failure_line(401, periods[1])));
    EXPECT_TRUE(lines.contains(failure_line(502, periods[3])));
    EXPECT_EQ(lines.last(), run_summary_line({7, 2, expected - missed}));
    EXPECT_EQ(window->order_count_label->label_text(),
              QStringLiteral("工单数：%1").arg(expected - missed));
    ASSERT_TRUE(retry->isEnabled());

    const int before = int(portal.requests().size());
    const qsizetype lines_before = lines.size();
    retry->trigger();
    ASSERT_TRUE(wait_for_run_end(*window));
    // It begins by saying what it asks again.
    EXPECT_EQ(
        log_lines(*window).value(lines_before),
        QStringLiteral("> 重试失败的周期：上次检索中失败的 2 个周期，自 %1 起").arg(periods[1]));
    EXPECT_EQ(asked_starts(portal, 10), starts_of({periods[1], periods[3]}));
    int queries_since = 0;
    for (const vex_test::demo_portal_request& r : portal.requests().mid(before))
        queries_since += r.load_process > 0;
    EXPECT_EQ(queries_since, 2);
    lines = log_lines(*window);
    EXPECT_EQ(lines.last(), run_summary_line({9, 0, expected}));
    EXPECT_TRUE(lines.contains(count_line(periods[1], demo_orders_in(periods[1]))));
    EXPECT_TRUE(lines.contains(count_line(periods[3], demo_orders_in(periods[3]))));
    EXPECT_EQ(vex_test::run_order_total(vex_test::desk_run(window->desk)), expected);
    EXPECT_EQ(window->order_count_label->label_text(), QStringLiteral("工单数：%1").arg(expected));
    EXPECT_FALSE(retry->isEnabled());

    // The journal keeps each period's latest outcome.
    window.reset();
    EXPECT_EQ(journalled_periods(folder.path()), 9);
    EXPECT_EQ(journal_value(folder.path(),
                            QStringLiteral("SELECT COUNT(*) FROM periods WHERE count IS NULL"))
                  .toInt(),
              0);
}

constexpr int periods_before_the_kill = 3;

// Started by the case below in a process of its own: signs in with the
// session it is given, starts the run and, once a few periods are answered,
// pauses for a day, until it is killed.
TEST(SurvivingRunChild, runs_until_it_is_killed)
{
    const QString folder = qEnvironmentVariable("VEXMIRA_SURVIVING_FOLDER");
    const QString cookie = qEnvironmentVariable("VEXMIRA_SURVIVING_COOKIE");
    if (folder.isEmpty() || cookie.isEmpty())
        GTEST_SKIP() << "run by a_run_killed_midway_goes_on_in_the_next_process";
    rg_my_main_window window(folder);
    vex_test::desk_run(window.desk).pause_ms = 1;
    ASSERT_TRUE(window.create_window());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.window()));
    ASSERT_TRUE(capture(window, cookie));
    int answered = 0;
    QObject::connect(&vex_test::desk_run(window.desk), &rg_search_run::period_answered, &window,
                     [&] {
                         if (++answered == periods_before_the_kill)
                             vex_test::desk_run(window.desk).pause_ms = 24 * 3600 * 1000;
                     });
    choose_february_to_march(window);
    window.search_button->click();
    (void)QTest::qWaitFor([] { return false; }, 24 * 3600 * 1000);
    FAIL() << "was not killed";
}

TEST_F(SurvivingRun, a_run_killed_midway_goes_on_in_the_next_process)
{
    vex_test::demo_portal_process portal;
    ASSERT_TRUE(portal.started()) << portal.error().toStdString();
    ASSERT_TRUE(vex_test::write_config_ini(folder.path(), {portal.base_url()}));
    const QString cookie = sign_in_over_http(portal);
    ASSERT_TRUE(cookie.contains(QStringLiteral("ASSSESSION="))) << cookie.toStdString();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("VEXMIRA_SURVIVING_FOLDER"), folder.path());
    env.insert(QStringLiteral("VEXMIRA_SURVIVING_COOKIE"), cookie);
    QProcess first;
    first.setProcessEnvironment(env);
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    // Should this test die, the child goes with it.
    first.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    first.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=SurvivingRunChild.*")});
    ASSERT_TRUE(first.waitForStarted(page_wait_ms));
    // Killed only once the journal holds the answered periods, while the run pauses.
    const bool journalled = QTest::qWaitFor(
        [&] {
            return first.state() != QProcess::Running ||
                   journalled_periods(folder.path()) == periods_before_the_kill;
        },
        page_wait_ms * 5);
    ASSERT_EQ(first.state(), QProcess::Running) << "the first process ended by itself";
    ASSERT_TRUE(journalled);
    ::kill(pid_t(first.processId()), SIGKILL);
    ASSERT_TRUE(first.waitForFinished(page_wait_ms));
    EXPECT_EQ(first.exitStatus(), QProcess::CrashExit);
    const QStringList asked_first = asked_starts(portal, 1);
    ASSERT_EQ(asked_first.size(), periods_before_the_kill);

    // The next start, in this process, in the same folder.
    std::unique_ptr<rg_my_main_window> window = open_window(portal);
    ASSERT_TRUE(window);
    QAction* go_on = menu_action(*window, "go_on_action");
    ASSERT_NE(go_on, nullptr);
    EXPECT_EQ(go_on->text(), QStringLiteral("继续上次检索(&G)"));
    const QStringList periods = build_period_list(2024, 2, 2024, 3, 7);
    int counted_first = 0;
    for (int i = 0; i < periods_before_the_kill; ++i)
        counted_first += demo_orders_in(periods[i]);
    const QString unfinished = QStringLiteral("> 上次检索未完成：2024年2月 至 2024年3月，每周期 7 "
                                              "天，已检索 %1 / 9 个周期，工单数 %2")
                                   .arg(periods_before_the_kill)
                                   .arg(counted_first);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return log_lines(*window).contains(unfinished); }, page_wait_ms))
        << window->log_box->toPlainText().toStdString();
    EXPECT_FALSE(go_on->isEnabled()) << "enabled before anyone is signed in";
    ASSERT_TRUE(capture(*window, cookie));
    ASSERT_TRUE(go_on->isEnabled());

    go_on->trigger();
    ASSERT_TRUE(wait_for_run_end(*window));
    const int expected = february_to_march_orders();
    EXPECT_EQ(log_lines(*window).last(), run_summary_line({9, 0, expected}));
    EXPECT_EQ(period_texts(vex_test::desk_run(window->desk).periods()), periods);
    // 工单数 agrees with the summary: the first process's periods are in it too.
    EXPECT_EQ(vex_test::run_order_total(vex_test::desk_run(window->desk)), expected);
    EXPECT_EQ(window->order_count_label->label_text(), QStringLiteral("工单数：%1").arg(expected));
    EXPECT_EQ(asked_starts(portal, 1), starts_of(periods));
    EXPECT_FALSE(go_on->isEnabled());
    // One nd for each process's queries, a new one for the rest.
    QSet<QString> nds_first, nds_next;
    for (const vex_test::demo_portal_request& r : portal.requests()) {
        if (r.load_process > 0)
            (r.load_process <= periods_before_the_kill ? nds_first : nds_next)
                << form_value(r, "nd");
    }
    EXPECT_EQ(nds_first.size(), 1);
    EXPECT_EQ(nds_next.size(), 1);
    EXPECT_FALSE(nds_first.intersects(nds_next));

    // The journal holds one run, whole and ended.
    window.reset();
    EXPECT_EQ(journal_value(folder.path(), QStringLiteral("SELECT COUNT(*) FROM runs")).toInt(), 1);
    EXPECT_EQ(journal_value(folder.path(), QStringLiteral("SELECT end_state FROM runs")).toString(),
              QStringLiteral("finished"));
    EXPECT_EQ(journalled_periods(folder.path()), 9);
    EXPECT_EQ(
        journal_value(folder.path(), QStringLiteral("SELECT SUM(count) FROM periods")).toInt(),
        expected);
}

TEST_F(SurvivingRun, a_journal_that_cannot_be_written_is_told_once_and_the_run_goes_on)
{
    vex_test::demo_portal_process portal;
    ASSERT_TRUE(portal.started()) << portal.error().toStdString();
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("runs.db")));
    std::unique_ptr<rg_my_main_window> window = open_window(portal);
    ASSERT_TRUE(window);
    ASSERT_TRUE(capture(*window, sign_in_over_http(portal)));
    const auto journal_lines = [&] {
        QStringList found;
        for (const QString& line : log_lines(*window)) {
            if (line.startsWith(QStringLiteral("> 检索记录无法保存（")) &&
                line.endsWith(QStringLiteral("），检索照常进行")))
                found << line;
        }
        return found;
    };

    choose_february_to_march(*window);
    window->search_button->click();
    ASSERT_TRUE(wait_for_run_end(*window));
    const int expected = february_to_march_orders();
    EXPECT_EQ(log_lines(*window).last(), run_summary_line({9, 0, expected}));
    EXPECT_EQ(window->order_count_label->label_text(), QStringLiteral("工单数：%1").arg(expected));
    EXPECT_EQ(window->progress_label->label_text(), QStringLiteral("> 检索结束"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !journal_lines().isEmpty(); }, page_wait_ms))
        << window->log_box->toPlainText().toStdString();
    EXPECT_EQ(journal_lines().size(), 1) << window->log_box->toPlainText().toStdString();
    EXPECT_EQ(asked_starts(portal, 1),
              starts_of(period_texts(vex_test::desk_run(window->desk).periods())));
}

} // namespace
