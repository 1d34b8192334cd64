// The search run on its own: no window, a real request thread and a scripted
// portal on loopback.
#include "search/search_run.h"

#include "search/periods.h"
#include "search/tallies.h"
#include "tests/support/held_answers.h"
#include "tests/support/scripted_server.h"

#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using vex_test::held_answers;
using vex_test::scripted_request;
using vex_test::scripted_response;
using vex_test::scripted_server;

namespace {

// Upper limit for one wait. A wait returns as soon as its condition holds, so the long limit costs
// time when a test fails, not when it passes.
constexpr int wait_ms = 30000;

// The count goes into "records" as a quoted number, while "total" stays "1" and "rows" stays
// empty. A run that took its count from another field would miss the expected sums: records(5) has
// to add 5.
QByteArray records(int n)
{
    return "{\"total\":\"1\",\"records\":\"" + QByteArray::number(n) + "\",\"rows\":[]}";
}

// What a run said, in the order it said it.
struct run_record {
    QStringList log;
    QStringList progress;
    // Zero-based positions in the run's period list, in the order the answers were told.
    QList<qsizetype> answered;
    // Empty until run_ended; the bool tells whether the run was stopped.
    std::optional<std::pair<bool, rg_run_tally>> ended;
    int checks_wanted = 0;
    QStringList time_left;

    // Call it before start, or the first signals are missed. The lambdas have no context object,
    // so Qt runs them directly inside the emit; that lets a test read the record right after
    // run.stop(). They hold this record's address, so it must stay in place while the run can
    // still emit.
    void listen(rg_search_run& run)
    {
        QObject::connect(&run, &rg_search_run::log_line, [this](const QString& l) { log << l; });
        QObject::connect(&run, &rg_search_run::progress_shown,
                         [this](const QString& p) { progress << p; });
        QObject::connect(&run, &rg_search_run::period_answered,
                         [this](qsizetype i, const rg_period_outcome&) { answered << i; });
        QObject::connect(&run, &rg_search_run::run_ended,
                         [this](bool stopped, const rg_run_tally& t) {
                             ended = {stopped, t};
                         });
        QObject::connect(&run, &rg_search_run::session_check_wanted, [this] { ++checks_wanted; });
        QObject::connect(&run, &rg_search_run::time_left_shown,
                         [this](const QString& t) { time_left << t; });
    }
};

// The tests write a tally as {succeeded, failed, order_sum}: {4, 0, 10} is four answered periods
// with 10 orders.
bool same_tally(const rg_run_tally& a, const rg_run_tally& b)
{
    return a.succeeded == b.succeeded && a.failed == b.failed && a.order_sum == b.order_sum;
}

// The declaration order matters: the request thread is built on the client and has to go before
// it. Members are destroyed in reverse, so the server outlives both.
struct SearchMachine : ::testing::Test {
    void SetUp() override
    {
        periods = build_period_list(2024, 2, 2024, 2, 7); // four periods
        // The address is the one field set here. Tests with a portal of their own copy this
        // request and replace it.
        request.url = server.url(QStringLiteral("/ass/outerOrder/load-process"));
    }
    int queries() const
    {
        int n = 0;
        // The comparison adds 1 for a request to the query address and 0 for another target.
        for (const scripted_request& r : server.requests())
            n += r.target == "/ass/outerOrder/load-process";
        return n;
    }

    scripted_server server;
    rg_http_client client;
    rg_request_thread requests{client};
    QStringList periods;
    rg_run_request request;
};

// The portal answers 1, 2, 3, 4 in the order it is asked, so the log shows which answer went to
// which period, and the sum of 10 shows that none was lost or counted twice.
TEST_F(SearchMachine, a_run_walks_its_periods_paced_and_ends_with_its_summary)
{
    std::atomic<int> n{0};
    server.set_responder([&](const scripted_request&) -> std::optional<scripted_response> {
        return scripted_response::reply(200, records(++n));
    });
    rg_search_run run(requests);
    // The gaps measured at the end of the test rest on this value.
    run.pause_ms = 200;
    run_record seen;
    seen.listen(run);
    ASSERT_TRUE(run.start(periods, false, QStringLiteral("42"), request));
    // The refused start must leave the first run alone: the portal still sees exactly four
    // queries.
    EXPECT_FALSE(run.start(periods, false, QStringLiteral("42"), request)) << "two runs at once";
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.ended.has_value(); }, wait_ms));
    EXPECT_FALSE(seen.ended->first);
    EXPECT_TRUE(same_tally(seen.ended->second, {4, 0, 10}));
    EXPECT_EQ(seen.log, (QStringList{count_line(periods[0], 1), count_line(periods[1], 2),
                                     count_line(periods[2], 3), count_line(periods[3], 4),
                                     run_summary_line({4, 0, 10})}));
    EXPECT_EQ(seen.progress.last(), search_end_text());
    EXPECT_EQ(run.order_total(), 10);
    EXPECT_EQ(run.state(), rg_search_state::idle);
    const std::vector<scripted_request> asked = server.requests();
    ASSERT_EQ(asked.size(), 4u);
    // The pause follows an answer, so the time between two arrivals is at least the pause, plus
    // whatever the answer took.
    for (size_t i = 1; i < asked.size(); ++i)
        EXPECT_GE(asked[i].received_at - asked[i - 1].received_at, std::chrono::milliseconds(200));
    for (const scripted_request& r : asked)
        EXPECT_TRUE(r.body.startsWith("_search=false&nd=42&"));
    // The time left was shown, and taken away at the end.
    EXPECT_FALSE(seen.time_left.isEmpty());
    EXPECT_TRUE(seen.time_left.last().isEmpty());
}

