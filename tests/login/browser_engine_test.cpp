/*
 * Drives rg_browser_view against a small HTTP server on the loopback address and checks cookies,
 * zoom, console output, user agent and keyboard handling. The tests that need a page start a
 * cookie_server, load it through load_and_wait, and then ask the view or run script in the page
 * with evaluate. Cookies live in the engine and are shared between views, and they reach the view
 * some time after a load, so the cookie checks poll before they compare.
 */
#include "platform/ui/browser_engine.h"
#include "tests/support/browser_test_helpers.h"
#include "tests/support/httplib_stop.h"

#include <QApplication>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace {

// Pages that set cookies of every kind a browser treats differently.
class cookie_server {
  public:
    // headers is a multimap, so every emplace adds one more Set-Cookie line. For /app/page over
    // plain HTTP only sid and lang are expected back: scoped belongs to /other, tls asks for a
    // secure connection, and gone has expired on arrival.
    cookie_server()
    {
        server_.Get("/app/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "sid=S1; Path=/; HttpOnly");
            res.headers.emplace("Set-Cookie", "lang=zh; Path=/");
            res.headers.emplace("Set-Cookie", "scoped=x; Path=/other");
            res.headers.emplace("Set-Cookie", "tls=y; Path=/; Secure");
            res.headers.emplace("Set-Cookie", "gone=z; Path=/; Max-Age=0");
            res.set_content("<html><body><p id='t'>page</p>"
                            "<script>console.log('console-marker-7f3a')</script></body></html>",
                            "text/html");
        });
        server_.Get("/other/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><body>other</body></html>", "text/html");
        });
        // The engine keeps connections open, and a loaded one may open a
        // connection well before it sends on it.
        vex_test::stop_at_once(server_, port_, connections_);
        // Binding happens before the thread starts, so port_ is set and url() is usable as soon as
        // the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~cookie_server()
    {
        // stop() ends listen_after_bind, which lets join() return. The order matters: joining
        // first would wait forever, and destroying a thread that is still joinable terminates the
        // program.
        server_.stop();
        thread_.join();
    }
    QString url(const char* path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(QLatin1String(path));
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

bool load_and_wait(rg_browser_view& view, const QString& url)
{
    // The spy is set up before the load so that an early signal is not missed. The result is false
    // both when the wait runs out and when the engine reports a failed load.
    QSignalSpy finished(&view, &rg_browser_view::load_finished);
    view.load_url(url);
    return finished.wait(page_wait_ms) && finished.takeFirst().at(0).toBool();
}

// Makes the comparison independent of cookie order: "sid=S1; lang=zh" and the reverse give the
// same set. An empty text gives an empty set and not one with an empty string in it.
QSet<QString> cookie_set(const QString& text)
{
    const QStringList pairs = text.split(QStringLiteral("; "), Qt::SkipEmptyParts);
    return {pairs.begin(), pairs.end()};
}

// Qt takes a plain function as message handler, which cannot carry state, so the messages are kept
// here and cleared by the test that uses them.
QStringList captured_messages;

void capture_message(QtMsgType, const QMessageLogContext&, const QString& message)
{
    captured_messages << message;
}

} // namespace

TEST(BrowserEngine, CookieTextMatchesPathSecureAndExpiryWithHttpOnly)
{
    cookie_server server;
    rg_browser_view view;
    view.resize(400, 300);
    view.show();
    ASSERT_TRUE(load_and_wait(view, server.url("/app/page")));
    // The engine reports new cookies shortly after the answer.
    (void)QTest::qWaitFor([&] { return cookie_set(page_cookie_text(view)).size() >= 2; },
                          page_wait_ms);
    // Comparing the whole set also proves the absence of scoped, tls and gone. sid is HttpOnly, so
    // this text holds more than document.cookie would show to the page.
    EXPECT_EQ(cookie_set(page_cookie_text(view)),
              (QSet<QString>{QStringLiteral("sid=S1"), QStringLiteral("lang=zh")}));
    EXPECT_FALSE(page_cookie_text(view).endsWith(QLatin1Char(';')));

    // The same cookies seen from a path under /other: now scoped matches and joins the two set for
    // /.
    ASSERT_TRUE(load_and_wait(view, server.url("/other/page")));
    EXPECT_EQ(cookie_set(page_cookie_text(view)),
              (QSet<QString>{QStringLiteral("sid=S1"), QStringLiteral("lang=zh"),
                             QStringLiteral("scoped=x")}));

    // Cookies belong to the engine, not to one view.
    rg_browser_view second;
    ASSERT_TRUE(load_and_wait(second, server.url("/app/page")));
    EXPECT_TRUE(cookie_set(page_cookie_text(second)).contains(QStringLiteral("sid=S1")));
}

TEST(BrowserEngine, CookiesRemovedByThePageLeaveTheText)
{
    cookie_server server;
    rg_browser_view view;
    ASSERT_TRUE(load_and_wait(view, server.url("/app/page")));
    // A cookie is removed by setting it again with the same name and path and an age of 0. The
    // closing 1 gives the script a plain result.
    evaluate(view, QStringLiteral("document.cookie = 'lang=; Path=/; Max-Age=0'; 1"));
    (void)QTest::qWaitFor([&] { return !page_cookie_text(view).contains(QStringLiteral("lang=")); },
                          page_wait_ms);
    EXPECT_EQ(cookie_set(page_cookie_text(view)), (QSet<QString>{QStringLiteral("sid=S1")}));
}

