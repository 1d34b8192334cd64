/*
 * Drives rg_http_client against scripted servers on loopback and checks what goes out, what comes
 * back and how a transfer ends. A server takes its answers from a queue filled by push(), or from
 * a default or a responder, and records the requests, which the tests read back to see the bytes
 * really sent. Most tests walk a table of cases, with SCOPED_TRACE naming the one that fails.
 * Where an earlier connection could change the result a case builds a fresh client; the fixture's
 * client serves where its reuse is harmless or is itself being tested. The memory test of
 * body_text() and the table of cookie origins need no server.
 */
#include "platform/http_client.h"

#include "tests/support/address_space_limit.h"
#include "tests/support/large_answers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/request_cookie_seam.h"

#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using vex_test::refused_port;
using vex_test::scripted_request;
using vex_test::scripted_response;
using vex_test::scripted_server;

namespace {

const QString query_path = QStringLiteral("/ass/outerOrder/load-process");
const QString query_body =
    QStringLiteral("page=1&rows=20&createTimeStart=2024-05-01&createTimeEnd=2024-05-08&status=");

class HttpClient : public ::testing::Test {
  protected:
    // Sends through the shared client, so connection and handle state carry over between calls in
    // a test. The default limit of 5000 ms keeps a stuck exchange from holding the run.
    rg_http_response post(const QString& url, const std::optional<QString>& body = std::nullopt,
                          const QStringList& header_lines = {}, const QString& cookie = {},
                          std::int32_t timeout_ms = 5000)
    {
        return client.post_request(url, body, header_lines, cookie, timeout_ms);
    }

    // Gives an empty record when nothing has arrived, so that a comparison fails instead of back()
    // reading an empty vector.
    scripted_request last_request() const
    {
        const std::vector<scripted_request> all = server.requests();
        return all.empty() ? scripted_request{} : all.back();
    }

