#include "platform/request_thread.h"

#include "tests/support/scripted_server.h"

#include <QCoreApplication>
#include <QThread>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using vex_test::scripted_request;
using vex_test::scripted_response;
using vex_test::scripted_server;

namespace {

// A job that posts to `url` and leaves the answer in `into`, when given.
rg_request_thread::request post_to(const QString& url,
                                   std::shared_ptr<rg_http_response> into = nullptr)
{
    return [url, into](rg_http_client& client) {
        rg_http_response response = client.post_request(url, QStringLiteral("a=1"), {}, {}, 10000);
        if (into)
            *into = std::move(response);
    };
}

TEST(RequestThread, requests_go_one_at_a_time_in_the_order_asked)
{
    scripted_server server;
    // The first answer takes a while; the others are asked for meanwhile.
    server.push(scripted_response().pause(300).send(vex_test::http_head(200, 1) + "1"));
    server.set_default(scripted_response::reply(200, "n"));
    rg_http_client client;
    rg_request_thread requests(client);
    std::vector<QByteArray> answered;
    qint64 last_elapsed_ms = -1;
    for (const char* path : {"/first", "/second", "/third"}) {
        auto answer = std::make_shared<rg_http_response>();
        requests.post(post_to(server.url(QString::fromLatin1(path)), answer),
                      [&answered, &last_elapsed_ms, path, answer](qint64 elapsed_ms) {
                          answered.push_back(QByteArray(path) + ":" + answer->body);
                          last_elapsed_ms = elapsed_ms;
                      });
    }
    QTRY_COMPARE_WITH_TIMEOUT(answered.size(), size_t(3), 30000);
    EXPECT_EQ(answered, (std::vector<QByteArray>{"/first:1", "/second:n", "/third:n"}));
    // The time of its own exchange, not of the wait for its turn.
    EXPECT_GE(last_elapsed_ms, 0);
    const std::vector<scripted_request> asked = server.requests();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].target, "/first");
    EXPECT_EQ(asked[1].target, "/second");
    EXPECT_EQ(asked[2].target, "/third");
    // Each one after the previous answer, on the one kept-open connection.
    EXPECT_GE(asked[1].received_at - asked[0].received_at, std::chrono::milliseconds(300));
    EXPECT_EQ(server.connection_count(), 1);
}

TEST(RequestThread, a_cancelled_job_is_never_answered_and_the_next_one_goes_on)
{
    struct case_row {
        const char* name;
        bool cancel_the_running_one; // else the one waiting behind it
    };
    for (const case_row c : {case_row{"running", true}, case_row{"waiting", false}}) {
        SCOPED_TRACE(c.name);
        scripted_server server;
        server.set_responder([](const scripted_request& r) -> std::optional<scripted_response> {
            if (r.target == "/stall")
                return scripted_response::stall_before_status(60000);
            return scripted_response::reply(200, "ok");
        });
        rg_http_client client;
        rg_request_thread requests(client);
        std::vector<QByteArray> answered;
        const auto note = [&answered](const char* what) {
            return [&answered, what](qint64) { answered.push_back(what); };
        };
        const rg_request_thread::job_id first =
            requests.post(post_to(server.url(QStringLiteral("/stall"))), note("stall"));
        const rg_request_thread::job_id second =
            requests.post(post_to(server.url(QStringLiteral("/second"))), note("second"));
        ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
        if (c.cancel_the_running_one) {
            requests.cancel(first);
        } else {
            requests.cancel(second);
            requests.cancel(first);
        }
        requests.post(post_to(server.url(QStringLiteral("/third"))), note("third"));
        QTRY_VERIFY_WITH_TIMEOUT(!answered.empty(), 30000);
        // Nothing else is on its way: the last job asked for has been answered.
        const std::vector<QByteArray> expected = c.cancel_the_running_one
                                                     ? std::vector<QByteArray>{"second", "third"}
                                                     : std::vector<QByteArray>{"third"};
        QTRY_COMPARE_WITH_TIMEOUT(answered.size(), expected.size(), 30000);
        EXPECT_EQ(answered, expected);
        std::vector<QByteArray> targets;
        for (const scripted_request& r : server.requests())
            targets.push_back(r.target);
        EXPECT_EQ(targets, c.cancel_the_running_one
                               ? (std::vector<QByteArray>{"/stall", "/second", "/third"})
                               : (std::vector<QByteArray>{"/stall", "/third"}));
    }
}

TEST(RequestThread, abandon_ends_the_transfer_and_nothing_more_is_sent)
{
    scripted_server server;
    server.set_default(scripted_response::stall_before_status(60000));
    rg_http_client client;
    rg_request_thread requests(client);
    bool late_answer = false;
    requests.post(post_to(server.url(QStringLiteral("/queued"))),
                  [&](qint64) { late_answer = true; });
    requests.post(post_to(server.url(QStringLiteral("/waiting"))),
                  [&](qint64) { late_answer = true; });
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
    requests.abandon();
    EXPECT_EQ(requests.post(post_to(server.url(QStringLiteral("/after"))),
                            [&](qint64) { late_answer = true; }),
              0u);
    // A job that would still come back would do so through the event queue.
    bool turned = false;
    QTimer::singleShot(0, [&] { turned = true; });
    QTRY_VERIFY(turned);
    EXPECT_FALSE(late_answer);
    ASSERT_EQ(server.request_count(), 1);
    EXPECT_EQ(server.requests()[0].target, "/queued");
}

TEST(HttpClientAbandon, from_another_thread_ends_a_stalled_transfer_at_once)
{
    scripted_server server;
    // The status line and part of the body arrive, then nothing.
    // Without a time limit, and a stall that outlasts any run of the suite:
    // only the abandonment can end the transfer.
    server.set_default(scripted_response::stall_mid_body(200, "0123456789", 4, 3600000));
    rg_http_client client;
    std::thread other([&] {
        server.wait_for_requests(1, std::chrono::seconds(60));
        client.abandon();
    });
    const rg_http_response cut = client.post_request(server.url(), std::nullopt, {}, {}, -1);
    other.join();
    // The abandonment may come before the first bytes of the body.
    EXPECT_TRUE(QByteArray("0123").startsWith(cut.body)) << cut.body.toStdString();
    EXPECT_TRUE(client.abandoned());

    // Abandoned for good: a later request returns at once and sends nothing.
    const rg_http_response later =
        client.post_request(server.url(), QStringLiteral("x"), {}, {}, 5000);
    EXPECT_EQ(later.status_code, 0);
    EXPECT_TRUE(later.body.isEmpty());
    server.stop();
    EXPECT_EQ(server.request_count(), 1);
    EXPECT_EQ(server.connection_count(), 1);
}

} // namespace
