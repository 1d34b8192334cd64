// Esc and focus as the X server routes them, with and without a window
// manager: the keys and clicks go through the server to the real windows.
#include "app/main_window.h"
#include "login/portal_session.h"
#include "platform/ui/browser_engine.h"
#include "tests/desktop/desktop_server.h"
#include "tests/support/browser_test_helpers.h"
#include "tests/support/config_ini.h"
#include "tests/support/demo_portal_process.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

constexpr int wait_ms = 20000;

enum class manager { none, openbox };

std::string name_of(const ::testing::TestParamInfo<manager>& info)
{
    return info.param == manager::openbox ? "with_openbox" : "without_window_manager";
}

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
        rg_portal_session::instance() = rg_portal_session{};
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
    // A click through the server at a point of `widget`.
    void click(QWidget* widget, QPoint at, int button = 1)
    {
        const QPoint global = widget->mapToGlobal(at);
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(global.x()),
                 QString::number(global.y()), QStringLiteral("click"), QString::number(button)});
    }
    void click(QWidget* widget, int button = 1) { click(widget, widget->rect().center(), button); }
    // A key to whichever window the server gives the keyboard.
    void press(const char* key) { xdotool({QStringLiteral("key"), QString::fromLatin1(key)}); }

    // The main window shown, active, with the keyboard.
    void show(rg_my_main_window& window)
    {
        ASSERT_TRUE(window.create_window());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.window(), wait_ms));
        window.window()->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.window(), wait_ms));
    }

    // Events go on for a while, so that a wrong close would have happened.
    static void settle(int ms = 500) { QTest::qWait(ms); }

    vex_test::x_server* x = nullptr;
};

class WithEachManager : public on_x_server, public ::testing::WithParamInterface<manager> {};

TEST_P(WithEachManager, escape_with_a_list_open_closes_the_main_window)
{
    use(GetParam());
    rg_my_main_window window;
    show(window);
    QSignalSpy closed(&window, &rg_form_base::window_closed);

    click(window.end_year_list);
    ASSERT_TRUE(
        QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }, wait_ms));
    // The opened list shows "2027" whole beside its scroll bar.
    QAbstractItemView* years = window.end_year_list->view();
    ASSERT_TRUE(years->isVisible());
    const QModelIndex last = years->model()->index(7, 0);
    EXPECT_EQ(last.data().toString(), QStringLiteral("2027"));
    EXPECT_GE(years->visualRect(last).width(), years->sizeHintForIndex(last).width());
    EXPECT_GE(years->viewport()->width(),
              years->fontMetrics().horizontalAdvance(QStringLiteral("2027")) + 4);

    press("Escape");
    ASSERT_TRUE(QTest::qWaitFor([&] { return closed.count() > 0; }, wait_ms))
        << "Esc closed only the list";
    EXPECT_FALSE(window.window_exists());
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST_P(WithEachManager, escape_on_the_log_menu_closes_only_the_menu)
{
    use(GetParam());
    rg_my_main_window window;
    show(window);
    QSignalSpy closed(&window, &rg_form_base::window_closed);

    click(window.log_box, 3);
    QMenu* menu = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; },
        wait_ms));
    QStringList texts;
    for (QAction* action : menu->actions())
        texts << action->text();
    EXPECT_TRUE(texts.join(u'|').contains(QStringLiteral("复制")))
        << texts.join(u'|').toStdString();

    press("Escape");
    ASSERT_TRUE(
        QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; }, wait_ms));
    settle();
    EXPECT_EQ(closed.count(), 0) << "Esc on the menu closed the window";
    ASSERT_TRUE(window.window_exists());

    // With the menu gone, Esc is the window's again.
    press("Escape");
    EXPECT_TRUE(QTest::qWaitFor([&] { return closed.count() > 0; }, wait_ms));
}

INSTANTIATE_TEST_SUITE_P(X11, WithEachManager, ::testing::Values(manager::none, manager::openbox),
                         name_of);

// The operator's way through the login window, on a bare X server.
class LoginOnXServer : public on_x_server {
  protected:
    void SetUp() override
    {
        on_x_server::SetUp();
        if (IsSkipped())
            return;
        portal = std::make_unique<vex_test::demo_portal_process>();
        ASSERT_TRUE(portal->started()) << portal->error().toStdString();
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(
            vex_test::write_config_ini(folder.path(), {portal->base_url(), QStringLiteral("1")}));
    }

