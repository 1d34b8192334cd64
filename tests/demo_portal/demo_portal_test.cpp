/*
 * Runs the demo portal as a process of its own and checks over real connections how it signs in,
 * counts orders, plays its faults, limits bodies, ends and serves TLS. Every test starts its own
 * portal, so query numbers, sessions and the request log begin anew. The usual path is
 * client_of(), then sign_in(), whose cookie goes to query() with a body from query_body(); the
 * answer is then compared with expected_count() or a fixed number. What the portal received is
 * read back through requests(). Where the exact bytes or the end of the connection matter, a bare
 * socket takes the place of the HTTP client.
 */
#include "tests/support/demo_portal_process.h"
#include "tests/support/tls_listener.h"

#include <QDate>
#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimeZone>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using vex_test::demo_portal_process;

namespace {

const char load_process[] = "/ass/outerOrder/load-process";

// Makes a client for the port the portal reports, so the portal must have started. Unless a test
// turns on keep-alive, each request opens a connection of its own. Redirects are not followed
// either, which lets the tests look at a 302 and its cookies.
httplib::Client client_of(const demo_portal_process& portal)
{
    httplib::Client client("127.0.0.1", portal.port());
    client.set_read_timeout(10, 0);
    client.set_tcp_nodelay(true);
    return client;
}

// The "ASSSESSION=<token>" part of a successful sign-in's cookies.
std::string sign_in(httplib::Client& client, const std::string& mobile = "13800000000",
                    const std::string& password = "demo123")
{
    const auto answer = client.Post("/ass/login", "mobile=" + mobile + "&passwd=" + password,
                                    "application/x-www-form-urlencoded");
    // No answer at all and an answer without the cookie both give an empty string, so callers that
    // need a session check for that before going on.
    if (!answer)
        return {};
    // A successful sign-in sets two cookies, each in a Set-Cookie header of its own, so the
    // headers are read by index instead of relying on their order.
    for (std::size_t i = 0; i < answer->get_header_value_count("Set-Cookie"); ++i) {
        const std::string cookie = answer->get_header_value("Set-Cookie", i);
        // rfind() from position 0 is a prefix test. The cut at the first ';' drops attributes such
        // as Path and HttpOnly; without a ';' find() gives npos and the whole text is kept.
        if (cookie.rfind("ASSSESSION=", 0) == 0)
            return cookie.substr(0, cookie.find(';'));
    }
    return {};
}

// As the program writes them: "2024-02-01+00%3A00%3A00".
std::string query_time(const QDate& day, const char* time)
{
    // The '+' is the form encoding of a space. `time` has to come with its colons already written
    // as %3A, because nothing encodes the text later.
    return day.toString(QStringLiteral("yyyy-MM-dd")).toStdString() + "+" + time;
}

// Builds the form body of one order search for page 1 with 20 rows. Only the two times vary; they
// are put in as they stand, so they must already be form-encoded, and a test can pass an empty or
// broken time to see how the portal takes it.
std::string query_body(const std::string& start, const std::string& end)
{
    return "_search=false&nd=1714521600000&rows=20&page=1&sidx=&sord=desc&needCount=true"
           "&grid_filter_codefilterTypeSeparatorlike=&grid_filter_"
           "startTimefilterTypeSeparatorlike=" +
           start + "&grid_filter_endTimefilterTypeSeparatorlike=" + end +
           "&grid_filter_vehiclePlatefilterTypeSeparatorlike="
           "&grid_filter_createProvincefilterTypeSeparatorlike="
           "&grid_filter_orgLevelfilterTypeSeparatorlike=&grid_filter_"
           "createOrgfilterTypeSeparatorlike="
           "&grid_filter_escapeCodeOnefilterTypeSeparatorlike="
           "&grid_filter_escapeCodefilterTypeSeparatorlike="
           "&grid_filter_rollbackOrderfilterTypeSeparatorlike=0"
           "&grid_filter_vehicleColorfilterTypeSeparatorlike="
           "&grid_filter_offlinePayfilterTypeSeparatorlike=";
}

// Posts one search. `session` is the whole "ASSSESSION=..." pair as sign_in() returns it, not the
// bare token.
httplib::Result query(httplib::Client& client, const std::string& session, const std::string& body)
{
    httplib::Headers headers;
    // An empty session sends no Cookie header at all, which is a different case from a cookie with
    // an empty token. The lang cookie in front makes the portal find the session among several.
    if (!session.empty())
        headers.emplace("Cookie", "lang=zh-CN; " + session);
    return client.Post(load_process, headers, body, "application/x-www-form-urlencoded");
}

// The README's rule, worked out here on its own: none on the 11th to the 21st
// of a month, otherwise (n mod 7) + 1 orders on day n since 1970-01-01, order k
// at 23:59:30 less k times three hours.
int expected_count(const QDateTime& from, const QDateTime& to)
{
    // For February 2024: the 1st is day 19754, and 19754 mod 7 is 0, so it has one order, at
    // 23:59:30. The 10th is day 19763 with remainder 2, so it has three, at 23:59:30, 20:59:30 and
    // 17:59:30.
    int count = 0;
    const QDate epoch(1970, 1, 1);
    for (QDate day = from.date(); day <= to.date(); day = day.addDays(1)) {
        if (day.day() >= 11 && day.day() <= 21)
            continue;
        const qint64 n = epoch.daysTo(day);
        // The second modulo keeps the remainder within 0 .. 6 for days before 1970, where % gives
        // a negative one: -1 becomes 6. With k at most 6 the earliest order is at 05:59:30, so no
        // order slips into the day before.
        for (int k = 0; k < int(((n % 7) + 7) % 7) + 1; ++k) {
            const QDateTime created =
                QDateTime(day, QTime(23, 59, 30), QTimeZone::utc()).addSecs(-k * 3 * 3600);
            // Both ends count. Neighbouring periods share a midnight, but no order is created at
            // 00:00:00, so none is counted twice.
            count += created >= from && created <= to;
        }
    }
    return count;
}

// Keeps the expected times free of the machine's time zone and its clock changes; the orders in
// expected_count() are built in UTC as well.
QDateTime utc(const QDate& day, const QTime& time)
{
    return QDateTime(day, time, QTimeZone::utc());
}

// Sends `request` as it stands and reads until the portal closes.
QByteArray raw_exchange(quint16 port, const QByteArray& request)
{
    // Gives back an empty array when the connection fails. The request should make the portal
    // close, as "Connection: close" does; otherwise the read goes on until nothing has arrived for
    // ten seconds.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(10000))
        return {};
    socket.write(request);
    socket.waitForBytesWritten(10000);
    QByteArray answer;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
        answer += socket.readAll();
    // The last bytes can arrive together with the close, which ends the loop while they are still
    // in the buffer; this read picks them up.
    return answer + socket.readAll();
}

// Looks for the script assignment that carries the user's name. `name` must be written as it
// stands in the page, with its HTML escapes.
bool is_home_page_for(const std::string& page, const std::string& name)
{
    return page.find("window.SESSIONUSERNAME='" + name + "';") != std::string::npos;
}

// Wants the three form elements and an empty user name together, so a page that names a signed-in
// user does not pass as the login page.
bool is_login_page(const std::string& page)
{
    return page.find("id=\"mobile\"") != std::string::npos &&
           page.find("id=\"passwd\"") != std::string::npos &&
           page.find("id=\"login\"") != std::string::npos && is_home_page_for(page, "");
}

} // namespace

