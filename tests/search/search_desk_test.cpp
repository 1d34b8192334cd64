// The owner of the session, the run and the journal, without a window:
// scripted portals on loopback, a real request thread, a real runs.db.
#include "search/search_desk.h"
#include "tests/support/hang_guard.h"

#include "search/tallies.h"
#include "tests/support/captured_session.h"
#include "tests/support/config_ini.h"
#include "tests/support/scripted_server.h"
#include "tests/support/desk_seam.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

using vex_test::captured_session;
using vex_test::scripted_request;
using vex_test::scripted_response;
using vex_test::scripted_server;

namespace {

constexpr int wait_ms = vex_test::hang_guard_ms;
const QByteArray home_path = "/ass/index/home";
const QByteArray order_path = "/ass/outerOrder/load-process";

QByteArray records(int n)
{
    return "{\"total\":\"1\",\"records\":\"" + QByteArray::number(n) + "\",\"rows\":[]}";
}

// A portal that knows one session at a time: a new sign-in ends the one
// before, whose cookie then gets 401 (queries) or nobody (home page).
class one_session_portal {
  public:
    one_session_portal()
    {
        server.set_responder([this](const scripted_request& r) -> std::optional<scripted_response> {
            const bool known = r.header("Cookie") == current();
            if (r.target == home_path)
                return scripted_response::reply(200, known ? "window.SESSIONUSERNAME='op';"
                                                           : "window.SESSIONUSERNAME='';");
            if (!known)
                return scripted_response::reply(401, "");
            return scripted_response::reply(200, records(2));
        });
    }
    void sign_in(const QByteArray& cookie)
    {
        std::lock_guard lock(mutex_);
        cookie_ = cookie;
    }
    QByteArray current() const
    {
        std::lock_guard lock(mutex_);
        return cookie_;
    }
    int count(const QByteArray& target) const
    {
        int n = 0;
        for (const scripted_request& r : server.requests())
            n += r.target == target;
        return n;
    }

    scripted_server server;

