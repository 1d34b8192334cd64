/*
 * Drives the real main window against a scripted HTTP server in the portal's place and checks
 * labels, log, export file and the requests that arrive. PortalWindow gives each test a fresh
 * window whose config.ini names the server, already signed in and with a pause of 1 ms between
 * queries. A test scripts the answers, chooses a range and starts a run; `when` objects act on the
 * UI thread while the run is under way, and held_answers keeps an answer back until the window has
 * been looked at. Responders run off the UI thread, so state shared with them needs care. The
 * ProgramEnd tests instead run the whole program in a child process and judge its exit code and
 * error output.
 */
#include "app/main_window.h"
#include "app/startup.h"
#include "tests/support/captured_session.h"
#include "platform/http_client.h"
#include "search/tallies.h"
#include "tests/support/config_ini.h"
#include "tests/support/hang_guard.h"
#include "tests/support/held_answers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/desk_seam.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QFileDialog>
#include <QMenu>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include <sys/stat.h>

using vex_test::held_answers;
using vex_test::scripted_request;
using vex_test::scripted_response;
using vex_test::scripted_server;

namespace {

// Only "records" varies, and it is the number the run counts as orders; the page total and the
// rows stay the same. records(3) carries "records":"3", a number written as a string.
QByteArray records(int n)
{
    return "{\"total\":\"1\",\"records\":\"" + QByteArray::number(n) +
           "\",\"page\":\"1\",\"rows\":[]}";
}

// Runs `action` once on the UI thread, as soon as `ready` holds; checked
// every few milliseconds by whatever event loop is running.
class when {
  public:
    // Polls instead of waiting, so the test's own event loop stays in charge. The timer's handler
    // captures this, so the object has to stay where it was built; the QTimer member already rules
    // out copying.
    when(std::function<bool()> ready, std::function<void()> action)
        : ready_(std::move(ready)), action_(std::move(action))
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (done_ || !ready_())
                return;
            // Marked done and stopped before the action runs, because the action may spin an event
            // loop of its own in which the timer would otherwise fire again.
            done_ = true;
            timer_.stop();
            action_();
        });
        timer_.start(2);
    }
    // True from the moment the action starts, not once it has returned. Another `when` can use it
    // to go second.
    bool done() const { return done_; }

  private:
    std::function<bool()> ready_;
    std::function<void()> action_;
    QTimer timer_;
    bool done_ = false;
};

// A main window on its own config.ini that points at a scripted portal.
struct PortalWindow : ::testing::Test {
    // The order matters: config.ini must name the server before the window works with the folder,
    // and the sign-in comes after the window has been created.
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(vex_test::write_config_ini(folder.path(), {server.url(QString())}));
        window = std::make_unique<rg_my_main_window>(folder.path());
        // Keeps ordinary runs short. Tests about the pause set their own value before they start a
        // run.
        vex_test::desk_run(window->desk).pause_ms = 1;
        ASSERT_TRUE(window->create_window());
        // Signs in without asking the server, so the request counts and indexes in the tests start
        // from zero.
        vex_test::desk_sign_in(window->desk);
    }
    // Destroys the window while the server and the folder are still there, so nothing it does on
    // the way out meets a missing one.
    void TearDown() override { window.reset(); }

    // On a combo box that is not editable, setCurrentText selects the entry with this exact text
    // and changes nothing when there is none, so the arguments must be entries of the lists.
    void choose(const char* start_year, const char* start_month, const char* end_year,
                const char* end_month, const char* days)
    {
        window->start_year_list->setCurrentText(QString::fromLatin1(start_year));
        window->start_month_list->setCurrentText(QString::fromLatin1(start_month));
        window->end_year_list->setCurrentText(QString::fromLatin1(end_year));
        window->end_month_list->setCurrentText(QString::fromLatin1(end_month));
        window->period_days_list->setCurrentText(QString::fromLatin1(days));
    }
    // Splitting text that ends in a line break leaves an empty last piece, which is dropped:
    // "a\nb\n" gives a and b. An empty log also splits into one empty piece and so comes back as
    // an empty list.
    QStringList log_lines() const
    {
        QStringList lines = window->log_box->toPlainText().split(u'\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }
    QString text(rg_label* label) const { return label->label_text(); }
    // Starts a run and keeps events going until it has ended.
    void run_to_end()
    {
        // Calls run_search directly, so it does not depend on the button being enabled. The run
        // goes on after this call returns, hence the wait. A timeout is a fatal failure that
        // leaves only this function; the caller's next checks still run.
        window->run_search();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !vex_test::desk_run(window->desk).running(); },
                                    vex_test::hang_guard_ms));
    }
    // As closing the login window does.
    void capture_session() { emit window->login_window.session_captured(session); }

    // Members are built in this order and destroyed in reverse. The window needs the folder and
    // the server, and the session takes its address from the server, so both must come first.
    QTemporaryDir folder;
    scripted_server server;
    std::unique_ptr<rg_my_main_window> window;
    // What the next capture hands over.
    rg_portal_session session = vex_test::captured_session(server.url(QString()));
};

// What the window shows while one request is held at the server. time_left stays empty when the
// bar shows no text.
struct seen_at_request {
    QString progress_count;
    QString progress;
    int bar = 0;
    QString search_button;
    bool search_enabled = false;
    QString time_left;
};