// Stop ends the run at once, whatever it is doing; an answer that still
// comes is neither counted nor told, and nothing more is sent.
TEST_F(SearchMachine, stop_ends_the_run_at_once_in_each_state)
{
    enum class where { asking, pausing, queued_behind_another_request, waiting_for_sign_in };
    struct stop_case {
        const char* name;
        where at;
        int queries; // the portal saw
        rg_run_tally tally;
    };
    // With 5 records an answer, {1, 0, 5} means that the first period was answered and the second
    // was not. In the queued case nothing reaches the portal, so the tally is empty.
    const stop_case cases[] = {
        {"a held answer", where::asking, 2, {1, 0, 5}},
        {"the pause", where::pausing, 1, {1, 0, 5}},
        {"a query queued behind another request", where::queued_behind_another_request, 0, {}},
        {"waiting for a sign-in", where::waiting_for_sign_in, 2, {1, 0, 5}},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new portal, thread and run for each case, so the query counter starts at 0 and no held
        // answer reaches the next case.
        scripted_server portal;
        held_answers held;
        std::atomic<int> n{0};
        portal.set_responder([&](const scripted_request& r) -> std::optional<scripted_response> {
            if (r.target == "/other") {
                // The key -1 keeps this hold apart from the held query, whose key is its index.
                held.hold(-1);
                return scripted_response::reply(200, "other");
            }
            // Zero-based: query 1 is the second period's, the one the cases hold or refuse.
            const int query = n++;
            if (query == 1 && c.at == where::asking)
                held.hold(1);
            if (query == 1 && c.at == where::waiting_for_sign_in)
                return scripted_response::reply(401, "");
            return scripted_response::reply(200, records(5));
        });
        rg_http_client portal_client;
        rg_request_thread portal_requests(portal_client);
        rg_search_run run(portal_requests);
        // One minute keeps the run in its pause until stop is called. The other cases need a short
        // pause to get to the second query.
        run.pause_ms = c.at == where::pausing ? 60000 : 10;
        run_record seen;
        seen.listen(run);
        rg_run_request to_portal = request;
        to_portal.url = portal.url(QStringLiteral("/ass/outerOrder/load-process"));
        if (c.at == where::queued_behind_another_request) {
            // The portal holds this request, which keeps the request thread busy, so the run's own
            // query stays in the queue. The address is captured by value because the job runs
            // later, on that thread.
            portal_requests.post(
                [url = portal.url(QStringLiteral("/other"))](rg_http_client& client) {
                    client.post_request(url, std::nullopt, {}, {}, 60000);
                },
                [](qint64) {});
            ASSERT_TRUE(QTest::qWaitFor([&] { return held.arrived(-1); }, wait_ms));
        }
        ASSERT_TRUE(run.start(periods, true, QStringLiteral("1"), to_portal));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                switch (c.at) {
                case where::asking:
                    return held.arrived(1);
                case where::pausing:
                    // The counter is checked too, which makes this the pause after the first
                    // answer.
                    return run.state() == rg_search_state::pausing && n.load() == 1;
                case where::queued_behind_another_request:
                    // The state is enough here: the run counts as asking once its query is queued,
                    // though nothing has been sent.
                    return run.state() == rg_search_state::asking;
                case where::waiting_for_sign_in:
                    return seen.checks_wanted == 1;
                }
                return false;
            },
            wait_ms));
        // The check is answered by hand with "not signed in", so stop meets a run that waits for
        // the sign-in and no longer for the check.
        if (c.at == where::waiting_for_sign_in)
            run.session_checked(false, QString());
        // run_ended has to be emitted before this call returns: no events are processed between it
        // and the assertions that follow.
        run.stop();
        // Before anything else happens.
        ASSERT_TRUE(seen.ended.has_value());
        EXPECT_TRUE(seen.ended->first);
        EXPECT_TRUE(same_tally(seen.ended->second, c.tally));
        EXPECT_EQ(seen.progress.last(), search_stopped_text());
        EXPECT_EQ(seen.log.last(), run_summary_line(c.tally));
        EXPECT_EQ(run.state(), rg_search_state::idle);
        // Taken before the held answers are let go, so that a late line would show as a
        // difference.
        const QStringList log = seen.log;
        held.release_all();
        // The other request comes back; a dropped one never does.
        bool turned = false;
        // An empty job sent through the same queue. Once it has come back, the work ahead of it is
        // done with, and a late answer has had its chance to reach the log.
        portal_requests.post([](rg_http_client&) {}, [&](qint64) { turned = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return turned; }, wait_ms));
        EXPECT_EQ(seen.log, log);
        EXPECT_EQ(run.order_total(), c.tally.order_sum);
        EXPECT_EQ(n.load(), c.queries);
        // A check answering late changes nothing.
        run.session_checked(true, QString());
        EXPECT_EQ(seen.log, log);
    }
}

