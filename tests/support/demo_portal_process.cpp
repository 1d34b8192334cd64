#include "tests/support/demo_portal_process.h"

#include <sys/prctl.h>

#include <csignal>

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace vex_test {

QByteArray demo_portal_request::header(QByteArrayView name) const
{
    for (const QByteArray& line : header_lines) {
        const qsizetype colon = line.indexOf(':');
        if (colon >= 0 && QByteArrayView(line).first(colon).compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

demo_portal_process::demo_portal_process(const QStringList& arguments)
    : tls_(arguments.contains(QStringLiteral("--tls")))
{
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary directory: ") + dir_.errorString();
        return;
    }
    const QString port_file = dir_.filePath(QStringLiteral("port"));
    process_.setStandardOutputFile(QProcess::nullDevice());
    // A test that crashes or is killed takes its portal with it.
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral(VEXMIRA_DEMO_PORTAL_PATH),
                   QStringList{QStringLiteral("--port"), QStringLiteral("0"),
                               QStringLiteral("--port-file"), port_file, QStringLiteral("--log"),
                               log_path()} +
                       arguments);
    if (!process_.waitForStarted(15000)) {
        error_ = QStringLiteral("demo portal did not start: ") + process_.errorString();
        return;
    }
    // The portal writes the port and its line end in one write.
    const QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        QFile file(port_file);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray text = file.readAll();
            if (text.endsWith('\n')) {
                port_ = quint16(text.trimmed().toUInt());
                if (port_ == 0)
                    error_ = QStringLiteral("unreadable port file: ") + QString::fromUtf8(text);
                return;
            }
        }
        if (process_.waitForFinished(20)) {
            error_ =
                QStringLiteral("demo portal ended at start with code %1").arg(process_.exitCode());
            return;
        }
    }
    error_ = QStringLiteral("demo portal wrote no port within 15 s");
}

demo_portal_process::~demo_portal_process()
{
    stop();
}

QString demo_portal_process::base_url() const
{
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(tls_ ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(port_);
}

QString demo_portal_process::log_path() const
{
    return dir_.filePath(QStringLiteral("requests.log"));
}

QList<demo_portal_request> demo_portal_process::requests() const
{
    QList<demo_portal_request> requests;
    QFile file(log_path());
    if (!file.open(QIODevice::ReadOnly))
        return requests;
    // A line still being written has no line end yet; it is left for the next call.
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const QJsonObject entry = QJsonDocument::fromJson(lines[i]).object();
        demo_portal_request request;
        request.time = entry.value(QLatin1String("time")).toString();
        request.connection = entry.value(QLatin1String("connection")).toInt();
        request.remote_port = entry.value(QLatin1String("remote_port")).toInt();
        request.method = entry.value(QLatin1String("method")).toString().toUtf8();
        request.target = entry.value(QLatin1String("target")).toString().toUtf8();
        request.path = entry.value(QLatin1String("path")).toString().toUtf8();
        for (const QJsonValue& line : entry.value(QLatin1String("headers")).toArray())
            request.header_lines.append(line.toString().toUtf8());
        request.body = entry.value(QLatin1String("body")).toString().toUtf8();
        request.load_process = entry.value(QLatin1String("load_process")).toInt();
        requests.append(request);
    }
    return requests;
}

int demo_portal_process::stop()
{
    if (stopped_)
        return exit_code_;
    stopped_ = true;
    if (process_.state() == QProcess::NotRunning) {
        if (process_.exitStatus() == QProcess::NormalExit &&
            process_.error() == QProcess::UnknownError)
            exit_code_ = process_.exitCode();
        return exit_code_;
    }
    process_.terminate();
    if (!process_.waitForFinished(15000)) {
        process_.kill();
        process_.waitForFinished(5000);
        return exit_code_;
    }
    if (process_.exitStatus() == QProcess::NormalExit)
        exit_code_ = process_.exitCode();
    return exit_code_;
}

} // namespace vex_test