    // Declared before the client and therefore destroyed after it: the server is still there when
    // the client ends.
    scripted_server server;
    rg_http_client client;
};

// Header expectations: a value, or nullopt for "no such header at all".
struct header_case {
    const char* name;
    QStringList header_lines;
    QString cookie;
    // A name paired with a value must occur exactly once with that value; a name paired with
    // nullopt must not occur.
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> expected;
};

TEST_F(HttpClient, request_header_carries_exactly_what_was_asked)
{
    // A line holding CR, LF or NUL is dropped whole, not cut at the bad character: of "X-Bad:
    // 1\r\nX-Injected: 1" neither part goes out, while X-First and X-Last around it do. The same
    // holds for the cookie. A line with an empty or blank value is different: it is obeyed, and
    // removes the header of that name.
    const std::vector<header_case> cases = {
        {"empty cookie sends no Cookie line",
         {"User-Agent: Test/1"},
         "",
         {{"Cookie", std::nullopt}, {"User-Agent", "Test/1"}}},
        {"cookie goes out as one Cookie line",
         {},
         "SESSION=abc; route=r1",
         {{"Cookie", "SESSION=abc; route=r1"}}},
        {"User-Agent with empty value sends none",
         {"User-Agent: "},
         "",
         {{"User-Agent", std::nullopt}}},
        {"User-Agent with blank value sends none",
         {"User-Agent:   "},
         "",
         {{"User-Agent", std::nullopt}}},
        {"blank Accept line removes the library's own",
         {"Accept: "},
         "",
         {{"Accept", std::nullopt}}},
        {"Accept line replaces the library's own",
         {"Accept: application/json"},
         "",
         {{"Accept", "application/json"}}},
        {"library's Accept when none given", {}, "", {{"Accept", "*/*"}}},
        {"offers deflate and gzip only", {}, "", {{"Accept-Encoding", "deflate, gzip"}}},
        {"line with CR LF is dropped, the others are sent",
         {"X-First: 1", "X-Bad: 1\r\nX-Injected: 1", "X-Last: 2"},
         "",
         {{"X-First", "1"},
          {"X-Bad", std::nullopt},
          {"X-Injected", std::nullopt},
          {"X-Last", "2"}}},
        {"line with bare LF is dropped",
         {"X-Bad: 1\nX-Injected: 1"},
         "",
         {{"X-Bad", std::nullopt}, {"X-Injected", std::nullopt}}},
        {"line with NUL is dropped",
         {QStringLiteral("X-Bad: 1") + QChar(0) + "tail"},
         "",
         {{"X-Bad", std::nullopt}}},
        {"cookie with CR LF is not sent",
         {"User-Agent: Test/1"},
         "a=1\r\nX-Injected: 1",
         {{"Cookie", std::nullopt}, {"X-Injected", std::nullopt}, {"User-Agent", "Test/1"}}},
        {"cookie with NUL is not sent",
         {},
         QStringLiteral("a=1") + QChar(0) + "b=2",
         {{"Cookie", std::nullopt}}},
    };
    for (const header_case& c : cases) {
        SCOPED_TRACE(c.name);
        const rg_http_response response =
            post(server.url(), std::nullopt, c.header_lines, c.cookie);
        // Dropping a header line or the cookie does not fail the request; the rest still goes out.
        ASSERT_EQ(response.status_code, 200);
        const scripted_request request = last_request();
        for (const auto& [name, value] : c.expected) {
            SCOPED_TRACE(name.toStdString());
            if (!value) {
                EXPECT_FALSE(request.has_header(name));
            } else {
                // The count catches the library's own header being sent beside the one that should
                // replace it.
                EXPECT_EQ(request.header_count(name), 1);
                EXPECT_EQ(request.header(name), *value);
            }
        }
        // Looks through the raw bytes, so the text is found even where it did not become a header
        // of its own.
        EXPECT_FALSE(request.bytes.contains("X-Injected"));
    }
}

struct body_case {
    const char* name;
    QString target;
    // nullopt is no body and QString() an empty one; both must go out as a POST with a
    // Content-Length of 0.
    std::optional<QString> body;
    QStringList header_lines;
    QByteArray expected_body;
    QByteArray expected_content_type;
};

// Each case runs on a fresh client and again right after a longer body: the
// reused handle must not carry the earlier size or bytes over.
TEST_F(HttpClient, body_goes_out_byte_for_byte_on_fresh_and_reused_handles)
{
    const std::vector<body_case> cases = {
        {"ASCII query body",
         query_path,
         query_body,
         {},
         query_body.toLatin1(),
         "application/x-www-form-urlencoded"},
        {"absent body",
         "/ass/index/home",
         std::nullopt,
         {},
         "",
         "application/x-www-form-urlencoded"},
        {"empty body", "/ass/index/home", QString(), {}, "", "application/x-www-form-urlencoded"},
        {"non-ASCII body counted in bytes",
         query_path,
         QStringLiteral("name=工单"),
         {},
         QByteArray("name=\xe5\xb7\xa5\xe5\x8d\x95"),
         "application/x-www-form-urlencoded"},
        {"Content-Type line replaces the form type",
         query_path,
         QStringLiteral("{}"),
         {"Content-Type: application/json"},
         "{}",
         "application/json"},
        {"query string kept as written",
         "/a/b?x=1&y=%20",
         QStringLiteral("k=v"),
         {},
         "k=v",
         "application/x-www-form-urlencoded"},
    };
    // Longer than each body in the table, so that a size or bytes left over from it would show.
    const QString long_body(5000, QLatin1Char('L'));
    for (const body_case& c : cases) {
        for (const bool after_long_body : {false, true}) {
            SCOPED_TRACE(std::string(c.name) +
                         (after_long_body ? ", after a long body" : ", fresh"));
            rg_http_client fresh;
            if (after_long_body)
                fresh.post_request(server.url(), long_body, {}, {}, 5000);
            const rg_http_response response =
                fresh.post_request(server.url(c.target), c.body, c.header_lines, {}, 5000);
            ASSERT_EQ(response.status_code, 200);
            const scripted_request request = last_request();
            EXPECT_EQ(request.method, "POST");
            // The target must arrive as written: "%20" is neither decoded nor encoded a second
            // time.
            EXPECT_EQ(request.target, c.target.toLatin1());
            EXPECT_EQ(request.body, c.expected_body);
            // The body must follow the blank line directly and end the request, so stray bytes
            // before or after it fail here.
            EXPECT_TRUE(request.bytes.endsWith("\r\n\r\n" + c.expected_body));
            // The length counts UTF-8 bytes, not characters: "name=工单" has 7 characters but 5 + 2
            // * 3 = 11 bytes.
            EXPECT_EQ(request.header("Content-Length"), QByteArray::number(c.expected_body.size()));
            EXPECT_EQ(request.header("Content-Type"), c.expected_content_type);
            EXPECT_TRUE(request.bytes.startsWith("POST " + c.target.toLatin1() + " HTTP/1.1\r\n"));
        }
    }
}

struct answer_case {
    const char* name;
    scripted_response answer;
    // 0 stands for an exchange that ended before a status line came.
    std::int32_t status;
    // The bytes after Content-Encoding is undone. The text beside it is what body_text() makes of
    // them: UTF-8, ending at the first zero byte.
    QByteArray body;
    QString text;
    rg_transfer_outcome outcome = rg_transfer_outcome::complete;
};

TEST_F(HttpClient, answers_become_status_body_and_text)
{
    const QByteArray plain = "{\"total\":1,\"records\":42,\"page\":1,\"rows\":[]}";
    // A broken transfer keeps what had arrived: with 10 bytes announced and 4 sent, the status is
    // 200, the body "0123" and the outcome broken. So a status of 200 alone does not prove a whole
    // answer. The bodies with a zero byte are built with an explicit size, since a plain literal
    // would end at that byte: "ab\0cd" keeps 5 bytes as body and gives "ab" as text.
    const std::vector<answer_case> cases = {
        {"plain 200", scripted_response::reply(200, plain), 200, plain, QString::fromLatin1(plain)},
        {"gzip answer is decoded", scripted_response::gzip_reply(plain), 200, plain,
         QString::fromLatin1(plain)},
        {"deflate answer is decoded", scripted_response::deflate_reply(plain), 200, plain,
         QString::fromLatin1(plain)},
        {"zero byte ends the text, not the body",
         scripted_response::reply(200, QByteArray("ab\0cd", 5)), 200, QByteArray("ab\0cd", 5),
         "ab"},
        {"leading zero byte gives an empty text",
         scripted_response::reply(200, QByteArray("\0x", 2)), 200, QByteArray("\0x", 2), ""},
        {"invalid UTF-8 becomes U+FFFD",
         scripted_response::reply(200, "a\xff"
                                       "b"),
         200,
         "a\xff"
         "b",
         QStringLiteral("a\uFFFDb")},
        {"UTF-8 text is decoded", scripted_response::reply(200, "\xe5\xb7\xa5\xe5\x8d\x95"), 200,
         "\xe5\xb7\xa5\xe5\x8d\x95", QStringLiteral("工单")},
        {"charset of the answer is not consulted",
         scripted_response::reply(200, "\xe5\xb7\xa5", {"Content-Type: text/html; charset=GBK"}),
         200, "\xe5\xb7\xa5", QStringLiteral("工")},
        {"error status keeps its body", scripted_response::reply(404, "missing"), 404, "missing",
         "missing"},
        {"server error keeps its body", scripted_response::reply(500, "broken"), 500, "broken",
         "broken"},
        {"empty answer", scripted_response::reply(200), 200, "", ""},
        {"closed before the status line", scripted_response::close_before_status(), 0, "", "",
         rg_transfer_outcome::broken},
        {"closed in the middle of a 200 body",
         scripted_response::close_mid_body(200, "0123456789", 4), 200, "0123", "0123",
         rg_transfer_outcome::broken},
        {"corrupt gzip",
         scripted_response::reply(200, QByteArray(40, '\xff'), {"Content-Encoding: gzip"}), 200, "",
         "", rg_transfer_outcome::broken},
        {"encoding never offered", scripted_response::reply(200, plain, {"Content-Encoding: br"}),
         200, "", "", rg_transfer_outcome::broken},
        {"chunk size of letters",
         scripted_response().send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nZZZ\r\n" +
                                  plain + "\r\n0\r\n\r\n"),
         200, "", "", rg_transfer_outcome::broken},
        {"negative Content-Length",
         scripted_response().send("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n" + plain).close(),
         200, "", "", rg_transfer_outcome::broken},
        {"header line too long for the library",
         scripted_response::reply(200, plain, {"X-Padding: " + QByteArray(200000, 'p')}), 200, "",
         "", rg_transfer_outcome::broken},
    };
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection each time: libcurl retries a request once when
        // a reused connection dies before the answer starts.
        rg_http_client fresh;
        server.push(c.answer);
        const rg_http_response response =
            fresh.post_request(server.url(), query_body, {}, {}, 5000);
        EXPECT_EQ(response.status_code, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.body_text(), c.text);
        EXPECT_EQ(response.transfer_outcome, c.outcome);
    }
}