// Looks at the window once under each of the five requests, then at its final state, and last
// checks that a second run adds to the order total.
TEST_F(PortalWindow, one_month_run_walks_five_periods_with_progress_and_total)
{
    // Each answer is held until the window has been looked at under it.
    held_answers held;
    const int counts[] = {3, 0, 7, 1, 2};
    server.set_responder([&](const scripted_request& r) -> std::optional<scripted_response> {
        // Blocks the server's answer until release() is called with the same index, so the window
        // stays in the state of that period while it is read.
        held.hold(r.index);
        return scripted_response::reply(200, records(counts[r.index]));
    });
    std::vector<seen_at_request> seen;
    std::vector<std::unique_ptr<when>> looks;
    for (int i = 0; i < 5; ++i) {
        // One watcher per request, each taking its own copy of i, since the loop variable is gone
        // by the time it fires. They are kept by pointer because a `when` cannot be moved.
        looks.push_back(std::make_unique<when>(
            [&held, i] { return held.arrived(i); },
            [&, i] {
                seen.push_back({window->progress_count_label->label_text(),
                                window->progress_label->label_text(), window->progress_bar->value(),
                                window->search_button->text(), window->search_button->isEnabled(),
                                window->progress_bar->isTextVisible() ? window->progress_bar->text()
                                                                      : QString()});
                held.release(i);
            }));
    }
    // January 2024 in steps of 7 days starts periods on the 1st, 8th, 15th, 22nd and 29th. The
    // last one is cut short at the 31st, which makes five.
    choose("2024", "1", "2024", "1", "7");
    run_to_end();

    ASSERT_EQ(server.request_count(), 5);
    ASSERT_EQ(seen.size(), 5u);
    const char* periods[] = {"2024年1月1日 - 2024年1月8日", "2024年1月8日 - 2024年1月15日",
                             "2024年1月15日 - 2024年1月22日", "2024年1月22日 - 2024年1月29日",
                             "2024年1月29日 - 2024年1月31日"};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // Count and bar already include the period being asked for: under the first request they
        // read "1 / 5" and 1, not 0.
        EXPECT_EQ(seen[i].progress_count, QStringLiteral("%1 / 5").arg(i + 1));
        EXPECT_EQ(seen[i].progress, QStringLiteral("> ") + QString::fromUtf8(periods[i]));
        EXPECT_EQ(seen[i].bar, i + 1);
        EXPECT_EQ(seen[i].search_button, QStringLiteral("停止检索"));
        EXPECT_TRUE(seen[i].search_enabled);
        EXPECT_FALSE(seen[i].time_left.isEmpty());
    }
    EXPECT_EQ(window->search_button->text(), QStringLiteral("一键检索"));
    EXPECT_FALSE(window->progress_bar->isTextVisible());
    // This label counts periods, while the next one adds up their orders: 3 + 0 + 7 + 1 + 2 = 13.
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
    // "_search=false&nd=" is 17 characters long, so the value starts at offset 17 and runs to the
    // next ampersand. With that ampersand at offset 30 it would be 13 characters long.
    const QByteArray nd = requests[0].body.mid(17, requests[0].body.indexOf('&', 17) - 17);
    EXPECT_FALSE(nd.isEmpty());
    for (const scripted_request& r : requests) {
        EXPECT_EQ(r.target, "/ass/outerOrder/load-process");
        EXPECT_TRUE(r.body.startsWith("_search=false&nd=" + nd + "&"));
    }
    // All five queries share one kept-open connection.
    EXPECT_EQ(server.connection_count(), 1);

    // A second run adds to the total of the first.
    server.set_responder({});
    // With the responder removed, this default answers every request of the second run.
    server.set_default(scripted_response::reply(200, records(5)));
    choose("2024", "2", "2024", "2", "7");
    run_to_end();
    // The four periods of February bring 4 * 5 = 20 orders on top of the earlier 13. The period
    // count below is replaced, not added to, and reads 4.
    EXPECT_EQ(text(window->order_count_label), QStringLiteral("工单数：33"));
    EXPECT_EQ(text(window->total_label), QStringLiteral("总数据：4"));
    // Request 5 is the first of the second run, as the first run used 0 to 4. A new run has to
    // take a new nd.
    EXPECT_NE(server.requests()[5].body.mid(17, nd.size()), nd);
}

