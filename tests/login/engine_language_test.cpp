// The engine speaks Chinese whatever the system's locale: its error pages,
// its menus, and the language it asks pages for.
#include "platform/ui/browser_engine.h"
#include "tests/support/browser_test_helpers.h"
#include "tests/support/httplib_stop.h"

#include <QAction>
#include <QSignalSpy>
#include <QTcpServer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

// Binding port 0 lets the system pick a free port. Closing the socket leaves nobody listening
// there, so a connection to the returned number is refused unless another process takes the port
// in between.
quint16 closed_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

TEST(EngineLanguage, ErrorPagesMenusAndAcceptLanguageAreChinese)
{
    rg_browser_view view;
    view.resize(752, 576);
    view.show();
    ASSERT_FALSE(rg_browser_view_test_seam::engine_failed(view));

    // A portal that cannot be reached: the engine's own page says so in Chinese.
    QSignalSpy finished(&view, &rg_browser_view::load_finished);
    view.load_url(QStringLiteral("http://127.0.0.1:%1/ass/index/home").arg(closed_port()));
    ASSERT_TRUE(finished.wait(page_wait_ms));
    QString text;
    // The body is polled rather than read once, as the end of the load alone does not promise that
    // the error page has its text; text keeps the last reading for the checks below.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            text = evaluate(view, QStringLiteral("document.body ? document.body.innerText : ''"))
                       .toString();
            return !text.isEmpty();
        },
        page_wait_ms));
    EXPECT_TRUE(text.contains(QStringLiteral("无法访问此网站"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("This site can"))) << text.toStdString();

    // The engine's menus.
    auto* web = view.findChild<QWebEngineView*>(QStringLiteral("web_view"));
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(web->page()->action(QWebEnginePage::Copy)->text(), QStringLiteral("复制"));
    EXPECT_EQ(web->page()->action(QWebEnginePage::Back)->text(), QStringLiteral("后退"));

    // Pages are asked for Chinese.
    httplib::Server server;
    std::mutex m;
    std::string accept_language;
    server.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(m);
        accept_language = req.get_header_value("Accept-Language");
        res.set_content("<html><body>ok</body></html>", "text/html");
    });
    int port = 0;
    std::atomic<int> connections{0};
    vex_test::stop_at_once(server, port, connections);
    port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    finished.clear();
    view.load_url(QStringLiteral("http://127.0.0.1:%1/").arg(port));
    // The result is kept and asserted only after the join: an ASSERT here would return while
    // serving is still joinable, and the destructor of std::thread would then end the whole
    // process.
    const bool loaded = finished.wait(page_wait_ms);
    server.stop();
    serving.join();
    ASSERT_TRUE(loaded);
    std::lock_guard<std::mutex> lock(m);
    // Searching backwards from position 0 can match only at the very start, so a header such as
    // zh-CN,zh;q=0.9 gives 0, while en-US,zh;q=0.9 gives npos and fails.
    EXPECT_EQ(accept_language.rfind("zh", 0), 0u) << accept_language;
}