struct size_case {
    const char* name;
    scripted_response answer;
    rg_transfer_outcome outcome;
    // -1 leaves the exact size unchecked; how much was kept when the transfer stopped is not
    // fixed, except that it may not exceed the bound.
    qsizetype body_size;
};

// Past the bound the transfer stops at once: the rest of the stalled answer
// would not come before the request's time limit, which would end it
// timed out.
TEST_F(HttpClient, decoded_answers_stop_at_the_size_bound)
{
    // The bound is inclusive: exactly http_body_limit bytes are a complete answer, and one more
    // makes it over_size.
    const QByteArray at_bound(http_body_limit, 'a');
    const QByteArray past_bound(http_body_limit + 1, 'a');
    // Announces three times the bound, while one byte past the bound is sent before the stall, so
    // this answer does not reach its own announced end.
    const QByteArray announced_big = vex_test::http_head(200, 3 * http_body_limit);
    // Decoded bytes are what counts. The gzip case is small on the wire but inflates to twice the
    // bound, so a check of the received size alone would let it through.
    const std::vector<size_case> cases = {
        {"exactly the bound", scripted_response::reply(200, at_bound),
         rg_transfer_outcome::complete, http_body_limit},
        {"one byte past the bound", scripted_response::reply(200, past_bound),
         rg_transfer_outcome::over_size, -1},
        {"gzip inflating past the bound",
         scripted_response::reply(200,
                                  vex_test::gzip_of_repeated_fill({}, 2 * http_body_limit, 'z', {}),
                                  {"Content-Encoding: gzip"}),
         rg_transfer_outcome::over_size, -1},
        {"plain body past the bound, then stalled",
         scripted_response().send(announced_big + past_bound).stall(120000),
         rg_transfer_outcome::over_size, -1},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.name);
        rg_http_client fresh;
        server.push(c.answer);
        const rg_http_response response =
            fresh.post_request(server.url(), query_body, {}, {}, 60000);
        // The status stays 200 even for an answer that was cut off; the outcome is what tells the
        // two apart.
        EXPECT_EQ(response.status_code, 200);
        EXPECT_EQ(response.transfer_outcome, c.outcome);
        EXPECT_LE(response.body.size(), http_body_limit);
        if (c.body_size >= 0)
            EXPECT_EQ(response.body.size(), c.body_size);
    }
}

