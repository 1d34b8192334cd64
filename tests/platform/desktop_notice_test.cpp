/*
 * Checks how a desktop notice travels over D-Bus: the fields a notification server receives, the
 * signal when the notice is chosen, and the outcome when the server or the bus is missing. A case
 * starts a bus of its own and gives its address to the notice object, except where the absence of
 * a bus is the point. Answers arrive through the Qt event loop, so a test calls notify() and then
 * spins the loop until a callback or signal has changed a local variable. The last case runs
 * itself again in a child process, because it depends on the environment.
 */
#include "platform/desktop_notice.h"
#include "tests/support/hang_guard.h"

#include "tests/support/scripted_notifications.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

namespace {

// An upper bound and not a delay: a wait ends as soon as its condition holds.
constexpr int wait_ms = vex_test::hang_guard_ms;

// Counts the lines of vexmira.notice while it lives.
class notice_lines {
  public:
    notice_lines()
    {
        // A Qt message handler is a plain function without a context pointer, so the count is
        // static and starts again with each instance. Two instances alive together would share it.
        count_ = 0;
        // Enables the category at all levels, so that no line is missed because its level is off.
        QLoggingCategory::setFilterRules(QStringLiteral("vexmira.notice=true"));
        previous_ = qInstallMessageHandler(&notice_lines::handle);
    }
    ~notice_lines()
    {
        // The handler is put back, but the filter rules are cleared and not restored.
        qInstallMessageHandler(previous_);
        QLoggingCategory::setFilterRules(QString());
    }
    int count() const { return count_; }

