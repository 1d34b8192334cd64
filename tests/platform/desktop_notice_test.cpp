#include "platform/desktop_notice.h"

#include "tests/support/scripted_secret_service.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

namespace {

constexpr int wait_ms = 30000;

// Counts the lines of vexmira.notice while it lives.
class notice_lines {
  public:
    notice_lines()
    {
        count_ = 0;
        QLoggingCategory::setFilterRules(QStringLiteral("vexmira.notice=true"));
        previous_ = qInstallMessageHandler(&notice_lines::handle);
    }
    ~notice_lines()
    {
        qInstallMessageHandler(previous_);
        QLoggingCategory::setFilterRules(QString());
    }
    int count() const { return count_; }

  private:
    static void handle(QtMsgType, const QMessageLogContext& context, const QString&)
    {
        if (context.category && QLatin1String(context.category) == QLatin1String("vexmira.notice"))
            ++count_;
    }
    static inline int count_ = 0;
    QtMessageHandler previous_ = nullptr;
};

// A connection of this test alone, closed with it.
class private_connection {
  public:
    explicit private_connection(const QString& address)
        : name_(QUuid::createUuid().toString(QUuid::WithoutBraces)),
          bus_(QDBusConnection::connectToBus(address, name_))
    {
    }
    ~private_connection() { QDBusConnection::disconnectFromBus(name_); }
    const QDBusConnection& bus() const { return bus_; }

  private:
    QString name_;
    QDBusConnection bus_;
};

// The scripted notification server on the given bus, recording into `log`.
class scripted_notifications {
  public:
    scripted_notifications(const vex_test::scripted_secret_service& bus, const QString& log)
    {
        server_.setProcessEnvironment(bus.environment());
        server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server_.start(
            QStringLiteral("/usr/bin/python3"),
            {QStringLiteral(VEXMIRA_SOURCE_DIR "/tests/support/scripted_notifications.py"),
             QStringLiteral("--log"), log});
        started_ = server_.waitForStarted(10000);
        while (started_ && !server_.canReadLine())
            started_ = server_.waitForReadyRead(20000);
        started_ = started_ && server_.readLine().trimmed() == "ready";
    }
    ~scripted_notifications()
    {
        server_.kill();
        server_.waitForFinished(5000);
    }
    bool started() const { return started_; }

  private:
    QProcess server_;
    bool started_ = false;
};

vex_test::scripted_secret_service::options bus_alone()
{
    vex_test::scripted_secret_service::options how;
    how.no_service = true;
    return how;
}

QList<QJsonObject> recorded(const QString& log)
{
    QFile file(log);
    QList<QJsonObject> calls;
    if (!file.open(QIODevice::ReadOnly))
        return calls;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty())
            calls.append(QJsonDocument::fromJson(line).object());
    return calls;
}

TEST(DesktopNotice, TheNotificationServerIsSentTheNotice)
{
    vex_test::scripted_secret_service bus(bus_alone());
    ASSERT_TRUE(bus.started()) << bus.error().toStdString();
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("notify.log"));
    scripted_notifications server(bus, log);
    ASSERT_TRUE(server.started()) << "python3-dbus and python3-gi are needed";
    private_connection connection(bus.bus_address());
    ASSERT_TRUE(connection.bus().isConnected());
    notice_lines lines;

    std::optional<bool> shown;
    notify_run_ended(connection.bus(), QStringLiteral("检索结束"),
                     QStringLiteral("2024年1月 - 2024年3月：工单数 42"),
                     [&](bool ok) { shown = ok; });
    QTRY_VERIFY_WITH_TIMEOUT(shown.has_value(), wait_ms);
    EXPECT_TRUE(*shown);
    const QList<QJsonObject> calls = recorded(log);
    ASSERT_EQ(calls.size(), 1);
    const QJsonObject& call = calls.front();
    EXPECT_EQ(call[QStringLiteral("app_name")].toString(), QStringLiteral("Vexmira"));
    EXPECT_EQ(call[QStringLiteral("replaces_id")].toInt(), 0);
    EXPECT_EQ(call[QStringLiteral("summary")].toString(), QStringLiteral("检索结束"));
    EXPECT_EQ(call[QStringLiteral("body")].toString(),
              QStringLiteral("2024年1月 - 2024年3月：工单数 42"));
    EXPECT_EQ(call[QStringLiteral("expire_timeout")].toInt(), -1);
    EXPECT_EQ(lines.count(), 0);
}

struct missing_case {
    const char* name;
    bool bus; // a bus without a notification server, or none at all
};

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
        bus.emplace(bus_alone());
        ASSERT_TRUE(bus->started()) << bus->error().toStdString();
        address = bus->bus_address();
    }
    private_connection connection(address);
    notice_lines lines;

    std::optional<bool> shown;
    notify_run_ended(connection.bus(), QStringLiteral("检索结束"), QStringLiteral("工单数 0"),
                     [&](bool ok) { shown = ok; });
    QTRY_VERIFY_WITH_TIMEOUT(shown.has_value(), wait_ms);
    EXPECT_FALSE(*shown);
    EXPECT_EQ(lines.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, DesktopNoticeMissing,
                         ::testing::Values(missing_case{"no_server_on_the_bus", true},
                                           missing_case{"no_bus", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The program's own call, on the session bus of its environment.
TEST(DesktopNotice, WithoutASessionBusTheCallReturns)
{
    if (vex_test::in_child_case()) {
        notify_run_ended(QStringLiteral("检索结束"), QStringLiteral("工单数 0"));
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
    EXPECT_LE(result.output.count("vexmira.notice"), 1) << result.output.toStdString();
}

} // namespace
