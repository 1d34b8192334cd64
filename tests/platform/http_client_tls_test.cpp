// The HTTP client over TLS: the portal's own authority from CaFile, beside the
// system's store, for the portal's host only; verification that never turns
// off; HTTP/1.1 whatever the server offers.
#include "platform/http_client.h"

#include "platform/log_categories.h"
#include "tests/support/scripted_server.h"
#include "tests/support/tls_listener.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using vex_test::scripted_response;
using vex_test::scripted_server;
using vex_test::test_certificates;
using vex_test::tls_answer;
using vex_test::tls_listener;
using vex_test::tls_request;

namespace {

const QString query_body = QStringLiteral("page=1&rows=20&status=");
const QString cookie = QStringLiteral("ASSSESSION=secret-token");

class HttpClientTls : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        certificates = new test_certificates();
        ASSERT_TRUE(certificates->made()) << certificates->error().toStdString();
    }
    static void TearDownTestSuite()
    {
        delete certificates;
        certificates = nullptr;
    }

    static QString file(const char* name) { return certificates->path(QString::fromLatin1(name)); }

    static std::unique_ptr<tls_listener> listen(const char* certificate)
    {
        auto listener = std::make_unique<tls_listener>(file(certificate), file("server.key"));
        EXPECT_TRUE(listener->started());
        return listener;
    }

    static QString write_file(const char* name, const QByteArray& bytes)
    {
        return write_bytes(file(name), bytes);
    }

    // Over the file itself, in place.
    static QString write_bytes(const QString& path, const QByteArray& bytes)
    {
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(bytes);
        return path;
    }

    static QByteArray read(const char* name)
    {
        QFile in(file(name));
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }

    rg_http_response post(const QString& url, std::int32_t timeout_ms = 10000)
    {
        return client.post_request(url, query_body, {QStringLiteral("User-Agent: Test/1")}, cookie,
                                   timeout_ms);
    }

    static test_certificates* certificates;
    rg_http_client client;
};

test_certificates* HttpClientTls::certificates = nullptr;

// The warnings of vexmira.http while it lives, switched on for it alone.
class http_warnings {
  public:
    http_warnings()
    {
        lines().clear();
        was_enabled_ = lc_http().isWarningEnabled();
        const_cast<QLoggingCategory&>(lc_http()).setEnabled(QtWarningMsg, true);
        previous_ = qInstallMessageHandler(&http_warnings::capture);
    }
    ~http_warnings()
    {
        qInstallMessageHandler(previous_);
        const_cast<QLoggingCategory&>(lc_http()).setEnabled(QtWarningMsg, was_enabled_);
    }
    int count(const char* part) const
    {
        int n = 0;
        for (const QString& line : lines())
            n += line.contains(QLatin1String(part)) ? 1 : 0;
        return n;
    }

  private:
    static QStringList& lines()
    {
        static QStringList instance;
        return instance;
    }
    static void capture(QtMsgType, const QMessageLogContext& context, const QString& text)
    {
        if (context.category && QByteArrayView(context.category) == "vexmira.http")
            lines().append(text);
    }
    QtMessageHandler previous_ = nullptr;
    bool was_enabled_ = false;
};

struct trust_case {
    const char* name;
    const char* certificate; // the listener's
    const char* ca_file;     // below the certificates' folder; "" for none
    const char* portal_host; // the host CaFile is handed down for
    const char* url_host;    // the host the request goes to
    bool answered;
};