// Mixes zero counts with two kinds of failure and expects the lines in period order, each failure
// followed directly by its reason.
TEST_F(PortalWindow, show_all_and_failures_write_lines_in_period_order)
{
    server.set_responder([](const scripted_request& r) -> std::optional<scripted_response> {
        // A dropped connection makes the run ask whether the portal is there: it is.
        if (r.target == "/ass/index/home")
            return scripted_response::reply(200, "window.SESSIONUSERNAME='op';");
        // Answers are chosen by the period's start date and not by request index, because a
        // repeated attempt or a session check would shift the indexes.
        if (r.body.contains("startTimefilterTypeSeparatorlike=2024-02-08"))
            return scripted_response::reply(502, "bad gateway");
        // libcurl asks once more on a new connection when a kept-open one
        // dies before answering; this period fails on every connection.
        if (r.body.contains("startTimefilterTypeSeparatorlike=2024-02-15"))
            return scripted_response::close_before_status();
        return scripted_response::reply(200, records(0));
    });
    // With show-all on, a period with 0 orders gets a line too; the first and the last period here
    // depend on it.
    window->show_all_check->setChecked(true);
    choose("2024", "2", "2024", "2", "7");
    run_to_end();
    const QString p1 = QStringLiteral("2024年2月1日 - 2024年2月8日");
    const QString p2 = QStringLiteral("2024年2月8日 - 2024年2月15日");
    const QString p3 = QStringLiteral("2024年2月15日 - 2024年2月22日");
    const QString p4 = QStringLiteral("2024年2月22日 - 2024年2月29日");
    // A zero is a success and so counts among the first 2 of the summary; the 502 and the dropped
    // connection are the 2 failures. A connection lost before any status is logged with status 0.
    EXPECT_EQ(log_lines(),
              (QStringList{count_line(p1, 0), failure_line(502, p2),
                           failure_reason_line(rg_failure_kind::portal_error, 502, QString()),
                           failure_line(0, p3),
                           failure_reason_line(rg_failure_kind::dropped, 0, QString()),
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

// After a whole run, a range without periods: nothing is sent, the log says
// why, and the labels and the bar show that range, not the run before it.
TEST_F(PortalWindow, an_empty_period_list_sends_nothing)
{
    server.set_responder([](const scripted_request&) -> std::optional<scripted_response> {
        return scripted_response::reply(200, records(1));
    });
    window->search_button->setEnabled(true);
    // The whole run comes first to leave "4 / 4" and a full bar behind; without it the later
    // checks could pass on untouched labels.
    choose("2024", "2", "2024", "2", "7");
    run_to_end();
    ASSERT_EQ(text(window->progress_count_label), QStringLiteral("4 / 4"));
    const int requests = server.request_count();
    window->clear_button->click();

    // May to March of the same year is a range that ends before it starts, so it yields no periods
    // at all.
    choose("2024", "5", "2024", "3", "3");
    // No wait is needed: without periods no run starts, and the labels are settled when the call
    // returns.
    window->run_search();
    EXPECT_FALSE(vex_test::desk_run(window->desk).running());
    EXPECT_EQ(server.request_count(), requests);
    EXPECT_EQ(text(window->total_label), QStringLiteral("总数据：0"));
    EXPECT_EQ(text(window->progress_label), QStringLiteral("> 检索结束"));
    EXPECT_EQ(text(window->progress_count_label), QStringLiteral("0 / 0"));
    EXPECT_TRUE(window->search_button->isEnabled());
    EXPECT_EQ(window->search_button->text(), QStringLiteral("一键检索"));
    // Empty, not Qt's busy bar of a 0 to 0 range.
    EXPECT_EQ(window->progress_bar->value(), 0);
    EXPECT_GT(window->progress_bar->maximum(), window->progress_bar->minimum());
    EXPECT_FALSE(window->progress_bar->isTextVisible());
    EXPECT_EQ(log_lines(), QStringList{QStringLiteral("> 所选范围没有周期：结束月份早于开始月份")});
}

// The portal's session ended in the middle of the run: its queries are sent
// to the login page, which answers 200 with HTML. The run waits for a new
// sign-in and then goes on from that period.
TEST_F(PortalWindow, a_page_instead_of_json_makes_the_run_wait_for_a_sign_in)
{
    const QByteArray login_page =
        "<!DOCTYPE html><html><body><input id=\"mobile\"><script>window.SESSIONUSERNAME='';"
        "</script></body></html>";
    // Atomic because the test thread sets it while the responder reads and writes it on the
    // server's side.
    std::atomic<bool> signed_in{true};
    std::atomic<int> lost_after{1};
    server.set_responder([&](const scripted_request& r) -> std::optional<scripted_response> {
        if (r.target == "/ass/index/home")
            return scripted_response::reply(
                200, signed_in ? QByteArray("<script>window.SESSIONUSERNAME='op';</script>")
                               : login_page);
        // Request 0 is answered normally. Request 1 meets lost_after = 1 and ends the session;
        // lost_after then jumps to 1000, so the session is not lost a second time after the new
        // sign-in.
        if (signed_in && r.index >= lost_after) {
            signed_in = false;
            lost_after = 1000;
        }
        // The redirect leads the query to the home address, where the first branch answers with
        // the login page and status 200. The client therefore sees a successful answer that is not
        // JSON.
        if (!signed_in)
            return scripted_response::redirect(302, "/ass/index/home");
        return scripted_response::reply(200, records(3));
    });
    // Puts the group and the button into their signed-in look, so that their return to the
    // signed-out texts below can be seen.
    window->login_group->set_caption(QStringLiteral("演示操作员"));
    window->login_button->setText(QStringLiteral("已登录"));
    choose("2024", "2", "2024", "2", "7");
    window->run_search();
    const QString p2 = QStringLiteral("2024年2月8日 - 2024年2月15日");
    // Waits for three things together: the run's state, the end of the session check and both log
    // lines. They need not come true at the same moment.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return vex_test::desk_run(window->desk).state() ==
                       rg_search_state::waiting_for_sign_in &&
                   !vex_test::desk_session_check_pending(window->desk) && log_lines().size() == 2;
        },
        vex_test::hang_guard_ms));
    EXPECT_EQ(log_lines(),
              (QStringList{count_line(QStringLiteral("2024年2月1日 - 2024年2月8日"), 3),
                           sign_in_expired_line(p2)}));
    EXPECT_EQ(window->login_group->title(), QStringLiteral("未登录"));
    EXPECT_EQ(window->login_button->text(), QStringLiteral("登录"));
    EXPECT_EQ(window->search_button->text(), QStringLiteral("停止检索"));
    EXPECT_TRUE(window->search_button->isEnabled());
    // The run is waiting and not over, so the button still offers to stop it and this label says
    // what it waits for.
    EXPECT_EQ(text(window->progress_label), waiting_for_sign_in_text());
    // Nothing but the check reached the portal after the lost answer.
    const int asked_while_waiting = server.request_count();
    // The last request is the session check; the run sends no further query while it waits.
    EXPECT_EQ(server.requests().back().target, "/ass/index/home");

    // Signed in again: two captures, one going on.
    signed_in = true;
    // The second capture follows before the first has been dealt with. It must not make the
    // waiting period be asked for twice, which the count of its queries below would show.
    capture_session();
    capture_session();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vex_test::desk_run(window->desk).running(); },
                                vex_test::hang_guard_ms));
    EXPECT_GT(server.request_count(), asked_while_waiting);
    QStringList queried;
    for (const scripted_request& r : server.requests())
        if (r.target == "/ass/outerOrder/load-process" &&
            r.body.contains("startTimefilterTypeSeparatorlike=2024-02-08"))
            queried << QString::fromLatin1(r.target);
    // On a mismatch the lambda lists every request with the start of its body, so the failure
    // shows the order in which things happened.
    EXPECT_EQ(queried.size(), 2) << [&] {
        std::string all;
        for (const scripted_request& r : server.requests())
            all += r.target.toStdString() + " " + r.body.left(120).toStdString() + "\n";
        return all;
    }(); // the lost answer and the one after the sign-in
    // All four periods end as successes with 3 orders each: the lost answer is asked for again and
    // does not count as a failure.
    EXPECT_EQ(log_lines().last(), run_summary_line({4, 0, 12}));
    EXPECT_EQ(text(window->order_count_label), QStringLiteral("工单数：12"));
    EXPECT_EQ(text(window->progress_label), QStringLiteral("> 检索结束"));
    // The name comes from the home page fetched by the check after the sign-in.
    EXPECT_EQ(window->login_group->title(), QStringLiteral("op"));
}

// Only a page in place of JSON hints at a lost session. A 502, JSON without a count and an empty
// 200 are plain failures, and the run goes on past them.
TEST_F(PortalWindow, failures_that_are_not_pages_ask_no_session_check)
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
    run_to_end();
    EXPECT_FALSE(vex_test::desk_session_check_pending(window->desk));
    // Four periods and four requests, so no session check was slipped in between.
    EXPECT_EQ(server.request_count(), 4);
    // Seven lines are expected: three failures, two reasons, one count and the summary.
    const QStringList lines = log_lines();
    // Each kind of failure is followed by its reason, once.
    ASSERT_EQ(lines.size(), 7);
    EXPECT_EQ(lines[0], failure_line(502, vex_test::desk_run(window->desk).periods()[0].text));
    EXPECT_EQ(lines[1], failure_reason_line(rg_failure_kind::portal_error, 502, QString()));
    EXPECT_EQ(lines[2], failure_line(200, vex_test::desk_run(window->desk).periods()[1].text));
    EXPECT_EQ(lines[3], failure_reason_line(rg_failure_kind::no_count, 200, QString()));
    // The empty answer fails for the same reason as the one before it. That reason is already in
    // the log, so no second reason line follows.
    EXPECT_EQ(lines[4], failure_line(200, vex_test::desk_run(window->desk).periods()[2].text));
    EXPECT_EQ(lines[5], count_line(vex_test::desk_run(window->desk).periods()[3].text, 2));
    EXPECT_EQ(lines[6], run_summary_line({1, 3, 2}));
    EXPECT_TRUE(window->search_button->isEnabled());
}