  private:
    mutable std::mutex mutex_;
    QByteArray cookie_;
};

// What a desk said, in order.
struct desk_record {
    QStringList log;
    QStringList login_states;
    QStringList totals;
    void listen(rg_search_desk& desk)
    {
        QObject::connect(&desk, &rg_search_desk::log_line, [this](const QString& l) { log << l; });
        QObject::connect(&desk, &rg_search_desk::login_state_changed,
                         [this](const QString& user) { login_states << user; });
        QObject::connect(&vex_test::desk_run(desk), &rg_search_run::order_total_shown,
                         [this](const QString& t) { totals << t; });
    }
    bool failed_anywhere() const
    {
        for (const QString& line : log)
            if (line.contains(QStringLiteral("获取失败")))
                return true;
        return false;
    }
};

const rg_search_inputs january_and_february{2024, 1, 2024, 2, 7, false}; // 9 periods

struct SearchDesk : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(vex_test::write_config_ini(folder.path(), {portal_url()}));
    }
    QString portal_url() const { return portal.server.url(QString()); }
    std::unique_ptr<rg_search_desk> make_desk()
    {
        auto desk = std::make_unique<rg_search_desk>(folder.path());
        vex_test::desk_run(*desk).pause_ms = 1;
        record.listen(*desk);
        return desk;
    }
    // As closing the login window after a sign-in on the portal does.
    void sign_in(rg_search_desk& desk, const QByteArray& cookie)
    {
        portal.sign_in(cookie);
        desk.take_session(captured_session(portal_url(), QString::fromLatin1(cookie)));
    }
    void wait_for_check(rg_search_desk& desk)
    {
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return !vex_test::desk_session_check_pending(desk); }, wait_ms));
    }
    // A desk whose check has found the operator signed in with "S=first".
    std::unique_ptr<rg_search_desk> signed_in_desk()
    {
        auto desk = make_desk();
        sign_in(*desk, "S=first");
        wait_for_check(*desk);
        return desk;
    }
    void wait_for_sign_in_wait(rg_search_desk& desk)
    {
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return vex_test::desk_run(desk).state() == rg_search_state::waiting_for_sign_in &&
                       !vex_test::desk_session_check_pending(desk);
            },
            wait_ms));
    }
    // Runs `then` as the run takes its `n`-th answer, before the pause after it.
    static void at_answer(rg_search_desk& desk, int n, std::function<void()> then)
    {
        auto answered = std::make_shared<int>(0);
        QObject::connect(&vex_test::desk_run(desk), &rg_search_run::period_answered,
                         [answered, n, then](qsizetype, const rg_period_outcome&) {
                             if (++*answered == n)
                                 then();
                         });
    }
    void wait_for_end(rg_search_desk& desk)
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !vex_test::desk_run(desk).running(); }, wait_ms));
    }
    // A journalled run of January and February, signed in, stopped after
    // its second answer.
    void stop_after_two(rg_search_desk& desk)
    {
        desk.open_journal();
        sign_in(desk, "S=first");
        wait_for_check(desk);
        int answered = 0;
        const auto stop =
            QObject::connect(&vex_test::desk_run(desk), &rg_search_run::period_answered,
                             [&](qsizetype, const rg_period_outcome&) {
                                 if (++answered == 2)
                                     QTimer::singleShot(0, &desk, [&] { desk.stop_run(); });
                             });
        ASSERT_TRUE(desk.start_run(january_and_february));
        wait_for_end(desk);
        QObject::disconnect(stop);
    }
    // The nine periods of January and February, `answered` of them before:
    // offered by name, continued, and ended whole with the portal's total.
    void goes_on_to_the_end(rg_search_desk& desk, int answered)
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return desk.can_go_on(); }, wait_ms));
        EXPECT_EQ(
            desk.go_on_text(),
            QStringLiteral("继续上次检索（2024年1月 至 2024年2月，每周期 7 天，已检索 %1 / 9）")
                .arg(answered));
        ASSERT_TRUE(desk.go_on_with_unfinished(false));
        wait_for_end(desk);
        EXPECT_TRUE(record.log.contains(
            QStringLiteral(
                "> 继续上次检索：2024年1月 至 2024年2月，每周期 7 天，已检索 %1 / 9 个周期")
                .arg(answered)));
        EXPECT_EQ(record.log.last(),
                  QStringLiteral("> 本次检索：共 9 个周期，成功 9 个，失败 0 个，工单数 18"));
        // Counted before, in this process or another: the total holds them once.
        EXPECT_EQ(record.totals.last(), QStringLiteral("工单数：18"));
        EXPECT_EQ(portal.count(order_path), 9);
    }

    QTemporaryDir folder;
    one_session_portal portal;
    desk_record record;
};

// A run needs a sign-in, whoever asks for it: the desk, not a button, says so.
TEST_F(SearchDesk, a_run_starts_only_once_a_check_has_found_the_user)
{
    const auto desk = make_desk();
    EXPECT_FALSE(desk->can_start());
    EXPECT_FALSE(desk->start_run(january_and_february));
    // A session the portal names nobody for.
    desk->take_session(captured_session(portal_url(), QStringLiteral("S=nobody")));
    wait_for_check(*desk);
    EXPECT_FALSE(desk->signed_in());
    EXPECT_FALSE(desk->start_run(january_and_february));
    EXPECT_EQ(portal.count(order_path), 0);

    sign_in(*desk, "S=first");
    wait_for_check(*desk);
    EXPECT_TRUE(desk->can_start());
    ASSERT_TRUE(desk->start_run(january_and_february));
    EXPECT_FALSE(desk->can_start()); // one run at a time
    desk->stop_run();
    EXPECT_TRUE(desk->can_start());
}

