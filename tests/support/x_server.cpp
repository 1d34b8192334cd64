/*
 * Starts a private Xvfb, optionally with openbox on it, and runs X command-line tools against that
 * display. The constructor waits for the server to report its display number, and display_ stays
 * empty if that fails, which is how started() knows. Pictures and window manager checks go through
 * run(), which sets DISPLAY for the tool. Shutdown goes in the opposite order, the manager before
 * the server, because cleaning up after the manager still needs a live display.
 */
#include "tests/support/x_server.h"

#include <sys/prctl.h>

#include <csignal>

#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

namespace vex_test {

namespace {

// Runs in the child between fork and exec, so it must stay a bare system call. Linux sends the
// signal when the thread that started the child ends, so an x_server should be created on a thread
// that outlives it.
void end_with_parent()
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

// Asks politely first and kills after 10 s, so a hung process holds up a test for about 15 s at
// most.
void stop(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

} // namespace

x_server::x_server()
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) {
        error_ = QStringLiteral("no Xvfb");
        return;
    }
    server_.setChildProcessModifier(end_with_parent);
    server_.setStandardErrorFile(QProcess::nullDevice());
    // -displayfd 1: the server takes a free display number and writes it to
    // its standard output once it accepts connections.
    server_.start(xvfb,
                  {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                   QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                   QStringLiteral("tcp")});
    if (!server_.waitForStarted(15000)) {
        error_ = QStringLiteral("Xvfb did not start: ") + server_.errorString();
        return;
    }
    const QDeadlineTimer deadline(30000);
    QByteArray number;
    // The number may arrive in pieces, so only the line end shows that it is complete. The short
    // waits let the loop notice a server that has died before the 30 s are over.
    while (!number.endsWith('\n') && !deadline.hasExpired() &&
           server_.state() == QProcess::Running) {
        server_.waitForReadyRead(100);
        number += server_.readAllStandardOutput();
    }
    if (!number.endsWith('\n')) {
        error_ = QStringLiteral("Xvfb named no display");
        stop(server_);
        return;
    }
    // "99\n" becomes ":99".
    display_ = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
}

x_server::~x_server()
{
    stop_window_manager();
    stop(server_);
}

// x=10, y=20, w=300, h=200 gives the crop "300x200+10+20". Success is judged by run() returning a
// non-null text, even an empty one, not by looking at the file.
bool x_server::take_picture(int x, int y, int w, int h, const QString& path) const
{
    return !run(QStringLiteral("import"),
                {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"),
                 QStringLiteral("%1x%2+%3+%4").arg(w).arg(h).arg(x).arg(y), path})
                .isNull();
}

QString x_server::run(const QString& tool, const QStringList& arguments) const
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    process.setProcessEnvironment(env);
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(tool, arguments);
    // Also true when the tool could not be started. The kill matters for a tool that is still
    // running after 20 s.
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        process.kill();
        process.waitForFinished(1000);
        return {};
    }
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    // A tool that succeeds without printing must not look like a failure, so a null text is turned
    // into an empty one.
    return out.isNull() ? QStringLiteral("") : out;
}

bool x_server::window_manager_running() const
{
    // The root names the manager's check window, which names itself while it
    // lives; the root's property can outlast a manager that has ended.
    const QString property = QStringLiteral("_NET_SUPPORTING_WM_CHECK");
    const QString root = run(QStringLiteral("xprop"), {QStringLiteral("-root"), property});
    const qsizetype at = root.indexOf(QStringLiteral("window id # "));
    if (at < 0)
        return false;
    // The marker is 12 characters long, so "window id # 0x200003" gives "0x200003". The second
    // query passes only if that window names the same id.
    const QString id = root.mid(at + 12).section(u',', 0, 0).trimmed();
    return run(QStringLiteral("xprop"), {QStringLiteral("-id"), id, property})
        .contains(QStringLiteral("window id # ") + id);
}

bool x_server::start_window_manager()
{
    if (window_manager_.state() != QProcess::NotRunning)
        return true;
    const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (openbox.isEmpty() || !started())
        return false;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    window_manager_.setProcessEnvironment(env);
    window_manager_.setChildProcessModifier(end_with_parent);
    window_manager_.setStandardOutputFile(QProcess::nullDevice());
    window_manager_.setStandardErrorFile(QProcess::nullDevice());
    window_manager_.start(openbox, {QStringLiteral("--sm-disable")});
    if (!window_manager_.waitForStarted(15000))
        return false;
    const QDeadlineTimer deadline(20000);
    // A started process is not yet a working manager, so this polls until it has announced itself,
    // has ended or 20 s are over.
    while (!deadline.hasExpired() && window_manager_.state() == QProcess::Running) {
        if (window_manager_running())
            return true;
        QThread::msleep(50);
    }
    stop(window_manager_);
    return false;
}

void x_server::stop_window_manager()
{
    if (window_manager_.state() == QProcess::NotRunning)
        return;
    stop(window_manager_);
    const QDeadlineTimer deadline(10000);
    // Waits for the check window to go before the properties are removed.
    while (!deadline.hasExpired() && window_manager_running())
        QThread::msleep(50);
    // What the manager announced outlives it on the root window; a client
    // reading it would still send its requests to the manager that is gone.
    for (const char* property :
         {"_NET_SUPPORTED", "_NET_SUPPORTING_WM_CHECK", "_NET_ACTIVE_WINDOW"})
        run(QStringLiteral("xprop"),
            {QStringLiteral("-root"), QStringLiteral("-remove"), QString::fromLatin1(property)});
}

} // namespace vex_test
