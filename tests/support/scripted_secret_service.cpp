/*
 * Sets up a private D-Bus bus with a Python service on it, and re-runs single cases of the test
 * binary as child processes that can use them. The constructor works in strict order: directory,
 * bus configuration, dbus-daemon, service. A step that fails sets error_ and leaves started_
 * false. environment() hands on the bus address and the path of the call log; run_child_case lays
 * such a set over the child's environment, and wait_for_service_call finds the log through it. The
 * log file is how calls() and a child learn what the service was asked.
 */
#include "tests/support/scripted_secret_service.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <sys/prctl.h>

#include <csignal>

namespace vex_test {

namespace {

// The python that Debian's python3-dbus and python3-gi belong to.
const QString system_python = QStringLiteral("/usr/bin/python3");

const char child_flag[] = "VEXMIRA_TEST_CHILD_CASE";
const char calls_log_variable[] = "VEXMIRA_TEST_SECRET_SERVICE_CALLS";

// A log that cannot be opened reads as no calls, so callers can poll before the file exists.
// SkipEmptyParts drops the empty piece after the last newline.
QStringList calls_in(const QString& path)
{
    QFile log(path);
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

// Runs in the new child before its program is loaded, and the setting outlasts the exec. Linux
// ties the signal to the thread that forked, so the child also gets SIGTERM when only that thread
// ends.
void end_with_parent()
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

// The limit holds for each wait, not for the whole line: output that arrives without a newline
// starts a new wait of ms. On false, which also covers a process that has ended, line is
// unchanged.
bool read_line_within(QProcess& process, int ms, QByteArray& line)
{
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(ms))
            return false;
    }
    line = process.readLine().trimmed();
    return true;
}

} // namespace

scripted_secret_service::scripted_secret_service(const options& how)
{
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary directory");
        return;
    }
    const QString socket = dir_.filePath(QStringLiteral("bus"));
    // No service directories: nothing, the real keyring included, is
    // started on demand on this bus.
    QFile config(dir_.filePath(QStringLiteral("bus.conf")));
    if (!config.open(QIODevice::WriteOnly)) {
        error_ = QStringLiteral("cannot write the bus configuration");
        return;
    }
    config.write(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:path=" +
        QFile::encodeName(socket) +
        "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
        "<allow receive_sender=\"*\"/>"
        "<allow own=\"*\"/></policy></busconfig>\n");
    // Closing flushes the text to disk, which must happen before dbus-daemon reads the file.
    config.close();

    bus_.setChildProcessModifier(end_with_parent);
    bus_.setProcessChannelMode(QProcess::SeparateChannels);
    bus_.setStandardErrorFile(QProcess::nullDevice());
    // With --nofork the daemon stays the direct child, so the destructor's signals reach it.
    // --print-address=1 writes the address to descriptor 1, its standard output, where
    // read_line_within picks it up.
    bus_.start(QStringLiteral("dbus-daemon"),
               {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                QStringLiteral("--config-file=") + config.fileName()});
    QByteArray address;
    if (!bus_.waitForStarted(10000) || !read_line_within(bus_, 10000, address)) {
        error_ = QStringLiteral("dbus-daemon did not start");
        return;
    }
    address_ = QString::fromUtf8(address);
    if (how.no_service) {
        started_ = true;
        return;
    }

    QStringList arguments = {
        QStringLiteral(VEXMIRA_SOURCE_DIR "/tests/support/scripted_secret_service.py"),
        QStringLiteral("--keyring"),
        how.keyring,
        QStringLiteral("--prompt"),
        how.prompt,
        QStringLiteral("--prompt-delay"),
        QString::number(how.prompt_delay_ms),
        QStringLiteral("--log"),
        dir_.filePath(QStringLiteral("calls.log"))};
    if (how.silent)
        arguments << QStringLiteral("--silent");
    service_.setProcessEnvironment(environment());
    service_.setChildProcessModifier(end_with_parent);
    service_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service_.start(system_python, arguments);
    QByteArray ready;
    // Waiting for the line "ready" keeps a test from calling the service too early. On failure the
    // bus is already running and is left for the destructor to end.
    if (!service_.waitForStarted(10000) || !read_line_within(service_, 20000, ready) ||
        ready != "ready") {
        error_ = QStringLiteral("the scripted Secret Service did not start (python3-dbus and "
                                "python3-gi are needed)");
        return;
    }
    started_ = true;
}