// The window going away takes the run with it in any state: nothing more
// is sent and nothing is told.
TEST_F(SearchMachine, a_run_destroyed_in_any_state_sends_nothing_more)
{
    for (const rg_search_state at : {rg_search_state::asking, rg_search_state::pausing,
                                     rg_search_state::waiting_for_sign_in}) {
        SCOPED_TRACE(int(at));
        scripted_server portal;
        held_answers held;
        std::atomic<int> n{0};
        portal.set_responder([&](const scripted_request&) -> std::optional<scripted_response> {
            const int query = n++;
            if (at == rg_search_state::asking)
                held.hold(query);
            // A 403 leads to the wait for a sign-in, as the 401 does in the stop test.
            if (at == rg_search_state::waiting_for_sign_in)
                return scripted_response::reply(403, "");
            return scripted_response::reply(200, records(1));
        });
        rg_http_client portal_client;
        rg_request_thread portal_requests(portal_client);
        // Held by pointer so that the test picks the moment of destruction, with the request
        // thread and the portal still alive.
        auto run = std::make_unique<rg_search_run>(portal_requests);
        run->pause_ms = 60000;
        run_record seen;
        seen.listen(*run);
        rg_run_request to_portal = request;
        to_portal.url = portal.url(QStringLiteral("/ass/outerOrder/load-process"));
        ASSERT_TRUE(run->start(periods, true, QStringLiteral("1"), to_portal));
        // For asking, the query has to be at the portal: the state alone turns before anything is
        // sent, and the count of 1 below would then depend on timing.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return at == rg_search_state::asking ? held.arrived(0) : run->state() == at; },
            wait_ms));
        // The order is the point: the run goes first, then the thread's work is abandoned, and the
        // held answer is released last, when no run is left to tell.
        run.reset();
        portal_requests.abandon();
        held.release_all();
        EXPECT_FALSE(seen.ended.has_value());
        EXPECT_EQ(n.load(), 1);
    }
}

