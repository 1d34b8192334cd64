// The search run on its own: no window, a real request thread and a scripted
// portal on loopback. The session checks the run asks for are answered here
// from the portal's home page, as its owner would.
#include "search/search_run.h"
#include "tests/support/hang_guard.h"

#include "portal/periods.h"
#include "search/tallies.h"
#include "tests/support/held_answers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/desk_seam.h"

#include <QPointer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>

using vex_test::held_answers;
using vex_test::scripted_request;
using vex_test::scripted_response;
using vex_test::scripted_server;

namespace {

// The shared limit for one wait, used up when a test fails. It has to stay above the longest wait
// here, the run whose portal is away for 20 s.
constexpr int wait_ms = vex_test::hang_guard_ms;
const char home_path[] = "/ass/index/home";
const char query_path[] = "/ass/outerOrder/load-process";
// The two pages differ in the user name alone: home_page_check takes a filled one for "signed in"
// and an empty one for "signed out".
const QByteArray signed_in_page = "<script>window.SESSIONUSERNAME='op';</script>";
const QByteArray signed_out_page = "<script>window.SESSIONUSERNAME='';</script>";
// The periods of February 2024 in 7 days, as the queries name their starts.
const char* const starts[] = {"=2024-02-01", "=2024-02-08", "=2024-02-15", "=2024-02-22"};

// "records" carries the count as a quoted number while "total" and "rows" stay fixed, so a sum
// that comes out right was read from "records".
QByteArray records(int n)
{
    return "{\"total\":\"1\",\"records\":\"" + QByteArray::number(n) + "\",\"rows\":[]}";
}

// Which of the four periods a query asks for; -1 for any other request.
int period_of(const scripted_request& r)
{
    // Checked first, so that a request for the home page or "/other" cannot pass for a period,
    // whatever its body holds.
    if (r.target != query_path)
        return -1;
    for (int i = 0; i < 4; ++i) {
        // The field name is matched along with the date, because a date alone can belong to two
        // periods: 15 February ends the second and starts the third.
        if (r.body.contains(QByteArray("startTimefilterTypeSeparatorlike") + starts[i]))
            return i;
    }
    return -1;
}

// An answer after which libcurl keeps no connection, so that a later drop
// is one request, not one and libcurl's own second try.
scripted_response closing_reply(int status, const QByteArray& body)
{
    return scripted_response::reply(status, body, {"Connection: close"});
}

// What a run said, in the order it said it.
struct run_record {
    QStringList log;
    QStringList progress;
    // The "i / N" texts, one entry for each signal and repeats included; tests compare the whole
    // list.
    QStringList counts;
    QList<int> positions;      // the bar's
    QStringList period_counts; // "总数据："
    QStringList order_totals;  // "工单数："
    QList<qsizetype> answered;
    // Empty until run_ended. The bool is true for a stopped run and false for a finished one. A
    // test that runs twice resets it, or its second wait would return at once.
    std::optional<std::pair<bool, rg_run_tally>> ended;
    int checks_wanted = 0;
    // Counts the waits begun, not the checks made during them: one outage adds 1 however often the
    // portal is asked again.
    int portal_waits = 0;
    int sign_in_waits = 0;
    // An empty text takes the figure away, so an empty last entry means that no time is on show.
    QStringList time_left;

    // Connect before starting the run, or its first signals are lost. Without a context object the
    // lambdas run directly inside the emit, in the order they were connected, so a slot connected
    // later can already read this record. They keep the record's address: it must not move while
    // the run can still emit.
    void listen(rg_search_run& run)
    {
        QObject::connect(&run, &rg_search_run::log_line, [this](const QString& l) { log << l; });
        QObject::connect(&run, &rg_search_run::progress_shown,
                         [this](const QString& p) { progress << p; });
        QObject::connect(&run, &rg_search_run::progress_count_shown,
                         [this](const QString& c) { counts << c; });
        QObject::connect(&run, &rg_search_run::progress_position_set,
                         [this](int p) { positions << p; });
        QObject::connect(&run, &rg_search_run::period_count_shown,
                         [this](const QString& t) { period_counts << t; });
        QObject::connect(&run, &rg_search_run::order_total_shown,
                         [this](const QString& t) { order_totals << t; });
        QObject::connect(&run, &rg_search_run::period_answered,
                         [this](qsizetype i, const rg_period_outcome&) { answered << i; });
        QObject::connect(&run, &rg_search_run::run_ended,
                         [this](bool stopped, const rg_run_tally& t) {
                             ended = {stopped, t};
                         });
        QObject::connect(&run, &rg_search_run::session_check_wanted, [this] { ++checks_wanted; });
        QObject::connect(&run, &rg_search_run::waiting_for_portal, [this] { ++portal_waits; });
        QObject::connect(&run, &rg_search_run::waiting_for_sign_in, [this] { ++sign_in_waits; });
        QObject::connect(&run, &rg_search_run::time_left_shown,
                         [this](const QString& t) { time_left << t; });
    }
};

// Answers each session check the run wants from the portal's home page, on
// the run's request thread: no answer is "unreachable", a page naming a user
// "signed in", anything else "signed out".
class home_page_check {
  public:
    // Without this object nothing answers the run's checks, and the test has to call
    // session_checked itself. A home page that stalls beyond timeout_ms counts as no answer.
    home_page_check(rg_search_run& run, rg_request_thread& requests, const QString& home_url,
                    int timeout_ms = 5000)
    {
        // The answer may arrive after the run is destroyed. The guarded pointer is null by then,
        // and the result is dropped.
        QPointer<rg_search_run> to(&run);
        // The connection lasts as long as context_. The request thread is captured by reference
        // and has to outlive it; the address and the limit are copied, since the job runs long
        // after the constructor has returned.
        QObject::connect(&run, &rg_search_run::session_check_wanted, &context_,
                         [to, &requests, home_url, timeout_ms] {
                             // One value shared by the two functions below: the first fills it on
                             // the request thread, the second reads it afterwards. Shared
                             // ownership keeps it alive once this slot has returned.
                             auto reach = std::make_shared<rg_portal_reach>();
                             // Posting returns at once, so session_checked is not called from
                             // inside the run's own signal. The check takes its turn on the same
                             // thread as the queries.
                             requests.post(
                                 [reach, home_url, timeout_ms](rg_http_client& client) {
                                     const rg_http_response r = client.post_request(
                                         home_url, std::nullopt, {}, {}, timeout_ms);
                                     *reach = r.status_code == 0 ? rg_portal_reach::unreachable
                                              : r.status_code == 200 &&
                                                      r.body.contains("SESSIONUSERNAME='") &&
                                                      !r.body.contains("SESSIONUSERNAME=''")
                                                  ? rg_portal_reach::signed_in
                                                  : rg_portal_reach::signed_out;
                                 },
                                 [to, reach](qint64) {
                                     if (to)
                                         to->session_checked(*reach, QString());
                                 });
                         });
    }