TEST(DemoPortalSignIn, SetsAnHttpOnlySessionAndShowsTheEscapedName)
{
    // The name holds the characters <, >, & and ', which must not reach the page as they are.
    demo_portal_process portal(
        {"--mobile", "13911112222", "--password", "s3cret", "--name", "张<三>&'"});
    ASSERT_TRUE(portal.started()) << portal.error().toStdString();
    auto client = client_of(portal);

    const auto before = client.Get("/ass/index/home");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 200);
    EXPECT_TRUE(is_login_page(before->body)) << before->body;

    // demo123 is the default in sign_in(), but this portal was started with a password of its own,
    // so it has to be refused.
    const auto wrong = client.Post("/ass/login", "mobile=13911112222&passwd=demo123",
                                   "application/x-www-form-urlencoded");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 200);
    EXPECT_TRUE(is_login_page(wrong->body));
    EXPECT_NE(wrong->body.find("手机号或密码错误"), std::string::npos);
    EXPECT_FALSE(wrong->has_header("Set-Cookie"));

    const auto right = client.Post("/ass/login", "mobile=13911112222&passwd=s3cret",
                                   "application/x-www-form-urlencoded");
    ASSERT_TRUE(right);
    EXPECT_TRUE(right->status == 302 || right->status == 303) << right->status;
    EXPECT_EQ(right->get_header_value("Location"), "/ass/index/home");
    std::vector<std::string> cookies;
    for (std::size_t i = 0; i < right->get_header_value_count("Set-Cookie"); ++i)
        cookies.push_back(right->get_header_value("Set-Cookie", i));
    ASSERT_EQ(cookies.size(), 2u);
    // The pattern is anchored at both ends: 32 lowercase hex digits and exactly these attributes,
    // so a further attribute would fail the test too.
    const QRegularExpression session_cookie(
        QStringLiteral("^ASSSESSION=([0-9a-f]{32}); Path=/; HttpOnly$"));
    const auto match = session_cookie.match(QString::fromStdString(cookies[0]));
    ASSERT_TRUE(match.hasMatch()) << cookies[0];
    // The second cookie must lack HttpOnly, which leaves it readable to scripts in the page,
    // unlike the session.
    EXPECT_EQ(QString::fromStdString(cookies[1]).indexOf(QStringLiteral("HttpOnly")), -1)
        << cookies[1];
    const std::string session = "ASSSESSION=" + match.captured(1).toStdString();

    // This second sign-in must not end the first session, which is the one used for the home page
    // below.
    EXPECT_NE(sign_in(client, "13911112222", "s3cret"), session) << "a token per sign-in";

    const auto home = client.Get("/ass/index/home", {{"Cookie", "lang=zh-CN; " + session}});
    ASSERT_TRUE(home);
    EXPECT_TRUE(is_home_page_for(home->body, "张&lt;三&gt;&amp;&#39;")) << home->body;
    EXPECT_EQ(home->body.find("张<三>"), std::string::npos);

    // The token has the right form but was never handed out, so form alone must not open the home
    // page.
    const auto forged =
        client.Get("/ass/index/home", {{"Cookie", "ASSSESSION=0123456789abcdef0123456789abcdef"}});
    ASSERT_TRUE(forged);
    EXPECT_TRUE(is_login_page(forged->body));

    const auto logged = portal.requests();
    // Six requests so far: the first home page, the wrong and the right sign-in, the one through
    // sign_in(), the home page with the session and the one with the forged token. Index 2 is
    // therefore the right sign-in and index 4 the home page with the session.
    ASSERT_EQ(logged.size(), 6);
    EXPECT_EQ(logged[2].method, "POST");
    EXPECT_EQ(logged[2].path, "/ass/login");
    // The log keeps the mobile number but masks the password.
    EXPECT_EQ(logged[2].body, "mobile=13911112222&passwd=***");
    EXPECT_EQ(logged[4].header("Cookie"), QByteArray::fromStdString("lang=zh-CN; " + session));
    for (const auto& request : logged)
        EXPECT_EQ(request.body.indexOf("s3cret"), -1);
}