// A lost session: the run asks who is signed in and waits, then goes on
// from that period with the new session; or, still signed in, the period
// is an ordinary failure.
TEST_F(SearchMachine, a_lost_session_waits_for_a_sign_in_or_fails_its_period)
{
    for (const bool still_signed_in : {false, true}) {
        SCOPED_TRACE(still_signed_in);
        scripted_server portal;
        // Set by the second query and not cleared again; from then on a cookie without "new" is
        // refused.
        std::atomic<bool> refusing{false};
        std::atomic<int> n{0};
        portal.set_responder([&](const scripted_request& r) -> std::optional<scripted_response> {
            if (n++ == 1)
                refusing = true;
            // The status is 200, so the body is what sets this refusal apart from an ordinary
            // answer.
            if (refusing && !r.header("Cookie").contains("new"))
                return scripted_response::reply(200, R"({"success":false,"msg":"登录超时"})");
            return scripted_response::reply(200, records(2));
        });
        rg_http_client portal_client;
        rg_request_thread portal_requests(portal_client);
        rg_search_run run(portal_requests);
        run.pause_ms = 10;
        run_record seen;
        seen.listen(run);
        rg_run_request to_portal = request;
        to_portal.url = portal.url(QStringLiteral("/ass/outerOrder/load-process"));
        to_portal.cookie = QStringLiteral("s=old");
        ASSERT_TRUE(run.start(periods, false, QStringLiteral("1"), to_portal));
        ASSERT_TRUE(QTest::qWaitFor([&] { return seen.checks_wanted == 1; }, wait_ms));
        // The state changes as the check is asked for, before its result is known.
        EXPECT_EQ(run.state(), rg_search_state::waiting_for_sign_in);
        // Neither success nor failure yet.
        EXPECT_EQ(seen.answered, (QList<qsizetype>{0}));
        if (still_signed_in) {
            // Every later refusal is asked about too, and answered the same.
            QObject::connect(&run, &rg_search_run::session_check_wanted, &run, [&run] {
                // The zero timer answers from the event loop, after the emit has returned, instead
                // of calling into the run from its own signal. The first check came before this
                // connection existed, so it is answered by hand below.
                QTimer::singleShot(0, &run, [&run] { run.session_checked(true, QString()); });
            });
            run.session_checked(true, QString());
            ASSERT_TRUE(QTest::qWaitFor([&] { return seen.ended.has_value(); }, wait_ms));
            EXPECT_EQ(seen.log[1], failure_line(200, periods[1]));
            // One success with 2 records, then three refused periods.
            EXPECT_EQ(seen.log.last(), run_summary_line({1, 3, 2}));
            continue;
        }
        // The first call logs the expiry and the failed check; the same answer again adds no line.
        run.session_checked(false, QStringLiteral("门户没有应答"));
        run.session_checked(false, QStringLiteral("门户没有应答"));
        EXPECT_EQ(seen.log,
                  (QStringList{count_line(periods[0], 2), sign_in_expired_line(periods[1]),
                               session_check_failed_line(QStringLiteral("门户没有应答"))}));
        EXPECT_EQ(seen.progress.last(), waiting_for_sign_in_text());
        // Two queries so far, one answered and one refused. Going on asks the refused period again
        // and then the last two, hence the + 3.
        const int asked_before = n.load();
        to_portal.cookie = QStringLiteral("s=new");
        run.signed_in_again(to_portal);
        run.signed_in_again(to_portal); // a second capture goes on nothing more
        ASSERT_TRUE(QTest::qWaitFor([&] { return seen.ended.has_value(); }, wait_ms));
        EXPECT_EQ(seen.log.last(), run_summary_line({4, 0, 8}));
        EXPECT_EQ(n.load(), asked_before + 3);
        EXPECT_EQ(seen.answered, (QList<qsizetype>{0, 1, 2, 3}));
    }
}

// The failed periods of the last run are asked again, alone; the summary
// covers the whole run and the total grows by the new counts only.
TEST_F(SearchMachine, retry_asks_the_failed_periods_alone)
{
    std::atomic<bool> failing{true};
    server.set_responder([&](const scripted_request& r) -> std::optional<scripted_response> {
        const bool second_or_fourth =
            r.body.contains("startTimefilterTypeSeparatorlike=2024-02-08") ||
            r.body.contains("startTimefilterTypeSeparatorlike=2024-02-22");
        if (failing && second_or_fourth)
            return scripted_response::reply(502, "");
        // Different counts make the sums tell: the first run gives 3 + 3 = 6, and the retry adds 7
        // + 7 for 20.
        return scripted_response::reply(200, records(second_or_fourth ? 7 : 3));
    });
    rg_search_run run(requests);
    run.pause_ms = 10;
    run_record seen;
    seen.listen(run);
    EXPECT_FALSE(run.retry_failed(QStringLiteral("1"), request)) << "nothing to retry yet";
    ASSERT_TRUE(run.start(periods, false, QStringLiteral("1"), request));
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.ended.has_value(); }, wait_ms));
    EXPECT_TRUE(same_tally(seen.ended->second, {2, 2, 6}));
    EXPECT_TRUE(run.has_failures());
    failing = false;
    // Left set, it would end the next wait at once with the first run's result.
    seen.ended.reset();
    seen.answered.clear();
    const int before = queries();
    ASSERT_TRUE(run.retry_failed(QStringLiteral("2"), request));
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.ended.has_value(); }, wait_ms));
    EXPECT_EQ(queries(), before + 2);
    // Positions in the whole list; counted among the retried periods alone they would be 0 and 1.
    EXPECT_EQ(seen.answered, (QList<qsizetype>{1, 3}));
    EXPECT_TRUE(same_tally(seen.ended->second, {4, 0, 20}));
    // Grows from 6 by 14. Adding the whole tally a second time would give 26.
    EXPECT_EQ(run.order_total(), 20);
    EXPECT_FALSE(run.has_failures());
}

} // namespace
