#include "app/main_window.h"
#include "app/startup.h"
#include "login/portal_session.h"
#include "platform/http_client.h"
#include "search/tallies.h"
#include "tests/support/config_ini.h"
#include "tests/support/scripted_server.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

using vex_test::scripted_request;
using vex_test::scripted_response;
using vex_test::scripted_server;

namespace {

QByteArray records(int n)
{
    return "{\"total\":\"1\",\"records\":\"" + QByteArray::number(n) +
           "\",\"page\":\"1\",\"rows\":[]}";
}

// A main window on its own config.ini that points at a scripted portal.
struct portal_window : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(vex_test::write_config_ini(folder.path(), {server.url(QString())}));
        rg_portal_session::instance() = rg_portal_session{};
        window = std::make_unique<rg_my_main_window>(folder.path());
        window->search_pause_ms = 1;
        ASSERT_TRUE(window->create_window());
    }
    void TearDown() override { window.reset(); }

    void choose(const char* start_year, const char* start_month, const char* end_year,
                const char* end_month, const char* days)
    {
        window->start_year_list->setCurrentText(QString::fromLatin1(start_year));
        window->start_month_list->setCurrentText(QString::fromLatin1(start_month));
        window->end_year_list->setCurrentText(QString::fromLatin1(end_year));
        window->end_month_list->setCurrentText(QString::fromLatin1(end_month));
        window->period_days_list->setCurrentText(QString::fromLatin1(days));
    }
    QStringList log_lines() const
    {
        QStringList lines = window->log_box->toPlainText().split(u'\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }
    QString text(rg_label* label) const { return label->label_text(); }

    QTemporaryDir folder;
    scripted_server server;
    std::unique_ptr<rg_my_main_window> window;
};

struct seen_at_request {
    QString progress_count;
    QString progress;
    int bar = 0;
    bool search_enabled = true;
};

TEST_F(portal_window, one_month_run_walks_five_periods_with_progress_and_total)
{
    // While a query is under way the UI thread is blocked in it, so the
    // server thread may read what the window shows at that moment.
    std::mutex m;
    std::vector<seen_at_request> seen;
    const int counts[] = {3, 0, 7, 1, 2};
    server.set_responder([&](const scripted_request& r) -> std::optional<scripted_response> {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back({window->progress_count_label->label_text(),
                        window->progress_label->label_text(), window->progress_bar->value(),
                        window->search_button->isEnabled()});
        return scripted_response::reply(200, records(counts[r.index]));
    });
    choose("2024", "1", "2024", "1", "7");
    window->run_search();

    ASSERT_EQ(server.request_count(), 5);
    const char* periods[] = {"2024年1月1日 - 2024年1月8日", "2024年1月8日 - 2024年1月15日",
                             "2024年1月15日 - 2024年1月22日", "2024年1月22日 - 2024年1月29日",
                             "2024年1月29日 - 2024年1月31日"};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].progress_count, QStringLiteral("%1 / 5").arg(i + 1));
        EXPECT_EQ(seen[i].progress, QStringLiteral("> ") + QString::fromUtf8(periods[i]));
        EXPECT_EQ(seen[i].bar, i + 1);
        EXPECT_FALSE(seen[i].search_enabled);
    }
    EXPECT_EQ(text(window->total_label), QStringLiteral("总数据：5"));
    EXPECT_EQ(text(window->order_count_label), QStringLiteral("工单数：13"));
    EXPECT_EQ(text(window->progress_label), QStringLiteral("> 检索结束"));
    EXPECT_EQ(text(window->progress_count_label), QStringLiteral("5 / 5"));
    EXPECT_EQ(window->progress_bar->maximum(), 5);
    EXPECT_EQ(window->progress_bar->value(), 5);
    EXPECT_TRUE(window->search_button->isEnabled());
    // Show-all off: the period with no orders writes no line.
    EXPECT_EQ(log_lines(), (QStringList{count_line(QString::fromUtf8(periods[0]), 3),
                                        count_line(QString::fromUtf8(periods[2]), 7),
                                        count_line(QString::fromUtf8(periods[3]), 1),
                                        count_line(QString::fromUtf8(periods[4]), 2),
                                        run_summary_line({5, 0, 13})}));

    // Every query of the run carries the same nd and goes to the service path.
    const auto requests = server.requests();
    const QByteArray nd = requests[0].body.mid(17, requests[0].body.indexOf('&', 17) - 17);
    EXPECT_FALSE(nd.isEmpty());
    for (const scripted_request& r : requests) {
        EXPECT_EQ(r.target, "/ass/outerOrder/load-process");
        EXPECT_TRUE(r.body.startsWith("_search=false&nd=" + nd + "&"));
    }
    EXPECT_EQ(server.connection_count(), 1);

    // A second run adds to the total of the first.
    server.set_responder({});
    server.set_default(scripted_response::reply(200, records(5)));
    choose("2024", "2", "2024", "2", "7");
    window->run_search();
    EXPECT_EQ(text(window->order_count_label), QStringLiteral("工单数：33"));
    EXPECT_EQ(text(window->total_label), QStringLiteral("总数据：4"));
    EXPECT_NE(server.requests()[5].body.mid(17, nd.size()), nd);
}