TEST(DemoPortalOrders, MonthCountsFollowTheDocumentedRule)
{
    demo_portal_process portal;
    ASSERT_TRUE(portal.started()) << portal.error().toStdString();
    auto client = client_of(portal);
    // Needed for the check at the end of the test that all queries came over one connection.
    client.set_keep_alive(true);
    const std::string session = sign_in(client);
    ASSERT_FALSE(session.empty());

    struct month_case {
        int year, month, period_days, total; // total -1: worked out from the rule here
    };
    // 63 for February 2024: the 1st to the 10th give 1+2+...+7 and 1+2+3, which is 34, and the
    // 22nd to the 29th give 28+1. The total does not depend on the period length, hence the same
    // month with 7 and with 3 days.
    const month_case cases[] = {{2024, 2, 7, 63}, {2024, 2, 3, 63}, {2024, 5, 7, 76},
                                {2023, 2, 5, -1}, {2024, 4, 3, -1}, {2024, 12, 7, -1}};
    int queries = 0;
    for (const month_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << " p=" << c.period_days);
        const QDate first(c.year, c.month, 1);
        const int days = first.daysInMonth();
        int total = 0, quiet = 0;
        // The program's periods: day 1 + (k-1)p to the smaller of D and 1 + kp,
        // up to 00:00:00 of the end day, or 23:59:59 of the month's last day.
        for (int a = 1; a < days; a += c.period_days) {
            // With 29 days and p=7 the periods are 1-8, 8-15, 15-22 and 22-29, expecting 28, 6, 0
            // and 29 orders. Here `a` stops below the last day, as a period starting on it would
            // have no length.
            const int b = std::min(days, a + c.period_days);
            const bool last = b == days;
            const QDate start_day(c.year, c.month, a), end_day(c.year, c.month, b);
            const auto answer =
                query(client, session,
                      query_body(query_time(start_day, "00%3A00%3A00"),
                                 query_time(end_day, last ? "23%3A59%3A59" : "00%3A00%3A00")));
            ++queries;
            ASSERT_TRUE(answer);
            ASSERT_EQ(answer->status, 200);
            const QJsonObject json =
                QJsonDocument::fromJson(QByteArray::fromStdString(answer->body)).object();
            const QDateTime from = utc(start_day, QTime(0, 0, 0));
            const QDateTime to = utc(end_day, last ? QTime(23, 59, 59) : QTime(0, 0, 0));
            const int expected = expected_count(from, to);
            // The portal sends its counts as JSON strings, not numbers; toInt() on the text alone
            // would not show which of the two it was.
            ASSERT_TRUE(json.value(QLatin1String("records")).isString());
            EXPECT_EQ(json.value(QLatin1String("records")).toString().toInt(), expected);
            EXPECT_EQ(json.value(QLatin1String("page")).toString(), QLatin1String("1"));
            // Rounds up to pages of 20: 28 orders make 2 pages, 20 make 1 and none make 0.
            EXPECT_EQ(json.value(QLatin1String("total")).toString().toInt(), (expected + 19) / 20);
            total += expected;
            quiet += expected == 0;

            const QJsonArray rows = json.value(QLatin1String("rows")).toArray();
            ASSERT_EQ(rows.size(), std::min(expected, 20));
            // Rows must come newest first. Starting from the period's end lets one comparison
            // check both the upper bound and the order.
            QDateTime previous = to;
            for (const QJsonValue& value : rows) {
                const QJsonObject row = value.toObject();
                // The three lists below name 9, 7 and 7 fields, which together are these 23, so a
                // field added to the rows has to be added there too.
                EXPECT_EQ(row.size(), 23);
                for (const char* name :
                     {"operation", "id", "code", "title", "escapeCode", "vehicleId",
                      "createProvinceName", "createOrgName", "createTime"})
                    EXPECT_TRUE(row.value(QLatin1String(name)).isString()) << name;
                for (const char* name : {"timeoutNum", "hangUp", "offlinePay", "type", "status",
                                         "vehicleType", "passCount"})
                    EXPECT_TRUE(row.value(QLatin1String(name)).isDouble()) << name;
                // These need only be present; their type is left open, so null will do.
                for (const char* name : {"finishTime", "issuerFee", "clientFee", "otherFee",
                                         "entryFee", "auditProgress", "unitProgress"})
                    EXPECT_TRUE(row.contains(QLatin1String(name))) << name;
                QDateTime created =
                    QDateTime::fromString(row.value(QLatin1String("createTime")).toString(),
                                          QStringLiteral("yyyy-MM-dd HH:mm:ss"));
                // The parsed text carries no zone and is taken as local time. This keeps the date
                // and time as read and declares them UTC, so that they compare rightly with `from`
                // and `to`.
                created.setTimeZone(QTimeZone::utc());
                EXPECT_TRUE(created >= from && created <= previous)
                    << created.toString().toStdString();
                previous = created;
            }
        }
        if (c.total >= 0)
            EXPECT_EQ(total, c.total);
        // A period inside the 11th to the 21st must give an empty answer. In February 2024 with
        // p=7 that is 15-22: it ends at 00:00:00 on the 22nd, before that day's first order.
        EXPECT_GE(quiet, 1) << "a month without a period of no orders";
    }

    // A search's queries share one connection and are numbered in order.
    int number = 0, connection = -1;
    for (const auto& request : portal.requests()) {
        // The sign-in is in the log as well but takes no query number.
        if (request.path != load_process)
            continue;
        EXPECT_EQ(request.load_process, ++number);
        if (connection < 0)
            connection = request.connection;
        EXPECT_EQ(request.connection, connection);
    }
    EXPECT_EQ(number, queries);
}