TEST_F(HttpClientTls, only_a_chain_to_a_trusted_authority_for_the_right_host_is_answered)
{
    write_file("empty.pem", "no certificate in here\n");
    // Another authority first, a damaged block, then the portal's: each good
    // block counts.
    write_file("bundle.pem", read("other-ca.pem") +
                                 "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                                 read("ca.pem"));
    const std::vector<trust_case> cases = {
        {"trusted through CaFile", "server.pem", "ca.pem", "127.0.0.1", "127.0.0.1", true},
        {"trusted through CaFile, by name", "server.pem", "ca.pem", "localhost", "localhost", true},
        {"host names compared without case", "server.pem", "ca.pem", "LocalHost", "localhost",
         true},
        {"one of several authorities in CaFile", "server.pem", "bundle.pem", "127.0.0.1",
         "127.0.0.1", true},
        {"no CaFile: the system's store alone", "server.pem", "", "127.0.0.1", "127.0.0.1", false},
        {"CaFile missing", "server.pem", "missing.pem", "127.0.0.1", "127.0.0.1", false},
        {"CaFile without a certificate", "server.pem", "empty.pem", "127.0.0.1", "127.0.0.1",
         false},
        {"wrong host name", "wrong-host.pem", "ca.pem", "127.0.0.1", "127.0.0.1", false},
        {"expired", "expired.pem", "ca.pem", "127.0.0.1", "127.0.0.1", false},
        {"unknown authority", "unknown-ca.pem", "ca.pem", "127.0.0.1", "127.0.0.1", false},
        {"CaFile trusted for another host", "server.pem", "ca.pem", "localhost", "127.0.0.1",
         false},
    };
    for (const trust_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<tls_listener> listener = listen(c.certificate);
        rg_http_client fresh;
        const QString portal =
            QStringLiteral("https://%1:%2").arg(c.portal_host).arg(listener->port());
        fresh.set_portal_ca_file(portal, *c.ca_file ? file(c.ca_file) : QString());
        const rg_http_response response = fresh.post_request(
            listener->url(QStringLiteral("/ass/index/home"), QString::fromLatin1(c.url_host)),
            query_body, {}, cookie, 10000);
        EXPECT_GE(listener->handshake_count(), 1);
        if (c.answered) {
            EXPECT_EQ(response.status_code, 200);
            EXPECT_EQ(response.body, "ok");
            ASSERT_EQ(listener->request_count(), 1);
            EXPECT_EQ(listener->requests()[0].header("Cookie"), cookie.toLatin1());
            EXPECT_EQ(listener->requests()[0].body, query_body.toLatin1());
            EXPECT_EQ(response.failure, rg_transfer_failure::none);
        } else {
            EXPECT_EQ(response.failure, rg_transfer_failure::certificate_not_trusted);
            EXPECT_EQ(response.status_code, 0);
            EXPECT_TRUE(response.body.isEmpty());
            // Not one byte of a request, its cookie or its body went over.
            EXPECT_EQ(listener->request_count(), 0);
        }
    }
}

TEST_F(HttpClientTls, requests_are_http_1_1_even_when_the_server_offers_h2)
{
    const std::unique_ptr<tls_listener> listener = listen("server.pem");
    client.set_portal_ca_file(listener->url(QString()), file("ca.pem"));
    ASSERT_EQ(post(listener->url(QStringLiteral("/ass/outerOrder/load-process"))).status_code, 200);
    ASSERT_EQ(listener->offered_protocols().size(), 1);
    EXPECT_EQ(listener->offered_protocols()[0], QByteArrayList{"http/1.1"});
    EXPECT_EQ(listener->selected_protocols(), QByteArrayList{"http/1.1"});
    EXPECT_EQ(listener->requests().at(0).version, "HTTP/1.1");

    // The listener does take h2 from a client that offers it.
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty())
        GTEST_SKIP() << "no curl tool to show that the listener offers h2";
    QProcess tool;
    tool.start(curl, {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                      QStringLiteral("--http2"), QStringLiteral("--cacert"), file("ca.pem"),
                      listener->url()});
    ASSERT_TRUE(tool.waitForFinished(30000));
    ASSERT_EQ(listener->offered_protocols().size(), 2);
    EXPECT_TRUE(listener->offered_protocols()[1].contains("h2"));
    EXPECT_EQ(listener->selected_protocols().value(1), "h2");
}

TEST_F(HttpClientTls, requests_share_one_kept_open_tls_connection)
{
    const std::unique_ptr<tls_listener> listener = listen("server.pem");
    client.set_portal_ca_file(listener->url(QString()), file("ca.pem"));
    for (int i = 0; i < 5; ++i) {
        // Handed down again before each, as the main window does.
        client.set_portal_ca_file(listener->url(QString()), file("ca.pem"));
        EXPECT_EQ(post(listener->url(QStringLiteral("/ass/outerOrder/load-process"))).status_code,
                  200);
    }
    EXPECT_EQ(listener->request_count(), 5);
    EXPECT_EQ(listener->connection_count(), 1);
    EXPECT_EQ(listener->handshake_count(), 1);
}