TEST_F(portal_window, show_all_and_failures_write_lines_in_period_order)
{
    server.set_responder([](const scripted_request& r) -> std::optional<scripted_response> {
        if (r.body.contains("startTimefilterTypeSeparatorlike=2024-02-08"))
            return scripted_response::reply(502, "bad gateway");
        // libcurl asks once more on a new connection when a kept-open one
        // dies before answering; this period fails on every connection.
        if (r.body.contains("startTimefilterTypeSeparatorlike=2024-02-15"))
            return scripted_response::close_before_status();
        return scripted_response::reply(200, records(0));
    });
    window->show_all_check->setChecked(true);
    choose("2024", "2", "2024", "2", "7");
    window->run_search();
    const QString p1 = QStringLiteral("2024年2月1日 - 2024年2月8日");
    const QString p2 = QStringLiteral("2024年2月8日 - 2024年2月15日");
    const QString p3 = QStringLiteral("2024年2月15日 - 2024年2月22日");
    const QString p4 = QStringLiteral("2024年2月22日 - 2024年2月29日");
    EXPECT_EQ(log_lines(),
              (QStringList{count_line(p1, 0), failure_line(502, p2), failure_line(0, p3),
                           count_line(p4, 0), run_summary_line({2, 2, 0})}));
    EXPECT_EQ(text(window->order_count_label), QStringLiteral("工单数：0"));

    // "清空" empties only the log.
    window->clear_button->click();
    EXPECT_TRUE(window->log_box->toPlainText().isEmpty());
    EXPECT_EQ(text(window->total_label), QStringLiteral("总数据：4"));
    EXPECT_EQ(text(window->progress_count_label), QStringLiteral("4 / 4"));
    EXPECT_EQ(text(window->progress_label), QStringLiteral("> 检索结束"));
    EXPECT_EQ(window->progress_bar->value(), 4);
}

TEST_F(portal_window, an_empty_period_list_sends_nothing)
{
    choose("2024", "5", "2024", "3", "3");
    window->search_button->setEnabled(true);
    window->run_search();
    EXPECT_EQ(server.request_count(), 0);
    EXPECT_EQ(text(window->total_label), QStringLiteral("总数据：0"));
    EXPECT_EQ(text(window->progress_label), QStringLiteral("> 检索结束"));
    EXPECT_EQ(text(window->progress_count_label), QStringLiteral("- / -"));
    EXPECT_TRUE(window->period_list.isEmpty());
    EXPECT_TRUE(window->search_button->isEnabled());
    EXPECT_EQ(window->progress_bar->value(), 0);
    EXPECT_EQ(log_lines(), QStringList{run_summary_line({})});
}

// The portal's session ended in the middle of the run: its queries are sent
// to the login page, which answers 200 with HTML.
TEST_F(portal_window, a_page_instead_of_json_fails_and_the_session_is_asked_after_the_run)
{
    const QByteArray login_page =
        "<!DOCTYPE html><html><body><input id=\"mobile\"><script>window.SESSIONUSERNAME='';"
        "</script></body></html>";
    server.set_responder([&](const scripted_request& r) -> std::optional<scripted_response> {
        if (r.target == "/ass/index/home")
            return scripted_response::reply(200, login_page);
        if (r.body.contains("startTimefilterTypeSeparatorlike=2024-02-01"))
            return scripted_response::reply(200, records(3));
        return scripted_response::redirect(302, "/ass/index/home");
    });
    window->login_group->setTitle(QStringLiteral("演示操作员"));
    window->login_button->setText(QStringLiteral("已登录"));
    choose("2024", "2", "2024", "2", "7");
    window->run_search();

    const QString p1 = QStringLiteral("2024年2月1日 - 2024年2月8日");
    const QStringList lines = log_lines();
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], QStringLiteral("> ") + p1 + QStringLiteral("    -> 3"));
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(lines[i], failure_line(200, window->period_list[i]));
    EXPECT_EQ(lines[4], run_summary_line({1, 3, 3}));
    EXPECT_EQ(text(window->order_count_label), QStringLiteral("工单数：3"));
    EXPECT_EQ(window->order_total, 3);

    // One check, after the last query.
    const std::vector<scripted_request> asked = server.requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().target, "/ass/index/home");
    EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                            [](const scripted_request& r) {
                                return r.target == "/ass/index/home" && r.body.isEmpty();
                            }),
              1 + 3); // the check, and the three redirected queries
    EXPECT_EQ(window->login_group->title(), QStringLiteral("未登录"));
    EXPECT_EQ(window->login_button->text(), QStringLiteral("登录"));
    EXPECT_FALSE(window->search_button->isEnabled());
}