  private:
    // Its destruction cuts the connection made in the constructor, so no check is posted after
    // that.
    QObject context_;
};

// The unanswered count is compared too. An expected value such as {4, 0, 10} leaves that field at
// its default, so a difference there shows even when the other three figures agree.
bool same_tally(const rg_run_tally& a, const rg_run_tally& b)
{
    return a.succeeded == b.succeeded && a.failed == b.failed && a.order_sum == b.order_sum &&
           a.unanswered == b.unanswered;
}

// Keeps the order, so texts[i] belongs to periods[i] and expected log lines can be built by index.
QStringList texts_of(const QList<rg_period>& periods)
{
    QStringList texts;
    for (const rg_period& p : periods)
        texts << p.text;
    return texts;
}

// Members are destroyed in reverse order: the request thread goes before the client it was built
// on, and the server goes after both.
struct SearchMachine : ::testing::Test {
    void SetUp() override
    {
        // Four periods starting on 1, 8, 15 and 22 February. These have to agree with the dates in
        // starts, or period_of finds no period.
        periods = build_periods(2024, 2, 2024, 2, 7);
        texts = texts_of(periods);
        request.url = server.url(QString::fromLatin1(query_path));
    }
    int queries() const
    {
        int n = 0;
        // Counts requests to the query address alone, so home page checks do not disturb a
        // before-and-after comparison.
        for (const scripted_request& r : server.requests())
            n += r.target == query_path;
        return n;
    }

    scripted_server server;
    rg_http_client client;
    rg_request_thread requests{client};
    QList<rg_period> periods;
    QStringList texts;
    rg_run_request request;
};

// The answers 1, 2, 3, 4 differ, so the log shows which one was credited to which period, and
// their sum of 10 shows that each was counted once.
TEST_F(SearchMachine, a_run_walks_its_periods_paced_and_ends_with_its_summary)
{
    std::atomic<int> n{0};
    server.set_responder([&](const scripted_request&) -> std::optional<scripted_response> {
        return scripted_response::reply(200, records(++n));
    });
    rg_search_run run(requests);
    run.pause_ms = 200;
    run_record seen;
    seen.listen(run);
    ASSERT_TRUE(run.start(periods, false, QStringLiteral("42"), request));
    // The refused second start must not touch the run under way: the portal sees four queries in
    // all.
    EXPECT_FALSE(run.start(periods, false, QStringLiteral("42"), request)) << "two runs at once";
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.ended.has_value(); }, wait_ms));
    EXPECT_FALSE(seen.ended->first);
    EXPECT_TRUE(same_tally(seen.ended->second, {4, 0, 10}));
    EXPECT_EQ(seen.log, (QStringList{count_line(texts[0], 1), count_line(texts[1], 2),
                                     count_line(texts[2], 3), count_line(texts[3], 4),
                                     QStringLiteral("> 本次检索：共 4 个周期，成功 4 个，失败 0 "
                                                    "个，工单数 10")}));
    EXPECT_EQ(seen.progress.last(), QStringLiteral("> 检索结束"));
    // Shown a single time for the whole run, not once for each period.
    EXPECT_EQ(seen.period_counts, QStringList{QStringLiteral("总数据：4")});
    // One text as each period is asked and the full count again at the end, which is why "4 / 4"
    // comes twice.
    EXPECT_EQ(seen.counts, (QStringList{QStringLiteral("1 / 4"), QStringLiteral("2 / 4"),
                                        QStringLiteral("3 / 4"), QStringLiteral("4 / 4"),
                                        QStringLiteral("4 / 4")}));
    EXPECT_EQ(vex_test::run_order_total(run), 10);
    EXPECT_EQ(run.state(), rg_search_state::idle);
    // The list can still be read after the run has ended.
    EXPECT_EQ(run.periods(), periods);
    const std::vector<scripted_request> asked = server.requests();
    ASSERT_EQ(asked.size(), 4u);
    // The pause starts after an answer, so the distance between two arrivals is the pause plus the
    // time the answer took, and cannot fall below 200 ms.
    for (size_t i = 1; i < asked.size(); ++i)
        EXPECT_GE(asked[i].received_at - asked[i - 1].received_at, std::chrono::milliseconds(200));
    for (const scripted_request& r : asked)
        EXPECT_TRUE(r.body.startsWith("_search=false&nd=42&"));
    // The time left was shown, and taken away at the end.
    EXPECT_FALSE(seen.time_left.isEmpty());
    EXPECT_TRUE(seen.time_left.last().isEmpty());
}

