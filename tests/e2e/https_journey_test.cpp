// Whole journeys against the demo portal over https, its authority named by
// CaFile: the real windows offscreen, the real engine, the real client.
#include "app/main_window.h"
#include "config/config_file.h"
#include "tests/support/captured_session.h"
#include "platform/ui/browser_engine.h"
#include "search/tallies.h"
#include "tests/e2e/journey_support.h"
#include "tests/support/browser_test_helpers.h"
#include "tests/support/config_ini.h"
#include "tests/support/demo_portal_process.h"
#include "tests/support/tls_listener.h"
#include "tests/support/desk_seam.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>

#include <gtest/gtest.h>

#include <memory>

namespace {

class HttpsJourney : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(certificates.made()) << certificates.error().toStdString();
        ASSERT_TRUE(folder.isValid());
    }

    void start_portal(const char* certificate)
    {
        portal = std::make_unique<vex_test::demo_portal_process>(QStringList{
            QStringLiteral("--tls"), certificates.path(QString::fromLatin1(certificate)),
            certificates.path(QStringLiteral("server.key"))});
        ASSERT_TRUE(portal->started()) << portal->error().toStdString();
    }

    // CaFile relative to config.ini's folder, as an operator would write it.
    void write_config(bool with_ca_file)
    {
        QDir(folder.path()).mkdir(QStringLiteral("tls"));
        ASSERT_TRUE(QFile::copy(certificates.path(QStringLiteral("ca.pem")),
                                QDir(folder.path()).filePath(QStringLiteral("tls/ca.pem"))) ||
                    QFile::exists(QDir(folder.path()).filePath(QStringLiteral("tls/ca.pem"))));
        vex_test::config_ini values;
        values.portal_url = portal->base_url();
        values.zoom_factor = QStringLiteral("1");
        if (with_ca_file)
            values.ca_file = QStringLiteral("tls/ca.pem");
        ASSERT_TRUE(vex_test::write_config_ini(folder.path(), values));
    }

    void choose_months(rg_my_main_window& window, const char* start, const char* end)
    {
        window.start_year_list->setCurrentText(QStringLiteral("2024"));
        window.start_month_list->setCurrentText(QString::fromLatin1(start));
        window.end_year_list->setCurrentText(QStringLiteral("2024"));
        window.end_month_list->setCurrentText(QString::fromLatin1(end));
        window.period_days_list->setCurrentText(QStringLiteral("7"));
    }

    vex_test::test_certificates certificates;
    QTemporaryDir folder;
    std::unique_ptr<vex_test::demo_portal_process> portal;
};

struct refusal_case {
    const char* name;
    const char* certificate;
    bool with_ca_file;
};

// Before the journey that lets server.pem through: once the engine has let a
// certificate through for a host, it does so for the rest of the process.
TEST_F(HttpsJourney, a_certificate_that_does_not_verify_sends_nothing_anywhere)
{
    const std::vector<refusal_case> cases = {
        {"no CaFile", "server.pem", false},
        {"wrong host name", "wrong-host.pem", true},
        {"expired", "expired.pem", true},
        {"unknown authority", "unknown-ca.pem", true},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        start_portal(c.certificate);
        write_config(c.with_ca_file);
        rg_my_main_window window(folder.path());
        vex_test::desk_run(window.desk).pause_ms = 1;
        // A loaded machine may take longer than the check's own limit for the
        // handshake; the reason looked for here is the certificate's.
        window.desk.check_timeout_ms = vex_test::hang_guard_ms;
        ASSERT_TRUE(window.create_window());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.window()));

        // The login window shows the engine's error page.
        window.login_button->click();
        QWidget* login = window.login_window.window();
        auto* view = child<rg_browser_view>(login, "browser_view");
        ASSERT_NE(view, nullptr);
        QSignalSpy loads(view, &rg_browser_view::load_finished);
        ASSERT_TRUE(loads.wait(page_wait_ms));
        EXPECT_FALSE(loads.takeFirst().at(0).toBool());

        login->close();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !vex_test::desk_session_check_pending(window.desk); }, page_wait_ms));
        EXPECT_EQ(window.login_group->title(), QStringLiteral("未登录"));
        EXPECT_FALSE(window.search_button->isEnabled());
        // The check says why, naming the CaFile in use, and says it once.
        const QString ca_file = rg_PeiZhiWenJian2(folder.path()).ca_file_path();
        const QString reason =
            failure_reason_line(rg_transfer_failure::certificate_not_trusted, ca_file);
        EXPECT_EQ(!ca_file.isEmpty() && reason.contains(QDir::toNativeSeparators(ca_file)),
                  c.with_ca_file);
        window.desk.check_session();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !vex_test::desk_session_check_pending(window.desk); }, page_wait_ms));
        EXPECT_EQ(window.log_box->toPlainText().split(u'\n', Qt::SkipEmptyParts),
                  QStringList{reason});
        window.clear_button->click();

        // Were the session taken for signed in, the queries too reach nobody.
        choose_months(window, "2", "2");
        vex_test::desk_sign_in(window.desk);
        window.run_search();
        ASSERT_TRUE(wait_for_run_end(window));
        QStringList lines = window.log_box->toPlainText().split(u'\n', Qt::SkipEmptyParts);
        // Each period fails; the reason follows the first failure, once.
        ASSERT_EQ(lines.size(), 6);
        EXPECT_EQ(lines.takeLast(), run_summary_line({0, 4, 0}));
        EXPECT_EQ(lines.takeAt(1), reason);
        for (int i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i], failure_line(0, vex_test::desk_run(window.desk).periods()[i].text));
        EXPECT_EQ(vex_test::run_order_total(vex_test::desk_run(window.desk)), 0);

        // Neither the engine nor the client sent one request.
        EXPECT_TRUE(portal->requests().isEmpty());
        window.destroy_window();
    }
}