TEST(DemoPortalOrders, UnreadableDatesCountNothing)
{
    demo_portal_process portal;
    ASSERT_TRUE(portal.started()) << portal.error().toStdString();
    auto client = client_of(portal);
    const std::string session = sign_in(client);
    const std::string good = "2024-02-01+00%3A00%3A00";
    // Besides empty and malformed times there are a day that does not exist, a date without its
    // time, and two readable times in the wrong order. Each still gets a regular 200 answer with
    // no rows rather than an error.
    for (const auto& [start, end] :
         std::vector<std::pair<std::string, std::string>>{{"", good},
                                                          {good, ""},
                                                          {"2024-02-30+00%3A00%3A00", good},
                                                          {"2024-02-01", good},
                                                          {"garbage", good},
                                                          {good, "2024-01-01+00%3A00%3A00"}}) {
        SCOPED_TRACE(start + " .. " + end);
        const auto answer = query(client, session, query_body(start, end));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        const QJsonObject json =
            QJsonDocument::fromJson(QByteArray::fromStdString(answer->body)).object();
        EXPECT_EQ(json.value(QLatin1String("records")).toString(), QLatin1String("0"));
        EXPECT_TRUE(json.value(QLatin1String("rows")).toArray().isEmpty());
    }
}

TEST(DemoPortalOrders, WithoutSessionRedirectsToTheLoginPage)
{
    demo_portal_process portal;
    ASSERT_TRUE(portal.started()) << portal.error().toStdString();
    auto client = client_of(portal);
    const std::string body = query_body("2024-02-01+00%3A00%3A00", "2024-02-29+23%3A59%3A59");
    // Three ways to have no session: no cookie at all, a cookie with an empty token, and a
    // well-formed token that was never issued.
    for (const std::string session :
         {"", "ASSSESSION=", "ASSSESSION=0123456789abcdef0123456789abcdef"}) {
        SCOPED_TRACE(session);
        const auto answer = query(client, session, body);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 302);
        EXPECT_EQ(answer->get_header_value("Location"), "/ass/index/home");
    }
    // libcurl follows the redirect with the method kept and the body dropped,
    // without Content-Length; the session check posts the same way.
    const QByteArray followed = raw_exchange(
        portal.port(),
        "POST /ass/index/home HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // The portal has to take a POST here as it takes a GET, and must not wait for a body that was
    // never announced.
    EXPECT_TRUE(followed.startsWith("HTTP/1.1 200 ")) << followed.left(200).toStdString();
    EXPECT_TRUE(is_login_page(followed.toStdString()));
}