TEST_F(portal_window, failures_that_are_not_pages_ask_no_session_check)
{
    server.set_responder([](const scripted_request& r) -> std::optional<scripted_response> {
        if (r.body.contains("startTimefilterTypeSeparatorlike=2024-02-01"))
            return scripted_response::reply(502, "<html>Bad Gateway</html>");
        if (r.body.contains("startTimefilterTypeSeparatorlike=2024-02-08"))
            return scripted_response::reply(200, "{\"total\":\"1\"}");
        if (r.body.contains("startTimefilterTypeSeparatorlike=2024-02-15"))
            return scripted_response::reply(200);
        return scripted_response::reply(200, records(2));
    });
    window->search_button->setEnabled(true);
    choose("2024", "2", "2024", "2", "7");
    window->run_search();
    EXPECT_EQ(server.request_count(), 4);
    const QStringList lines = log_lines();
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], failure_line(502, window->period_list[0]));
    EXPECT_EQ(lines[1], failure_line(200, window->period_list[1]));
    EXPECT_EQ(lines[2], failure_line(200, window->period_list[2]));
    EXPECT_EQ(lines[3], count_line(window->period_list[3], 2));
    EXPECT_EQ(lines[4], run_summary_line({1, 3, 2}));
    EXPECT_TRUE(window->search_button->isEnabled());
}

TEST_F(portal_window, a_start_during_a_run_is_refused)
{
    server.set_default(scripted_response::reply(200, records(1)));
    window->search_pause_ms = 50;
    choose("2024", "2", "2024", "2", "7");
    int nested_tries = 0;
    QTimer poke;
    QObject::connect(&poke, &QTimer::timeout, [&] {
        if (!window->search_running())
            return;
        ++nested_tries;
        window->test_button->click();
        window->search_button->setEnabled(true);
        window->search_button->click();
    });
    poke.start(10);
    window->run_search();
    poke.stop();
    EXPECT_GT(nested_tries, 0);
    EXPECT_EQ(server.request_count(), 4);
    EXPECT_EQ(text(window->order_count_label), QStringLiteral("工单数：4"));
}

TEST_F(portal_window, closing_the_window_during_the_wait_ends_the_run_at_once)
{
    server.set_default(scripted_response::reply(200, records(2)));
    window->search_pause_ms = 60000;
    choose("2024", "2", "2024", "2", "7");
    QTimer::singleShot(100, [&] { window->window()->close(); });
    QElapsedTimer clock;
    clock.start();
    window->run_search();
    EXPECT_LT(clock.elapsed(), 30000) << "the wait did not end with the window";
    EXPECT_FALSE(window->window_exists());
    EXPECT_EQ(server.request_count(), 1);
    EXPECT_EQ(text(window->progress_label), QStringLiteral("> 2024年2月1日 - 2024年2月8日"));
}

TEST_F(portal_window, closing_the_window_during_a_request_ends_the_run_once_it_returns)
{
    // The close is asked for while the UI thread is blocked in the first query.
    QWidget* form = window->window();
    server.set_responder([form](const scripted_request&) -> std::optional<scripted_response> {
        QMetaObject::invokeMethod(form, &QWidget::close, Qt::QueuedConnection);
        return scripted_response::reply(200, records(4));
    });
    window->search_pause_ms = 60000;
    choose("2024", "2", "2024", "2", "7");
    window->run_search();
    EXPECT_FALSE(window->window_exists());
    EXPECT_EQ(server.request_count(), 1);
    EXPECT_EQ(window->order_total, 4);
}

struct session_case {
    const char* page;
    const char16_t* name; // empty: not signed in
};

