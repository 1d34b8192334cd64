// Whole journeys: the real windows offscreen, the real engine, the demo portal.
#include "app/main_window.h"
#include "config/config_file.h"
#include "tests/support/captured_session.h"
#include "platform/ui/browser_engine.h"
#include "platform/data_protection.h"
#include "search/tallies.h"
#include "tests/e2e/journey_support.h"
#include "tests/support/hang_guard.h"
#include "tests/support/browser_test_helpers.h"
#include "tests/support/password_waits.h"
#include "tests/support/config_ini.h"
#include "tests/support/demo_portal_process.h"
#include "tests/support/desk_seam.h"

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>

#include <gtest/gtest.h>

namespace {

TEST(Journey, operator_signs_in_through_the_page_and_counts_two_months)
{
    if (!QDir::home().path().contains(QStringLiteral("vexmira-keyring")))
        GTEST_SKIP() << "needs the throw-away keyring of scripts/with-keyring";
    vex_test::demo_portal_process portal;
    ASSERT_TRUE(portal.started()) << portal.error().toStdString();
    QTemporaryDir folder;
    ASSERT_TRUE(vex_test::write_config_ini(folder.path(), {portal.base_url(), QStringLiteral("1"),
                                                           QStringLiteral("13800000000"),
                                                           QStringLiteral("demo123")}));
    rg_my_main_window window(folder.path());
    vex_test::desk_run(window.desk).pause_ms = 1;
    ASSERT_TRUE(window.create_window());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.window()));

    // "登录" opens the login window on the portal's login page.
    window.login_button->click();
    QWidget* login = window.login_window.window();
    auto* view = child<rg_browser_view>(login, "browser_view");
    ASSERT_NE(view, nullptr);
    QSignalSpy loads(view, &rg_browser_view::load_finished);
    ASSERT_TRUE(loads.wait(page_wait_ms));
    window.login_button->click(); // a second press opens nothing new
    EXPECT_EQ(window.login_window.window(), login);

    // Quick fill from the stored plain password, then the page's own button.
    QTest::mouseClick(child<QPushButton>(login, "quick_fill_button"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return vex_test::read_config_ini(folder.path())
                .contains(QStringLiteral("protected:v1:"));
        },
        page_wait_ms));
    loads.clear();
    view->run_script(QStringLiteral("document.getElementById('login').click();"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return page_cookie_text(*view).contains(QStringLiteral("ASSSESSION=")); },
        page_wait_ms))
        << "the quick-filled account did not sign in";
    const QString user_agent = view->user_agent();

    // Closing hands the session over; the main window takes it when it is active again.
    login->close();
    ASSERT_FALSE(window.login_window.window_exists());
    window.window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.search_button->isEnabled(); }, page_wait_ms));
    EXPECT_EQ(window.login_group->title(), QStringLiteral("演示操作员"));
    EXPECT_EQ(window.login_button->text(), QStringLiteral("已登录"));

    // 2024/2 to 2024/3, seven days a period.
    window.start_year_list->setCurrentText(QStringLiteral("2024"));
    window.start_month_list->setCurrentText(QStringLiteral("2"));
    window.end_year_list->setCurrentText(QStringLiteral("2024"));
    window.end_month_list->setCurrentText(QStringLiteral("3"));
    window.period_days_list->setCurrentText(QStringLiteral("7"));
    const int before = portal.requests().size();
    window.search_button->click();
    ASSERT_TRUE(wait_for_run_end(window));

    const int expected = demo_orders_between(QDateTime(QDate(2024, 2, 1), QTime(0, 0)),
                                             QDateTime(QDate(2024, 3, 31), QTime(23, 59, 59)));
    EXPECT_EQ(vex_test::run_order_total(vex_test::desk_run(window.desk)), expected);
    EXPECT_EQ(window.order_count_label->label_text(), QStringLiteral("工单数：%1").arg(expected));
    EXPECT_EQ(window.total_label->label_text(), QStringLiteral("总数据：9"));
    EXPECT_EQ(window.progress_label->label_text(), QStringLiteral("> 检索结束"));

    // Each period with orders has its count line, holding the count the rule
    // gives for its instants ("显示所有" is off, so the quiet 15th to 22nd has
    // none), then the run's summary.
    QStringList wanted;
    int line_sum = 0;
    for (const rg_period& value : vex_test::desk_run(window.desk).periods()) {
        const QString& period = value.text;
        const QStringList days = period.split(QStringLiteral(" - "));
        const QDate first = QDate::fromString(days[0], QStringLiteral("yyyy年M月d日"));
        const QDate end = QDate::fromString(days[1], QStringLiteral("yyyy年M月d日"));
        const bool month_end = end.day() == end.daysInMonth();
        const int count =
            demo_orders_between(QDateTime(first, QTime(0, 0)),
                                QDateTime(end, month_end ? QTime(23, 59, 59) : QTime(0, 0)));
        if (count > 0)
            wanted << count_line(period, count);
        line_sum += count;
    }
    EXPECT_EQ(wanted.size(), 7);
    wanted << run_summary_line({9, 0, expected});
    EXPECT_EQ(window.log_box->toPlainText().split(u'\n', Qt::SkipEmptyParts), wanted);
    EXPECT_EQ(line_sum, expected);

    const QList<vex_test::demo_portal_request> all = portal.requests();
    QSet<int> connections;
    QSet<QByteArray> nds;
    int queries = 0;
    for (int i = before; i < all.size(); ++i) {
        const vex_test::demo_portal_request& r = all[i];
        if (r.path != "/ass/outerOrder/load-process")
            continue;
        ++queries;
        connections.insert(r.connection);
        EXPECT_EQ(r.method, "POST");
        EXPECT_TRUE(r.body.startsWith("_search=false&nd="));
        EXPECT_TRUE(r.body.endsWith("&grid_filter_offlinePayfilterTypeSeparatorlike="));
        EXPECT_EQ(r.body.count('&'), 18);
        const qsizetype nd_end = r.body.indexOf('&', 17);
        nds.insert(r.body.mid(17, nd_end - 17));
        EXPECT_TRUE(r.header("Cookie").contains("ASSSESSION="));
        EXPECT_EQ(r.header("Cookie"), vex_test::desk_session(window.desk).captured_cookie.toUtf8());
        EXPECT_EQ(r.header("User-Agent"), user_agent.toUtf8());
        EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    }
    EXPECT_EQ(queries, 9);
    EXPECT_EQ(nds.size(), 1);
    EXPECT_EQ(connections.size(), 1) << "the queries did not share one kept-open connection";

    // The password stays in the file only in its protected form.
    const QString ini = vex_test::read_config_ini(folder.path());
    EXPECT_FALSE(ini.contains(QStringLiteral("demo123")));
    EXPECT_TRUE(ini.contains(QStringLiteral("Password=protected:v1:")));
}