TEST(DemoPortalFaults, NumberedQueriesAreAnsweredAsTold)
{
    // The number before '=' is the position of an order query since the portal started. Signing in
    // does not move it, so query 1 is the first one sent below.
    demo_portal_process portal({"--fault", "1=status:502", "--fault", "2=html", "--fault", "3=drop",
                                "--fault", "4=delay:300"});
    ASSERT_TRUE(portal.started()) << portal.error().toStdString();
    auto client = client_of(portal);
    const std::string session = sign_in(client);
    const std::string body = query_body("2024-02-01+00%3A00%3A00", "2024-02-29+23%3A59%3A59");

    const auto bad_gateway = query(client, session, body);
    ASSERT_TRUE(bad_gateway);
    EXPECT_EQ(bad_gateway->status, 502);

    const auto html = query(client, session, body);
    ASSERT_TRUE(html);
    EXPECT_EQ(html->status, 200);
    EXPECT_EQ(html->get_header_value("Content-Type").rfind("text/html", 0), 0u);
    // An HTML page under status 200 is no JSON, so a reader that looks at the status alone would
    // miss this fault.
    EXPECT_TRUE(QJsonDocument::fromJson(QByteArray::fromStdString(html->body)).isNull());

    const auto dropped = query(client, session, body);
    // A dropped connection leaves a Result without a response. The message after << is evaluated
    // only when the check fails, that is, when there is a response to read the status from.
    EXPECT_FALSE(dropped) << "status " << dropped->status;

    const auto started = std::chrono::steady_clock::now();
    const auto delayed = query(client, session, body);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(delayed);
    EXPECT_EQ(delayed->status, 200);
    // The delay only postpones the answer: it still holds the full count for February.
    EXPECT_NE(delayed->body.find("\"records\":\"63\""), std::string::npos);
    EXPECT_GE(waited, std::chrono::milliseconds(300));

    const auto plain = query(client, session, body);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);

    int numbered = 0;
    for (const auto& request : portal.requests())
        numbered += request.load_process > 0;
    // Four faulty queries and one plain one; the dropped query is numbered as well.
    EXPECT_EQ(numbered, 5);
}

