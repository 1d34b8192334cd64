#pragma once

// What the cases on the real X server share: the server of the test process,
// openbox on it or not, keys and clicks through xdotool, and the way through
// the login window against the demo portal.
#include "app/main_window.h"
#include "tests/support/captured_session.h"
#include "platform/ui/browser_engine.h"
#include "tests/desktop/desktop_server.h"
#include "tests/support/browser_test_helpers.h"
#include "tests/support/config_ini.h"
#include "tests/support/demo_portal_process.h"
#include "tests/support/hang_guard.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <memory>

namespace vex_test {

constexpr int x_wait_ms = vex_test::hang_guard_ms;

enum class manager { none, openbox };

// Notes the release of a shift key anywhere in the program.
class key_seen : public QObject {
  public:
    bool seen = false;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyRelease &&
            static_cast<QKeyEvent*>(event)->key() == Qt::Key_Shift)
            seen = true;
        return QObject::eventFilter(watched, event);
    }
};

class on_x_server : public ::testing::Test {
  protected:
    void SetUp() override
    {
        x = desktop_server();
        if (!x || QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "no X server: " << (x ? "" : "Xvfb did not start");
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("xprop")).isEmpty())
            GTEST_SKIP() << "needs xdotool and xprop";
    }
    void TearDown() override
    {
        if (x)
            x->stop_window_manager();
    }

    void use(manager m)
    {
        if (m == manager::openbox) {
            if (QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
                GTEST_SKIP() << "needs openbox";
            ASSERT_TRUE(x->start_window_manager());
            // The manager names itself before it handles requests, and a
            // window mapped in between stays unmapped: map a probe until the
            // manager has shown one.
            QWidget probe;
            probe.resize(40, 40);
            bool managed = false;
            for (int tries = 0; tries < 10 && !managed; ++tries) {
                probe.show();
                managed = QTest::qWaitForWindowExposed(&probe, 1000);
                probe.hide();
            }
            ASSERT_TRUE(managed) << "openbox shows no window";
        } else {
            x->stop_window_manager();
            ASSERT_FALSE(x->window_manager_running());
        }
    }

    void xdotool(const QStringList& arguments)
    {
        ASSERT_FALSE(x->run(QStringLiteral("xdotool"), arguments).isNull())
            << arguments.join(u' ').toStdString();
    }
    // A click through the server at a point of the screen.
    void click_at(QPoint global, int button = 1)
    {
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(global.x()),
                 QString::number(global.y()), QStringLiteral("click"), QString::number(button)});
    }
    // A click through the server at a point of `widget`.
    void click(QWidget* widget, QPoint at, int button = 1)
    {
        click_at(widget->mapToGlobal(at), button);
    }
    void click(QWidget* widget, int button = 1) { click(widget, widget->rect().center(), button); }
    // A key to whichever window the server gives the keyboard.
    void press(const char* key) { xdotool({QStringLiteral("key"), QString::fromLatin1(key)}); }

    // The main window shown, active, with the keyboard.
    void show(rg_my_main_window& window)
    {
        ASSERT_TRUE(window.create_window());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.window(), x_wait_ms));
        window.window()->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.window(), x_wait_ms));
    }

    // Sends a key that does nothing and waits until the program has had it: the X server
    // delivers in order, so whatever came before it has been handled, and so has what that
    // posted. A wrong close shows after this.
    void settle()
    {
        key_seen marker;
        qApp->installEventFilter(&marker);
        press("shift");
        (void)QTest::qWaitFor([&] { return marker.seen; }, x_wait_ms);
        qApp->removeEventFilter(&marker);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    x_server* x = nullptr;
    // Where the test's windows keep config.ini and runs.db.
    QTemporaryDir folder;
};

// The operator's way through the login window against the demo portal.
class login_on_x_server : public on_x_server {
  protected:
    void SetUp() override
    {
        on_x_server::SetUp();
        if (IsSkipped())
            return;
        portal = std::make_unique<demo_portal_process>();
        ASSERT_TRUE(portal->started()) << portal->error().toStdString();
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(write_config_ini(folder.path(), {portal->base_url(), QStringLiteral("1")}));
        // The engine's cookies outlive a window, and a portal of an earlier
        // case on this host left its session: each case starts with none.
        rg_browser_view scratch;
        auto* web = scratch.findChild<QWebEngineView*>(QStringLiteral("web_view"));
        ASSERT_NE(web, nullptr);
        web->page()->profile()->cookieStore()->deleteAllCookies();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return scratch.cookie_for(QUrl(portal->base_url())).text.isEmpty(); },
            page_wait_ms));
    }

    // Opens the login window with "登录" and waits for its page.
    rg_browser_view* open_login(rg_my_main_window& window)
    {
        click(window.login_button);
        if (!QTest::qWaitFor([&] { return window.login_window.window_exists(); }, x_wait_ms))
            return nullptr;
        auto* view = window.login_window.window()->findChild<rg_browser_view*>(
            QStringLiteral("browser_view"));
        if (!view)
            return nullptr;
        QSignalSpy loaded(view, &rg_browser_view::load_finished);
        if (!QTest::qWaitForWindowExposed(window.login_window.window(), x_wait_ms) ||
            !loaded.wait(page_wait_ms))
            return nullptr;
        return view;
    }
    // Signs in to the demo portal through the page itself.
    static bool sign_in(rg_browser_view& view)
    {
        view.run_script(QStringLiteral("document.getElementById('mobile').value='13800000000';"
                                       "document.getElementById('passwd').value='demo123';"
                                       "document.getElementById('login').click();"));
        return QTest::qWaitFor(
            [&] { return page_cookie_text(view).contains(QStringLiteral("ASSSESSION=")); },
            page_wait_ms);
    }
    QPushButton* login_button(rg_my_main_window& window, const char* name)
    {
        return window.login_window.window()->findChild<QPushButton*>(QString::fromLatin1(name));
    }
    // The session checks the portal has received.
    int home_page_checks() const
    {
        int checks = 0;
        for (const demo_portal_request& r : portal->requests())
            checks += r.path == "/ass/index/home" && r.method == "POST";
        return checks;
    }

    std::unique_ptr<demo_portal_process> portal;
};

} // namespace vex_test