// Stop ends the run at once, whatever it is doing; an answer or a check that
// still comes is neither counted nor told, and nothing more is sent. A run
// whose every period was answered ends as finished, a stop in its last
// pause included.
TEST_F(SearchMachine, stop_ends_the_run_at_once_in_each_state)
{
    // Spacing is the wait before a run's first query, measured from an answer to the run before
    // it; pausing is the wait after an answer within a run.
    enum class where {
        asking,
        queued_behind_another_request,
        spacing,
        pausing,
        last_pause,
        waiting_for_sign_in,
        checking_after_an_outage,
        waiting_for_the_portal,
    };
    struct stop_case {
        const char* name;
        where at;
        int queries; // the portal saw
        bool stopped;
        // Written out in full in the cases, so the wording is compared along with the figures.
        QString summary;
        int shown; // "i / 4" at the stop: what was shown before, never less
    };
    const QString one_of_four = QStringLiteral(
        "> 本次检索（已停止）：共 4 个周期，已检索 1 个，成功 1 个，失败 0 个，工单数 5");
    // The queries the portal saw and the count shown can differ. A query in the queue shows 1
    // though none arrived, and the spacing shows 2 after one query, because the count moves on
    // before the query is sent. In the pause it still shows the answered period. In the last pause
    // four answers of 5 make 20, and the run counts as finished.
    const stop_case cases[] = {
        {"a held answer", where::asking, 2, true, one_of_four, 2},
        {"a query queued behind another request", where::queued_behind_another_request, 0, true,
         QStringLiteral(
             "> 本次检索（已停止）：共 4 个周期，已检索 0 个，成功 0 个，失败 0 个，工单数 0"),
         1},
        {"the spacing before a query", where::spacing, 1, true, one_of_four, 2},
        {"the pause", where::pausing, 1, true, one_of_four, 1},
        {"the last pause", where::last_pause, 4, false,
         QStringLiteral("> 本次检索：共 4 个周期，成功 4 个，失败 0 个，工单数 20"), 4},
        {"waiting for a sign-in", where::waiting_for_sign_in, 2, true, one_of_four, 2},
        {"a check after an outage", where::checking_after_an_outage, 2, true, one_of_four, 2},
        {"waiting for the portal", where::waiting_for_the_portal, 2, true, one_of_four, 2},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_server portal;
        held_answers held;
        std::atomic<int> n{0};
        // Home page requests, counted apart from the queries so that a check sent after the stop
        // would show.
        std::atomic<int> checks{0};
        portal.set_responder([&](const scripted_request& r) -> std::optional<scripted_response> {
            if (r.target == "/other") {
                held.hold(-1);
                return scripted_response::reply(200, "other");
            }
            if (r.target == home_path) {
                ++checks;
                // The key -2 keeps the check apart from the held query (1) and the blocking
                // request (-1). Holding it leaves the run between the lost query and the check's
                // result.
                if (c.at == where::checking_after_an_outage)
                    held.hold(-2);
                // The check gets no status, so home_page_check reports "unreachable". After a
                // dropped query that starts the wait for the portal; after the 401 the run still
                // waits for a sign-in.
                return scripted_response::close_before_status();
            }
            const int query = n++;
            if (query == 1 && c.at == where::asking)
                held.hold(1);
            if (query == 1 && c.at == where::waiting_for_sign_in)
                return scripted_response::reply(401, "");
            // Both cases begin with the second query losing its connection. They part at the home
            // page, where one check is held and the other fails.
            if (query == 1 &&
                (c.at == where::checking_after_an_outage || c.at == where::waiting_for_the_portal))
                return scripted_response::close_before_status();
            return closing_reply(200, records(5));
        });
        rg_http_client portal_client;
        rg_request_thread portal_requests(portal_client);
        rg_search_run run(portal_requests);
        // One minute keeps the run in its pause until the stop. The other cases need a short pause
        // to get beyond the first period; the last-pause case sets its own values further down.
        run.pause_ms = c.at == where::pausing || c.at == where::last_pause ? 60000 : 10;
        // A single long wait between checks, so that a run waiting for the portal does not check
        // again while the case is running.
        run.portal_recheck_ms = {60000};
        run_record seen;
        seen.listen(run);
        home_page_check check(run, portal_requests, portal.url(QString::fromLatin1(home_path)));
        rg_run_request to_portal = request;
        to_portal.url = portal.url(QString::fromLatin1(query_path));
        if (c.at == where::queued_behind_another_request) {
            // The portal holds this request and the request thread stays busy with it, so the
            // run's query remains in the queue and the portal counts 0 queries.
            portal_requests.post(
                [url = portal.url(QStringLiteral("/other"))](rg_http_client& client) {
                    client.post_request(url, std::nullopt, {}, {}, 60000);
                },
                [](qint64) {});
            ASSERT_TRUE(QTest::qWaitFor([&] { return held.arrived(-1); }, wait_ms));
        }
        if (c.at == where::spacing) {
            // A run of one period just answered: the next run's first query
            // keeps its distance from that answer.
            run.pause_ms = 0;
            // No pause, so this short run ends as soon as its one period is answered. Its answer
            // is also the one query the portal sees in this case.
            ASSERT_TRUE(run.start(periods.mid(0, 1), true, QStringLiteral("1"), to_portal));
            ASSERT_TRUE(QTest::qWaitFor([&] { return seen.ended.has_value(); }, wait_ms));
            seen.ended.reset();
            // Set between the two runs: it stretches the spacing before the second run's query to
            // a minute, time enough to stop inside it.
            run.pause_ms = 60000;
            // One entry for each period; an empty one is still to be asked. With the first outcome
            // filled in, the run goes on from the second period.
            std::vector<std::optional<rg_period_outcome>> known(4);
            known[0] = run.outcomes()[0];
            ASSERT_TRUE(run.go_on(periods, known, true, true, QStringLiteral("1"), to_portal));
        } else if (c.at == where::last_pause) {
            run.pause_ms = 10;
            // The first three pauses stay at 10 ms. The slot runs inside the emit for the fourth
            // answer, before the pause after it begins, so that pause alone lasts a minute.
            QObject::connect(&run, &rg_search_run::period_answered, &run,
                             [&run](qsizetype index, const rg_period_outcome&) {
                                 if (index == 3)
                                     run.pause_ms = 60000;
                             });
            ASSERT_TRUE(run.start(periods, true, QStringLiteral("1"), to_portal));
        } else {
            ASSERT_TRUE(run.start(periods, true, QStringLiteral("1"), to_portal));
        }
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                switch (c.at) {
                case where::asking:
                    return held.arrived(1);
                case where::queued_behind_another_request:
                    // The state is the only sign here, since the query is queued and does not
                    // reach the portal.
                    return run.state() == rg_search_state::asking;
                case where::spacing:
                    return run.state() == rg_search_state::spacing;
                case where::pausing:
                    // The counter pins this to the pause after the first answer.
                    return run.state() == rg_search_state::pausing && n.load() == 1;
                case where::last_pause:
                    // Four queries seen and the run pausing: only the pause after the fourth
                    // answer fits, the earlier ones having fewer queries behind them.
                    return run.state() == rg_search_state::pausing && n.load() == 4;
                case where::waiting_for_sign_in:
                    return seen.sign_in_waits == 1;
                case where::checking_after_an_outage:
                    return held.arrived(-2);
                case where::waiting_for_the_portal:
                    return seen.portal_waits == 1;
                }
                return false;
            },
            wait_ms));
        // The end has to be told before this call returns; no events are processed before the
        // assertions that follow.
        run.stop();
        // Before anything else happens.
        ASSERT_TRUE(seen.ended.has_value());
        EXPECT_EQ(seen.ended->first, c.stopped);
        EXPECT_EQ(seen.progress.last(),
                  c.stopped ? QStringLiteral("> 检索已停止") : QStringLiteral("> 检索结束"));
        EXPECT_EQ(seen.log.last(), c.summary);
        EXPECT_EQ(run.state(), rg_search_state::idle);
        // Holds for the waits that show no time as well: the last text is the empty one in each
        // case.
        EXPECT_TRUE(seen.time_left.last().isEmpty());
        // An abandoned query is not answered, but the count never steps back.
        EXPECT_EQ(seen.counts.last(), QStringLiteral("%1 / 4").arg(c.shown));
        // The bar goes by the same rule as the text and stays where it was, even for a period that
        // was asked and then dropped.
        EXPECT_EQ(seen.positions.last(), c.shown);
        const QStringList log = seen.log;
        // Read after the stop and before the release: a check held at the portal is already
        // counted, so a higher number at the end means a new one was sent.
        const int checks_before = checks.load();
        held.release_all();
        // The other request and the held check come back; a dropped query never does.
        bool turned = false;
        // An empty job sent through the same queue. When it has come back, a released check ahead
        // of it has been answered too and has had its chance to disturb the stopped run.
        portal_requests.post([](rg_http_client&) {}, [&](qint64) { turned = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return turned; }, wait_ms));
        EXPECT_EQ(seen.log, log);
        EXPECT_EQ(n.load(), c.queries);
        // A check answering late changes nothing, nor does a sign-in.
        run.session_checked(rg_portal_reach::signed_in, QString());
        // There is nothing left to go on with, so the run has to stay idle and send no query.
        run.signed_in_again(to_portal);
        EXPECT_EQ(seen.log, log);
        EXPECT_EQ(run.state(), rg_search_state::idle);
        EXPECT_EQ(checks.load(), checks_before);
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
            // Query 0 stays at the portal until release_all, so the run is destroyed with its
            // request still out.
            if (at == rg_search_state::asking)
                held.hold(query);
            if (at == rg_search_state::waiting_for_sign_in)
                return scripted_response::reply(403, "");
            return scripted_response::reply(200, records(1));
        });
        rg_http_client portal_client;
        rg_request_thread portal_requests(portal_client);
        // Held by pointer, so that the run can be destroyed at a chosen moment while its request
        // thread and the portal live on.
        auto run = std::make_unique<rg_search_run>(portal_requests);
        // Keeps the pausing case in its first pause; a second query would break the count of 1.
        run->pause_ms = 60000;
        run_record seen;
        // No home_page_check is attached, so in the sign-in case the check stays unanswered and
        // the run remains in its wait.
        seen.listen(*run);
        rg_run_request to_portal = request;
        to_portal.url = portal.url(QString::fromLatin1(query_path));
        ASSERT_TRUE(run->start(periods, true, QStringLiteral("1"), to_portal));
        // While asking, the arrival at the portal is awaited and not the state, because the state
        // turns before the query is sent.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return at == rg_search_state::asking ? held.arrived(0) : run->state() == at; },
            wait_ms));
        // The run goes first, then the thread's work is abandoned, and the held answer is released
        // last, when nothing is left that could count it.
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
        std::atomic<bool> refusing{false};
        std::atomic<int> n{0};
        portal.set_responder([&](const scripted_request& r) -> std::optional<scripted_response> {
            // The second query starts the refusals, itself included. They last for the rest of the
            // pass, and only a cookie containing "new" gets past them.
            if (n++ == 1)
                refusing = true;
            // This refusal has status 200, so the body is what tells it from an ordinary answer.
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
        to_portal.url = portal.url(QString::fromLatin1(query_path));
        to_portal.cookie = QStringLiteral("s=old");
        ASSERT_TRUE(run.start(periods, false, QStringLiteral("1"), to_portal));
        // The test answers the checks by hand here, so the run stays at this point until
        // session_checked is called.
        ASSERT_TRUE(QTest::qWaitFor([&] { return seen.checks_wanted == 1; }, wait_ms));
        // The state turns when the check is asked for, not when its result arrives.
        EXPECT_EQ(run.state(), rg_search_state::waiting_for_sign_in);
        // Neither success nor failure yet; the count shows what was asked.
        EXPECT_EQ(seen.answered, (QList<qsizetype>{0}));
        EXPECT_EQ(seen.counts.last(), QStringLiteral("2 / 4"));
        EXPECT_TRUE(seen.time_left.last().isEmpty());
        if (still_signed_in) {
            // Every later refusal is asked about too, and answered the same.
            QObject::connect(&run, &rg_search_run::session_check_wanted, &run, [&run] {
                // The zero timer lets the emit return before the run is called again. This
                // connection comes after the first check was asked for, so that one is answered by
                // the direct call below.
                QTimer::singleShot(0, &run, [&run] {
                    run.session_checked(rg_portal_reach::signed_in, QString());
                });
            });
            run.session_checked(rg_portal_reach::signed_in, QString());
            ASSERT_TRUE(QTest::qWaitFor([&] { return seen.ended.has_value(); }, wait_ms));
            // A refusal that stands says the answer held no count, once.
            EXPECT_EQ(seen.log,
                      (QStringList{count_line(texts[0], 2), failure_line(200, texts[1]),
                                   QStringLiteral("> 原因：门户的应答中没有工单数"),
                                   failure_line(200, texts[2]), failure_line(200, texts[3]),
                                   run_summary_line({1, 3, 2})}));
            continue;
        }
        // The first answer logs the expiry and the failed check. The second has another outcome
        // but adds no line and does not announce the wait again, as the counter of 1 shows.
        run.session_checked(rg_portal_reach::unreachable, QStringLiteral("门户没有应答"));
        run.session_checked(rg_portal_reach::signed_out, QStringLiteral("门户没有应答"));
        EXPECT_EQ(
            seen.log,
            (QStringList{count_line(texts[0], 2),
                         QStringLiteral("> 登录已失效：请重新登录，检索将从 2024年2月8日 - "
                                        "2024年2月15日 起继续"),
                         QStringLiteral("> 登录状态检查失败（门户没有应答），继续等待登录")}));
        EXPECT_EQ(seen.progress.last(), QStringLiteral("> 等待重新登录…"));
        EXPECT_EQ(seen.sign_in_waits, 1);
        // Two queries up to here, one answered and one refused. Going on asks the refused period
        // again and then the two after it, hence the + 3.
        const int asked_before = n.load();
        to_portal.cookie = QStringLiteral("s=new");
        run.signed_in_again(to_portal);
        run.signed_in_again(to_portal); // a second capture goes on nothing more
        ASSERT_TRUE(QTest::qWaitFor([&] { return seen.ended.has_value(); }, wait_ms));
        // Four periods of 2 orders: the refused query left nothing in the tally.
        EXPECT_EQ(seen.log.last(), run_summary_line({4, 0, 8}));
        EXPECT_EQ(n.load(), asked_before + 3);
        EXPECT_EQ(seen.answered, (QList<qsizetype>{0, 1, 2, 3}));
    }
}

