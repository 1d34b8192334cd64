// Choosing the desktop notice of a run brings the main window up, as the X
// server and openbox decide it; the notification service is the scripted one,
// on a bus of the test's own that is the session bus of a child process.
#include "tests/desktop/x_fixture.h"
#include "tests/support/scripted_notifications.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace {

constexpr int wait_ms = vex_test::x_wait_ms;

class NoticeOnX : public vex_test::on_x_server {};

TEST_F(NoticeOnX, ChoosingTheNoticeRaisesAndActivatesTheMainWindow)
{
    if (!vex_test::in_child_case()) {
        vex_test::scripted_secret_service bus(vex_test::bus_alone());
        ASSERT_TRUE(bus.started()) << bus.error().toStdString();
        QTemporaryDir dir;
        vex_test::scripted_notifications server(bus, dir.filePath(QStringLiteral("notify.log")),
                                                true);
        ASSERT_TRUE(server.started()) << "python3-dbus and python3-gi are needed";
        const vex_test::child_case_result child = vex_test::run_child_case(
            QStringLiteral("NoticeOnX.ChoosingTheNoticeRaisesAndActivatesTheMainWindow"),
            bus.environment(), 600000);
        EXPECT_TRUE(child.passed()) << child.output.toStdString();
        const QList<QJsonObject> calls = server.calls();
        ASSERT_EQ(calls.size(), 1);
        EXPECT_EQ(calls[0][QStringLiteral("app_icon")].toString(),
                  QStringLiteral("org.vexmira.Vexmira"));
        return;
    }

    use(vex_test::manager::openbox);
    if (IsSkipped() || HasFatalFailure())
        return;
    rg_my_main_window window(folder.path());
    show(window);
    // The operator works in another window, over the main one.
    QWidget elsewhere;
    elsewhere.setGeometry(window.window()->frameGeometry().adjusted(-20, -20, 20, 20));
    elsewhere.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&elsewhere, wait_ms));
    elsewhere.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere, wait_ms));
    ASSERT_FALSE(window.window()->isActiveWindow());

    window.tell_desktop(QStringLiteral("检索结束"), QStringLiteral("本次检索：共 3 个周期"));
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.window(), wait_ms));
    // On top of the stack the manager keeps, as the server has it.
    const auto top_of_stack = [&] {
        const QString stacking =
            x->run(QStringLiteral("xprop"),
                   {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
        const QString last = stacking.section(u',', -1).trimmed();
        bool ok = false;
        return last.section(u' ', -1).toULongLong(&ok, 16) == window.window()->winId() && ok;
    };
    EXPECT_TRUE(QTest::qWaitFor(top_of_stack, wait_ms))
        << x->run(QStringLiteral("xprop"),
                  {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")})
               .toStdString();
}

} // namespace