TEST_F(PortalWindow, a_start_during_a_run_is_refused)
{
    // Each answer takes a while, so that starts are tried during the
    // requests as well as during the pauses.
    const QByteArray body = records(1);
    // The answer is delayed by 30 ms and the pause is 50 ms, while the timer fires every 10 ms, so
    // tries fall into both phases.
    server.set_default(
        scripted_response().pause(30).send(vex_test::http_head(200, body.size()) + body));
    vex_test::desk_run(window->desk).pause_ms = 50;
    choose("2024", "2", "2024", "2", "7");
    int nested_tries = 0;
    QTimer poke;
    QObject::connect(&poke, &QTimer::timeout, [&] {
        // Outside a run a try would be a legitimate start, and after the last period it would
        // begin a second run.
        if (!vex_test::desk_run(window->desk).running())
            return;
        ++nested_tries;
        // Tries both ways in, the button and the direct call.
        window->test_button->click();
        window->run_search();
    });
    poke.start(10);
    run_to_end();
    poke.stop();
    // Shows that the tries really took place. Four answers of 30 ms and the pauses between them
    // last over 200 ms, which leaves room for far more than four.
    EXPECT_GT(nested_tries, 4);
    EXPECT_EQ(server.request_count(), 4);
    // Four periods with one order each; a second run would have raised this total and the request
    // count.
    EXPECT_EQ(text(window->order_count_label), QStringLiteral("工单数：4"));
    EXPECT_EQ(text(window->progress_label), QStringLiteral("> 检索结束"));
}

// A double click on "一键检索" starts a run and leaves it running: its second
// click is no stop. A click after the double-click interval is.
TEST_F(PortalWindow, a_double_click_starts_a_run_and_does_not_stop_it)
{
    server.set_responder([](const scripted_request& r) -> std::optional<scripted_response> {
        if (r.target == "/ass/index/home")
            return scripted_response::reply(200, "window.SESSIONUSERNAME='op';");
        return scripted_response::reply(200, records(1));
    });
    // The session check that follows the capture is what enables the search button, and the mouse
    // clicks below need it enabled.
    capture_session();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->search_button->isEnabled(); },
                                vex_test::hang_guard_ms));
    // With a minute between queries the run cannot end by itself, so only a click can have stopped
    // it.
    vex_test::desk_run(window->desk).pause_ms = 60000;
    choose("2024", "2", "2024", "2", "7");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window->window()));
    // A double click reaches the button as two clicks in quick succession.
    QTest::mouseClick(window->search_button, Qt::LeftButton);
    QTest::mouseClick(window->search_button, Qt::LeftButton);
    EXPECT_EQ(window->search_button->text(), QStringLiteral("停止检索"));

    const int interval = QApplication::doubleClickInterval();
    // With an interval of 0 the next click counts as a separate one without any waiting. The
    // setting belongs to the whole application, so it is put back right after the click.
    QApplication::setDoubleClickInterval(0);
    QTest::mouseClick(window->search_button, Qt::LeftButton);
    QApplication::setDoubleClickInterval(interval);
    // Checked without a wait, as the stop takes effect within the click.
    EXPECT_FALSE(vex_test::desk_run(window->desk).running());
    EXPECT_EQ(text(window->progress_label), QStringLiteral("> 检索已停止"));
}

TEST_F(PortalWindow, closing_the_window_during_the_wait_ends_the_run_at_once)
{
    server.set_default(scripted_response::reply(200, records(2)));
    vex_test::desk_run(window->desk).pause_ms = 60000;
    choose("2024", "2", "2024", "2", "7");
    // Closes the window in the pause, after an answer has been handled and before the next query
    // is due.
    when close([&] { return vex_test::desk_run(window->desk).state() == rg_search_state::pausing; },
               [&] { window->window()->close(); });
    window->run_search();
    // The window ends long before the 60 s pause could run out, so the pause must have been cut
    // short.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->window_exists(); }, vex_test::hang_guard_ms));
    // The controls go with the window, and the run touches none of them.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window->progress_label.isNull(); }, vex_test::hang_guard_ms));
    // With the pause at 0, a run that had survived would send its next query soon. stop_search is
    // called to see that it copes once the controls are gone.
    vex_test::desk_run(window->desk).pause_ms = 0;
    window->stop_search();
    EXPECT_EQ(server.request_count(), 1);
}

TEST_F(PortalWindow, closing_the_window_during_a_request_abandons_it)
{
    // The portal never answers; the close comes while the query waits.
    server.set_default(scripted_response::stall_before_status(60000));
    vex_test::desk_run(window->desk).pause_ms = 60000;
    choose("2024", "2", "2024", "2", "7");
    // The server has the request by now but holds back its status for 60 s, so the close falls
    // into an open query.
    when close([&] { return server.request_count() == 1; }, [&] { window->window()->close(); });
    window->run_search();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->window_exists(); }, vex_test::hang_guard_ms));
    // The abandoned query adds no orders to the total.
    EXPECT_EQ(vex_test::run_order_total(vex_test::desk_run(window->desk)), 0);
    // Abandoned, not waited out: the connection is gone, and nothing follows.
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(1)));
    EXPECT_EQ(server.request_count(), 1);
    EXPECT_EQ(server.connection_count(), 1);
}

// Holds the second answer and uses the window meanwhile, to show that waiting for the portal does
// not block the event loop.
TEST_F(PortalWindow, the_window_works_while_an_answer_is_held)
{
    // The second period's answer is held: its labels show at once, "清空"
    // empties the log at once, and the failure that then arrives lands in
    // the emptied box.
    held_answers held;
    server.set_responder([&](const scripted_request& r) -> std::optional<scripted_response> {
        if (r.index != 1)
            return scripted_response::reply(200, records(2));
        held.hold(1);
        return scripted_response::reply(502, "bad gateway");
    });
    window->show_all_check->setChecked(true);
    vex_test::desk_run(window->desk).pause_ms = 20;
    choose("2024", "2", "2024", "2", "7");
    const QString p2 = QStringLiteral("2024年2月8日 - 2024年2月15日");
    QStringList log_while_held;
    QString progress_while_held, count_while_held, time_left_while_held, spoken_while_held;
    int timer_ticks_while_held = 0;
    QTimer ticker;
    // Counts ticks only while the answer is held. A blocked UI thread would leave the count at
    // zero.
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (held.arrived(1))
            ++timer_ticks_while_held;
    });
    ticker.start(5);
    when clear([&] { return held.arrived(1); },
               [&] {
                   progress_while_held = text(window->progress_label);
                   count_while_held = text(window->progress_count_label);
                   time_left_while_held = window->progress_bar->text();
                   // Reads the text through the accessibility interface, the way assistive
                   // programs get it.
                   spoken_while_held = QAccessible::queryAccessibleInterface(window->progress_bar)
                                           ->text(QAccessible::Description);
                   window->clear_button->click();
                   log_while_held = log_lines();
               });
    // Lets the answer go only after the log has been cleared and ten ticks of 5 ms have passed, so
    // the loop is seen running for some 50 ms.
    when let_go([&] { return clear.done() && timer_ticks_while_held >= 10; },
                [&] { held.release(1); });
    run_to_end();

    EXPECT_TRUE(let_go.done());
    EXPECT_EQ(progress_while_held, QStringLiteral("> ") + p2);
    EXPECT_EQ(count_while_held, QStringLiteral("2 / 4"));
    EXPECT_TRUE(time_left_while_held.startsWith(QStringLiteral("剩余约 ")));
    // A screen reader hears the count and the time left from the bar itself.
    EXPECT_EQ(spoken_while_held, QStringLiteral("2 / 4，") + time_left_while_held);
    EXPECT_TRUE(log_while_held.isEmpty());
    EXPECT_GE(timer_ticks_while_held, 10);
    // The first period's line went with the clear, yet the summary still counts it: three
    // successes with 2 orders each make 6, beside one failure.
    EXPECT_EQ(log_lines(),
              (QStringList{failure_line(502, p2),
                           failure_reason_line(rg_failure_kind::portal_error, 502, QString()),
                           count_line(QStringLiteral("2024年2月15日 - 2024年2月22日"), 2),
                           count_line(QStringLiteral("2024年2月22日 - 2024年2月29日"), 2),
                           run_summary_line({3, 1, 6})}));
    EXPECT_EQ(text(window->order_count_label), QStringLiteral("工单数：6"));
}