// A connection verified under the old trust must not outlive it.
TEST_F(HttpClientTls, a_changed_ca_file_is_not_bypassed_by_a_kept_open_connection)
{
    const std::unique_ptr<tls_listener> listener = listen("server.pem");
    const QString portal = listener->url(QString());
    const QString url = listener->url(QStringLiteral("/ass/index/home"));
    const QString copy = write_file("copy.pem", read("ca.pem"));

    client.set_portal_ca_file(portal, copy);
    ASSERT_EQ(post(url).status_code, 200);

    client.set_portal_ca_file(portal, QString());
    EXPECT_EQ(post(url).status_code, 0);

    client.set_portal_ca_file(portal, copy);
    ASSERT_EQ(post(url).status_code, 200);
    write_file("copy.pem", read("other-ca.pem"));
    client.set_portal_ca_file(portal, copy);
    EXPECT_EQ(post(url).status_code, 0);

    EXPECT_EQ(listener->request_count(), 2);
    // The handle made for the changed trust gets the header lines and the
    // cookie again, whatever address it has.
    for (const vex_test::tls_request& request : listener->requests()) {
        EXPECT_EQ(request.header("Cookie"), cookie.toLatin1());
        EXPECT_EQ(request.header("User-Agent"), "Test/1");
    }
}

// However CaFile comes to name other authorities, the very next request on
// the kept-open connection is made under them: written over, put in place by
// a rename, removed, its folder or one above it moved away and another made
// in its place, a link on its path turned elsewhere, a folder above the
// link's target (in another tree) moved away; and so on after that change.
TEST_F(HttpClientTls, the_next_request_sees_however_the_ca_file_changed)
{
    struct change_case {
        const char* name;
        // Below a fresh folder, whose "link" leads to "t/a" below another one.
        const char* path;
        std::function<void(QDir here, QDir elsewhere)> change;
    };
    const QByteArray other = read("other-ca.pem");
    const auto put = [](const QString& path, const QByteArray& bytes) {
        QSaveFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        ASSERT_TRUE(out.commit());
    };
    const auto moved_and_made_again = [&](QDir dir, const QString& folder, const QString& file) {
        ASSERT_TRUE(dir.rename(folder, folder + QStringLiteral("-old")));
        ASSERT_TRUE(dir.mkpath(QFileInfo(file).path()));
        put(dir.filePath(file), other);
    };
    const QString ca = QStringLiteral("a/ca.pem");
    const std::vector<change_case> cases = {
        {"written over", "a/ca.pem",
         [&](QDir here, QDir) { write_bytes(here.filePath(ca), other); }},
        {"put in place by a rename", "a/ca.pem",
         [&](QDir here, QDir) { put(here.filePath(ca), other); }},
        {"removed", "a/ca.pem", [&](QDir here, QDir) { ASSERT_TRUE(here.remove(ca)); }},
        {"its folder moved, another made", "a/ca.pem",
         [&](QDir here, QDir) { moved_and_made_again(here, QStringLiteral("a"), ca); }},
        {"a folder above moved, another made", "a/b/ca.pem",
         [&](QDir here, QDir) {
             moved_and_made_again(here, QStringLiteral("a"), QStringLiteral("a/b/ca.pem"));
         }},
        {"a link on its path turned", "link/ca.pem",
         [&](QDir here, QDir) {
             put(here.filePath(ca), other);
             ASSERT_TRUE(QFile::link(here.filePath(QStringLiteral("a")),
                                     here.filePath(QStringLiteral("link-new"))));
             ASSERT_EQ(::rename(QFile::encodeName(here.filePath(QStringLiteral("link-new"))),
                                QFile::encodeName(here.filePath(QStringLiteral("link")))),
                       0);
         }},
        {"a folder above the link's target moved, another made", "link/ca.pem",
         [&](QDir, QDir elsewhere) {
             moved_and_made_again(elsewhere, QStringLiteral("t"), QStringLiteral("t/a/ca.pem"));
         }},
    };
    const std::unique_ptr<tls_listener> listener = listen("server.pem");
    const QString portal = listener->url(QString());
    const QString url = listener->url(QStringLiteral("/ass/index/home"));
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        QTemporaryDir other_folder;
        ASSERT_TRUE(folder.isValid() && other_folder.isValid());
        const QDir here(folder.path());
        const QDir elsewhere(other_folder.path());
        ASSERT_TRUE(here.mkpath(QStringLiteral("a/b")) && elsewhere.mkpath(QStringLiteral("t/a")));
        ASSERT_TRUE(QFile::link(elsewhere.filePath(QStringLiteral("t/a")),
                                here.filePath(QStringLiteral("link"))));
        const QString path = here.filePath(QString::fromLatin1(c.path));
        write_bytes(path, read("ca.pem"));
        rg_http_client fresh;
        const auto outcome = [&] {
            fresh.set_portal_ca_file(portal, path);
            return fresh.post_request(url, query_body, {}, cookie, 10000).failure;
        };
        ASSERT_EQ(outcome(), rg_transfer_failure::none);
        ASSERT_EQ(outcome(), rg_transfer_failure::none);
        c.change(here, elsewhere);
        EXPECT_EQ(outcome(), rg_transfer_failure::certificate_not_trusted);
        // The file now there (another one, after most changes) is watched in turn.
        write_bytes(path, read("ca.pem"));
        EXPECT_EQ(outcome(), rg_transfer_failure::none);
    }
}

