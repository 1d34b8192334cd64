// A double click on "一键检索" as the X server delivers it.
#include "tests/desktop/x_fixture.h"
#include "tests/support/scripted_server.h"
#include "tests/support/desk_seam.h"

namespace {

using namespace vex_test;

// Adds nothing to on_x_server but a suite name of its own.
class DoubleClick : public on_x_server {};

// The button both starts and stops a run, so the second click of a double click could end what the
// first began.
TEST_F(DoubleClick, on_the_search_button_starts_a_run_that_keeps_running)
{
    use(manager::openbox);
    scripted_server portal;
    // Answers the home page with a user name and other requests with a count of one record.
    portal.set_responder([](const scripted_request& r) -> std::optional<scripted_response> {
        if (r.target == "/ass/index/home")
            return scripted_response::reply(200, "window.SESSIONUSERNAME='op';");
        return scripted_response::reply(200, "{\"records\":\"1\"}");
    });
    ASSERT_TRUE(folder.isValid());
    // Written before the window is made, since the window is given this folder.
    ASSERT_TRUE(write_config_ini(folder.path(), {portal.url(QString())}));
    rg_my_main_window window(folder.path());
    // A minute, far longer than the clicks and checks take, so the run is not over before they are
    // done.
    vex_test::desk_run(window.desk).pause_ms = 60000;
    show(window);
    // Stands in for a login; the search button becomes usable after it.
    emit window.login_window.session_captured(captured_session(portal.url(QString())));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.search_button->isEnabled(); }, x_wait_ms));

    const QPoint at = window.search_button->mapToGlobal(window.search_button->rect().center());
    // One xdotool call sends both clicks 60 ms apart.
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(at.x()),
             QString::number(at.y()), QStringLiteral("click"), QStringLiteral("--repeat"),
             QStringLiteral("2"), QStringLiteral("--delay"), QStringLiteral("60"),
             QStringLiteral("1")});
    // Both clicks must have been handled before the checks, or the first alone would satisfy them.
    settle();
    EXPECT_TRUE(vex_test::desk_run(window.desk).running());
    EXPECT_EQ(window.search_button->text(), QStringLiteral("停止检索"));

    // A click well after the double click's interval stops it.
    const QStringList later{QStringLiteral("sleep"),
                            QString::number(QApplication::doubleClickInterval() / 1000.0 + 0.2),
                            QStringLiteral("click"), QStringLiteral("1")};
    // With an interval of 400 ms the sleep is 0.4 + 0.2 = 0.6 seconds. The pointer is still on the
    // button.
    xdotool(later);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !vex_test::desk_run(window.desk).running(); }, x_wait_ms));
    EXPECT_EQ(window.progress_label->label_text(), QStringLiteral("> 检索已停止"));
}

} // namespace