// The session held now goes with the next query: a new one handed over
// during the run, and none at all once it may not be sent, until a sign-in.
TEST_F(SearchMachine, every_query_carries_the_session_held_now)
{
    held_answers held;
    server.set_responder([&](const scripted_request& r) -> std::optional<scripted_response> {
        // The index counts the server's requests from 0, so this holds the third query.
        if (r.index == 2)
            held.hold(2);
        return scripted_response::reply(200, records(1));
    });
    rg_search_run run(requests);
    run.pause_ms = 10;
    run_record seen;
    seen.listen(run);
    rg_run_request first = request;
    first.cookie = QStringLiteral("s=first");
    first.header_lines = QStringList{QStringLiteral("User-Agent: First/1")};
    // The slot runs inside the emit for the first answer, before the next query is made, so the
    // second query already carries the new session.
    QObject::connect(&run, &rg_search_run::period_answered, &run,
                     [&](qsizetype index, const rg_period_outcome&) {
                         // The session is handed over once; later answers must not replace the one
                         // given at the sign-in.
                         if (index != 0)
                             return;
                         rg_run_request second = request;
                         second.cookie = QStringLiteral("s=second");
                         second.header_lines = QStringList{QStringLiteral("User-Agent: Second/2")};
                         run.update_session(second);
                     });
    ASSERT_TRUE(run.start(periods, false, QStringLiteral("1"), first));
    // The third query has to be out, with the second session, before that session is taken away.
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.arrived(2); }, wait_ms));
    // The address now names another origin: the query under way is let go
    // and the run waits for a sign-in from its period.
    run.sign_in_lost();
    EXPECT_EQ(run.state(), rg_search_state::waiting_for_sign_in);
    EXPECT_EQ(seen.log.last(), QStringLiteral("> 登录已失效：请重新登录，检索将从 2024年2月15日 - "
                                              "2024年2月22日 起继续"));
    // The dropped query was asked, so its period stays in the count although it has no answer.
    EXPECT_EQ(seen.counts.last(), QStringLiteral("3 / 4"));
    // A repeated loss during the wait must not announce the wait a second time.
    run.sign_in_lost();
    EXPECT_EQ(seen.sign_in_waits, 1);
    held.release_all();
    bool turned = false;
    // Gives the released answer time to come through. The third period must still be missing from
    // the answers, and no fourth request may have been sent.
    requests.post([](rg_http_client&) {}, [&](qint64) { turned = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return turned; }, wait_ms));
    EXPECT_EQ(seen.answered, (QList<qsizetype>{0, 1}));
    EXPECT_EQ(server.request_count(), 3);

    rg_run_request third = request;
    third.cookie = QStringLiteral("s=third");
    run.signed_in_again(third);
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.ended.has_value(); }, wait_ms));
    EXPECT_FALSE(seen.ended->first);
    EXPECT_EQ(seen.log.last(), run_summary_line({4, 0, 4}));
    const std::vector<scripted_request> asked = server.requests();
    // Four periods but five requests: the third one went out twice, once with each session.
    ASSERT_EQ(asked.size(), 5u);
    // In order of arrival: the first query has the starting session, the next two the one handed
    // over, and the last two the one from the sign-in.
    const QByteArray cookies[] = {"s=first", "s=second", "s=second", "s=third", "s=third"};
    for (size_t i = 0; i < asked.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(asked[i].header("Cookie"), cookies[i]);
    }
    EXPECT_EQ(asked[0].header("User-Agent"), "First/1");
    EXPECT_EQ(asked[1].header("User-Agent"), "Second/2");
    // Going on starts with the period whose query was dropped, not with the one after it.
    EXPECT_EQ(period_of(asked[3]), 2);
}