TEST(DemoPortalFaults, SessionEndsAfterTheNumberedQuery)
{
    demo_portal_process portal({"--end-session-after", "2"});
    ASSERT_TRUE(portal.started()) << portal.error().toStdString();
    auto client = client_of(portal);
    const std::string session = sign_in(client);
    const std::string body = query_body("2024-02-01+00%3A00%3A00", "2024-02-29+23%3A59%3A59");
    // The same cookie serves before and after the session ends, so the change of page comes from
    // the portal alone.
    httplib::Headers cookie{{"Cookie", session}};
    ASSERT_TRUE(is_home_page_for(client.Get("/ass/index/home", cookie)->body, "演示操作员"));

    // The session ends after query 2, not with it, so that query still gets its full answer and
    // query 3 is the first to be redirected.
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        const auto answer = query(client, session, body);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_NE(answer->body.find("\"records\":\"63\""), std::string::npos);
    }
    for (int i = 3; i <= 4; ++i) {
        SCOPED_TRACE(i);
        const auto answer = query(client, session, body);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 302);
        EXPECT_EQ(answer->get_header_value("Location"), "/ass/index/home");
    }
    const auto home = client.Get("/ass/index/home", cookie);
    ASSERT_TRUE(home);
    EXPECT_TRUE(is_login_page(home->body));

    // A new sign-in is a new session, which lasts.
    const std::string again = sign_in(client);
    ASSERT_FALSE(again.empty());
    const auto after = query(client, again, body);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

TEST(DemoPortalFaults, RefusalsAndExpiriesAreAnsweredAsTold)
{
    // Query 2 carries two faults: the status decides what is answered and the expiry ends the
    // session. Query 4 has the expiry alone.
    demo_portal_process portal({"--fault", "1=refuse", "--fault", "2=status:401", "--fault",
                                "2=expire", "--fault", "4=expire"});
    ASSERT_TRUE(portal.started()) << portal.error().toStdString();
    auto client = client_of(portal);
    std::string session = sign_in(client);
    const std::string body = query_body("2024-02-01+00%3A00%3A00", "2024-02-29+23%3A59%3A59");
    // Asks for the home page to learn whether a session still holds. This is no order query, so it
    // can be called between queries without shifting the fault numbers.
    const auto signed_in = [&](const std::string& cookie) {
        const auto home = client.Get("/ass/index/home", httplib::Headers{{"Cookie", cookie}});
        return home && is_home_page_for(home->body, "演示操作员");
    };

    // A refusal on its own leaves the session as it was.
    const auto refused = query(client, session, body);
    ASSERT_TRUE(refused);
    // The refusal comes with status 200 and as JSON; only "success" and "msg" in the body tell it
    // from a real answer.
    EXPECT_EQ(refused->status, 200);
    EXPECT_EQ(refused->get_header_value("Content-Type").rfind("application/json", 0), 0u);
    const QJsonObject refusal =
        QJsonDocument::fromJson(QByteArray::fromStdString(refused->body)).object();
    EXPECT_EQ(refusal.value(QStringLiteral("success")), QJsonValue(false));
    EXPECT_EQ(refusal.value(QStringLiteral("msg")).toString(), QStringLiteral("登录超时"));
    EXPECT_TRUE(signed_in(session));

    const auto unauthorized = query(client, session, body);
    ASSERT_TRUE(unauthorized);
    EXPECT_EQ(unauthorized->status, 401);
    EXPECT_FALSE(signed_in(session));

    // The 401 ended the old session. Numbering runs on across sign-ins, so the next query is
    // number 3, which has no fault.
    session = sign_in(client);
    const auto counted = query(client, session, body);
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->status, 200);
    EXPECT_NE(counted->body.find("\"records\":\"63\""), std::string::npos);

    // Alone, an expiry sends the very request it ends to the login page.
    const auto expired = query(client, session, body);
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->status, 302);
    EXPECT_EQ(expired->get_header_value("Location"), "/ass/index/home");
    EXPECT_FALSE(signed_in(session));

    session = sign_in(client);
    const auto after = query(client, session, body);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

TEST(DemoPortalFaults, TwoAnswersForOneRequestAreRefused)
{
    // Each of these decides the whole answer, as refuse does, so together they contradict each
    // other. The portal must then end at start with code 2 instead of picking one.
    for (const char* second : {"html", "status:401", "drop"}) {
        SCOPED_TRACE(second);
        demo_portal_process portal(
            {"--fault", "3=refuse", "--fault", QStringLiteral("3=%1").arg(QLatin1String(second))});
        EXPECT_FALSE(portal.started());
        EXPECT_TRUE(portal.error().endsWith(QStringLiteral("code 2")))
            << portal.error().toStdString();
    }
    // An expiry and a delay leave the content of the answer to refuse, so the three can share one
    // number.
    demo_portal_process combined(
        {"--fault", "3=refuse", "--fault", "3=expire", "--fault", "3=delay:10"});
    EXPECT_TRUE(combined.started()) << combined.error().toStdString();
}