// The service goes first, while its bus still exists. Each process gets 5 seconds to end on
// SIGTERM before it is killed. dir_ is declared before both and so is removed after them, when
// nothing uses its files any more.
scripted_secret_service::~scripted_secret_service()
{
    for (QProcess* process : {&service_, &bus_}) {
        if (process->state() == QProcess::NotRunning)
            continue;
        process->terminate();
        if (!process->waitForFinished(5000)) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
}

// Built from an empty set, not from the system's: a process given just this sees two variables.
// run_child_case therefore merges it into the full environment.
QProcessEnvironment scripted_secret_service::environment() const
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
    env.insert(QString::fromLatin1(calls_log_variable), dir_.filePath(QStringLiteral("calls.log")));
    return env;
}

QStringList scripted_secret_service::calls() const
{
    return calls_in(dir_.filePath(QStringLiteral("calls.log")));
}

bool wait_for_service_call(const QString& call, int limit_ms)
{
    const QString log = qEnvironmentVariable(calls_log_variable);
    if (log.isEmpty())
        return false;
    // Events go on meanwhile: libsecret answers through the thread's loop.
    const QDeadlineTimer deadline(limit_ms);
    // The log is read before the clock is checked, so a limit of 0 still gets one look. The call
    // must equal a whole line of the log.
    while (!calls_in(log).contains(call)) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents returns as soon as nothing is pending, so without this sleep the loop
        // would keep re-reading the file at full speed.
        QThread::msleep(5);
    }
    return true;
}

bool scripted_secret_service::lock_keyring_on(const QString& bus_address)
{
    QProcess gdbus;
    gdbus.start(QStringLiteral("gdbus"),
                {QStringLiteral("call"), QStringLiteral("--address"), bus_address,
                 QStringLiteral("--dest"), QStringLiteral("org.freedesktop.secrets"),
                 QStringLiteral("--object-path"), QStringLiteral("/org/freedesktop/secrets"),
                 QStringLiteral("--method"), QStringLiteral("org.freedesktop.Secret.Service.Lock"),
                 QStringLiteral("['/org/freedesktop/secrets/aliases/default']")});
    // The exit code means something only after a normal exit, hence the order. gdbus exits with a
    // nonzero code when the call itself is answered with an error.
    return gdbus.waitForFinished(10000) && gdbus.exitStatus() == QProcess::NormalExit &&
           gdbus.exitCode() == 0;
}

// The exit code alone is not enough: by default GoogleTest also exits with 0 when the filter
// matches nothing or the case is skipped, and then reports 0 tests passed.
bool child_case_result::passed() const
{
    return exit_code == 0 && output.contains("[  PASSED  ] 1 test");
}

child_case_result run_child_case(const QString& filter, const QProcessEnvironment& env,
                                 int timeout_ms)
{
    QProcess child;
    QProcessEnvironment all = QProcessEnvironment::systemEnvironment();
    all.insert(env);
    all.insert(QString::fromLatin1(child_flag), QStringLiteral("1"));
    // libsecret leaks the prompt object of an operation cancelled while the
    // prompt is open; GLib has no frame pointers, so only full unwinding
    // names libsecret's function, which tests/sanitizer/lsan.supp lists.
    const QString sanitizer = all.value(QStringLiteral("ASAN_OPTIONS"));
    if (!sanitizer.isEmpty())
        all.insert(QStringLiteral("ASAN_OPTIONS"),
                   sanitizer + QStringLiteral(":fast_unwind_on_malloc=0"));
    child.setProcessEnvironment(all);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.setChildProcessModifier(end_with_parent);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=") + filter});
    child_case_result result;
    // A crash, a time-out or a failed start leaves exit_code at -1, so passed() is false whatever
    // was printed. The output is still collected for the test's message.
    if (child.waitForFinished(timeout_ms) && child.exitStatus() == QProcess::NormalExit)
        result.exit_code = child.exitCode();
    else {
        child.kill();
        child.waitForFinished(5000);
    }
    result.output = child.readAll();
    return result;
}

bool in_child_case()
{
    return !qEnvironmentVariableIsEmpty(child_flag);
}

} // namespace vex_test