    // Opens the login window with "登录" and waits for its page.
    rg_browser_view* open_login(rg_my_main_window& window)
    {
        click(window.login_button);
        if (!QTest::qWaitFor([&] { return window.login_window.window_exists(); }, wait_ms))
            return nullptr;
        auto* view = window.login_window.window()->findChild<rg_browser_view*>(
            QStringLiteral("browser_view"));
        if (!view)
            return nullptr;
        QSignalSpy loaded(view, &rg_browser_view::load_finished);
        if (!QTest::qWaitForWindowExposed(window.login_window.window(), wait_ms) ||
            !loaded.wait(page_wait_ms))
            return nullptr;
        return view;
    }
    QPushButton* login_button(rg_my_main_window& window, const char* name)
    {
        return window.login_window.window()->findChild<QPushButton*>(QString::fromLatin1(name));
    }
    int home_page_checks() const
    {
        int checks = 0;
        for (const vex_test::demo_portal_request& r : portal->requests())
            checks += r.path == "/ass/index/home" && r.method == "POST";
        return checks;
    }

    std::unique_ptr<vex_test::demo_portal_process> portal;
    QTemporaryDir folder;
};

TEST_F(LoginOnXServer, closing_the_login_window_runs_the_session_check_without_a_manager)
{
    use(manager::none);
    rg_my_main_window window(folder.path());
    show(window);
    rg_browser_view* view = open_login(window);
    ASSERT_NE(view, nullptr);
    QWidget* login = window.login_window.window();
    // Opened, the login window has the keyboard.
    ASSERT_TRUE(QTest::qWaitForWindowActive(login, wait_ms));
    // Signed in through the page itself.
    view->run_script(QStringLiteral("document.getElementById('mobile').value='13800000000';"
                                    "document.getElementById('passwd').value='demo123';"
                                    "document.getElementById('login').click();"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return page_cookie_text(*view).contains(QStringLiteral("ASSSESSION=")); },
        page_wait_ms));
    ASSERT_EQ(home_page_checks(), 0);

    // The operator clicks "+" and closes the window with Esc: the keyboard was
    // the login window's, and no window manager hands it back.
    click(login_button(window, "zoom_in_button"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return QApplication::focusWidget() == login_button(window, "zoom_in_button"); },
        wait_ms));
    press("Escape");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.login_window.window_exists(); }, wait_ms));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.search_button->isEnabled(); }, page_wait_ms))
        << "no session check ran";
    EXPECT_EQ(window.login_group->caption(), QStringLiteral("演示操作员"));
    EXPECT_EQ(home_page_checks(), 1);
    // The server gave the keyboard back to the main window.
    EXPECT_EQ(x->run(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus")}).trimmed(),
              QString::number(window.window()->winId()));
    EXPECT_TRUE(window.window()->isActiveWindow());
}

TEST_F(LoginOnXServer, escape_on_the_engine_menu_closes_only_the_menu)
{
    use(manager::openbox);
    rg_my_main_window window(folder.path());
    show(window);
    rg_browser_view* view = open_login(window);
    ASSERT_NE(view, nullptr);
    QWidget* login = window.login_window.window();
    ASSERT_TRUE(QTest::qWaitForWindowActive(login, wait_ms));
    QSignalSpy closed(&window.login_window, &rg_form_base::window_closed);

    // A button has the keyboard, then the page's own menu opens.
    click(login_button(window, "zoom_in_button"));
    // The page takes input again once it runs at the new zoom.
    const double zoom = view->zoom_factor();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return qAbs(evaluate(*view, QStringLiteral("window.devicePixelRatio")).toDouble() -
                        zoom) < 0.01;
        },
        wait_ms));
    // On a busy machine a first right click can still come too early.
    QMenu* menu = nullptr;
    for (int tries = 0; tries < 5 && !menu; ++tries) {
        click(view, QPoint(600, 400), 3);
        (void)QTest::qWaitFor(
            [&] {
                return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr;
            },
            wait_ms / 4);
    }
    ASSERT_NE(menu, nullptr) << "the page's menu did not open";
    QStringList texts;
    for (QAction* action : menu->actions())
        texts << action->text();
    EXPECT_TRUE(texts.join(u'|').contains(QStringLiteral("后退")))
        << texts.join(u'|').toStdString();

    press("Escape");
    ASSERT_TRUE(
        QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; }, wait_ms));
    settle();
    EXPECT_EQ(closed.count(), 0) << "Esc on the engine's menu closed the login window";
    EXPECT_TRUE(window.login_window.window_exists());
    EXPECT_TRUE(window.window_exists());
}

} // namespace