TEST(DemoPortalLimits, RequestBodiesOverOneMebibyteAreRefused)
{
    demo_portal_process portal;
    ASSERT_TRUE(portal.started()) << portal.error().toStdString();
    struct row {
        const char* name;
        QByteArray framing;
        QByteArray body;
        bool refused;
    };
    const QByteArray mib(1 << 20, 'a');
    // Puts all bytes into a single chunk, its size in hex (100000 for 1 MiB), followed by the
    // empty chunk that ends the body. The size is thus not known from a Content-Length header.
    const auto chunked = [](const QByteArray& bytes) {
        return QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n0\r\n\r\n";
    };
    // Each framing is tried on both sides of the limit: 1048576 bytes pass and 1048577 do not.
    // Only the body's own bytes count, so the chunked case of 1 MiB passes although its framing
    // makes it longer on the wire.
    const row rows[] = {
        {"exactly 1 MiB", "Content-Length: 1048576", mib, false},
        {"one byte more", "Content-Length: 1048577", mib + "a", true},
        {"chunked, 1 MiB in all", "Transfer-Encoding: chunked", chunked(mib), false},
        {"chunked past 1 MiB", "Transfer-Encoding: chunked", chunked(mib + "a"), true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // After a refusal, what is left of the body must not be read as a
        // request of its own.
        const QByteArray request = QByteArray("POST ") + load_process +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                   "Content-Type: text/plain\r\n" +
                                   r.framing + "\r\n\r\n" + r.body;
        const QByteArray answer = raw_exchange(portal.port(), request);
        ASSERT_TRUE(answer.startsWith("HTTP/1.1 ")) << answer.left(200).toStdString();
        // "HTTP/1.1 " is nine characters long, so the status is at 9 .. 11. Accepted bodies may
        // get any status other than 413, since no session is sent here.
        EXPECT_EQ(answer.mid(9, 3) == "413", r.refused) << answer.left(200).toStdString();
        EXPECT_EQ(answer.count("HTTP/1.1 "), 1) << answer.left(400).toStdString();
    }
    // The portal goes on serving.
    auto client = client_of(portal);
    const auto home = client.Get("/ass/index/home");
    ASSERT_TRUE(home);
    EXPECT_EQ(home->status, 200);
}

// Past the server library's own 5 s read limit: a client slowed down in the
// middle of its request is still answered.
TEST(DemoPortalLimits, AClientPausingInItsRequestIsAnswered)
{
    demo_portal_process portal;
    ASSERT_TRUE(portal.started()) << portal.error().toStdString();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, portal.port());
    ASSERT_TRUE(socket.waitForConnected(10000));
    // The first half stops before the blank line that ends the headers, so the portal cannot
    // answer until the second half arrives.
    const std::pair<QByteArray, QByteArray> halves = {
        "GET /ass/index/home HTTP/1.1\r\nHost: 127.0.0.1\r\n", "Connection: close\r\n\r\n"};
    socket.write(halves.first);
    ASSERT_TRUE(socket.waitForBytesWritten(10000));
    // False means that six seconds went by without a disconnect, which is the wanted outcome and
    // outlasts the 5 s limit.
    EXPECT_FALSE(socket.waitForDisconnected(6000)) << "dropped while the client paused";
    socket.write(halves.second);
    socket.waitForBytesWritten(10000);
    QByteArray answer;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
        answer += socket.readAll();
    answer += socket.readAll();
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 ")) << answer.left(200).toStdString();
}