// Stops a run in its pause and starts another at once, to show that a stop is no way round the
// pace kept towards the portal.
TEST_F(PortalWindow, stop_during_the_pause_ends_the_run_and_the_next_run_keeps_the_pace)
{
    server.set_default(scripted_response::reply(200, records(1)));
    vex_test::desk_run(window->desk).pause_ms = 60000;
    choose("2024", "2", "2024", "2", "7");
    // The request count rises before the answer is back. The extra 20 ms give the answer time to
    // arrive, so that the click meets the pause and not the query.
    when stop([&] { return server.request_count() == 1; },
              [&] { QTimer::singleShot(20, [&] { window->search_button->click(); }); });
    run_to_end();
    EXPECT_EQ(server.request_count(), 1);
    EXPECT_EQ(text(window->progress_label), QStringLiteral("> 检索已停止"));
    EXPECT_EQ(window->search_button->text(), QStringLiteral("一键检索"));
    // The fourth number is the periods left unasked: one of four was answered, so 3 remain.
    EXPECT_EQ(log_lines().last(), run_summary_line({1, 0, 1, 3}));

    // A run started at once still leaves the portal the rest of the pause
    // after the stopped run's last answer.
    vex_test::desk_run(window->desk).pause_ms = 400;
    // Starts the same four periods again. With the one query of the stopped run that makes five
    // requests.
    run_to_end();
    const std::vector<scripted_request> asked = server.requests();
    ASSERT_EQ(asked.size(), 5u);
    // The pause counts from the first answer, which cannot be earlier than the arrival of its
    // request, so the two arrivals lie at least 400 ms apart.
    EXPECT_GE(asked[1].received_at - asked[0].received_at, std::chrono::milliseconds(400));
    EXPECT_EQ(text(window->progress_label), QStringLiteral("> 检索结束"));
}

// Captures a session while a query is open and expects the check to be sent between that query and
// the next.
TEST_F(PortalWindow, a_session_check_asked_for_during_a_query_waits_its_turn)
{
    held_answers held;
    server.set_responder([&](const scripted_request& r) -> std::optional<scripted_response> {
        if (r.target == "/ass/index/home")
            return scripted_response::reply(200, "window.SESSIONUSERNAME='op';");
        // Only the first query is held; the later ones are answered right away.
        if (r.index == 0)
            held.hold(0);
        return scripted_response::reply(200, records(1));
    });
    vex_test::desk_run(window->desk).pause_ms = 20;
    choose("2024", "2", "2024", "2", "7");
    int asked_while_held = -1;
    when capture([&] { return held.arrived(0); },
                 [&] {
                     capture_session();
                     // The check is registered as soon as the capture is handled, even though it
                     // cannot be sent yet.
                     EXPECT_TRUE(vex_test::desk_session_check_pending(window->desk));
                 });
    when let_go([&] { return capture.done(); },
                [&] {
                    // Read before the release. A count of 1 means that the server has seen the
                    // query and not the check.
                    asked_while_held = server.request_count();
                    held.release(0);
                });
    run_to_end();

    EXPECT_EQ(asked_while_held, 1) << "the check did not wait for the query";
    const std::vector<scripted_request> asked = server.requests();
    // Four queries and one check. The check comes second, ahead of the three periods still to be
    // asked for, and does not end the run.
    ASSERT_EQ(asked.size(), 5u);
    EXPECT_EQ(asked[0].target, "/ass/outerOrder/load-process");
    EXPECT_EQ(asked[1].target, "/ass/index/home");
    for (size_t i = 2; i < asked.size(); ++i)
        EXPECT_EQ(asked[i].target, "/ass/outerOrder/load-process");
    EXPECT_EQ(server.connection_count(), 1);
    EXPECT_EQ(window->login_group->title(), QStringLiteral("op"));
    EXPECT_EQ(text(window->progress_label), QStringLiteral("> 检索结束"));
}