// Each kind of failure is told why, once per run and kind, right after its
// first failure line.
TEST_F(SearchMachine, each_kind_of_failure_gets_its_reason_once)
{
    // One kind of answer for each period: two server errors, a rejected address and a 200 whose
    // body has no "records".
    server.set_responder([&](const scripted_request& r) -> std::optional<scripted_response> {
        switch (period_of(r)) {
        case 0:
            return scripted_response::reply(502, "<html>Bad Gateway</html>");
        case 1:
            return scripted_response::reply(503, "");
        case 2:
            return scripted_response::reply(404, "");
        default:
            return scripted_response::reply(200, R"({"total":"1"})");
        }
    });
    rg_search_run run(requests);
    run.pause_ms = 10;
    run_record seen;
    seen.listen(run);
    ASSERT_TRUE(run.start(periods, false, QStringLiteral("1"), request));
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.ended.has_value(); }, wait_ms));
    // The 503 gets a failure line but no reason, since it is of the same kind as the 502 before
    // it. The 404 and the answer without a count are new kinds, and each brings its own reason.
    EXPECT_EQ(seen.log,
              (QStringList{
                  failure_line(502, texts[0]),
                  QStringLiteral("> 原因：门户出错（HTTP 502），可稍后重试失败的周期"),
                  failure_line(503, texts[1]),
                  failure_line(404, texts[2]),
                  QStringLiteral("> 原因：门户拒绝了查询（HTTP 404），请检查 PortalUrl"),
                  failure_line(200, texts[3]),
                  QStringLiteral("> 原因：门户的应答中没有工单数"),
                  QStringLiteral("> 本次检索：共 4 个周期，成功 0 个，失败 4 个，工单数 0"),
              }));
    // The four queries were answered with a status and none of the answers points to a lost
    // session, so the run has nothing to ask about.
    EXPECT_EQ(seen.checks_wanted, 0);
}

// Whatever fails, "i / N" and the bar show the periods asked so far in every
// state of the run (the query, the pause, the check, the wait for a sign-in
// or for the portal) and never step back; the end shows N / N.
TEST_F(SearchMachine, the_count_and_the_bar_only_move_forward)
{
    enum class fault { timed_out, refused, server_error, no_count, lost_session, outage };
    const struct {
        const char* name;
        fault what;
    } cases[] = {
        {"a query without an answer in time", fault::timed_out},
        {"a refused connection", fault::refused},
        {"a 5xx", fault::server_error},
        {"a 200 without a count", fault::no_count},
        {"a lost session", fault::lost_session},
        {"an outage", fault::outage},
    };
    const quint16 closed_port = vex_test::refused_port();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_server portal;
        // The second period fails once; the portal is away for its first query
        // and the check after it.
        std::atomic<bool> failed_once{false};
        std::atomic<bool> away{false};
        std::atomic<bool> signed_in{true};
        portal.set_responder([&](const scripted_request& r) -> std::optional<scripted_response> {
            if (r.target == home_path) {
                // Reading the flag also clears it: the first check after the lost query fails and
                // the next one is answered, so the outage lasts for one recheck.
                if (away.exchange(false))
                    return scripted_response::close_before_status();
                return closing_reply(200, signed_in ? signed_in_page : signed_out_page);
            }
            // The order of the two tests matters: the flag is set by a query for the second period
            // and left alone by the others.
            if (period_of(r) != 1 || failed_once.exchange(true))
                return closing_reply(200, records(1));
            switch (c.what) {
            case fault::timed_out:
                // Far beyond the query limit of 300 ms set below, so it is the limit that ends the
                // query.
                return scripted_response::stall_before_status(60000);
            case fault::server_error:
                return closing_reply(502, "bad gateway");
            case fault::no_count:
                return closing_reply(200, "{}");
            case fault::lost_session:
                // The home page now names no user, so the check finds the session gone and the run
                // waits for a sign-in.
                signed_in = false;
                return closing_reply(401, "");
            case fault::outage:
                away = true;
                return scripted_response::close_before_status();
            case fault::refused:
                // In this case the failing query goes to a closed port and does not reach this
                // portal, so the switch has no fault to play.
                break;
            }
            return closing_reply(200, records(1));
        });
        rg_http_client portal_client;
        rg_request_thread portal_requests(portal_client);
        rg_search_run run(portal_requests);
        run.pause_ms = 50;
        run.query_timeout_ms = 300;
        run.portal_recheck_ms = {50};
        home_page_check check(run, portal_requests, portal.url(QString::fromLatin1(home_path)));
        rg_run_request to_portal = request;
        to_portal.url = portal.url(QString::fromLatin1(query_path));
        if (c.what == fault::refused) {
            // The second period's query goes where nothing listens.
            QObject::connect(
                &run, &rg_search_run::period_answered, &run,
                [&run, &to_portal, closed_port](qsizetype index, const rg_period_outcome&) {
                    rg_run_request to = to_portal;
                    if (index == 0)
                        to.url = QStringLiteral("http://127.0.0.1:%1%2")
                                     .arg(closed_port)
                                     .arg(QString::fromLatin1(query_path));
                    run.update_session(to);
                });
        }
        if (c.what == fault::lost_session) {
            // Signs the user in on the home page first, then tells the run from the event loop,
            // once the signal that announced the wait has returned.
            QObject::connect(&run, &rg_search_run::waiting_for_sign_in, &run, [&] {
                signed_in = true;
                QTimer::singleShot(0, &run, [&] { run.signed_in_again(to_portal); });
            });
        }
        // The label and the bar as they stand whenever the state changes.
        QString count = QStringLiteral("- / -");
        // Until something is shown, the "-" of the label converts to 0 and the bar stands at 0 as
        // well, so a state change that early still passes the comparison of the two.
        int bar = 0;
        struct sample {
            rg_search_state state;
            QString count;
            int bar;
        };
        std::vector<sample> samples;
        std::vector<int> counts_shown, bars_shown;
        QObject::connect(&run, &rg_search_run::progress_count_shown, &run,
                         [&](const QString& text) {
                             count = text;
                             // Takes the part before the first space: "2 / 4" gives 2.
                             counts_shown.push_back(text.section(u' ', 0, 0).toInt());
                         });
        QObject::connect(&run, &rg_search_run::progress_position_set, &run, [&](int position) {
            bar = position;
            bars_shown.push_back(position);
        });
        // Samples the label and the bar at each state change. They must have been brought up to
        // date together by then, or the two figures in a sample differ.
        QObject::connect(&run, &rg_search_run::state_changed, &run, [&](rg_search_state state) {
            samples.push_back({state, count, bar});
        });
        bool ended = false;
        QObject::connect(&run, &rg_search_run::run_ended, &run, [&] { ended = true; });
        ASSERT_TRUE(run.start(periods, false, QStringLiteral("1"), to_portal));
        ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, wait_ms));

        // Equal neighbours are allowed, because the full count is shown again at the end.
        EXPECT_TRUE(std::is_sorted(counts_shown.begin(), counts_shown.end()));
        EXPECT_TRUE(std::is_sorted(bars_shown.begin(), bars_shown.end()));
        EXPECT_EQ(count, QStringLiteral("4 / 4"));
        EXPECT_EQ(bar, 4);
        // Once the second period is asked, every state shows it asked.
        bool second_asked = false;
        // Holds the states met from the moment "2 / 4" is on show, so that the checks after the
        // loop prove the waits were among the samples.
        std::set<rg_search_state> states;
        for (const sample& s : samples) {
            SCOPED_TRACE(int(s.state));
            EXPECT_EQ(s.count.section(u' ', 0, 0).toInt(), s.bar);
            if (s.count == QStringLiteral("2 / 4"))
                second_asked = true;
            if (second_asked) {
                EXPECT_GE(s.bar, 2);
                states.insert(s.state);
            }
        }
        EXPECT_TRUE(states.count(rg_search_state::pausing));
        if (c.what == fault::lost_session)
            EXPECT_TRUE(states.count(rg_search_state::waiting_for_sign_in));
        if (c.what == fault::outage)
            EXPECT_TRUE(states.count(rg_search_state::waiting_for_portal));
    }
}