// EXPECT_EXIT runs the block in a child process, so the limit does not reach the other tests. The
// body is allocated before the limit is set, leaving the conversion to run short, as UTF-16 takes
// two bytes for each ASCII character. The text starts as "unchanged" to show that the empty result
// was really assigned. The second call, after the limit is lifted, must give the full text, which
// proves that the failure left the body intact.
TEST(HttpResponse, body_text_is_empty_when_memory_runs_out)
{
    if (!vex_test::address_space_limit::available())
        GTEST_SKIP() << "the address space cannot be limited here";
    // Exit codes: 0 as expected, 1 not, 2 no limit could be set.
    EXPECT_EXIT(
        {
            rg_http_response response;
            response.body = QByteArray(http_body_limit, 'a');
            QString text = QStringLiteral("unchanged");
            {
                const vex_test::address_space_limit limit(4 * 1024 * 1024);
                if (!limit.active())
                    std::_Exit(2);
                text = response.body_text();
            }
            std::_Exit(text.isEmpty() && response.body_text().size() == http_body_limit ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(HttpClient, redirects_are_followed_to_the_final_answer)
{
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        server.push(scripted_response::redirect(status, "/final"));
        server.push(scripted_response::reply(200, "final page"));
        // The server keeps its records through the whole loop, so each round counts from here.
        const int before = server.request_count();
        const rg_http_response response = post(server.url("/start"), query_body);
        EXPECT_EQ(response.status_code, 200);
        EXPECT_EQ(response.body, "final page");
        // One request for /start and one for /final; a repeated request would raise the count.
        ASSERT_EQ(server.request_count(), before + 2);
        EXPECT_EQ(last_request().target, "/final");
    }
}

TEST_F(HttpClient, endless_redirects_end_after_ten_without_a_time_limit)
{
    server.set_default(scripted_response::redirect(302, "/again"));
    // Zero and a negative number both mean no time limit, and both must bring in the count bound,
    // or this exchange would not end.
    for (const std::int32_t no_limit : {0, -1}) {
        SCOPED_TRACE(no_limit);
        const int before = server.request_count();
        const rg_http_response response =
            post(server.url("/again"), std::nullopt, {}, {}, no_limit);
        // The last redirect is handed back as the answer, with its own status.
        EXPECT_EQ(response.status_code, 302);
        EXPECT_EQ(response.transfer_outcome, rg_transfer_outcome::broken);
        // The first request plus ten followed redirects make 11.
        EXPECT_EQ(server.request_count() - before, 11);
    }
}

// A chain past the count bound of a request without a limit is followed to
// its end when the request has one.
TEST_F(HttpClient, redirects_with_a_time_limit_have_no_count_bound)
{
    // Counts requests, not redirects: numbers 1 to 30 are sent on, and number 31 gets the final
    // answer, hence the 31 requests expected below.
    int hops = 0;
    server.set_responder([&hops](const vex_test::scripted_request&) {
        return ++hops <= 30 ? scripted_response::redirect(302, "/again")
                            : scripted_response::reply(200, "arrived");
    });
    // Ten minutes is far more than 31 loopback requests take, so a count bound is what would stop
    // this chain early.
    const rg_http_response response = post(server.url("/again"), std::nullopt, {}, {}, 600000);
    EXPECT_EQ(response.status_code, 200);
    EXPECT_EQ(response.body, "arrived");
    EXPECT_EQ(server.request_count(), 31);
}

TEST_F(HttpClient, endless_redirects_with_a_time_limit_run_until_it)
{
    server.set_default(scripted_response::redirect(302, "/again"));
    const rg_http_response response = post(server.url("/again"), std::nullopt, {}, {}, 500);
    // A redirect had been received before the time ran out, and its status is kept although the
    // transfer timed out.
    EXPECT_EQ(response.status_code, 302);
    EXPECT_EQ(response.transfer_outcome, rg_transfer_outcome::timed_out);
    EXPECT_EQ(response.failure, rg_transfer_failure::timed_out);
}

struct failure_case {
    const char* name;
    std::optional<scripted_response> answer; // nullopt: nothing listens
    std::int32_t timeout_ms;
    rg_transfer_failure failure;
};

TEST_F(HttpClient, a_failed_transfer_says_why)
{
    // The failure describes the transfer and not the HTTP answer: a 500 that arrives whole is
    // none. A connection closed before the status line has no value of its own and is reported as
    // other.
    const std::vector<failure_case> cases = {
        {"complete answer", scripted_response::reply(200, "ok"), 5000, rg_transfer_failure::none},
        {"error status is no transfer failure", scripted_response::reply(500, "no"), 5000,
         rg_transfer_failure::none},
        {"connection refused", std::nullopt, 5000, rg_transfer_failure::connection_refused},
        {"stalled past the limit", scripted_response::stall_before_status(20000), 300,
         rg_transfer_failure::timed_out},
        {"answer past the size bound",
         scripted_response::reply(200, QByteArray(http_body_limit + 1, 'a')), 60000,
         rg_transfer_failure::over_size},
        {"closed before the status line", scripted_response::close_before_status(), 5000,
         rg_transfer_failure::other},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        rg_http_client fresh;
        // Used unless the case has an answer: a port that refuses connections.
        QString url = QStringLiteral("http://127.0.0.1:%1/").arg(refused_port());
        if (c.answer) {
            server.push(*c.answer);
            url = server.url();
        }
        EXPECT_EQ(fresh.post_request(url, query_body, {}, {}, c.timeout_ms).failure, c.failure);
    }
}

struct cookie_redirect_case {
    const char* name;
    QString location; // {portal} and {other}: the two servers' ports
    // Tells which of the two servers recorded the followed request, and so where the test looks
    // for it.
    bool portal_gets_redirected_request;
    bool cookie_expected;
};

TEST_F(HttpClient, cookie_stays_at_the_portal_origin_across_redirects)
{
    // The cookie follows while scheme, host and port stay the same and the URL has no user name.
    // Names are compared, not the machine reached: "localhost" with the portal's port arrives at
    // the same server, yet gets no cookie.
    const std::vector<cookie_redirect_case> cases = {
        {"same origin, relative", "/next", true, true},
        {"same origin, absolute", "http://127.0.0.1:{portal}/next", true, true},
        {"same host, other port", "http://127.0.0.1:{other}/next", false, false},
        {"same host and port with a user name", "http://op@127.0.0.1:{portal}/next", true, false},
        {"other host name, same port", "http://localhost:{portal}/next", true, false},
        {"other host name, other port", "http://localhost:{other}/next", false, false},
    };
    for (const cookie_redirect_case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_server other;
        const QString location = QString(c.location)
                                     .replace("{portal}", QString::number(server.port()))
                                     .replace("{other}", QString::number(other.port()));
        // The responder holds references to locals of this round. That works because the next
        // round installs its own responder before it sends a request.
        server.set_responder([&](const scripted_request& request) {
            return request.target == "/start"
                       ? scripted_response::redirect(302, location.toLatin1())
                       : scripted_response::reply(200, "portal");
        });
        other.set_default(scripted_response::reply(200, "other"));

        const int before = server.request_count();
        const rg_http_response response = client.post_request(
            server.url("/start"), query_body, {"User-Agent: Test/1"},
            rg_request_cookie(QStringLiteral("SESSION=secret"), QStringLiteral("S=https-only")),
            5000);
        EXPECT_EQ(response.status_code, 200);

        // The records of earlier rounds come first: seen[before] is this round's /start, and what
        // follows it is the redirected request if the portal got it.
        const std::vector<scripted_request> seen = server.requests();
        ASSERT_GT(static_cast<int>(seen.size()), before);
        // Plain http: the Secure part never goes, not even to the portal.
        EXPECT_EQ(seen[before].header("Cookie"), "SESSION=secret");
        // The other server is new in each round, so its whole record belongs to this one.
        const std::vector<scripted_request> redirected =
            c.portal_gets_redirected_request
                ? std::vector<scripted_request>(seen.begin() + before + 1, seen.end())
                : other.requests();
        ASSERT_EQ(redirected.size(), 1u);
        EXPECT_EQ(redirected[0].target, "/next");
        // Ordinary header lines go along to another origin; the cookie alone is held back.
        EXPECT_EQ(redirected[0].header("User-Agent"), "Test/1");
        EXPECT_EQ(redirected[0].header("Cookie"),
                  c.cookie_expected ? QByteArray("SESSION=secret") : QByteArray());
        // Searches all bytes of the request, so a cookie carried under another header name or in
        // the body would show as well.
        EXPECT_EQ(redirected[0].bytes.contains("secret"), c.cookie_expected);
        EXPECT_FALSE(redirected[0].bytes.contains("https-only"));
    }
}

// A cookie that went to another host does not come back with the chain:
// the portal's own cookie returns with the portal's host.
TEST_F(HttpClient, cookie_skips_the_other_host_in_a_chain_and_returns_after_it)
{
    scripted_server other;
    other.set_default(scripted_response::redirect(
        302, QStringLiteral("http://127.0.0.1:%1/back").arg(server.port()).toLatin1()));
    server.set_responder([&](const scripted_request& request) {
        return request.target == "/start"
                   ? scripted_response::redirect(
                         302,
                         QStringLiteral("http://localhost:%1/away").arg(other.port()).toLatin1())
                   : scripted_response::reply(200, "back home");
    });
    const rg_http_response response = post(server.url("/start"), query_body, {}, "SESSION=s1");
    EXPECT_EQ(response.body, "back home");
    ASSERT_EQ(other.request_count(), 1);
    // Absence is checked, not an empty value: a bare Cookie line would fail.
    EXPECT_FALSE(other.requests()[0].has_header("Cookie"));
    EXPECT_EQ(last_request().target, "/back");
    EXPECT_EQ(last_request().header("Cookie"), "SESSION=s1");
}

struct hop_cookie_case {
    const char* name;
    QString first;
    QString hop;
    // The whole Cookie line for the hop; empty when none may be sent.
    QByteArray expected;
};

// The upgrade to https on port 443 cannot be watched on loopback without the
// ports of the system; the choice itself is checked here.
TEST(RequestCookie, line_for_a_hop_follows_the_origin)
{
    // The first part may go over http and https, the second over https alone; where both go they
    // are joined by "; ".
    const rg_request_cookie cookie(QStringLiteral("a=1; b=2"), QStringLiteral("S=secret"));
    // Scheme, host and port of the hop must equal those of the first URL, with a port left out
    // read as the scheme's default: https without a port equals :443. The one exception is the
    // step from http on its default port to https on its default port at the same host, which also
    // adds the Secure part. From port 8080 to https, or from http to https on 8443, nothing is
    // sent, and neither is anything on the way from https down to http. A URL that cannot be
    // parsed gets no cookie.
    const std::vector<hop_cookie_case> cases = {
        {"http portal, same URL", "http://portal.example/x", "http://portal.example/x", "a=1; b=2"},
        {"https portal, same origin", "https://portal.example/x", "https://portal.example:443/y",
         "a=1; b=2; S=secret"},
        {"http to https on the host", "http://portal.example/x", "https://portal.example/y",
         "a=1; b=2; S=secret"},
        {"http on another port to https", "http://portal.example:8080/x",
         "https://portal.example/y", ""},
        {"http to https on another port", "http://portal.example/x",
         "https://portal.example:8443/y", ""},
        {"https to http on the host", "https://portal.example/x", "http://portal.example/y", ""},
        {"https to http on the same port", "https://portal.example:8443/x",
         "http://portal.example:8443/y", ""},
        {"another port", "https://portal.example/x", "https://portal.example:8443/y", ""},
        {"host names compare without case", "http://Portal.Example/x", "https://portal.example/",
         "a=1; b=2; S=secret"},
        {"a trailing dot is another host", "https://portal.example/x", "https://portal.example./",
         ""},
        {"another host", "https://portal.example/x", "https://evil.example/", ""},
        {"a subdomain is another host", "https://portal.example/x", "https://a.portal.example/",
         ""},
        {"a parent domain is another host", "https://a.portal.example/", "https://portal.example/",
         ""},
        {"IPv6 literal", "http://[::1]:8080/x", "http://[::1]:8080/y", "a=1; b=2"},
        {"IPv6 literal, another port", "http://[::1]:8080/x", "http://[::1]:8081/y", ""},
        {"IPv6 and IPv4 loopback differ", "http://[::1]:8080/x", "http://127.0.0.1:8080/", ""},
        {"user info does not make a host", "http://portal.example/x",
         "http://portal.example@evil.example/", ""},
        {"no cookie goes with user info", "http://portal.example/x",
         "http://op:pw@portal.example/y", ""},
        {"a first address with user info has no origin", "http://op:pw@portal.example/x",
         "http://portal.example/y", ""},
        {"unreadable hop", "http://portal.example/x", "http://[::1/", ""},
    };
    for (const hop_cookie_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The seam asks for the line directly, without a connection, so the example hosts need not
        // exist.
        EXPECT_EQ(rg_request_cookie_test_seam::line_for(cookie, c.first, c.hop), c.expected);
    }
    // Without a plain part the line is the Secure part alone, with no separator before it.
    const rg_request_cookie secure_only(QString(), QStringLiteral("S=1"));
    EXPECT_EQ(rg_request_cookie_test_seam::line_for(secure_only, QStringLiteral("https://p/"),
                                                    QStringLiteral("https://p/")),
              "S=1");
    EXPECT_EQ(rg_request_cookie_test_seam::line_for(secure_only, QStringLiteral("https://p/"),
                                                    QStringLiteral("http://p/")),
              "");
}

TEST_F(HttpClient, a_redirect_after_see_other_drops_the_body_and_307_keeps_it)
{
    // 301, 302 and 303 lose the body, 307 and 308 repeat it.
    struct row {
        int status;
        bool body_kept;
    };
    for (const row r :
         {row{301, false}, row{302, false}, row{303, false}, row{307, true}, row{308, true}}) {
        SCOPED_TRACE(r.status);
        server.push(scripted_response::redirect(r.status, "/final"));
        server.push(scripted_response::reply(200, "final page"));
        // Stops the test unless the chain reached its end, so last_request() below is the followed
        // request and not /start.
        ASSERT_EQ(post(server.url("/start"), query_body).body, "final page");
        const scripted_request followed = last_request();
        // The method stays POST even where the body is dropped; the request is not turned into a
        // GET.
        EXPECT_EQ(followed.method, "POST");
        EXPECT_EQ(followed.body, r.body_kept ? query_body.toLatin1() : QByteArray());
    }
    // The next request of the handle has its body again.
    server.push(scripted_response::reply(200, "plain"));
    post(server.url("/again"), query_body);
    EXPECT_EQ(last_request().body, query_body.toLatin1());
}

TEST_F(HttpClient, requests_share_one_kept_open_connection)
{
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(post(server.url(), query_body, {}, "SESSION=s").status_code, 200);
    // Four requests over one connection: the handle is kept between calls, and an answer read to
    // its end leaves the connection usable.
    EXPECT_EQ(server.connection_count(), 1);
    for (const scripted_request& request : server.requests())
        EXPECT_EQ(request.connection, 1);
}

TEST_F(HttpClient, a_closed_or_broken_connection_does_not_spoil_the_next_request)
{
    // Three ways to lose a kept connection: an announced close after a whole answer, a cut inside
    // a body, and a close before the status line.
    const std::vector<scripted_response> breaks = {
        scripted_response::reply(200, "bye", {"Connection: close"}).close(),
        scripted_response::close_mid_body(200, "0123456789", 3),
        scripted_response::close_before_status(),
    };
    for (const scripted_response& broken : breaks) {
        server.push(broken);
        // The result is not checked: on a reused connection that closes before answering, libcurl
        // may repeat the request and receive the server's default answer.
        post(server.url(), query_body);
        // Queued after the broken exchange has returned, so that a repeated request cannot use it
        // up.
        server.push(scripted_response::reply(200, "next"));
        const rg_http_response next = post(server.url(), query_body);
        EXPECT_EQ(next.status_code, 200);
        EXPECT_EQ(next.body, "next");
    }
}

TEST_F(HttpClient, each_answer_lands_in_its_own_record)
{
    server.push(scripted_response::reply(200, "first"));
    server.push(scripted_response::reply(200, "second"));
    // Both records are read after the second request, so a buffer shared between them would show
    // "second" in the first.
    const rg_http_response first = post(server.url(), query_body);
    const rg_http_response second = post(server.url(), query_body);
    EXPECT_EQ(first.body, "first");
    EXPECT_EQ(second.body, "second");
}

struct timeout_case {
    const char* name;
    scripted_response answer;
    // What had arrived by the limit: 0 if no status line came, otherwise the status already
    // received.
    std::int32_t status;
    std::optional<QByteArray> body; // nullopt: a non-empty leading part of "0123456789"
};

TEST_F(HttpClient, time_limit_ends_a_stalled_exchange)
{
    // The limit covers the whole exchange and not just silence. In the trickle case a byte comes
    // every 150 ms, so ten bytes need more than a second against a limit of 400 ms; a limit that
    // started again with each byte would let it finish.
    const std::vector<timeout_case> cases = {
        {"stall before the status line", scripted_response::stall_before_status(20000), 0, ""},
        {"stall in the middle of a 200 body",
         scripted_response::stall_mid_body(200, "0123456789", 6, 20000), 200, "012345"},
        {"body trickling past the limit",
         scripted_response().send(vex_test::http_head(200, 10)).trickle("0123456789", 1, 150), 200,
         std::nullopt},
    };
    for (const timeout_case& c : cases) {
        SCOPED_TRACE(c.name);
        server.push(c.answer);
        // The stalls end with a closed connection, which would end it broken.
        const rg_http_response response = post(server.url(), query_body, {}, {}, 400);
        EXPECT_EQ(response.status_code, c.status);
        EXPECT_EQ(response.transfer_outcome, rg_transfer_outcome::timed_out);
        if (c.body) {
            EXPECT_EQ(response.body, *c.body);
        } else {
            // How many bytes fit into the limit depends on timing, so the test asks for some, not
            // all, and in the right order.
            EXPECT_GT(response.body.size(), 0);
            EXPECT_LT(response.body.size(), 10);
            EXPECT_TRUE(QByteArray("0123456789").startsWith(response.body));
        }
    }
}

TEST_F(HttpClient, unreachable_portal_gives_status_zero)
{
    const quint16 port = refused_port();
    // A refused connection ends the request by itself, so the result must be the same with a limit
    // and without one.
    for (const std::int32_t timeout : {2000, -1}) {
        SCOPED_TRACE(timeout);
        const rg_http_response response =
            post(QStringLiteral("http://127.0.0.1:%1/ass/index/home").arg(port), std::nullopt, {},
                 {}, timeout);
        EXPECT_EQ(response.status_code, 0);
        // The outcome is broken and not timed_out, although one round has a limit.
        EXPECT_EQ(response.transfer_outcome, rg_transfer_outcome::broken);
        EXPECT_TRUE(response.body_text().isEmpty());
    }
}

// A slow answer that a stale limit from the previous request would cut.
TEST_F(HttpClient, time_limit_of_zero_or_less_sets_none)
{
    const QByteArray body = "abcdefghij";
    for (const std::int32_t no_limit : {0, -1}) {
        SCOPED_TRACE(no_limit);
        server.push(scripted_response::reply(200, "quick"));
        // Sets a limit of 300 ms on the shared client, which the next request must not inherit.
        ASSERT_EQ(post(server.url(), query_body, {}, {}, 300).body, "quick");
        // Ten bytes, one every 100 ms, take roughly a second, about three times the earlier limit.
        // If that limit still held, the body would come back cut short.
        server.push(
            scripted_response().send(vex_test::http_head(200, body.size())).trickle(body, 1, 100));
        const rg_http_response response = post(server.url(), query_body, {}, {}, no_limit);
        EXPECT_EQ(response.status_code, 200);
        EXPECT_EQ(response.body, body);
    }
}

TEST_F(HttpClient, only_http_and_https_are_spoken)
{
    // The file exists and has content, so an empty body means that the scheme was refused and not
    // that there was nothing to read.
    QTemporaryFile secret;
    ASSERT_TRUE(secret.open());
    secret.write("local secret file");
    // Writes are buffered; without the flush the file on disk could still be empty.
    secret.flush();
    const QString file_url = QStringLiteral("file://") + secret.fileName();

    const rg_http_response direct = post(file_url, std::nullopt);
    EXPECT_EQ(direct.status_code, 0);
    EXPECT_TRUE(direct.body.isEmpty());

    // Schemes must be limited for redirects too, not just for the URL the caller gives: here a
    // server answer points at the local file.
    server.push(scripted_response::redirect(302, file_url.toLocal8Bit()));
    const rg_http_response redirected = post(server.url(), std::nullopt);
    EXPECT_FALSE(redirected.body.contains("local secret"));

    for (const char* scheme : {"ftp", "gopher", "dict", "telnet"}) {
        SCOPED_TRACE(scheme);
        // A listening server stands behind the port, so a count of 0 shows that the client did not
        // even connect. With a refused port, status 0 would prove nothing about the scheme.
        scripted_server other;
        const rg_http_response response =
            post(QStringLiteral("%1://127.0.0.1:%2/").arg(scheme).arg(other.port()), std::nullopt,
                 {}, {}, 1000);
        EXPECT_EQ(response.status_code, 0);
        EXPECT_EQ(other.connection_count(), 0);
    }
}

} // namespace
