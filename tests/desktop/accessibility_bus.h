#pragma once

// The accessibility bus of a desktop, for a case in a process of its own: a
// private session bus with at-spi-bus-launcher on it, and what a screen reader
// reads from it (tests/desktop/atspi_tree.py, through pyatspi).
#include "tests/support/scripted_notifications.h"
#include "tests/support/scripted_secret_service.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/prctl.h>

#include <csignal>
#include <memory>

namespace vex_test {

// Ends a process that a case started: asked first, killed if it will not go.
inline void end_process(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(20000))
        process.kill();
    process.waitForFinished(5000);
}

class accessibility_bus {
  public:
    accessibility_bus() : bus_(bus_alone())
    {
        const QString launcher = QStringLiteral("/usr/libexec/at-spi-bus-launcher");
        if (!bus_.started() || !runtime_.isValid() || !QFile::exists(launcher)) {
            error_ = QStringLiteral("needs dbus-daemon and at-spi2-core");
            return;
        }
        QFile::setPermissions(runtime_.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(environment());
        // The launcher names its bus on the session bus alone, not on a display.
        env.remove(QStringLiteral("DISPLAY"));
        launcher_.setProcessEnvironment(env);
        launcher_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        launcher_.setStandardOutputFile(QProcess::nullDevice());
        launcher_.setStandardErrorFile(QProcess::nullDevice());
        launcher_.start(launcher, {QStringLiteral("--launch-immediately")});
        if (!launcher_.waitForStarted(10000)) {
            error_ = QStringLiteral("at-spi-bus-launcher did not start");
            return;
        }
        // Ready once it answers where the accessibility bus is.
        for (int tries = 0; tries < 200; ++tries) {
            QProcess ask;
            ask.setProcessEnvironment(env);
            ask.start(QStringLiteral("dbus-send"),
                      {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                       QStringLiteral("--dest=org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                       QStringLiteral("org.a11y.Bus.GetAddress")});
            if (ask.waitForFinished(5000) && ask.exitCode() == 0 &&
                ask.readAllStandardOutput().contains("unix:")) {
                started_ = true;
                return;
            }
            QTest::qWait(50);
        }
        error_ = QStringLiteral("the accessibility bus did not come up");
    }
    ~accessibility_bus() { end_process(launcher_); }
    accessibility_bus(const accessibility_bus&) = delete;
    accessibility_bus& operator=(const accessibility_bus&) = delete;

    bool started() const { return started_; }
    QString error() const { return error_; }
    // What a process on this desktop needs: its session bus, and Qt told to
    // serve the accessibility bus without a desktop setting that asks for it.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = bus_.environment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        return env;
    }

  private:
    scripted_secret_service bus_;
    QTemporaryDir runtime_;
    QProcess launcher_;
    QString error_;
    bool started_ = false;
};

// One object of the tree as a screen reader reads it.
struct atspi_object {
    QList<int> path;
    QString role;
    QString name;
    QString description;
    QStringList states;
    QString text;
    bool showing() const { return states.contains(QStringLiteral("showing")); }
};

// The tree of the application of process `pid` (this one unless told) on
// the accessibility bus of `env` (this process's unless told), read by
// another process while this one goes on answering.
inline QList<atspi_object> read_atspi_tree(qint64 pid = QCoreApplication::applicationPid(),
                                           const QProcessEnvironment& env = {})
{
    QProcess reader;
    reader.setProcessChannelMode(QProcess::SeparateChannels);
    if (!env.isEmpty())
        reader.setProcessEnvironment(env);
    reader.start(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral(VEXMIRA_SOURCE_DIR "/tests/desktop/atspi_tree.py"), QString::number(pid)});
    if (!QTest::qWaitFor([&] { return reader.state() == QProcess::NotRunning; }, 120000)) {
        reader.kill();
        reader.waitForFinished(5000);
        return {};
    }
    QList<atspi_object> objects;
    for (const QByteArray& line : reader.readAllStandardOutput().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.isEmpty() || o.contains(QStringLiteral("error")))
            continue;
        atspi_object object;
        for (const QJsonValue& step : o.value(QStringLiteral("path")).toArray())
            object.path << step.toInt();
        object.role = o.value(QStringLiteral("role")).toString();
        object.name = o.value(QStringLiteral("name")).toString();
        object.description = o.value(QStringLiteral("description")).toString();
        for (const QJsonValue& state : o.value(QStringLiteral("states")).toArray())
            object.states << state.toString();
        object.text = o.value(QStringLiteral("text")).toString();
        objects << object;
    }
    return objects;
}

} // namespace vex_test