// Signs in with the demo account through the login page and counts 2024/2 in
// seven-day periods; the portal, the folder and the logging rules come from
// the parent case below.
TEST(JourneyChild, a_faulty_journey_with_every_diagnostic_on)
{
    const QString portal_url = qEnvironmentVariable("VEXMIRA_JOURNEY_PORTAL");
    const QString folder = qEnvironmentVariable("VEXMIRA_JOURNEY_FOLDER");
    if (portal_url.isEmpty() || folder.isEmpty())
        GTEST_SKIP() << "run by diagnostics_of_a_faulty_journey_hold_no_secret";
    ASSERT_TRUE(vex_test::write_config_ini(folder, {portal_url, QStringLiteral("1"),
                                                    QStringLiteral("13800000000"),
                                                    QStringLiteral("demo123")}));
    rg_my_main_window window(folder);
    vex_test::desk_run(window.desk).pause_ms = 1;
    ASSERT_TRUE(window.create_window());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.window()));

    const auto open_login = [&]() -> rg_browser_view* {
        window.login_button->click();
        auto* view = child<rg_browser_view>(window.login_window.window(), "browser_view");
        if (!view)
            return nullptr;
        QSignalSpy loads(view, &rg_browser_view::load_finished);
        return loads.wait(page_wait_ms) ? view : nullptr;
    };
    const auto close_login_and_wait_for_the_check = [&] {
        window.login_window.window()->close();
        return vex_test::desk_session_check_pending(window.desk) &&
               QTest::qWaitFor([&] { return !vex_test::desk_session_check_pending(window.desk); },
                               page_wait_ms);
    };

    // Closed before signing in: the session check finds nobody.
    ASSERT_NE(open_login(), nullptr);
    ASSERT_TRUE(close_login_and_wait_for_the_check());
    EXPECT_FALSE(window.search_button->isEnabled());

    rg_browser_view* view = open_login();
    ASSERT_NE(view, nullptr);
    QTest::mouseClick(child<QPushButton>(window.login_window.window(), "quick_fill_button"),
                      Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return vex_test::read_config_ini(folder).contains(QStringLiteral("protected:v1:")); },
        page_wait_ms));
    view->run_script(QStringLiteral("document.getElementById('login').click();"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return page_cookie_text(*view).contains(QStringLiteral("ASSSESSION=")); },
        page_wait_ms));
    ASSERT_TRUE(close_login_and_wait_for_the_check());
    ASSERT_TRUE(window.search_button->isEnabled());

    // The portal drops the second period's query, and libcurl's one retry.
    choose_months_of_2024(window, "2", "2");
    window.search_button->click();
    ASSERT_TRUE(wait_for_run_end(window));
    EXPECT_TRUE(window.log_box->toPlainText().contains(
        failure_line(0, vex_test::desk_run(window.desk).periods()[1].text)));

    // A damaged protected password, and a config.ini that cannot be written.
    QTemporaryDir damaged;
    ASSERT_TRUE(vex_test::write_config_ini(damaged.path(),
                                           {portal_url, std::nullopt, QStringLiteral("13800000000"),
                                            QStringLiteral("protected:v1:ZGFtYWdlZA==")}));
    EXPECT_EQ(vex_test::read_password_and_wait(rg_PeiZhiWenJian2(damaged.path())), QString());
    QTemporaryDir unwritable;
    ASSERT_TRUE(QDir(unwritable.path()).mkdir(QStringLiteral("config.ini")));
    EXPECT_FALSE(rg_PeiZhiWenJian2(unwritable.path()).write_zoom_factor(1.5));
}