TEST_F(SearchDesk, a_sign_in_during_a_run_carries_on_with_the_new_session)
{
    auto desk = make_desk();
    sign_in(*desk, "S=first");
    wait_for_check(*desk);
    ASSERT_TRUE(desk->signed_in());

    // After the second answer the operator signs in again: the portal ends
    // the first session.
    int answered = 0;
    QObject::connect(&vex_test::desk_run(*desk), &rg_search_run::period_answered,
                     [&](qsizetype, const rg_period_outcome&) {
                         if (++answered == 2)
                             sign_in(*desk, "S=second");
                     });
    ASSERT_TRUE(desk->start_run(january_and_february));
    wait_for_end(*desk);

    EXPECT_FALSE(record.failed_anywhere()) << record.log.join(u'\n').toStdString();
    ASSERT_FALSE(record.log.isEmpty());
    EXPECT_EQ(record.log.last(),
              QStringLiteral("> 本次检索：共 9 个周期，成功 9 个，失败 0 个，工单数 18"));
    EXPECT_EQ(record.totals.last(), QStringLiteral("工单数：18"));
    // Every query after the new session's check carries it.
    const std::vector<scripted_request> asked = portal.server.requests();
    bool checked_second = false;
    for (const scripted_request& r : asked) {
        if (r.target == home_path && r.header("Cookie") == "S=second")
            checked_second = true;
        else if (checked_second && r.target == order_path)
            EXPECT_EQ(r.header("Cookie"), "S=second");
    }
    EXPECT_TRUE(checked_second);
    EXPECT_EQ(portal.count(home_path), 2); // one per sign-in
}

TEST_F(SearchDesk, a_session_lost_mid_run_asks_the_portal_once)
{
    auto desk = make_desk();
    sign_in(*desk, "S=first");
    wait_for_check(*desk);
    int answered = 0;
    QObject::connect(&vex_test::desk_run(*desk), &rg_search_run::period_answered,
                     [&](qsizetype, const rg_period_outcome&) {
                         // Signed out elsewhere: the next query gets 401.
                         if (++answered == 3)
                             portal.sign_in("S=elsewhere");
                     });
    ASSERT_TRUE(desk->start_run(january_and_february));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return vex_test::desk_run(*desk).state() == rg_search_state::waiting_for_sign_in &&
                   !vex_test::desk_session_check_pending(*desk) && !desk->signed_in();
        },
        wait_ms));
    EXPECT_EQ(portal.count(home_path), 2); // the sign-in's and the loss's
    EXPECT_TRUE(record.log.contains(
        QStringLiteral("> 登录已失效：请重新登录，检索将从 2024年1月22日 - 2024年1月29日 起继续")))
        << record.log.join(u'\n').toStdString();
    EXPECT_EQ(record.login_states.last(), QString());

    // The operator signs in again: the run asks that period again and ends whole.
    sign_in(*desk, "S=again");
    wait_for_end(*desk);
    EXPECT_FALSE(record.failed_anywhere()) << record.log.join(u'\n').toStdString();
    EXPECT_EQ(record.log.last(),
              QStringLiteral("> 本次检索：共 9 个周期，成功 9 个，失败 0 个，工单数 18"));
    EXPECT_EQ(portal.count(home_path), 3);
}

TEST_F(SearchDesk, a_new_portal_address_gets_nothing_of_the_old_session)
{
    auto desk = make_desk();
    sign_in(*desk, "S=first");
    wait_for_check(*desk);
    one_session_portal other;
    other.sign_in("S=first");
    const QString other_url = other.server.url(QString());

    // PortalUrl is changed while the run is under way; the next check reads it.
    at_answer(*desk, 2, [&] {
        // Once the run has taken its answer, as an edit comes.
        QTimer::singleShot(0, desk.get(), [&] {
            vex_test::write_config_ini(folder.path(), {other_url});
            desk->check_session();
        });
    });
    ASSERT_TRUE(desk->start_run(january_and_february));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return vex_test::desk_run(*desk).state() == rg_search_state::waiting_for_sign_in; },
        wait_ms));
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(other.server.port());
    const QString told = QStringLiteral("> 门户地址已改为 %1：请重新登录").arg(origin);
    EXPECT_EQ(record.log.count(told), 1) << record.log.join(u'\n').toStdString();
    EXPECT_FALSE(desk->signed_in());
    EXPECT_EQ(record.login_states.last(), QString());

    // A retry, a continue or another check: the old session is still not sent.
    desk->check_session();
    desk->stop_run();
    EXPECT_FALSE(desk->start_run(january_and_february));
    EXPECT_EQ(record.log.count(told), 1);
    EXPECT_EQ(other.server.request_count(), 0);

    // Signed in on the new portal, the session goes there.
    other.sign_in("S=new");
    desk->take_session(captured_session(other_url, QStringLiteral("S=new")));
    wait_for_check(*desk);
    EXPECT_TRUE(desk->signed_in());
    for (const scripted_request& r : other.server.requests())
        EXPECT_EQ(r.header("Cookie"), "S=new");
}