// A query that fails without a status asks whether the portal answers at all
// before the next period. Answered with the user there, the period is an
// ordinary failure with its reason; answered by nobody, the run waits for the
// portal and goes on by itself when it is back; back without the user, the
// run waits for a sign-in.
TEST_F(SearchMachine, a_query_without_an_answer_asks_whether_the_portal_is_there)
{
    // A dropped connection and a stalled one both leave the query without a status; the cases run
    // through both, because the reason logged differs.
    enum class fault { dropped, no_answer_in_time };
    enum class portal { there, away_then_back, back_without_the_user };
    struct outage_case {
        const char* name;
        fault how;
        portal then;
        // These lines replace what the second period would have logged, and the test puts the
        // lines of the other periods around them.
        QStringList log; // between the first period's line and the summary
        QString summary;
    };
    const QString p2 = QStringLiteral("2024年2月8日 - 2024年2月15日");
    const outage_case cases[] = {
        {"a dropped connection, the portal there",
         fault::dropped,
         portal::there,
         {failure_line(0, p2), QStringLiteral("> 原因：连接在应答前中断，可稍后重试失败的周期")},
         QStringLiteral("> 本次检索：共 4 个周期，成功 3 个，失败 1 个，工单数 9")},
        {"no answer in time, the portal there",
         fault::no_answer_in_time,
         portal::there,
         {failure_line(0, p2),
          QStringLiteral("> 原因：门户在时限内没有应答，可稍后重试失败的周期")},
         QStringLiteral("> 本次检索：共 4 个周期，成功 3 个，失败 1 个，工单数 9")},
        {"an outage longer than the first pauses",
         fault::dropped,
         portal::away_then_back,
         {QStringLiteral("> 门户无法连接：检索暂停，连接恢复后将从 2024年2月8日 - 2024年2月15日 "
                         "起继续"),
          count_line(p2, 3)},
         QStringLiteral("> 本次检索：共 4 个周期，成功 4 个，失败 0 个，工单数 12")},
        {"no answer in time for longer than the first pauses",
         fault::no_answer_in_time,
         portal::away_then_back,
         {QStringLiteral("> 门户无法连接：检索暂停，连接恢复后将从 2024年2月8日 - 2024年2月15日 "
                         "起继续"),
          count_line(p2, 3)},
         QStringLiteral("> 本次检索：共 4 个周期，成功 4 个，失败 0 个，工单数 12")},
        {"the portal back without the user",
         fault::dropped,
         portal::back_without_the_user,
         {QStringLiteral("> 门户无法连接：检索暂停，连接恢复后将从 2024年2月8日 - 2024年2月15日 "
                         "起继续"),
          QStringLiteral("> 登录已失效：请重新登录，检索将从 2024年2月8日 - 2024年2月15日 起继续"),
          count_line(p2, 3)},
         QStringLiteral("> 本次检索：共 4 个周期，成功 4 个，失败 0 个，工单数 12")},
    };
    for (const outage_case& c : cases) {
        SCOPED_TRACE(c.name);
        // This variable hides the enum of the same name, but portal::there still names the enum's
        // value: a name in front of :: is looked up among types and namespaces only.
        scripted_server portal;
        // Away from the second period's first query until `away_for` has passed.
        const auto away_for = std::chrono::milliseconds(c.then == portal::there ? 0 : 3000);
        // Guards away_since, which is an optional time and not an atomic. The lock covers the
        // decision and is released before an answer is made.
        std::mutex m;
        std::optional<std::chrono::steady_clock::time_point> away_since;
        std::atomic<bool> user_there{true};
        std::atomic<int> checks_while_away{0};
        portal.set_responder([&](const scripted_request& r) -> std::optional<scripted_response> {
            const int period = period_of(r);
            bool away = false;
            {
                std::lock_guard<std::mutex> lock(m);
                // The outage starts with the arrival of the second period's first query and is
                // timed from there, so it does not depend on how long the first period took.
                if (period == 1 && !away_since)
                    away_since = r.received_at;
                // There: only the second period's queries go unanswered.
                away = c.then == portal::there
                           ? period == 1
                           : away_since && r.received_at - *away_since < away_for;
            }
            if (r.target == home_path) {
                // While the portal is away, the home page fails in the same way as the queries. In
                // the cases where it is there, the page is served even though the second period's
                // query gets no answer.
                if (away && c.then != portal::there) {
                    ++checks_while_away;
                    return c.how == fault::dropped ? scripted_response::close_before_status()
                                                   : scripted_response::stall_before_status(60000);
                }
                return closing_reply(200, user_there ? signed_in_page : signed_out_page);
            }
            if (away)
                return c.how == fault::dropped ? scripted_response::close_before_status()
                                               : scripted_response::stall_before_status(60000);
            return closing_reply(200, records(3));
        });
        rg_http_client portal_client;
        rg_request_thread portal_requests(portal_client);
        rg_search_run run(portal_requests);
        run.pause_ms = 10;
        run.query_timeout_ms = 400;
        // The waits between checks add up to about 0.2, 0.6, 1.6 and 3.6 s after the first check,
        // so several fall into the 3 s outage and a later one finds the portal back.
        run.portal_recheck_ms = {200, 400, 1000, 2000};
        run_record seen;
        seen.listen(run);
        rg_run_request to_portal = request;
        to_portal.url = portal.url(QString::fromLatin1(query_path));
        // A home page that stalls is a portal that does not answer.
        home_page_check check(run, portal_requests, portal.url(QString::fromLatin1(home_path)),
                              300);
        // The user disappears while the run waits for the portal, so the check that finds it back
        // gets a page without a name.
        if (c.then == portal::back_without_the_user) {
            QObject::connect(&run, &rg_search_run::waiting_for_portal, &run,
                             [&] { user_there = false; });
        }
        struct seen_in_the_wait {
            QString progress;
            QString count;
            QString time_left;
        };
        std::optional<seen_in_the_wait> in_wait;
        // Read inside the signal, so the progress text, the count and the empty time left have to
        // be shown before the wait is announced. This slot reads the record through last(), so
        // each list must already have an entry.
        QObject::connect(&run, &rg_search_run::waiting_for_portal, &run, [&] {
            in_wait =
                seen_in_the_wait{seen.progress.last(), seen.counts.last(), seen.time_left.last()};
        });
        ASSERT_TRUE(run.start(periods, false, QStringLiteral("7"), to_portal));
        if (c.then == portal::back_without_the_user) {
            // The run gets here by itself: the portal has answered again, but without a user, and
            // nothing further happens until signed_in_again.
            ASSERT_TRUE(QTest::qWaitFor([&] { return seen.sign_in_waits == 1; }, wait_ms));
            EXPECT_EQ(run.state(), rg_search_state::waiting_for_sign_in);
            EXPECT_EQ(seen.progress.last(), QStringLiteral("> 等待重新登录…"));
            user_there = true;
            run.signed_in_again(to_portal);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return seen.ended.has_value(); }, wait_ms));
        EXPECT_FALSE(seen.ended->first);
        // The second period's part comes from the case. The other three log an ordinary line with
        // 3 orders, so a line too many or in the wrong place shows.
        QStringList expected{count_line(texts[0], 3)};
        expected << c.log << count_line(texts[2], 3) << count_line(texts[3], 3) << c.summary;
        EXPECT_EQ(seen.log, expected);
        if (c.then == portal::there) {
            // One check settles it: the portal answered with the user there, so the period fails
            // without a wait.
            EXPECT_EQ(seen.checks_wanted, 1);
            EXPECT_EQ(seen.portal_waits, 0);
            continue;
        }
        // One wait, however many checks it took to find the portal back.
        EXPECT_EQ(seen.portal_waits, 1);
        ASSERT_TRUE(in_wait.has_value());
        EXPECT_EQ(in_wait->progress, QStringLiteral("> 等待门户恢复…"));
        EXPECT_EQ(in_wait->count, QStringLiteral("2 / 4"));
        EXPECT_TRUE(in_wait->time_left.isEmpty());
        // Past the first pause: asked again more than once while away.
        EXPECT_GE(checks_while_away.load(), 2);
        // Four periods of 3 orders; the query that was lost added nothing.
        EXPECT_EQ(vex_test::run_order_total(run), 12);
        // The same nd throughout, and each period answered once.
        for (const scripted_request& r : portal.requests()) {
            // Home page checks are skipped, since they carry no query body. The second period's
            // repeated query has the same nd as the lost one.
            if (r.target == query_path)
                EXPECT_TRUE(r.body.startsWith("_search=false&nd=7&"));
        }
        EXPECT_EQ(seen.answered, (QList<qsizetype>{0, 1, 2, 3}));
    }
}

