#pragma once

#include "tests/support/scripted_secret_service.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>

namespace vex_test {

// The scripted notification server (scripted_notifications.py) on the bus of
// `bus`, recording each Notify into `log`; `invoke`: it chooses each notice
// once answered. Ends with the object.
class scripted_notifications {
  public:
    scripted_notifications(const scripted_secret_service& bus, const QString& log,
                           bool invoke = false)
        : log_(log)
    {
        QStringList arguments{
            QStringLiteral(VEXMIRA_SOURCE_DIR "/tests/support/scripted_notifications.py"),
            QStringLiteral("--log"), log};
        if (invoke)
            arguments << QStringLiteral("--invoke");
        server_.setProcessEnvironment(bus.environment());
        server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server_.start(QStringLiteral("/usr/bin/python3"), arguments);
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

    // The Notify calls so far, one object each.
    QList<QJsonObject> calls() const
    {
        QFile file(log_);
        QList<QJsonObject> found;
        if (!file.open(QIODevice::ReadOnly))
            return found;
        for (const QByteArray& line : file.readAll().split('\n'))
            if (!line.isEmpty())
                found.append(QJsonDocument::fromJson(line).object());
        return found;
    }

  private:
    QString log_;
    QProcess server_;
    bool started_ = false;
};

// A bus of its own, with nothing on it.
inline scripted_secret_service::options bus_alone()
{
    scripted_secret_service::options how;
    how.no_service = true;
    return how;
}

} // namespace vex_test