// config.ini edited in the middle of a run, and nothing else: the next query
// reads it, sends nothing of the old session to the new origin, and the run
// waits there for a sign-in, then goes on from the period it had reached.
TEST_F(SearchDesk, a_portal_address_changed_mid_run_is_seen_before_the_next_query)
{
    auto desk = signed_in_desk();
    one_session_portal other;
    other.sign_in("S=new");
    const QString other_url = other.server.url(QString());
    at_answer(*desk, 2,
              [&] { EXPECT_TRUE(vex_test::write_config_ini(folder.path(), {other_url})); });
    ASSERT_TRUE(desk->start_run(january_and_february));
    wait_for_sign_in_wait(*desk);
    EXPECT_EQ(portal.count(order_path), 2);
    EXPECT_EQ(other.server.request_count(), 0);
    const QString third = vex_test::desk_run(*desk).periods()[2].text;
    EXPECT_EQ(record.log.count(QStringLiteral("> 门户地址已改为 http://127.0.0.1:%1：请重新登录")
                                   .arg(other.server.port())),
              1)
        << record.log.join(u'\n').toStdString();
    EXPECT_TRUE(record.log.contains(new_address_wait_line(third)));
    EXPECT_EQ(record.login_states.last(), QString());

    desk->take_session(captured_session(other_url, QStringLiteral("S=new")));
    wait_for_end(*desk);
    EXPECT_FALSE(record.failed_anywhere()) << record.log.join(u'\n').toStdString();
    EXPECT_EQ(record.log.last(),
              QStringLiteral("> 本次检索：共 9 个周期，成功 9 个，失败 0 个，工单数 18"));
    EXPECT_EQ(portal.count(order_path), 2);
    EXPECT_EQ(other.count(order_path), 7);
    for (const scripted_request& r : other.server.requests())
        EXPECT_EQ(r.header("Cookie"), "S=new");
}

// A capture whose check reaches the portal and names nobody: "未登录", and the
// queries stop carrying the session before it as well.
TEST_F(SearchDesk, a_capture_that_names_nobody_ends_the_session_for_the_queries)
{
    auto desk = signed_in_desk();
    at_answer(*desk, 2, [&] {
        // The pause outlasts the check, so that no query is under way when
        // its answer comes.
        vex_test::desk_run(*desk).pause_ms = vex_test::hang_guard_ms * 2;
        desk->take_session(captured_session(portal_url(), QStringLiteral("S=signed-out")));
    });
    ASSERT_TRUE(desk->start_run(january_and_february));
    wait_for_sign_in_wait(*desk);
    EXPECT_FALSE(desk->signed_in());
    EXPECT_EQ(record.login_states.last(), QString());
    EXPECT_TRUE(
        record.log.contains(sign_in_expired_line(vex_test::desk_run(*desk).periods()[2].text)))
        << record.log.join(u'\n').toStdString();
    EXPECT_EQ(portal.count(order_path), 2);

    vex_test::desk_run(*desk).pause_ms = 1;
    sign_in(*desk, "S=again");
    wait_for_end(*desk);
    EXPECT_EQ(record.log.last(),
              QStringLiteral("> 本次检索：共 9 个周期，成功 9 个，失败 0 个，工单数 18"));
    int first = 0;
    for (const scripted_request& r : portal.server.requests()) {
        if (r.target == order_path)
            EXPECT_EQ(r.header("Cookie"), ++first <= 2 ? "S=first" : "S=again");
    }
    EXPECT_EQ(first, 9);
}