// Each client of the program reads CaFile afresh once it changed, whichever
// client read it last; an unchanged one is not parsed again.
TEST_F(HttpClientTls, a_new_client_takes_the_ca_file_as_it_is_now)
{
    const std::unique_ptr<tls_listener> listener = listen("server.pem");
    const QString portal = listener->url(QString());
    const QString url = listener->url(QStringLiteral("/ass/index/home"));
    const QByteArray trusted = read("ca.pem");
    // Longer than the first, so that its size alone tells it apart.
    const QByteArray other = read("other-ca.pem") + QByteArray(trusted.size() + 1, '\n');
    const QString path = write_file("shared.pem", trusted);
    const auto outcome = [&] {
        rg_http_client fresh;
        fresh.set_portal_ca_file(portal, path);
        return fresh.post_request(url, query_body, {}, cookie, 10000).failure;
    };
    EXPECT_EQ(outcome(), rg_transfer_failure::none);
    EXPECT_EQ(outcome(), rg_transfer_failure::none);
    write_file("shared.pem", other);
    EXPECT_EQ(outcome(), rg_transfer_failure::certificate_not_trusted);
    write_file("shared.pem", trusted);
    EXPECT_EQ(outcome(), rg_transfer_failure::none);
    EXPECT_EQ(listener->request_count(), 3);
}

// A machine without ca-certificates: the portal's own authority still does.
TEST_F(HttpClientTls, ca_file_alone_reaches_the_portal_without_a_system_store)
{
    const std::unique_ptr<tls_listener> listener = listen("server.pem");
    const QString url = listener->url(QStringLiteral("/ass/index/home"));
    const http_warnings warnings;
    rg_http_client bare(file("no-system-store.pem"));
    bare.set_portal_ca_file(listener->url(QString()), file("ca.pem"));
    const rg_http_response response = bare.post_request(url, query_body, {}, cookie, 10000);
    EXPECT_EQ(response.status_code, 200);
    EXPECT_EQ(response.failure, rg_transfer_failure::none);
    EXPECT_EQ(warnings.count("system's certificate store cannot be read"), 1);

    rg_http_client untrusting(file("no-system-store.pem"));
    EXPECT_EQ(untrusting.post_request(url, query_body, {}, cookie, 10000).failure,
              rg_transfer_failure::certificate_not_trusted);
    EXPECT_EQ(listener->request_count(), 1);
}