// Exports a finished run, then an empty history, a cancelled dialog and two targets that must be
// refused.
TEST_F(PortalWindow, export_writes_every_period_since_the_last_clear)
{
    // A count, a 0 that show-all off leaves out of the log, a failure, a count.
    server.set_responder([](const scripted_request& r) -> std::optional<scripted_response> {
        // The -1 is a marker for the period that is answered with 502.
        const int counts[] = {3, 0, -1, 12};
        if (counts[r.index] < 0)
            return scripted_response::reply(502, "bad gateway");
        return scripted_response::reply(200, records(counts[r.index]));
    });
    choose("2024", "2", "2024", "2", "7");
    run_to_end();
    // The failure is followed by its reason.
    ASSERT_EQ(log_lines().size(), 5);
    EXPECT_EQ(log_lines().last(), run_summary_line({3, 1, 15}));

    // The caller owns this menu and deletes it after the action has been triggered.
    QMenu* menu = window->log_box->create_menu();
    QAction* export_action = nullptr;
    for (QAction* a : menu->actions())
        if (a->objectName() == QStringLiteral("export_action"))
            export_action = a;
    ASSERT_NE(export_action, nullptr);

    const QString path = QDir(folder.path()).filePath(QStringLiteral("周期.csv"));
    int asked = 0;
    // Replaces the file dialog: the window hands over a callback, and calling it with a path is
    // what choosing a file does.
    window->choose_export_file = [&](std::function<void(const QString&)> chosen) {
        ++asked;
        chosen(path);
    };
    export_action->trigger();
    delete menu;
    EXPECT_EQ(asked, 1);
    // Written once the journal has answered.
    const auto exported_rows = [&] {
        QFile file(path);
        // The export is written later, from the event loop. After a timeout the empty list makes
        // the caller's size check fail.
        if (!QTest::qWaitFor([&] { return file.exists() && file.size() > 0; }, 30000) ||
            !file.open(QIODevice::ReadOnly))
            return QList<QStringList>();
        const QByteArray bytes = file.readAll();
        // The file opens with the three bytes of the UTF-8 byte order mark, which mid(3) skips
        // before the text is split.
        EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));
        // Empty pieces are skipped only between lines, where the final line break leaves one.
        // Within a line they are kept, as a failed period has an empty count. No value here
        // contains a comma, so a plain split will do.
        QList<QStringList> rows;
        for (const QString& line :
             QString::fromUtf8(bytes.mid(3)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
            rows << line.split(u',');
        return rows;
    };
    const QList<QStringList> rows = exported_rows();
    // One header row and four periods, including the zero that the log left out.
    ASSERT_EQ(rows.size(), 5);
    EXPECT_EQ(rows[0], QString::fromUtf8("检索编号,检索开始时间,周期,查询起始时间,查询结束时间,"
                                         "工单数,状态,结果")
                           .split(u','));
    // Periods share their boundary day, and each query ends at midnight where the next one begins.
    // Only the last runs to 23:59:59, so that the final day of the month is included.
    const char* const wanted[] = {
        "2024年2月1日 - 2024年2月8日,2024-02-01 00:00:00,2024-02-08 00:00:00,3,200,成功",
        "2024年2月8日 - 2024年2月15日,2024-02-08 00:00:00,2024-02-15 00:00:00,0,200,成功",
        "2024年2月15日 - 2024年2月22日,2024-02-15 00:00:00,2024-02-22 00:00:00,,502,失败",
        "2024年2月22日 - 2024年2月29日,2024-02-22 00:00:00,2024-02-29 23:59:59,12,200,成功",
    };
    for (int i = 1; i < 5; ++i) {
        SCOPED_TRACE(i);
        // The first two columns, run number and start time, differ from run to run, so they are
        // cut off here and checked separately.
        EXPECT_EQ(rows[i].mid(2), QString::fromUtf8(wanted[i - 1]).split(u','));
        // Every row names its run and when it started.
        EXPECT_EQ(rows[i][0], rows[1][0]);
        EXPECT_FALSE(rows[i][1].isEmpty());
    }

    // "清空" starts the export afresh; a cancelled dialog writes nothing.
    window->clear_button->click();
    // Removes the earlier file, so a file found afterwards can only come from the next export.
    ASSERT_TRUE(QFile::remove(path));
    window->export_search_outcomes();
    // Only the header row remains, as no period has been recorded since the clear.
    EXPECT_EQ(exported_rows().size(), 1);
    ASSERT_TRUE(QFile::remove(path));
    // Never calling the callback is how a cancelled dialog looks to the window.
    window->choose_export_file = [](std::function<void(const QString&)>) {};
    window->export_search_outcomes();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(log_lines().isEmpty());

    // A file that cannot be written says so in the log.
    window->choose_export_file = [&](std::function<void(const QString&)> chosen) {
        // The parent folders do not exist, so the file cannot be created.
        chosen(QDir(folder.path()).filePath(QStringLiteral("no/such/folder/x.csv")));
    };
    window->export_search_outcomes();
    ASSERT_TRUE(QTest::qWaitFor([&] { return log_lines().size() == 1; }, vex_test::hang_guard_ms));
    EXPECT_TRUE(log_lines()[0].startsWith(QStringLiteral("> 导出失败：")));

    // A FIFO (or a device) is not replaced by a regular file.
    const QString fifo = QDir(folder.path()).filePath(QStringLiteral("fifo.csv"));
    // A FIFO exists under a name like any other file, but replacing it would destroy something
    // that was never a regular file.
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    window->choose_export_file = [&](std::function<void(const QString&)> chosen) { chosen(fifo); };
    window->export_search_outcomes();
    // This is the second failure line; the one for the missing folder is still in the log.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log_lines().size() == 2; }, vex_test::hang_guard_ms));
    EXPECT_TRUE(log_lines()[1].startsWith(QStringLiteral("> 导出失败：")));
    EXPECT_TRUE(QFileInfo(fifo).exists() && !QFileInfo(fifo).isFile());
}

TEST_F(PortalWindow, the_save_dialog_leaves_a_run_going_and_exports_what_it_did)
{
    server.set_default(scripted_response::reply(200, records(1)));
    vex_test::desk_run(window->desk).pause_ms = 20;
    choose("2024", "2", "2024", "2", "7");
    // A QPointer turns null if the dialog is deleted, so the check after the run shows that it is
    // still there.
    QPointer<QFileDialog> dialog;
    // Opens the dialog under the first query. The remaining three must still be sent with the
    // dialog open.
    when open([&] { return server.request_count() == 1; },
              [&] {
                  window->export_search_outcomes();
                  dialog = window->window()->findChild<QFileDialog*>();
              });
    run_to_end();
    ASSERT_TRUE(open.done());
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(server.request_count(), 4);
    EXPECT_EQ(text(window->progress_label), QStringLiteral("> 检索结束"));

    // Its own name for the file, in the folder the operator went to.
    dialog->setDirectory(folder.path());
    // accept() is protected in QFileDialog, but as a slot it can be invoked by name.
    QMetaObject::invokeMethod(dialog.data(), "accept");
    QFile file(QDir(folder.path()).filePath(QStringLiteral("检索结果.csv")));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return file.exists() && file.size() > 0; }, vex_test::hang_guard_ms));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The header and four periods. The dialog was opened during the first of them, so the rows are
    // gathered when the file is chosen and not when the dialog opens.
    EXPECT_EQ(file.readAll().count("\r\n"), 5);
}