TEST_F(SearchDesk, a_continued_run_counts_its_earlier_periods_in_the_total)
{
    {
        // The first process ends after three answers (a close during the run).
        auto desk = make_desk();
        desk->open_journal();
        sign_in(*desk, "S=first");
        wait_for_check(*desk);
        int answered = 0;
        bool closed = false;
        QObject::connect(&vex_test::desk_run(*desk), &rg_search_run::period_answered,
                         [&](qsizetype, const rg_period_outcome&) {
                             if (++answered == 3) {
                                 desk->close();
                                 closed = true;
                             }
                         });
        ASSERT_TRUE(desk->start_run(january_and_february));
        ASSERT_TRUE(QTest::qWaitFor([&] { return closed; }, wait_ms));
    }
    record = desk_record{};
    auto desk = make_desk();
    QSignalSpy offered(desk.get(), &rg_search_desk::actions_changed);
    desk->open_journal();
    sign_in(*desk, "S=second");
    ASSERT_NO_FATAL_FAILURE(goes_on_to_the_end(*desk, 3));
}

TEST_F(SearchDesk, a_start_after_the_end_says_which_months_it_asks)
{
    auto desk = make_desk();
    sign_in(*desk, "S=first");
    wait_for_check(*desk);
    // The first query's line comes after the one about the range.
    int queries_when_told = -1;
    QObject::connect(desk.get(), &rg_search_desk::log_line, [&](const QString& line) {
        if (line.startsWith(QStringLiteral("> 开始时间")))
            queries_when_told = portal.count(order_path);
    });
    ASSERT_TRUE(desk->start_run({2025, 11, 2024, 2, 7, false}));
    desk->stop_run();
    ASSERT_FALSE(record.log.isEmpty());
    EXPECT_EQ(
        record.log.first(),
        QStringLiteral("> 开始时间晚于结束时间：只检索 2025年11月 至 2025年12月 和 2024年1月 至 "
                       "2024年2月"));
    EXPECT_EQ(queries_when_told, 0);

    // A range in order, or an empty one within a year, says nothing of it.
    for (const rg_search_inputs& in : {rg_search_inputs{2024, 1, 2025, 2, 7, false},
                                       rg_search_inputs{2024, 5, 2024, 3, 7, false}}) {
        record.log.clear();
        desk->start_run(in);
        desk->stop_run();
        for (const QString& line : record.log)
            EXPECT_FALSE(line.startsWith(QStringLiteral("> 开始时间"))) << line.toStdString();
    }
}