TEST(DemoPortalProcess, EndsOnSigtermWhileAConnectionIsKeptOpen)
{
    // 600000 ms are ten minutes, far longer than the test may take, so the second query is surely
    // still held back when the portal is told to stop.
    demo_portal_process portal({"--fault", "2=delay:600000"});
    ASSERT_TRUE(portal.started()) << portal.error().toStdString();
    auto idle = client_of(portal);
    idle.set_keep_alive(true);
    ASSERT_TRUE(idle.Get("/ass/index/home"));

    // A query held back by a long delay must not hold up the end either.
    std::thread waiting([&portal] {
        auto client = client_of(portal);
        const std::string session = sign_in(client);
        query(client, session, "");
        query(client, session, "");
    });
    // The fourth request is the held query, after the idle client's home page, the sign-in and the
    // first query. Stopping earlier could miss the case the test is about.
    while (portal.requests().size() < 4)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // This must not be an ASSERT: leaving the test before join() would destroy a running thread
    // and end the whole test program. The thread also uses `portal`, which has to outlive it.
    EXPECT_EQ(portal.stop(), 0);
    waiting.join();
}

TEST(DemoPortalTls, ServesThePortalOverHttpsWithTheGivenCertificate)
{
    const vex_test::test_certificates certificates;
    ASSERT_TRUE(certificates.made()) << certificates.error().toStdString();
    demo_portal_process portal({"--tls", certificates.path("server.pem"),
                                certificates.path("server.key"), "--fault", "2=drop"});
    ASSERT_TRUE(portal.started()) << portal.error().toStdString();
    EXPECT_EQ(portal.base_url(), QStringLiteral("https://127.0.0.1:%1").arg(portal.port()));

    httplib::Client client(portal.base_url().toStdString());
    // The test's own authority is no part of the system's store, so verification can succeed only
    // when it is named here.
    client.set_ca_cert_path(certificates.path("ca.pem").toStdString());
    client.enable_server_certificate_verification(true);
    client.set_read_timeout(10, 0);
    client.set_keep_alive(true);
    const std::string session = sign_in(client);
    ASSERT_FALSE(session.empty());
    const std::string body = query_body("2024-02-01+00%3A00%3A00", "2024-02-29+23%3A59%3A59");
    const auto february = query(client, session, body);
    ASSERT_TRUE(february) << httplib::to_string(february.error());
    EXPECT_EQ(february->status, 200);
    EXPECT_NE(february->body.find("\"records\":\"63\""), std::string::npos);
    EXPECT_FALSE(query(client, session, body)) << "the drop fault holds over TLS";

    const auto logged = portal.requests();
    // The sign-in and two queries; the dropped one is logged too.
    ASSERT_EQ(logged.size(), 3);
    EXPECT_EQ(logged[0].connection, logged[1].connection) << "kept open over TLS";
    EXPECT_EQ(logged[1].load_process, 1);

    // Neither a plain request nor a client without the authority gets a page.
    httplib::Client plain("127.0.0.1", portal.port());
    plain.set_read_timeout(5, 0);
    const auto in_clear = plain.Get("/ass/index/home");
    // Either outcome will do, no answer or some error answer, as long as the portal's page is not
    // sent in clear.
    EXPECT_TRUE(!in_clear || in_clear->body.find("SESSIONUSERNAME") == std::string::npos);
    // Verifies as the first client does but is not given ca.pem, so the handshake must fail.
    httplib::Client untrusting(portal.base_url().toStdString());
    untrusting.enable_server_certificate_verification(true);
    EXPECT_FALSE(untrusting.Get("/ass/index/home"));
    // Still the three from before: neither of the last two attempts got as far as a logged
    // request.
    EXPECT_EQ(portal.requests().size(), 3);
}

TEST(DemoPortalTls, EndsWithCodeOneForACertificateOrKeyThatDoesNotLoad)
{
    const vex_test::test_certificates certificates;
    ASSERT_TRUE(certificates.made()) << certificates.error().toStdString();
    // The second pair consists of two readable files that do not belong together, so loading each
    // by itself is not enough; the key has to match the certificate.
    const std::vector<std::pair<const char*, QStringList>> cases = {
        {"missing certificate",
         {certificates.path("missing.pem"), certificates.path("server.key")}},
        {"key of another certificate",
         {certificates.path("server.pem"), certificates.path("ca.key")}},
        {"certificate as key", {certificates.path("server.pem"), certificates.path("server.pem")}},
    };
    for (const auto& [what, files] : cases) {
        SCOPED_TRACE(what);
        // --tls takes two values, the certificate first and then its key, which is the order
        // within each pair above.
        demo_portal_process portal(QStringList{"--tls"} + files);
        EXPECT_FALSE(portal.started());
        // Told at start; stop() cannot always tell a quick end from a failed start.
        EXPECT_EQ(portal.error(), QStringLiteral("demo portal ended at start with code 1"));
    }
}