// The portal drops every connection for 20 s in the middle of a run: the run
// waits it out, asking no more than four times while it is away, and then
// ends as if nothing had happened.
TEST_F(SearchMachine, a_run_outlives_a_portal_away_for_twenty_seconds)
{
    const auto away_for = std::chrono::seconds(20);
    std::mutex m;
    std::optional<std::chrono::steady_clock::time_point> away_since;
    // A plain int, like the map after it: both are touched only with the mutex held.
    int asked_while_away = 0;
    std::map<int, int> answered;
    // Different counts, so that an answer credited to the wrong period shows in the log. The 0 is
    // an answered period without orders and has to count as a success; the sum is 39.
    const int counts[] = {11, 0, 23, 5};
    server.set_responder([&](const scripted_request& r) -> std::optional<scripted_response> {
        std::lock_guard<std::mutex> lock(m);
        const int period = period_of(r);
        // The outage begins when the third period is first asked.
        if (period == 2 && !away_since)
            away_since = r.received_at;
        if (away_since && r.received_at - *away_since < away_for) {
            // Counts the lost query together with the checks that fail. The query, the first check
            // and those about 3 s and 9 s later make 4; the next one, at about 24 s, finds the
            // portal back.
            ++asked_while_away;
            return scripted_response::close_before_status();
        }
        if (r.target == home_path)
            return closing_reply(200, signed_in_page);
        // Home page requests have returned by now, so the period here is one of the four and can
        // index counts.
        ++answered[period];
        return closing_reply(200, records(counts[period]));
    });
    rg_search_run run(requests);
    run.pause_ms = 10;
    // Half the program's pauses: 3 s, 9 s, 24 s from the first check.
    run.portal_recheck_ms = {3000, 6000, 15000, 30000};
    run_record seen;
    seen.listen(run);
    // Answers the checks on the same request thread that the run uses.
    home_page_check check(run, requests, server.url(QString::fromLatin1(home_path)));
    ASSERT_TRUE(run.start(periods, true, QStringLiteral("1"), request));
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.ended.has_value(); }, wait_ms));
    EXPECT_FALSE(seen.ended->first);
    EXPECT_TRUE(same_tally(seen.ended->second, {4, 0, 39}));
    EXPECT_EQ(
        seen.log,
        (QStringList{count_line(texts[0], 11), count_line(texts[1], 0),
                     QStringLiteral("> 门户无法连接：检索暂停，连接恢复后将从 "
                                    "2024年2月15日 - 2024年2月22日 起继续"),
                     count_line(texts[2], 23), count_line(texts[3], 5),
                     QStringLiteral("> 本次检索：共 4 个周期，成功 4 个，失败 0 个，工单数 39")}));
    EXPECT_EQ(vex_test::run_order_total(run), 39);
    // The test now reads what the responder wrote, so it takes the same lock.
    std::lock_guard<std::mutex> lock(m);
    // The third period was asked twice but answered once, and no other period was asked again
    // after the outage.
    EXPECT_EQ(answered, (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
    EXPECT_GE(asked_while_away, 3);
    EXPECT_LE(asked_while_away, 4);
}

// A continued run counts and shows its own place among all its periods;
// counts this process has not seen yet join the total as it starts.
TEST_F(SearchMachine, a_continued_run_counts_from_its_own_place)
{
    server.set_default(scripted_response::reply(200, records(4)));
    for (const bool known_counted : {true, false}) {
        SCOPED_TRACE(known_counted);
        // A new run for each pass, so the total starts afresh and the 8 of the first pass does not
        // carry over.
        rg_search_run run(requests);
        run.pause_ms = 10;
        run_record seen;
        seen.listen(run);
        // One entry for each of the four periods. The two left empty are the ones the run has to
        // ask.
        std::vector<std::optional<rg_period_outcome>> known(4);
        known[0] = rg_period_outcome{periods[0], 200, 7};
        known[1] = rg_period_outcome{periods[1], 200, 2};
        // The third argument tells whether the known counts are already in the total: with true
        // they are left out of it, with false they are added.
        ASSERT_TRUE(run.go_on(periods, known, known_counted, false, QStringLiteral("1"), request));
        ASSERT_TRUE(QTest::qWaitFor([&] { return seen.ended.has_value(); }, wait_ms));
        // Two periods are known, so the first one asked is shown as the third.
        EXPECT_EQ(seen.counts, (QStringList{QStringLiteral("3 / 4"), QStringLiteral("4 / 4"),
                                            QStringLiteral("4 / 4")}));
        // The summary takes in the known counts in both passes: 7 + 2 + 4 + 4 = 17.
        EXPECT_EQ(seen.log.last(),
                  QStringLiteral("> 本次检索：共 4 个周期，成功 4 个，失败 0 个，工单数 17"));
        // 8 is the two new answers alone; 17 has the known 7 + 2 added.
        EXPECT_EQ(vex_test::run_order_total(run), known_counted ? 8 : 17);
        EXPECT_EQ(seen.order_totals.last(),
                  known_counted ? QStringLiteral("工单数：8") : QStringLiteral("工单数：17"));
    }
}

// The failed periods of the last run are asked again, alone; the summary
// covers the whole run and the total grows by the new counts only.
TEST_F(SearchMachine, retry_asks_the_failed_periods_alone)
{
    std::atomic<bool> failing{true};
    server.set_responder([&](const scripted_request& r) -> std::optional<scripted_response> {
        const bool second_or_fourth = period_of(r) == 1 || period_of(r) == 3;
        if (failing && second_or_fourth)
            return scripted_response::reply(502, "");
        // The retried periods get a count of their own, so the sums tell them apart: 3 + 3 = 6 at
        // first, then 7 + 7 more for 20.
        return scripted_response::reply(200, records(second_or_fourth ? 7 : 3));
    });
    rg_search_run run(requests);
    run.pause_ms = 10;
    run_record seen;
    seen.listen(run);
    // With no run behind it there is no failed period, so the call is refused and starts nothing.
    EXPECT_FALSE(run.retry_failed(QStringLiteral("1"), request)) << "nothing to retry yet";
    ASSERT_TRUE(run.start(periods, false, QStringLiteral("1"), request));
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.ended.has_value(); }, wait_ms));
    EXPECT_TRUE(same_tally(seen.ended->second, {2, 2, 6}));
    EXPECT_TRUE(run.has_failures());
    failing = false;
    // Cleared so that the next wait does not return with the first run's end, and so that the
    // lists compared below hold the retry alone.
    seen.ended.reset();
    seen.answered.clear();
    seen.counts.clear();
    const int before = queries();
    ASSERT_TRUE(run.retry_failed(QStringLiteral("2"), request));
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.ended.has_value(); }, wait_ms));
    EXPECT_EQ(queries(), before + 2);
    // Positions in the full list, as in the first run, not numbered anew among the two retried
    // periods.
    EXPECT_EQ(seen.answered, (QList<qsizetype>{1, 3}));
    // Two periods already stand answered, so the retry starts at 3 and not at 1.
    EXPECT_EQ(seen.counts, (QStringList{QStringLiteral("3 / 4"), QStringLiteral("4 / 4"),
                                        QStringLiteral("4 / 4")}));
    // The tally covers the whole run; one of the retry alone would be {2, 0, 14}.
    EXPECT_TRUE(same_tally(seen.ended->second, {4, 0, 20}));
    EXPECT_EQ(seen.log.last(),
              QStringLiteral("> 本次检索：共 4 个周期，成功 4 个，失败 0 个，工单数 20"));
    // Grows from 6 by the 14 new orders. Counting the two old successes again would give 26.
    EXPECT_EQ(vex_test::run_order_total(run), 20);
    EXPECT_FALSE(run.has_failures());
}

