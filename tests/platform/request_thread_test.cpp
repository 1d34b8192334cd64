#include "platform/request_thread.h"

#include "platform/event_wait.h"
#include "tests/support/scripted_server.h"

#include <QCoreApplication>
#include <QThread>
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
        rg_http_response response =
            client.post_request(url, QStringLiteral("a=1"), {}, {}, {}, {}, {}, {}, 10000);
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
    for (const char* path : {"/first", "/second", "/third"}) {
        auto answer = std::make_shared<rg_http_response>();
        requests.post(post_to(server.url(QString::fromLatin1(path)), answer),
                      [&answered, path, answer](qint64) {
                          answered.push_back(QByteArray(path) + ":" + answer->body);
                      });
    }
    // run() queues behind them and keeps events going while it waits.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    auto last = std::make_shared<rg_http_response>();
    const std::optional<qint64> elapsed_ms = requests.run(post_to(server.url(), last));
    const auto returned = std::chrono::steady_clock::now();
    ASSERT_TRUE(elapsed_ms);
    EXPECT_EQ(last->status_code, 200);
    EXPECT_GT(ticks, 10);

    EXPECT_EQ(answered, (std::vector<QByteArray>{"/first:1", "/second:n", "/third:n"}));
    const std::vector<scripted_request> asked = server.requests();
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0].target, "/first");
    EXPECT_EQ(asked[1].target, "/second");
    EXPECT_EQ(asked[2].target, "/third");
    EXPECT_EQ(asked[3].target, "/");
    // Its own exchange, not the wait for its turn: it began after the third
    // request had arrived, which was long after run() was asked.
    EXPECT_LE(std::chrono::milliseconds(*elapsed_ms), returned - asked[2].received_at);
    // Each one after the previous answer, on the one kept-open connection.
    EXPECT_GE(asked[1].received_at - asked[0].received_at, std::chrono::milliseconds(300));
    EXPECT_EQ(server.connection_count(), 1);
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
    QTimer::singleShot(200, [&] {
        // Queued behind the stalled one.
        requests.post(post_to(server.url(QStringLiteral("/never"))),
                      [&](qint64) { late_answer = true; });
        requests.abandon();
    });
    // Asked for after the queued one: it waits behind the stall, until abandoned.
    EXPECT_FALSE(requests.run(post_to(server.url(QStringLiteral("/waiting")))));
    EXPECT_FALSE(requests.run(post_to(server.url(QStringLiteral("/after")))));
    requests.post(post_to(server.url(QStringLiteral("/after"))),
                  [&](qint64) { late_answer = true; });
    QThread::msleep(100);
    QCoreApplication::processEvents();
    EXPECT_FALSE(late_answer);
    ASSERT_EQ(server.request_count(), 1);
    EXPECT_EQ(server.requests()[0].target, "/queued");
}

TEST(RequestThread, a_wait_ended_from_outside_gives_nothing)
{
    scripted_server server;
    server.set_default(scripted_response::stall_before_status(2000));
    rg_http_client client;
    rg_request_thread requests(client);
    QTimer::singleShot(100, [] { rg_event_wait::end_running_waits(); });
    EXPECT_FALSE(requests.run(post_to(server.url())));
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
    const rg_http_response cut =
        client.post_request(server.url(), std::nullopt, {}, {}, {}, {}, {}, {}, -1);
    other.join();
    // The abandonment may come before the first bytes of the body.
    EXPECT_TRUE(QByteArray("0123").startsWith(cut.body)) << cut.body.toStdString();
    EXPECT_TRUE(client.abandoned());

    // Abandoned for good: a later request returns at once and sends nothing.
    const rg_http_response later =
        client.post_request(server.url(), QStringLiteral("x"), {}, {}, {}, {}, {}, {}, 5000);
    EXPECT_EQ(later.status_code, 0);
    EXPECT_TRUE(later.body.isEmpty());
    server.stop();
    EXPECT_EQ(server.request_count(), 1);
    EXPECT_EQ(server.connection_count(), 1);
}

} // namespace
