// A session taken on one portal and PortalUrl changed to another origin on
// the same host: the real windows offscreen, the real engine, the demo portal
// for the first origin and a listener that logs every header for the second.
#include "app/main_window.h"
#include "platform/origin.h"
#include "platform/ui/browser_engine.h"
#include "tests/e2e/journey_support.h"
#include "tests/support/browser_test_helpers.h"
#include "tests/support/config_ini.h"
#include "tests/support/demo_portal_process.h"
#include "tests/support/scripted_server.h"
#include "tests/support/tls_listener.h"
#include "tests/support/desk_seam.h"

#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

namespace {

const QByteArray home_path = "/ass/index/home";
const QByteArray order_path = "/ass/outerOrder/load-process";

// Names a user for anyone, as a page that wants to be taken for the portal
// would, and counts every query.
const QByteArray named_page = "<html><script>window.SESSIONUSERNAME='someone';</script></html>";
const QByteArray records = "{\"total\":\"1\",\"records\":\"3\",\"rows\":[]}";

// The second origin: plain or TLS, each request kept whole.
class logging_listener {
  public:
    explicit logging_listener(const vex_test::test_certificates* tls)
    {
        if (tls) {
            tls_ = std::make_unique<vex_test::tls_listener>(tls->path(QStringLiteral("server.pem")),
                                                            tls->path(QStringLiteral("server.key")),
                                                            false);
            tls_->set_responder([](const vex_test::tls_request& r) {
                return r.path == order_path
                           ? vex_test::tls_answer{200, records}
                           : vex_test::tls_answer{200, named_page, {}, "text/html"};
            });
        } else {
            plain_ = std::make_unique<vex_test::scripted_server>();
            plain_->set_responder([](const vex_test::scripted_request& r) {
                return r.target == order_path ? vex_test::scripted_response::reply(200, records)
                                              : vex_test::scripted_response::reply(
                                                    200, named_page, {"Content-Type: text/html"});
            });
        }
    }

    QString base_url() const { return tls_ ? tls_->url(QString()) : plain_->url(QString()); }

    // Method, path and everything after the request line of each request.
    QList<std::pair<QByteArray, QByteArray>> requests() const
    {
        QList<std::pair<QByteArray, QByteArray>> seen;
        if (plain_) {
            for (const vex_test::scripted_request& r : plain_->requests())
                seen.append({r.method + ' ' + r.target, r.bytes});
            return seen;
        }
        for (const vex_test::tls_request& r : tls_->requests()) {
            QByteArray all;
            for (const auto& [name, value] : r.headers)
                all += name + ": " + value + "\r\n";
            seen.append({r.method + ' ' + r.path, all + r.body});
        }
        return seen;
    }

    int count(const QByteArray& request_line) const
    {
        int n = 0;
        for (const auto& r : requests())
            n += r.first == request_line;
        return n;
    }

  private:
    std::unique_ptr<vex_test::scripted_server> plain_;
    std::unique_ptr<vex_test::tls_listener> tls_;
};

struct origin_change_case {
    const char* name;
    bool first_https;
    bool second_https;
};

void PrintTo(const origin_change_case& c, std::ostream* os)
{
    *os << c.name;
}

class OriginChange : public ::testing::TestWithParam<origin_change_case> {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(certificates.made()) << certificates.error().toStdString();
    }

    void write_config(const QString& portal_url)
    {
        const QString ca = QDir(folder.path()).filePath(QStringLiteral("ca.pem"));
        ASSERT_TRUE(QFile::exists(ca) ||
                    QFile::copy(certificates.path(QStringLiteral("ca.pem")), ca));
        vex_test::config_ini values{portal_url, QStringLiteral("1")};
        values.ca_file = QStringLiteral("ca.pem");
        ASSERT_TRUE(vex_test::write_config_ini(folder.path(), values));
    }

    vex_test::test_certificates certificates;
    QTemporaryDir folder;
};

// The operator is signed in on the first origin; PortalUrl is changed to the
// second; "登录" is pressed as the log asks, and the window closed without a
// sign-in. The second listener names a user for anyone, so a run starts:
// neither the page load, nor the check, nor a query carries the first
// origin's session.
TEST_P(OriginChange, the_second_origin_never_sees_the_first_ones_session)
{
    const origin_change_case& c = GetParam();
    QStringList first_arguments;
    if (c.first_https)
        first_arguments << QStringLiteral("--tls")
                        << certificates.path(QStringLiteral("server.pem"))
                        << certificates.path(QStringLiteral("server.key"));
    vex_test::demo_portal_process first(first_arguments);
    ASSERT_TRUE(first.started()) << first.error().toStdString();
    logging_listener second(c.second_https ? &certificates : nullptr);
    ASSERT_NE(url_origin_text(first.base_url()), url_origin_text(second.base_url()));

    write_config(first.base_url());
    rg_my_main_window window(folder.path());
    vex_test::desk_run(window.desk).pause_ms = 1;
    ASSERT_TRUE(window.create_window());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.window()));
    ASSERT_NO_FATAL_FAILURE(sign_in_through_the_page(window));
    const QString cookie = vex_test::desk_session(window.desk).captured_cookie;
    const qsizetype at = cookie.indexOf(QStringLiteral("ASSSESSION="));
    ASSERT_GE(at, 0) << cookie.toStdString();
    const QByteArray token = cookie.mid(at + 11).section(u';', 0, 0).toLatin1();
    ASSERT_GE(token.size(), 16);

    write_config(second.base_url());
    window.login_button->click();
    auto* view = child<rg_browser_view>(window.login_window.window(), "browser_view");
    ASSERT_NE(view, nullptr);
    QSignalSpy loads(view, &rg_browser_view::load_finished);
    ASSERT_TRUE(loads.wait(page_wait_ms));
    EXPECT_TRUE(loads.takeFirst().at(0).toBool());
    EXPECT_EQ(second.count("GET " + home_path), 1);
    window.login_window.window()->close();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return !vex_test::desk_session_check_pending(window.desk) &&
                   window.login_group->title() == QStringLiteral("someone");
        },
        page_wait_ms))
        << window.login_group->title().toStdString();
    EXPECT_FALSE(
        vex_test::desk_session(window.desk).captured_cookie.contains(QString::fromLatin1(token)));
    EXPECT_TRUE(window.log_box->toPlainText().contains(
        QStringLiteral("> 门户地址已改为 %1：请重新登录").arg(url_origin_text(second.base_url()))));

    choose_months_of_2024(window, "2", "2");
    window.search_button->click();
    ASSERT_TRUE(wait_for_run_end(window));
    EXPECT_EQ(second.count("POST " + home_path), 1);
    EXPECT_EQ(second.count("POST " + order_path), 4);

    const auto requests = second.requests();
    for (const auto& [line, bytes] : requests)
        EXPECT_FALSE(bytes.contains(token)) << line.toStdString();
    window.destroy_window();
}

INSTANTIATE_TEST_SUITE_P(Cases, OriginChange,
                         ::testing::Values(origin_change_case{"another_port", false, false},
                                           origin_change_case{"https_down_to_http", true, false},
                                           origin_change_case{"http_up_to_https", false, true}),
                         [](const ::testing::TestParamInfo<origin_change_case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