// Feeds names of growing length through the session check. The caption is cut to the room it has,
// while the description and the tool tip keep up to 256 UTF-16 units.
TEST_F(PortalWindow, a_long_user_name_is_cut_and_shown_whole_elsewhere)
{
    struct name_case {
        QString name;
        bool elided;
        QString description; // the name as screen readers and the tool tip get it
    };
    const QString long_name = QString(40, u'长');
    // Megabytes, yet inside the answer size bound.
    const QString huge = QString(4 * 1024 * 1024, u'x');
    // At exactly 256 units the description is whole, at 300 it is cut to 256 and gets an ellipsis.
    // In the last case 255 letters are followed by surrogate pairs, so a cut at 256 would split
    // the first pair and falls back to 255. The ampersand must show as itself and not as a
    // shortcut mark.
    const name_case cases[] = {
        {QStringLiteral("演示操作员"), false, QStringLiteral("演示操作员")},
        {QStringLiteral("张三&李四"), false, QStringLiteral("张三&李四")},
        {long_name, true, long_name},
        {QString(256, u'名'), true, QString(256, u'名')},
        {QString(300, u'名'), true, QString(256, u'名') + QChar(0x2026)},
        {huge, true, QString(256, u'x') + QChar(0x2026)},
        // A cut never splits a character outside the basic plane.
        {QString(255, u'a') + QStringLiteral("😀😀"), true, QString(255, u'a') + QChar(0x2026)},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.name.left(20).toStdString());
        // Queues one answer for the check of this case, which carries the name the way the
        // portal's home page does.
        server.push(
            scripted_response::reply(200, "window.SESSIONUSERNAME='" + c.name.toUtf8() + "';"));
        window->desk.check_session();
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return !vex_test::desk_session_check_pending(window->desk); }));
        rg_group_box* group = window->login_group;
        const QString shown = group->shown_caption();
        EXPECT_LE(group->fontMetrics().horizontalAdvance(shown), group->caption_room());
        EXPECT_EQ(group->accessibleDescription(), c.description);
        if (c.elided) {
            ASSERT_TRUE(shown.endsWith(QChar(0x2026)));
            // Without its ellipsis the caption must be a true beginning of the name.
            EXPECT_TRUE(c.name.startsWith(shown.chopped(1)));
            // An ellipsis alone would fit as well, but would tell the operator nothing.
            EXPECT_GT(shown.size(), 1);
            EXPECT_EQ(group->toolTip(), c.description);
        } else {
            EXPECT_EQ(shown, c.name);
            // A name shown in full needs no tool tip, and one left over from an earlier case has
            // to be gone.
            EXPECT_TRUE(group->toolTip().isEmpty());
        }
        EXPECT_TRUE(window->search_button->isEnabled());
    }
}

TEST_F(PortalWindow, each_capture_leads_to_exactly_one_session_check)
{
    server.set_default(scripted_response::reply(200, "window.SESSIONUSERNAME='op';"));
    // Coming back to the window checks nothing: only a capture does.
    QEvent activate(QEvent::WindowActivate);
    // sendEvent delivers the event before it returns, so a check started by it would be pending on
    // the next line.
    QApplication::sendEvent(window->window(), &activate);
    EXPECT_FALSE(vex_test::desk_session_check_pending(window->desk));
    EXPECT_EQ(server.request_count(), 0);

    // Distinct values, so the headers seen at the server can be traced back to this capture.
    session.captured_cookie = QStringLiteral("ASSSESSION=abc; lang=zh-CN");
    session.captured_user_agent = QStringLiteral("Agent/1.0");
    capture_session();
    EXPECT_TRUE(vex_test::desk_session_check_pending(window->desk));
    // Another activation, this time with the check pending, must not add a second one.
    QApplication::sendEvent(window->window(), &activate);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !vex_test::desk_session_check_pending(window->desk); }));
    ASSERT_EQ(server.request_count(), 1);
    const scripted_request r = server.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/ass/index/home");
    EXPECT_TRUE(r.body.isEmpty());
    EXPECT_EQ(r.header("Cookie"), "ASSSESSION=abc; lang=zh-CN");
    EXPECT_EQ(r.header("User-Agent"), "Agent/1.0");
    EXPECT_TRUE(window->search_button->isEnabled());

    // The order-count queries carry the same session.
    server.set_default(scripted_response::reply(200, records(1)));
    choose("2024", "2", "2024", "2", "7");
    run_to_end();
    // Covers the earlier session check as well as the four queries, since the server keeps its
    // full list of requests.
    for (const scripted_request& q : server.requests()) {
        EXPECT_EQ(q.header("Cookie"), "ASSSESSION=abc; lang=zh-CN");
        EXPECT_EQ(q.header("User-Agent"), "Agent/1.0");
    }

    // Signed out since: the next capture puts the window back to "未登录".
    server.set_default(scripted_response::reply(200, "window.SESSIONUSERNAME='';"));
    // An empty name on the home page means that nobody is signed in, so the group returns to its
    // signed-out title and the search button is disabled.
    capture_session();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !vex_test::desk_session_check_pending(window->desk); }));
    EXPECT_EQ(window->login_group->title(), QStringLiteral("未登录"));
    EXPECT_FALSE(window->search_button->isEnabled());
}

// A PortalUrl that names more than a portal's address: nothing is sent, the
// login group says "未登录", and the log says why, once.
TEST_F(PortalWindow, a_portal_address_with_a_path_query_fragment_or_user_is_refused)
{
    server.set_default(scripted_response::reply(200, "window.SESSIONUSERNAME='op';"));
    // The server's real address goes into every form below, so a request sent in spite of the
    // refusal would arrive and be counted.
    const QString host_and_port = QStringLiteral("127.0.0.1:%1").arg(server.port());
    for (const char* form :
         {"http://{}/ass", "http://{}?x=1", "http://{}#top", "http://{}/ass/index/home?next=1",
          "http://a:b@{}", "http://a@{}", "http://@{}"}) {
        SCOPED_TRACE(form);
        window->clear_button->click();
        // Rewrites the file under an open window; the setting is picked up again without a
        // restart.
        ASSERT_TRUE(vex_test::write_config_ini(
            folder.path(),
            {QString::fromLatin1(form).replace(QStringLiteral("{}"), host_and_port)}));
        // Starts from a signed-in title, so the refusal has to change it.
        window->login_group->set_caption(QStringLiteral("op"));
        // Three ways to reach the portal in a row: a capture, a check and a run. Together they may
        // leave only one line in the log.
        capture_session();
        window->desk.check_session();
        window->search_button->setEnabled(true);
        window->run_search();
        EXPECT_FALSE(vex_test::desk_run(window->desk).running());
        EXPECT_EQ(window->login_group->title(), QStringLiteral("未登录"));
        ASSERT_EQ(log_lines().size(), 1);
        EXPECT_TRUE(log_lines()[0].startsWith(QStringLiteral("> 设置 PortalUrl 不是门户地址")));
    }
    // Counted over all the forms together.
    EXPECT_EQ(server.request_count(), 0);
    // The portal's own address works again.
    ASSERT_TRUE(vex_test::write_config_ini(folder.path(), {server.url(QString())}));
    window->desk.check_session();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !vex_test::desk_session_check_pending(window->desk); }));
    EXPECT_EQ(window->login_group->title(), QStringLiteral("op"));
}