// Every category on through a journey with faults: the lines appear, and none
// holds the password, the mobile number, the user's name, the session cookie
// or the protected password.
TEST(Journey, diagnostics_of_a_faulty_journey_hold_no_secret)
{
    if (!QDir::home().path().contains(QStringLiteral("vexmira-keyring")))
        GTEST_SKIP() << "needs the throw-away keyring of scripts/with-keyring";
    vex_test::demo_portal_process portal({QStringLiteral("--fault"), QStringLiteral("2=drop"),
                                          QStringLiteral("--fault"), QStringLiteral("3=drop")});
    ASSERT_TRUE(portal.started()) << portal.error().toStdString();
    QTemporaryDir folder;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("vexmira.*=true"));
    env.insert(QStringLiteral("VEXMIRA_JOURNEY_PORTAL"), portal.base_url());
    env.insert(QStringLiteral("VEXMIRA_JOURNEY_FOLDER"), folder.path());
    QProcess journey;
    journey.setProcessEnvironment(env);
    journey.setProcessChannelMode(QProcess::MergedChannels);
    journey.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--gtest_filter=JourneyChild.*")});
    ASSERT_TRUE(journey.waitForFinished(page_wait_ms * 3));
    const QByteArray output = journey.readAll();
    ASSERT_EQ(journey.exitCode(), 0) << output.toStdString();
    ASSERT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();

    for (const char* line : {"vexmira.portal: session check", "vexmira.http: transfer failed",
                             "vexmira.keyring: a protected text is damaged",
                             "vexmira.config: the stored password", "vexmira.config: writing"}) {
        EXPECT_TRUE(output.contains(line)) << line << "\n" << output.toStdString();
    }

    QList<QByteArray> secrets = {"demo123", "13800000000", QStringLiteral("演示操作员").toUtf8()};
    for (const vex_test::demo_portal_request& r : portal.requests()) {
        for (const QByteArray& pair : r.header("Cookie").split(';')) {
            const QByteArray value = pair.mid(pair.indexOf('=') + 1).trimmed();
            if (!value.isEmpty())
                secrets << value;
        }
    }
    ASSERT_GT(secrets.size(), 3) << "no request carried the session cookie";
    const QString ini = vex_test::read_config_ini(folder.path());
    const qsizetype sealed = ini.indexOf(QStringLiteral("protected:v1:"));
    ASSERT_GE(sealed, 0);
    secrets << ini.mid(sealed).section(u'\r', 0, 0).toUtf8();
    for (const QByteArray& secret : secrets)
        EXPECT_FALSE(output.contains(secret)) << secret.toStdString();
}