// The check reads the portal's home page: the name between the marker (any
// case) and the first "';" after it, unchanged; only a whole 200 answer up to
// the size bound vouches for anyone.
TEST(SessionCheck, reads_the_user_from_the_home_page)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    scripted_server portal;
    ASSERT_TRUE(vex_test::write_config_ini(folder.path(), {portal.url(QString())}));
    rg_search_desk desk(folder.path());
    QStringList shown;
    QObject::connect(&desk, &rg_search_desk::login_state_changed,
                     [&](const QString& user) { shown << user; });
    const auto check = [&](const scripted_response& answer) {
        shown.clear();
        portal.push(answer);
        desk.check_session();
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return !vex_test::desk_session_check_pending(desk); }, wait_ms));
        return shown.value(0, QStringLiteral("(nothing shown)"));
    };
    const QByteArray padding(2 * http_body_limit, ' ');
    const struct {
        QByteArray page;
        const char16_t* name; // empty: not signed in
    } pages[] = {
        {"<script>window.SESSIONUSERNAME='张三';</script>", u"张三"},
        {"<script>WINDOW.sessionUserName='Li';</script>", u"Li"},
        {"window.SESSIONUSERNAME='';", u""},
        {"window.SESSIONUSERNAME='never closed", u""},
        {"window.SESSIONUSERNAME='O'Brien';", u"O'Brien"},
        {"window.SESSIONUSERNAME='first';window.SESSIONUSERNAME='second';", u"first"},
        {"window.SESSIONUSERNAME=' spaced &amp; ';", u" spaced &amp; "},
        {"<html>no marker</html>", u""},
        {"window.SESSIONUSERNAME='王五';", u"王五"},
        {"window.SESSIONUSERNAME='张三';" + padding, u""},
        {padding + "window.SESSIONUSERNAME='张三';", u""},
    };
    for (const auto& p : pages) {
        SCOPED_TRACE(p.page.left(80).toStdString());
        EXPECT_EQ(check(scripted_response::reply(200, p.page)), QString::fromUtf16(p.name));
        EXPECT_EQ(desk.signed_in(), !QString::fromUtf16(p.name).isEmpty());
    }
    // A page behind an error status, or one cut short, vouches for nobody.
    for (const scripted_response& answer :
         {scripted_response::reply(500, "window.SESSIONUSERNAME='err';"),
          scripted_response::close_mid_body(200, "window.SESSIONUSERNAME='cut';<html>", 30)}) {
        EXPECT_EQ(check(scripted_response::reply(200, "window.SESSIONUSERNAME='op';")),
                  QStringLiteral("op"));
        EXPECT_EQ(check(answer), QString());
        EXPECT_FALSE(desk.signed_in());
    }
    // Before any capture: no cookie, and an empty user agent sends no line.
    for (const scripted_request& r : portal.requests()) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, home_path);
        EXPECT_FALSE(r.has_header("Cookie"));
        EXPECT_FALSE(r.has_header("User-Agent"));
        EXPECT_TRUE(r.body.isEmpty());
    }
}

// "停止检索" leaves the run to be taken up again: the menu names it, the log
// says which run goes on, and the run ends whole.
TEST_F(SearchDesk, a_stopped_run_is_offered_by_name_and_goes_on)
{
    auto desk = make_desk();
    ASSERT_NO_FATAL_FAILURE(stop_after_two(*desk));
    EXPECT_EQ(record.log.last(),
              QStringLiteral("> 本次检索（已停止）：共 9 个周期，已检索 2 个，成功 2 "
                             "个，失败 0 个，工单数 4"));
    ASSERT_NO_FATAL_FAILURE(goes_on_to_the_end(*desk, 2));
    // Whole now: nothing is offered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !desk->can_go_on(); }, wait_ms));
    EXPECT_EQ(desk->go_on_text(), QStringLiteral("继续上次检索"));
}

// A range without periods asks nothing and is no run: the log says why, the
// journal gets nothing, and the stopped run before it is still offered.
TEST_F(SearchDesk, a_range_without_periods_is_no_run)
{
    auto desk = make_desk();
    ASSERT_NO_FATAL_FAILURE(stop_after_two(*desk));
    ASSERT_TRUE(QTest::qWaitFor([&] { return desk->can_go_on(); }, wait_ms));
    const QString offer = desk->go_on_text();
    const int queries = portal.count(order_path);
    bool ended = false;
    QObject::connect(&vex_test::desk_run(*desk), &rg_search_run::run_ended, [&] { ended = true; });

    record.log.clear();
    EXPECT_FALSE(desk->start_run({2024, 5, 2024, 2, 7, false}));
    EXPECT_EQ(record.log, QStringList{QStringLiteral("> 所选范围没有周期：结束月份早于开始月份")});
    EXPECT_FALSE(vex_test::desk_run(*desk).running());
    EXPECT_FALSE(ended);
    EXPECT_EQ(portal.count(order_path), queries);
    EXPECT_EQ(vex_test::desk_run(*desk).periods().size(), 9);
    std::optional<qsizetype> runs;
    desk->read_runs([&](const QList<rg_journal_run>& all) { runs = all.size(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs.has_value(); }, wait_ms));
    EXPECT_EQ(*runs, 1);
    EXPECT_TRUE(desk->can_go_on());
    EXPECT_EQ(desk->go_on_text(), offer);
    ASSERT_NO_FATAL_FAILURE(goes_on_to_the_end(*desk, 2));
}

