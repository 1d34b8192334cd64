// Esc and focus as the X server routes them, with and without a window
// manager: the keys and clicks go through the server to the real windows.
#include "tests/desktop/x_fixture.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using vex_test::manager;
using vex_test::on_x_server;

constexpr int wait_ms = vex_test::x_wait_ms;

std::string name_of(const ::testing::TestParamInfo<manager>& info)
{
    return info.param == manager::openbox ? "with_openbox" : "without_window_manager";
}

class WithEachManager : public on_x_server, public ::testing::WithParamInterface<manager> {};

TEST_P(WithEachManager, escape_with_a_list_open_closes_the_main_window)
{
    use(GetParam());
    rg_my_main_window window(folder.path());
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
    rg_my_main_window window(folder.path());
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

using LoginOnXServer = vex_test::login_on_x_server;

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
    ASSERT_TRUE(sign_in(*view));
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
    // The server gives the keyboard back to the main window, and tells the program so.
    const QString main_id = QString::number(window.window()->winId());
    QString focus;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            focus = x->run(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus")}).trimmed();
            return focus == main_id;
        },
        wait_ms))
        << "the keyboard is with " << focus.toStdString();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.window(), wait_ms));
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
