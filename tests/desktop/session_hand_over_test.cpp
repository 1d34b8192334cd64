// Closing the login window under openbox hands the session over and the portal
// hears one session check per close, whichever window the manager activates
// meanwhile; counted where it matters, at the portal.
#include "tests/desktop/x_fixture.h"
#include "tests/support/desk_seam.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QEvent>
#include <QGuiApplication>
#include <QTest>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace {

using vex_test::manager;
using vex_test::x_wait_ms;

constexpr int closes = 10;

// Counts the times a window stops being the active one.
class deactivation_counter : public QObject {
  public:
    explicit deactivation_counter(QWidget* window) : window_(window)
    {
        window_->installEventFilter(this);
    }
    ~deactivation_counter() override
    {
        if (window_)
            window_->removeEventFilter(this);
    }
    int count = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        count += event->type() == QEvent::WindowDeactivate;
        return false;
    }

  private:
    QPointer<QWidget> window_;
};

// Asks the window manager to close a window, as a task bar's close does: the
// manager sends the window its WM_DELETE_WINDOW without activating it first.
bool ask_manager_to_close(const QString& display, WId window)
{
    xcb_connection_t* connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    const char name[] = "_NET_CLOSE_WINDOW";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    bool sent = false;
    if (atom) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = xcb_window_t(window);
        message.type = atom->atom;
        message.data.data32[0] = XCB_CURRENT_TIME;
        message.data.data32[1] = 2; // from a pager: the manager does as it is told
        const xcb_void_cookie_t cookie = xcb_send_event_checked(
            connection, 0, root,
            XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
            reinterpret_cast<const char*>(&message));
        xcb_generic_error_t* error = xcb_request_check(connection, cookie);
        sent = error == nullptr;
        free(error);
        free(atom);
    }
    xcb_disconnect(connection);
    return sent;
}

// How the login window is closed, and which window is active meanwhile.
enum class closing {
    // Its close box: the manager gives the main window the keyboard after it.
    close_box_then_main_window_activated,
    // The main window is clicked while the login window is open and stays
    // active; the manager is asked to close the login window behind it.
    main_window_active_throughout,
};

std::string name_of(const ::testing::TestParamInfo<closing>& info)
{
    return info.param == closing::close_box_then_main_window_activated
               ? "close_box_then_main_window_activated"
               : "main_window_active_throughout";
}

class SessionHandOver : public vex_test::login_on_x_server,
                        public ::testing::WithParamInterface<closing> {
  protected:
    // A point of the main window outside the login window's frame where a
    // click lands on nothing that acts on it.
    std::optional<QPoint> quiet_point(rg_my_main_window& window)
    {
        QWidget* main = window.window();
        const QRect login = window.login_window.window()->frameGeometry();
        for (int y = 8; y < main->height() - 8; y += 8)
            for (int x = 8; x < main->width() - 8; x += 8) {
                const QPoint global = main->mapToGlobal(QPoint(x, y));
                if (login.contains(global))
                    continue;
                QWidget* under = main->childAt(x, y);
                if (!qobject_cast<QAbstractButton*>(under) && !qobject_cast<QComboBox*>(under))
                    return global;
            }
        return std::nullopt;
    }

    // openbox's close box: the rightmost button of the title bar.
    QPoint close_box(QWidget* window)
    {
        const QRect frame = window->frameGeometry();
        const QRect client = window->geometry();
        const int title = client.top() - frame.top();
        return {frame.right() - title / 2 - 2, frame.top() + title / 2};
    }
};

TEST_P(SessionHandOver, each_close_gives_one_session_check)
{
    use(manager::openbox);
    rg_my_main_window window(folder.path());
    show(window);
    QWidget* main = window.window();

    for (int round = 0; round < closes; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(home_page_checks(), round);
        rg_browser_view* view = open_login(window);
        ASSERT_NE(view, nullptr);
        QWidget* login = window.login_window.window();
        ASSERT_TRUE(QTest::qWaitForWindowActive(login, x_wait_ms));
        if (round == 0)
            ASSERT_TRUE(sign_in(*view));
        // The manager reports the frame it put around the window.
        ASSERT_TRUE(QTest::qWaitFor([&] { return login->frameGeometry() != login->geometry(); },
                                    x_wait_ms));

        std::unique_ptr<deactivation_counter> main_deactivated;
        if (GetParam() == closing::main_window_active_throughout) {
            const std::optional<QPoint> at = quiet_point(window);
            ASSERT_TRUE(at) << "the login window covers the main window";
            click_at(*at);
            ASSERT_TRUE(QTest::qWaitForWindowActive(main, x_wait_ms));
            ASSERT_FALSE(login->isActiveWindow());
            main_deactivated = std::make_unique<deactivation_counter>(main);
            ASSERT_TRUE(ask_manager_to_close(x->display(), login->winId()));
        } else {
            click_at(close_box(login));
        }
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return !window.login_window.window_exists(); }, x_wait_ms));
        // The manager hands the keyboard back (or never took it away); what
        // that does to the main window has happened once it is active.
        ASSERT_TRUE(QTest::qWaitForWindowActive(main, x_wait_ms));
        // The check of this close is answered once none is pending: the
        // portal has seen it by then, and a second one would be on its way.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !vex_test::desk_session_check_pending(window.desk); }, page_wait_ms));
        ASSERT_TRUE(QTest::qWaitFor([&] { return home_page_checks() >= round + 1; }, page_wait_ms));
        EXPECT_EQ(window.login_group->caption(), QStringLiteral("演示操作员"));
        if (main_deactivated)
            EXPECT_EQ(main_deactivated->count, 0) << "the main window lost the keyboard";
        ASSERT_EQ(home_page_checks(), round + 1)
            << "checks for this close: " << home_page_checks() - round;
    }
}

INSTANTIATE_TEST_SUITE_P(Openbox, SessionHandOver,
                         ::testing::Values(closing::close_box_then_main_window_activated,
                                           closing::main_window_active_throughout),
                         name_of);

} // namespace