// A run that ends behind another window tells the desktop its summary.
TEST_F(PortalWindow, a_run_that_ends_behind_another_window_tells_the_desktop)
{
    server.set_default(scripted_response::reply(200, records(2)));
    QStringList told;
    // Takes the place of the desktop notification and records title and text in one string.
    window->tell_desktop = [&](const QString& title, const QString& body) {
        told << title + u'|' + body;
    };
    QWidget other;
    other.show();
    other.activateWindow();
    // Activation is granted by the window system some time after it is asked for, so the test
    // waits until the main window has lost it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->window()->isActiveWindow(); }));
    choose("2024", "2", "2024", "2", "7");
    run_to_end();
    // mid(2) drops the first two characters of the log line, the "> " mark, which has no place in
    // a notification. Four periods with 2 orders each make 8.
    EXPECT_EQ(told, QStringList{QStringLiteral("检索结束|") + run_summary_line({4, 0, 8}).mid(2)});

    // In front, nothing is said.
    other.hide();
    window->window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->window()->isActiveWindow(); }));
    // Repeats the same range with the window in front; the list of notifications must not grow.
    run_to_end();
    EXPECT_EQ(told.size(), 1);
}

TEST_F(PortalWindow, quick_fill_with_nothing_to_fill_says_where_it_goes)
{
    // Emits the login window's signal directly, so no login window has to be opened.
    emit window->login_window.nothing_to_fill(QDir(folder.path()).filePath("config.ini"));
    ASSERT_EQ(log_lines().size(), 1);
    EXPECT_TRUE(log_lines()[0].startsWith(QStringLiteral("> 快速填表：")));
    EXPECT_TRUE(log_lines()[0].contains(QStringLiteral("user=")));
    EXPECT_TRUE(log_lines()[0].contains(QStringLiteral("Password=")));
}

TEST_F(PortalWindow, a_password_left_plain_is_said_plainly)
{
    const QString path = QDir(folder.path()).filePath("config.ini");
    // The line must name the file that still holds the password and say why it was not encrypted.
    emit window->login_window.password_stays_plain(path);
    EXPECT_EQ(log_lines(),
              QStringList{QStringLiteral("> 快速填表：密码未能加密，仍以明文保存在 %1（桌面密钥环"
                                         "不可用，或其询问被取消）")
                              .arg(path)});
}

// Runs in the child process of a death test. The timer is queued before the event loop exists and
// fires once run_application has started it; the main window is then recognised by its test
// button.
void run_program_and_close_during_a_wait(const QString& folder)
{
    QTimer::singleShot(0, [] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* test_button = top->findChild<QPushButton*>(QStringLiteral("test_button"));
            if (!test_button)
                continue;
            // Queued before the click so that the close is already on its way when the run starts.
            // With the window as context, the call lapses if the window is destroyed earlier.
            QTimer::singleShot(300, top, [top] { top->close(); });
            // Starts a run on the hidden button: the portal is unreachable, so
            // the first period fails and the run waits.
            test_button->click();
            // Printed once the click has returned, which shows that starting a run does not block.
            // The test looks for this text in the child's error output.
            std::fprintf(stderr, "run returned\n");
        }
    });
    const int code = run_application(folder);
    // std::exit skips the destructors, the temporary folder's too.
    QDir(folder).removeRecursively();
    std::exit(code);
}

// The program on a portal that never answers: the window is closed while
// its first request waits, a run's query or a session check. Prints what
// the portal saw once the program is over.
enum class first_request { query, session_check };

// Runs in the child process and starts the server there. Exit codes 5 and 6 mark a failed setup,
// so they cannot be taken for the expected 0.
void run_program_and_close_during_a_request(first_request which)
{
    scripted_server portal;
    portal.set_default(scripted_response::stall_before_status(60000));
    QTemporaryDir folder;
    if (!vex_test::write_config_ini(folder.path(), {portal.url(QString())}))
        std::exit(5);
    QElapsedTimer since_close;
    QTimer::singleShot(0, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (!top->findChild<QPushButton*>(QStringLiteral("test_button")))
                continue;
            // A child of the window, so the polling ends with it.
            auto* poll = new QTimer(top);
            QObject::connect(poll, &QTimer::timeout, top, [&, top] {
                // Closes only once a request has arrived, and only once: the elapsed timer is
                // invalid until it is started and then serves as the mark.
                if (portal.request_count() == 0 || since_close.isValid())
                    return;
                since_close.start();
                top->close();
            });
            poll->start(5);
        }
    });
    int code = 0;
    {
        // The inner scope destroys the whole program before the requests are printed, so one sent
        // during the shutdown would be counted too.
        rg_startup_class startup(folder.path());
        if (!startup.start_main_window())
            std::exit(6);
        // As after the login window has captured a session.
        if (which == first_request::session_check)
            emit startup.main_window.login_window.session_captured(
                vex_test::captured_session(portal.url(QString())));
        else
            QTimer::singleShot(0, [&] {
                // Put off until the event loop runs, as it would be when an operator presses the
                // button.
                vex_test::desk_sign_in(startup.main_window.desk);
                startup.main_window.run_search();
            });
        code = QCoreApplication::exec();
    }
    std::fprintf(stderr, "requests %d\n", portal.request_count());
    folder.remove();
    std::exit(code);
}

TEST(ProgramEnd, closing_the_main_window_during_a_request_exits_at_once_with_code_zero)
{
    // EXPECT_EXIT runs the call in a child process and wants both the exit code and the text on
    // its error output. One request means that nothing was sent again after the close.
    EXPECT_EXIT(run_program_and_close_during_a_request(first_request::query),
                ::testing::ExitedWithCode(0), "requests 1");
    EXPECT_EXIT(run_program_and_close_during_a_request(first_request::session_check),
                ::testing::ExitedWithCode(0), "requests 1");
}

TEST(ProgramEnd, closing_the_main_window_during_a_run_exits_with_code_zero)
{
    const QTemporaryDir folder;
    QString gone_portal;
    {
        // Starts a server only to learn an address and closes it again at the end of the scope, so
        // that connections to this address are refused.
        const scripted_server closed;
        gone_portal = closed.url(QString());
    }
    ASSERT_TRUE(vex_test::write_config_ini(folder.path(), {gone_portal}));
    // The first period fails at once on the closed address, and the window is closed about 300 ms
    // later, during the wait before the next one.
    EXPECT_EXIT(run_program_and_close_during_a_wait(folder.path()), ::testing::ExitedWithCode(0),
                "run returned");
}

} // namespace