// The login group says only what the portal said: while the portal cannot be
// reached it keeps the user, through a stop in that wait and into the next
// run; a check that gets through tells. A 403 with the user still signed in
// is a refusal with its reason.
TEST(SessionWhilePortalAway, the_user_stays_until_the_portal_tells)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    scripted_server portal;
    std::atomic<bool> away{false};
    std::atomic<bool> forbid_second{false};
    std::atomic<bool> user_there{true};
    portal.set_responder([&](const scripted_request& r) -> std::optional<scripted_response> {
        if (away)
            return scripted_response::close_before_status();
        if (r.target == home_path)
            return scripted_response::reply(200, user_there ? "window.SESSIONUSERNAME='op';"
                                                            : "window.SESSIONUSERNAME='';");
        if (forbid_second && r.body.contains("startTimefilterTypeSeparatorlike=2024-01-08"))
            return scripted_response::reply(403, "");
        return scripted_response::reply(200, records(2));
    });
    ASSERT_TRUE(vex_test::write_config_ini(folder.path(), {portal.url(QString())}));
    rg_search_desk desk(folder.path());
    vex_test::desk_run(desk).pause_ms = 1;
    vex_test::desk_run(desk).portal_recheck_ms = {60000};
    desk_record record;
    record.listen(desk);
    desk.take_session(captured_session(portal.url(QString()), QStringLiteral("S=1")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return desk.signed_in(); }, wait_ms));

    away = true;
    ASSERT_TRUE(desk.start_run(january_and_february));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return vex_test::desk_run(desk).state() == rg_search_state::waiting_for_portal &&
                   !vex_test::desk_session_check_pending(desk);
        },
        wait_ms));
    EXPECT_EQ(record.login_states, QStringList{QStringLiteral("op")});
    EXPECT_TRUE(desk.signed_in());
    desk.stop_run();
    EXPECT_TRUE(desk.signed_in());

    // Back: the next run counts with the user shown, and the 403 of its
    // second period, the user still there, is a refusal with its reason.
    away = false;
    forbid_second = true;
    record.log.clear();
    ASSERT_TRUE(desk.start_run(january_and_february));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vex_test::desk_run(desk).running(); }, wait_ms));
    EXPECT_FALSE(record.login_states.contains(QString())) << record.login_states.size();
    const QString second = QStringLiteral("2024年1月8日 - 2024年1月15日");
    const qsizetype at = record.log.indexOf(failure_line(403, second));
    ASSERT_GE(at, 0) << record.log.join(u'\n').toStdString();
    EXPECT_EQ(record.log.value(at + 1),
              QStringLiteral("> 原因：门户拒绝了查询（HTTP 403）：此账号可能无权查询工单"));
    EXPECT_EQ(record.log.last(), run_summary_line({8, 1, 16}));

    // A check that gets through and finds nobody tells that too.
    user_there = false;
    desk.check_session();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !vex_test::desk_session_check_pending(desk); }, wait_ms));
    EXPECT_EQ(record.login_states.last(), QString());
    EXPECT_FALSE(desk.signed_in());
}

// Before a sign-in the offer to go on is greyed, and its text says why.
TEST_F(SearchDesk, the_offer_before_a_sign_in_says_it_waits_for_one)
{
    {
        auto first = make_desk();
        ASSERT_NO_FATAL_FAILURE(stop_after_two(*first));
    }
    auto desk = make_desk();
    desk->open_journal();
    const QString offer =
        QStringLiteral("继续上次检索（2024年1月 至 2024年2月，每周期 7 天，已检索 2 / 9%1）");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return desk->go_on_text() == offer.arg(QStringLiteral("；登录后可继续")); }, wait_ms))
        << desk->go_on_text().toStdString();
    EXPECT_FALSE(desk->can_go_on());
    sign_in(*desk, "S=second");
    wait_for_check(*desk);
    EXPECT_TRUE(desk->can_go_on());
    EXPECT_EQ(desk->go_on_text(), offer.arg(QString()));
}

} // namespace