// The real program under Xvfb: it starts, shows its window, and Esc ends it.
TEST(Journey, the_program_under_xvfb_shows_its_window_and_esc_ends_it)
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    const QString xwininfo = QStandardPaths::findExecutable(QStringLiteral("xwininfo"));
    if (xvfb.isEmpty() || xdotool.isEmpty() || xwininfo.isEmpty())
        GTEST_SKIP() << "needs Xvfb, xdotool and xwininfo";
    QProcess server;
    server.setProgram(xvfb);
    // -noreset: the server resets when its last set-up client leaves, and
    // drops the clients still connecting. Each xdotool below comes and goes
    // while the program may be connecting; a reset would close the program's
    // connection before its window ever showed.
    server.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"),
                         QStringLiteral("-screen"), QStringLiteral("0"),
                         QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                         QStringLiteral("tcp"), QStringLiteral("-noreset")});
    server.start();
    ASSERT_TRUE(server.waitForReadyRead(vex_test::hang_guard_ms));
    const QString display = QLatin1Char(':') + QString::fromLatin1(server.readLine().trimmed());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QProcess program;
    program.setProcessEnvironment(env);
    // A copy of its own: config.ini and runs.db beside it are then the test's,
    // not those of the build's program.
    const QTemporaryDir install;
    const QString copy = QDir(install.path()).filePath(QStringLiteral("vexmira"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VEXMIRA_PROGRAM_PATH), copy));
    program.start(copy, {});
    ASSERT_TRUE(program.waitForStarted());

    auto run = [&](const QString& tool, const QStringList& args) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(tool, args);
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput());
    };
    QString id;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            id = run(xdotool, {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                               QStringLiteral("--name"), QStringLiteral("^Vexmira V2.21$")})
                     .section(u'\n', 0, 0)
                     .trimmed();
            return !id.isEmpty();
        },
        vex_test::hang_guard_ms));
    const QString info = run(xwininfo, {QStringLiteral("-id"), id});
    EXPECT_TRUE(info.contains(QStringLiteral("Width: 975"))) << info.toStdString();
    EXPECT_TRUE(info.contains(QStringLiteral("Height: 504"))) << info.toStdString();

    run(xdotool, {QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
    run(xdotool, {QStringLiteral("key"), QStringLiteral("--window"), id, QStringLiteral("Escape")});
    ASSERT_TRUE(program.waitForFinished(vex_test::hang_guard_ms)) << "Esc did not end the program";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    server.terminate();
    server.waitForFinished(5000);
}

} // namespace