// With a portal that never answers, the time left foresees each query's
// limit and, while a query is out, never grows past what the limit allows.
TEST_F(SearchMachine, the_time_left_foresees_the_query_limit)
{
    server.set_responder([&](const scripted_request& r) -> std::optional<scripted_response> {
        // The home page answers with the user there, so each time-out becomes an ordinary failure
        // and the run goes on to the next period instead of waiting for the portal.
        if (r.target == home_path)
            return closing_reply(200, signed_in_page);
        return scripted_response::stall_before_status(60000);
    });
    rg_search_run run(requests);
    run.pause_ms = 10;
    run.query_timeout_ms = 1500;
    run_record seen;
    seen.listen(run);
    home_page_check check(run, requests, server.url(QString::fromLatin1(home_path)));
    // The figures shown after each period's failure line.
    QList<QStringList> figures;
    // Opens a new list at each answer. The figures that follow belong to it until the next answer,
    // those shown while the next query is out included.
    QObject::connect(&run, &rg_search_run::period_answered, &run,
                     [&](qsizetype, const rg_period_outcome&) { figures.append(QStringList()); });
    QObject::connect(&run, &rg_search_run::time_left_shown, &run, [&](const QString& t) {
        // Drops the figures shown before the first answer, and the empty texts that merely take
        // the figure away.
        if (!figures.isEmpty() && !t.isEmpty())
            figures.last() << t;
    });
    ASSERT_TRUE(run.start(periods, false, QStringLiteral("1"), request));
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.ended.has_value(); }, wait_ms));
    EXPECT_EQ(seen.log.last(),
              QStringLiteral("> 本次检索：共 4 个周期，成功 0 个，失败 4 个，工单数 0"));
    // One list for each period. The loop stops before the fourth, since no period is left to ask
    // after it.
    ASSERT_EQ(figures.size(), 4);
    // After the first time-out, each period still to ask takes the limit
    // and the pause, and the figure never rises above that.
    for (int answered = 1; answered < 4; ++answered) {
        SCOPED_TRACE(answered);
        const QStringList& shown = figures[answered - 1];
        ASSERT_FALSE(shown.isEmpty());
        // Each period still to ask costs the limit and a pause, and the pause after the one just
        // answered comes on top. After the first answer that is 3 * 1510 + 10 = 4540 ms, after the
        // third 1510 + 10 = 1520 ms.
        const qint64 most = (4 - answered) * (1500 + 10) + 10;
        EXPECT_EQ(shown.first(), time_left_text(most));
        // Skips the text's first four characters and removes the unit, which leaves the seconds.
        // The bound is rounded up to whole seconds: 4540 ms allows 5.
        for (const QString& t : shown)
            EXPECT_LE(t.mid(4).remove(QStringLiteral(" 秒")).toInt(), (most + 999) / 1000);
    }
}

} // namespace
