// The engine over TLS: a certificate error is let through only for the
// portal's host, when the chain verifies against CaFile's authorities.
#include "platform/ui/browser_engine.h"
#include "tests/support/browser_test_helpers.h"
#include "tests/support/tls_listener.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using vex_test::test_certificates;
using vex_test::tls_answer;
using vex_test::tls_listener;
using vex_test::tls_request;

namespace {

struct page_case {
    const char* name;
    const char* certificate; // the listener's
    const char* ca_file;     // below the certificates' folder; "" for none
    const char* portal_host; // the host CaFile is handed down for
    const char* page_host;   // the host the page is loaded from
    bool shown;
};

// Runs in order: once the engine has let a certificate through for a host,
// it keeps doing so for that host for the life of the process, so the case
// that lets server.pem through on 127.0.0.1 comes after every refusal of it.
TEST(BrowserTls, OnlyTheChainToCaFileForThePortalHostIsLetThrough)
{
    const test_certificates certificates;
    ASSERT_TRUE(certificates.made()) << certificates.error().toStdString();
    {
        QFile empty(certificates.path(QStringLiteral("empty.pem")));
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
        empty.write("no certificate\n");
    }
    const std::vector<page_case> cases = {
        {"no CaFile", "server.pem", "", "127.0.0.1", "127.0.0.1", false},
        {"CaFile missing", "server.pem", "missing.pem", "127.0.0.1", "127.0.0.1", false},
        {"CaFile without a certificate", "server.pem", "empty.pem", "127.0.0.1", "127.0.0.1",
         false},
        {"CaFile trusted for another host", "server.pem", "ca.pem", "localhost", "127.0.0.1",
         false},
        {"wrong host name", "wrong-host.pem", "ca.pem", "127.0.0.1", "127.0.0.1", false},
        {"expired", "expired.pem", "ca.pem", "127.0.0.1", "127.0.0.1", false},
        {"unknown authority", "unknown-ca.pem", "ca.pem", "127.0.0.1", "127.0.0.1", false},
        {"trusted through CaFile", "server.pem", "ca.pem", "127.0.0.1", "127.0.0.1", true},
    };
    for (const page_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The engine offers h2, which the listener cannot speak.
        tls_listener listener(certificates.path(QString::fromLatin1(c.certificate)),
                              certificates.path(QStringLiteral("server.key")), false);
        ASSERT_TRUE(listener.started());
        listener.set_responder([](const tls_request&) {
            return tls_answer{200,
                              "<html><body><p id='portal_marker'>portal page</p></body></html>",
                              {},
                              "text/html"};
        });
        rg_browser_view view;
        view.resize(400, 300);
        view.set_portal_ca_file(
            QStringLiteral("https://%1:%2").arg(c.portal_host).arg(listener.port()),
            *c.ca_file ? certificates.path(QString::fromLatin1(c.ca_file)) : QString());
        QSignalSpy finished(&view, &rg_browser_view::load_finished);
        view.load_url(
            listener.url(QStringLiteral("/ass/index/home"), QString::fromLatin1(c.page_host)));
        ASSERT_TRUE(finished.wait(page_wait_ms));
        EXPECT_EQ(finished.takeFirst().at(0).toBool(), c.shown);
        EXPECT_GE(listener.handshake_count(), 1);
        if (c.shown) {
            EXPECT_EQ(evaluate(view, QStringLiteral(
                                         "document.getElementById('portal_marker').textContent"))
                          .toString(),
                      QStringLiteral("portal page"));
            EXPECT_GE(listener.request_count(), 1);
        } else {
            // The engine's error page, and not one request went over.
            EXPECT_TRUE(evaluate(view, QStringLiteral("document.getElementById('portal_marker')"))
                            .isNull());
            EXPECT_EQ(listener.request_count(), 0);
        }
    }
}

} // namespace