TEST(BrowserEngine, ZoomReadsBackTheFactorInForce)
{
    struct row {
        float asked;
        float in_force;
    };
    // Factors are held between 0.25 and 5, so 0.2 becomes 0.25 and both 7.5 and infinity become 5.
    // Zero, negative numbers and NaN have no nearest sensible factor and fall back to 1.
    const row rows[] = {
        {1.1f, 1.1f},
        {0.9f, 0.9f},
        {0.25f, 0.25f},
        {5.0f, 5.0f},
        {0.2f, 0.25f},
        {7.5f, 5.0f},
        {0.0f, 1.0f},
        {-0.3f, 1.0f},
        {std::numeric_limits<float>::quiet_NaN(), 1.0f},
        {std::numeric_limits<float>::infinity(), 5.0f},
    };
    cookie_server server;
    rg_browser_view view;
    for (const row& r : rows) {
        SCOPED_TRACE(r.asked);
        view.set_zoom_factor(r.asked);
        EXPECT_EQ(view.zoom_factor(), r.in_force);
    }
    // Set before the load, the factor has to survive the navigation. The page sees it as its
    // device pixel ratio, which is 1.1 on a screen with a scale of 1.
    view.set_zoom_factor(1.1f);
    ASSERT_TRUE(load_and_wait(view, server.url("/app/page")));
    EXPECT_EQ(view.zoom_factor(), 1.1f);
    EXPECT_NEAR(evaluate(view, QStringLiteral("window.devicePixelRatio")).toDouble(), 1.1, 0.01);
}

TEST(BrowserEngine, PageConsoleIsNeverPrinted)
{
    cookie_server server;
    rg_browser_view view;
    captured_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(capture_message);
    const bool loaded = load_and_wait(view, server.url("/app/page"));
    evaluate(view, QStringLiteral("console.error('script-marker-' + 'c41d'); 1"));
    // The old handler goes back before the first assertion, since a fatal one returns at once and
    // would leave the capturing handler in place for later tests.
    qInstallMessageHandler(previous);
    ASSERT_TRUE(loaded);
    for (const QString& message : captured_messages) {
        EXPECT_FALSE(message.contains(QStringLiteral("marker"))) << message.toStdString();
        EXPECT_FALSE(message.contains(QStringLiteral("console."))) << message.toStdString();
    }
}

TEST(BrowserEngine, UserAgentIsTheEngines)
{
    rg_browser_view view;
    EXPECT_TRUE(view.user_agent().startsWith(QStringLiteral("Mozilla/5.0")));
    EXPECT_TRUE(view.user_agent().contains(QStringLiteral("QtWebEngine")));
}

TEST(BrowserEngine, KeysForHistoryAndReloadOthersReachThePage)
{
    cookie_server server;
    rg_browser_view view;
    view.resize(400, 300);
    view.show();
    // Synthetic keys go to the widget that has the focus, so the window must be active and a focus
    // widget must exist before the first key is sent.
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    ASSERT_TRUE(load_and_wait(view, server.url("/app/page")));
    ASSERT_TRUE(load_and_wait(view, server.url("/other/page")));
    view.setFocus();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return QApplication::focusWidget() != nullptr; }, page_wait_ms));

    // Reports only that some load finished, not that it succeeded or where it led; the callers
    // check the address or the page state afterwards.
    const auto key_and_wait = [&](Qt::Key key, Qt::KeyboardModifiers modifiers) {
        QSignalSpy finished(&view, &rg_browser_view::load_finished);
        QTest::keyClick(QApplication::focusWidget(), key, modifiers);
        return finished.wait(page_wait_ms);
    };
    // Going back and forward needs the two loads above as history: Alt+Left returns to /app/page,
    // Alt+Right to /other/page.
    ASSERT_TRUE(key_and_wait(Qt::Key_Left, Qt::AltModifier));
    EXPECT_EQ(view.current_url(), server.url("/app/page"));
    ASSERT_TRUE(key_and_wait(Qt::Key_Right, Qt::AltModifier));
    EXPECT_EQ(view.current_url(), server.url("/other/page"));

    // The listener records the keys the page receives. The marker lives in this document only, so
    // it is gone once the page has been loaded anew.
    evaluate(view, QStringLiteral("window.marker = 1; window.keys = [];"
                                  "addEventListener('keydown', e => keys.push(e.key)); 1"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    (void)QTest::qWaitFor(
        [&] { return evaluate(view, QStringLiteral("keys.length")).toInt() >= 3; }, page_wait_ms);
    EXPECT_EQ(evaluate(view, QStringLiteral("keys.join(',')")).toString(),
              QStringLiteral("Escape,Tab,ArrowDown"));

    // After F5 the marker is undefined, which shows that the document was really replaced.
    ASSERT_TRUE(key_and_wait(Qt::Key_F5, Qt::NoModifier));
    EXPECT_EQ(evaluate(view, QStringLiteral("typeof window.marker")).toString(),
              QStringLiteral("undefined"));
}