  private:
    static void handle(QtMsgType, const QMessageLogContext& context, const QString&)
    {
        // The category may be null, and its text is compared, not its pointer. Messages of other
        // categories are swallowed meanwhile.
        if (context.category && QLatin1String(context.category) == QLatin1String("vexmira.notice"))
            ++count_;
    }
    static inline int count_ = 0;
    QtMessageHandler previous_ = nullptr;
};

TEST(DesktopNotice, TheNotificationServerIsSentTheNotice)
{
    vex_test::scripted_secret_service bus(vex_test::bus_alone());
    ASSERT_TRUE(bus.started()) << bus.error().toStdString();
    QTemporaryDir dir;
    vex_test::scripted_notifications server(bus, dir.filePath(QStringLiteral("notify.log")));
    ASSERT_TRUE(server.started()) << "python3-dbus and python3-gi are needed";
    notice_lines lines;

    rg_desktop_notice notice(bus.bus_address());
    // 3 * 2 pixels of 4 bytes make 24 bytes, with rows of 3 * 4 = 12 bytes; the server must report
    // these numbers.
    notice.set_image({3, 2, QByteArray(3 * 2 * 4, '\x7f')});
    std::optional<bool> shown;
    notice.notify(QStringLiteral("检索结束"), QStringLiteral("2024年1月 - 2024年3月：工单数 42"),
                  [&](bool ok) { shown = ok; });
    // On a timeout the macro leaves the test, so the optional is not read while empty.
    QTRY_VERIFY_WITH_TIMEOUT(shown.has_value(), wait_ms);
    EXPECT_TRUE(*shown);
    const QList<QJsonObject> calls = server.calls();
    ASSERT_EQ(calls.size(), 1);
    const QJsonObject& call = calls.front();
    EXPECT_EQ(call[QStringLiteral("app_name")].toString(), QStringLiteral("Vexmira"));
    // An id of 0 asks for a new notification instead of replacing an earlier one.
    EXPECT_EQ(call[QStringLiteral("replaces_id")].toInt(), 0);
    EXPECT_EQ(call[QStringLiteral("app_icon")].toString(), QStringLiteral("org.vexmira.Vexmira"));
    EXPECT_EQ(call[QStringLiteral("summary")].toString(), QStringLiteral("检索结束"));
    EXPECT_EQ(call[QStringLiteral("body")].toString(),
              QStringLiteral("2024年1月 - 2024年3月：工单数 42"));
    // The list alternates keys and labels; "default" is the key for choosing the notice itself.
    EXPECT_EQ(call[QStringLiteral("actions")].toArray(),
              (QJsonArray{QStringLiteral("default"), QStringLiteral("显示主窗口")}));
    EXPECT_EQ(call[QStringLiteral("desktop_entry")].toString(),
              QStringLiteral("org.vexmira.Vexmira"));
    // width, height, row stride, alpha, bits per sample, channels, bytes
    EXPECT_EQ(call[QStringLiteral("image")].toArray(), (QJsonArray{3, 2, 12, true, 8, 4, 24}));
    EXPECT_EQ(call[QStringLiteral("expire_timeout")].toInt(), -1);
    EXPECT_EQ(lines.count(), 0);
}

// The operator chooses the notice: its default action, and only that of a
// notice of ours, is heard.
TEST(DesktopNotice, ChoosingTheNoticeIsHeardOnce)
{
    vex_test::scripted_secret_service bus(vex_test::bus_alone());
    ASSERT_TRUE(bus.started()) << bus.error().toStdString();
    QTemporaryDir dir;
    vex_test::scripted_notifications server(bus, dir.filePath(QStringLiteral("notify.log")), true);
    ASSERT_TRUE(server.started()) << "python3-dbus and python3-gi are needed";

    rg_desktop_notice notice(bus.bus_address());
    // Connected before notify(), so that an early signal is not missed.
    QSignalSpy activated(&notice, &rg_desktop_notice::activated);
    notice.notify(QStringLiteral("检索结束"), QStringLiteral("工单数 0"));
    ASSERT_TRUE(activated.wait(wait_ms));
    // The answer to a second notice comes after every signal about the
    // first: by then the first was heard once, whatever else was said.
    std::optional<qsizetype> heard_at_answer;
    notice.notify(QStringLiteral("检索结束"), QStringLiteral("工单数 1"),
                  [&](bool) { heard_at_answer = activated.count(); });
    QTRY_VERIFY_WITH_TIMEOUT(heard_at_answer.has_value(), wait_ms);
    EXPECT_EQ(*heard_at_answer, 1);
    // The second activation may follow its answer, so it is waited for.
    QTRY_COMPARE_WITH_TIMEOUT(activated.count(), 2, wait_ms);
}

struct missing_case {
    const char* name;
    bool bus; // a bus without a notification server, or none at all
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// missing_case.
void PrintTo(const missing_case& c, std::ostream* os)
{
    *os << c.name;
}

class DesktopNoticeMissing : public ::testing::TestWithParam<missing_case> {};

TEST_P(DesktopNoticeMissing, NothingButOneLine)
{
    std::optional<vex_test::scripted_secret_service> bus;
    QString address = QStringLiteral("unix:path=/nonexistent/vexmira-no-bus");
    if (GetParam().bus) {
        bus.emplace(vex_test::bus_alone());
        ASSERT_TRUE(bus->started()) << bus->error().toStdString();
        address = bus->bus_address();
    }
    rg_desktop_notice notice(address);
    // Installed after the notice is built, so the single line expected below comes after
    // construction.
    notice_lines lines;

    std::optional<bool> shown;
    notice.notify(QStringLiteral("检索结束"), QStringLiteral("工单数 0"),
                  [&](bool ok) { shown = ok; });
    QTRY_VERIFY_WITH_TIMEOUT(shown.has_value(), wait_ms);
    EXPECT_FALSE(*shown);
    EXPECT_EQ(lines.count(), 1);
}

// The lambda supplies the last part of the test name, where GoogleTest accepts letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DesktopNoticeMissing,
                         ::testing::Values(missing_case{"no_server_on_the_bus", true},
                                           missing_case{"no_bus", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The program's own call, on the session bus of its environment.
TEST(DesktopNotice, WithoutASessionBusTheCallReturns)
{
    // The child takes this branch; the parent goes on below and starts it.
    if (vex_test::in_child_case()) {
        rg_desktop_notice notice;
        notice.notify(QStringLiteral("检索结束"), QStringLiteral("工单数 0"));
        return;
    }
    QTemporaryDir runtime;
    QProcessEnvironment env;
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString());
    env.insert(QStringLiteral("DISPLAY"), QString());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("vexmira.notice=true"));
    const vex_test::child_case_result result = vex_test::run_child_case(
        QStringLiteral("DesktopNotice.WithoutASessionBusTheCallReturns"), env, 60000);
    EXPECT_TRUE(result.passed()) << result.output.toStdString();
    // The child runs no event loop after the call, so it may end before a line is logged: none or
    // one is right.
    EXPECT_LE(result.output.count("vexmira.notice"), 1) << result.output.toStdString();
}

} // namespace