// Read once: a store that vanishes after the first request still serves the
// connections that follow.
TEST_F(HttpClientTls, the_system_store_is_read_once_for_every_connection)
{
    const std::unique_ptr<tls_listener> listener = listen("server.pem");
    const QString system_store = write_file("system-store.pem", read("ca.pem"));
    rg_http_client reading(system_store);
    reading.set_portal_ca_file(listener->url(QString(), QStringLiteral("localhost")),
                               file("other-ca.pem"));
    ASSERT_EQ(reading.post_request(listener->url(QStringLiteral("/a")), query_body, {}, {}, 10000)
                  .status_code,
              200);
    ASSERT_TRUE(QFile::remove(system_store));
    // Another host name: a new connection, verified without reading again.
    const rg_http_response response =
        reading.post_request(listener->url(QStringLiteral("/b"), QStringLiteral("localhost")),
                             query_body, {}, {}, 10000);
    EXPECT_EQ(response.status_code, 200);
    EXPECT_EQ(listener->connection_count(), 2);
}

// Handed down before every request, read only when it changes.
TEST_F(HttpClientTls, ca_file_is_read_again_only_after_it_changes)
{
    const std::unique_ptr<tls_listener> listener = listen("server.pem");
    const QString portal = listener->url(QString());
    const QString url = listener->url(QStringLiteral("/ass/index/home"));
    const QByteArray damaged = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    const QString ca_file = write_file("read-once.pem", damaged + read("ca.pem"));
    const http_warnings warnings;
    for (int i = 0; i < 3; ++i) {
        client.set_portal_ca_file(portal, ca_file);
        ASSERT_EQ(post(url).status_code, 200);
    }
    EXPECT_EQ(warnings.count("damaged"), 1);
    write_file("read-once.pem", damaged + damaged + read("ca.pem"));
    client.set_portal_ca_file(portal, ca_file);
    EXPECT_EQ(post(url).status_code, 200);
    EXPECT_EQ(warnings.count("damaged"), 2);
    // Same authorities: the kept-open connection stays.
    EXPECT_EQ(listener->connection_count(), 1);
}

TEST_F(HttpClientTls, an_oversized_ca_file_is_refused)
{
    const std::unique_ptr<tls_listener> listener = listen("server.pem");
    QByteArray big = read("ca.pem");
    big += QByteArray(portal_ca_file_limit + 1 - big.size(), '\n');
    const http_warnings warnings;
    client.set_portal_ca_file(listener->url(QString()), write_file("big.pem", big));
    const rg_http_response response = post(listener->url(QStringLiteral("/ass/index/home")));
    EXPECT_EQ(response.status_code, 0);
    EXPECT_EQ(response.failure, rg_transfer_failure::certificate_not_trusted);
    EXPECT_EQ(warnings.count("larger than"), 1);
}

TEST_F(HttpClientTls, a_redirect_to_another_host_is_not_trusted_through_ca_file)
{
    // One listener, its certificate good for both names; CaFile is for 127.0.0.1.
    const std::unique_ptr<tls_listener> listener = listen("server.pem");
    const QString elsewhere = listener->url(QStringLiteral("/next"), QStringLiteral("localhost"));
    listener->set_responder([&](const tls_request& request) {
        if (request.path == "/start")
            return vex_test::tls_answer{302, "moved", {{"Location", elsewhere.toLatin1()}}};
        return vex_test::tls_answer{};
    });
    client.set_portal_ca_file(listener->url(QString()), file("ca.pem"));
    const rg_http_response response = post(listener->url(QStringLiteral("/start")));
    EXPECT_NE(response.status_code, 200);
    ASSERT_EQ(listener->request_count(), 1);
    EXPECT_EQ(listener->requests()[0].path, "/start");
    EXPECT_EQ(listener->connection_count(), 2);
}

TEST_F(HttpClientTls, a_redirect_from_http_to_https_on_the_portal_host_is_verified)
{
    const std::unique_ptr<tls_listener> listener = listen("server.pem");
    scripted_server plain;
    plain.push(scripted_response::redirect(302, listener->url(QStringLiteral("/next")).toLatin1()));
    client.set_portal_ca_file(plain.url(QString()), file("ca.pem"));
    const rg_http_response response = post(plain.url(QStringLiteral("/start")));
    EXPECT_EQ(response.status_code, 200);
    EXPECT_EQ(response.body, "ok");
    ASSERT_EQ(listener->request_count(), 1);
    EXPECT_EQ(listener->requests()[0].path, "/next");

    // Without CaFile the https hop sends nothing.
    rg_http_client untrusting;
    plain.push(scripted_response::redirect(302, listener->url(QStringLiteral("/next")).toLatin1()));
    EXPECT_NE(
        untrusting.post_request(plain.url(QStringLiteral("/start")), query_body, {}, cookie, 10000)
            .status_code,
        200);
    EXPECT_EQ(listener->request_count(), 1);
}