TEST_F(HttpsJourney, operator_signs_in_through_the_page_and_counts_two_months_over_one_connection)
{
    start_portal("server.pem");
    write_config(true);
    rg_my_main_window window(folder.path());
    vex_test::desk_run(window.desk).pause_ms = 1;
    ASSERT_TRUE(window.create_window());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.window()));

    window.login_button->click();
    QWidget* login = window.login_window.window();
    auto* view = child<rg_browser_view>(login, "browser_view");
    ASSERT_NE(view, nullptr);
    QSignalSpy loads(view, &rg_browser_view::load_finished);
    ASSERT_TRUE(loads.wait(page_wait_ms));
    ASSERT_TRUE(loads.takeFirst().at(0).toBool()) << "the portal's page did not load over https";

    view->run_script(QStringLiteral("document.getElementById('mobile').value = '13800000000';"
                                    "document.getElementById('passwd').value = 'demo123';"
                                    "document.getElementById('login').click();"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return page_cookie_text(*view).contains(QStringLiteral("ASSSESSION=")); },
        page_wait_ms))
        << "signing in through the page did not work";
    const QString user_agent = view->user_agent();

    // The main window must lose the focus to the login window to get it back.
    (void)QTest::qWaitForWindowActive(login, page_wait_ms);
    const int before_client = portal->requests().size();
    login->close();
    ASSERT_FALSE(window.login_window.window_exists());
    window.window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.search_button->isEnabled(); }, page_wait_ms))
        << "shown: " << window.login_group->title().toStdString()
        << "; requests since the close: " << portal->requests().size() - before_client;
    EXPECT_EQ(window.login_group->title(), QStringLiteral("演示操作员"));

    choose_months(window, "2", "3");
    window.search_button->click();
    ASSERT_TRUE(wait_for_run_end(window));
    const int expected = demo_orders_between(QDateTime(QDate(2024, 2, 1), QTime(0, 0)),
                                             QDateTime(QDate(2024, 3, 31), QTime(23, 59, 59)));
    EXPECT_EQ(vex_test::run_order_total(vex_test::desk_run(window.desk)), expected);
    EXPECT_EQ(window.progress_label->label_text(), QStringLiteral("> 检索结束"));
    // A count line for each period with orders (the 15th to the 22nd has none),
    // then the run's summary.
    QStringList lines = window.log_box->toPlainText().split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 8);
    EXPECT_EQ(lines.takeLast(), run_summary_line({9, 0, expected}));
    for (const QString& line : lines)
        EXPECT_TRUE(line.startsWith(QStringLiteral("> ")) &&
                    line.contains(QStringLiteral("    -> ")) &&
                    !line.endsWith(QStringLiteral("-> 0")))
            << line.toStdString();

    // The session check and every query: the program's own client, on one
    // TLS connection, with the captured cookie.
    const QList<vex_test::demo_portal_request> all = portal->requests();
    QSet<int> connections;
    int checks = 0, queries = 0;
    for (int i = before_client; i < all.size(); ++i) {
        const vex_test::demo_portal_request& r = all[i];
        SCOPED_TRACE(r.path.toStdString());
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header("User-Agent"), user_agent.toUtf8());
        EXPECT_EQ(r.header("Cookie"), vex_test::desk_session(window.desk).captured_cookie.toUtf8());
        checks += r.path == "/ass/index/home";
        queries += r.path == "/ass/outerOrder/load-process";
        connections.insert(r.connection);
    }
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(queries, 9);
    EXPECT_EQ(connections.size(), 1) << "the run did not keep one TLS connection";
}

} // namespace