TEST_F(portal_window, session_check_reads_the_user_from_the_home_page)
{
    const session_case cases[] = {
        {"<script>window.SESSIONUSERNAME='张三';</script>", u"张三"},
        {"<script>WINDOW.sessionUserName='Li';</script>", u"Li"},
        {"window.SESSIONUSERNAME='';", u""},
        {"window.SESSIONUSERNAME='never closed", u""},
        {"window.SESSIONUSERNAME='O'Brien';", u"O'Brien"},
        {"window.SESSIONUSERNAME='first';window.SESSIONUSERNAME='second';", u"first"},
        {"window.SESSIONUSERNAME=' spaced &amp; ';", u" spaced &amp; "},
        {"<html>no marker</html>", u""},
        {"window.SESSIONUSERNAME='王五';", u"王五"},
    };
    for (const session_case& c : cases) {
        SCOPED_TRACE(c.page);
        server.push(scripted_response::reply(200, QByteArray(c.page)));
        window->check_session();
        const QString name = QString::fromUtf16(c.name);
        if (name.isEmpty()) {
            EXPECT_EQ(window->login_group->title(), QStringLiteral("未登录"));
            EXPECT_EQ(window->login_button->text(), QStringLiteral("登录"));
            EXPECT_FALSE(window->search_button->isEnabled());
        } else {
            EXPECT_EQ(window->login_group->title(), name);
            EXPECT_EQ(window->login_button->text(), QStringLiteral("已登录"));
            EXPECT_TRUE(window->search_button->isEnabled());
        }
    }
    // A page behind an error status is still read.
    server.push(scripted_response::reply(500, "window.SESSIONUSERNAME='err';"));
    window->check_session();
    EXPECT_EQ(window->login_group->title(), QStringLiteral("err"));

    for (const scripted_request& r : server.requests()) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/ass/index/home");
        EXPECT_FALSE(r.has_header("Cookie"));
        EXPECT_FALSE(r.has_header("User-Agent"));
        EXPECT_TRUE(r.body.isEmpty());
    }
}

// The home page is read as far as the size bound: what lies past it is
// never seen, and a huge page ends the request as soon as the bound is met.
TEST_F(portal_window, session_check_reads_the_home_page_up_to_the_size_bound)
{
    const QByteArray padding(2 * http_body_limit, ' ');
    const struct {
        const char* name;
        QByteArray page;
        const char16_t* user;
    } cases[] = {
        {"name before the bound", "window.SESSIONUSERNAME='张三';" + padding, u"张三"},
        {"name past the bound", padding + "window.SESSIONUSERNAME='张三';", u"未登录"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.push(scripted_response::reply(200, c.page));
        QElapsedTimer clock;
        clock.start();
        window->check_session();
        EXPECT_LT(clock.elapsed(), 10000);
        EXPECT_EQ(window->login_group->title(), QString::fromUtf16(c.user));
    }
}

TEST_F(portal_window, each_capture_leads_to_exactly_one_session_check)
{
    server.set_default(scripted_response::reply(200, "window.SESSIONUSERNAME='op';"));
    QEvent activate(QEvent::WindowActivate);

    QApplication::sendEvent(window->window(), &activate);
    EXPECT_EQ(server.request_count(), 0);

    rg_portal_session& session = rg_portal_session::instance();
    session.captured_cookie = QStringLiteral("ASSSESSION=abc; lang=zh-CN");
    session.captured_user_agent = QStringLiteral("Agent/1.0");
    session.session_captured = true;
    QApplication::sendEvent(window->window(), &activate);
    QApplication::sendEvent(window->window(), &activate);
    ASSERT_EQ(server.request_count(), 1);
    EXPECT_FALSE(session.session_captured);
    const scripted_request r = server.requests()[0];
    EXPECT_EQ(r.header("Cookie"), "ASSSESSION=abc; lang=zh-CN");
    EXPECT_EQ(r.header("User-Agent"), "Agent/1.0");
    EXPECT_EQ(window->request_header_lines, QStringList{QStringLiteral("User-Agent: Agent/1.0")});
    EXPECT_TRUE(window->search_button->isEnabled());

    // The order-count queries carry the same session.
    server.set_default(scripted_response::reply(200, records(1)));
    choose("2024", "2", "2024", "2", "7");
    window->run_search();
    for (const scripted_request& q : server.requests()) {
        EXPECT_EQ(q.header("Cookie"), "ASSSESSION=abc; lang=zh-CN");
        EXPECT_EQ(q.header("User-Agent"), "Agent/1.0");
    }

    // Signed out since: the next capture puts the window back to "未登录".
    server.set_default(scripted_response::reply(200, "window.SESSIONUSERNAME='';"));
    session.session_captured = true;
    QApplication::sendEvent(window->window(), &activate);
    EXPECT_EQ(window->login_group->title(), QStringLiteral("未登录"));
    EXPECT_FALSE(window->search_button->isEnabled());
}

void run_program_and_close_during_a_wait()
{
    QTimer::singleShot(0, [] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* test_button = top->findChild<QPushButton*>(QStringLiteral("test_button"));
            if (!test_button)
                continue;
            QTimer::singleShot(300, top, [top] { top->close(); });
            // Starts a run on the hidden button: the portal of a bare install
            // is unreachable here, so the first period fails and the run waits.
            test_button->click();
            std::fprintf(stderr, "run returned\n");
        }
    });
    std::exit(run_application());
}

TEST(program_end, closing_the_main_window_during_a_run_exits_with_code_zero)
{
    EXPECT_EXIT(run_program_and_close_during_a_wait(), ::testing::ExitedWithCode(0),
                "run returned");
}

} // namespace