// The upgrade from port 80 to 443 keeps the cookie (request_cookie's test);
// to https on any other port it stays behind, as for another host.
TEST_F(HttpClientTls, a_redirect_from_http_to_https_on_another_port_goes_without_the_cookie)
{
    const std::unique_ptr<tls_listener> listener = listen("server.pem");
    scripted_server plain;
    plain.push(scripted_response::redirect(302, listener->url(QStringLiteral("/next")).toLatin1()));
    client.set_portal_ca_file(plain.url(QString()), file("ca.pem"));
    ASSERT_EQ(post(plain.url(QStringLiteral("/start"))).status_code, 200);
    EXPECT_EQ(plain.requests().back().header("Cookie"), cookie.toLatin1());
    ASSERT_EQ(listener->request_count(), 1);
    EXPECT_EQ(listener->requests()[0].path, "/next");
    EXPECT_FALSE(listener->requests()[0].has_header("Cookie"));
}

// An https portal's session, Secure part and all, goes to the portal alone:
// a redirect down to http on its host, or to another host, is followed
// without any of it.
TEST_F(HttpClientTls, an_https_session_never_goes_down_to_http_nor_to_another_host)
{
    const rg_request_cookie session(cookie, QStringLiteral("S=secure-token"));
    const std::unique_ptr<tls_listener> listener = listen("server.pem");
    scripted_server plain;
    const auto post_session = [&](const QString& url) {
        return client.post_request(url, query_body, {}, session, 10000);
    };
    client.set_portal_ca_file(listener->url(QString()), file("ca.pem"));

    // Moved on the portal itself: both parts there.
    listener->set_responder([&](const tls_request& request) {
        if (request.path != "/start")
            return tls_answer{200, "portal"};
        return tls_answer{302, "moved", {{"Location", "/next"}}};
    });
    ASSERT_EQ(post_session(listener->url(QStringLiteral("/start"))).body, "portal");
    ASSERT_EQ(listener->request_count(), 2);
    for (const tls_request& request : listener->requests())
        EXPECT_EQ(request.header("Cookie"), cookie.toLatin1() + "; S=secure-token");

    // Moved down to http on its host: the answer comes, the session stays behind.
    plain.set_default(scripted_response::reply(200, "plain"));
    listener->set_responder([&](const tls_request&) {
        tls_answer answer;
        answer.status = 302;
        answer.headers = {{"Location", plain.url(QStringLiteral("/down")).toLatin1()}};
        return answer;
    });
    ASSERT_EQ(post_session(listener->url(QStringLiteral("/start"))).body, "plain");
    EXPECT_EQ(listener->requests().back().header("Cookie"), cookie.toLatin1() + "; S=secure-token");
    ASSERT_EQ(plain.request_count(), 1);
    EXPECT_EQ(plain.requests().back().target, "/down");
    EXPECT_FALSE(plain.requests().back().has_header("Cookie"));
    EXPECT_FALSE(plain.requests().back().bytes.contains("secret-token"));
    EXPECT_FALSE(plain.requests().back().bytes.contains("secure-token"));

    // Moved to another host (localhost): neither part. (CaFile is not
    // trusted there either, so nothing at all arrives; the choice of the
    // cookie itself is request_cookie's test.)
    const std::unique_ptr<tls_listener> other = listen("server.pem");
    listener->set_responder([&](const tls_request&) {
        tls_answer answer;
        answer.status = 307;
        answer.headers = {
            {"Location",
             other->url(QStringLiteral("/away"), QStringLiteral("localhost")).toLatin1()}};
        return answer;
    });
    post_session(listener->url(QStringLiteral("/start")));
    for (const tls_request& request : other->requests()) {
        EXPECT_FALSE(request.has_header("Cookie"));
        EXPECT_FALSE(request.body.contains("secure-token"));
    }
}

} // namespace
