// A whole run from the sign-in to the end, from the keyboard alone, with Orca
// listening: the program as an operator starts it, Orca started before it,
// both on the accessibility bus of this desktop. What Orca says (its speech
// log) holds the sign-in, a list's new item and the run's summary. Orca,
// speech-dispatcher and espeak-ng run with a home of their own and their
// sound going nowhere.
#include "search/tallies.h"
#include "tests/desktop/accessibility_bus.h"
#include "tests/desktop/x_fixture.h"
#include "tests/support/config_ini.h"
#include "tests/support/demo_portal_process.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

namespace {

using vex_test::manager;

constexpr int wait_ms = vex_test::x_wait_ms;

// What Orca has said so far, as far as its log has reached the file.
QString spoken_in(const QString& path)
{
    QFile log(path);
    if (!log.open(QIODevice::ReadOnly))
        return {};
    // A spoken text of several lines goes on in the lines indented under it.
    QString said;
    bool speaking = false;
    for (const QByteArray& line : log.readAll().split('\n')) {
        speaking = line.contains("SPEECH OUTPUT:") || (speaking && line.startsWith(' '));
        if (speaking)
            said += QString::fromUtf8(line) + u'\n';
    }
    return said;
}

// Orca on this process's display and accessibility bus, with a home of its
// own: no sound card, speech-dispatcher told to play to ALSA's null device.
class headless_orca {
  public:
    explicit headless_orca(const QProcessEnvironment& desktop)
    {
        if (QStandardPaths::findExecutable(QStringLiteral("orca")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("speech-dispatcher")).isEmpty() ||
            !home_.isValid() || !runtime_.isValid())
            return;
        QFile::setPermissions(runtime_.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QDir(home_.path()).mkpath(QStringLiteral(".config/speech-dispatcher"));
        write(QStringLiteral(".asoundrc"), "pcm.!default { type null }\n");
        write(QStringLiteral(".config/speech-dispatcher/speechd.conf"),
              "AudioOutputMethod \"alsa\"\nAudioALSADevice \"null\"\n");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(desktop);
        env.insert(QStringLiteral("HOME"), home_.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home_.filePath(QStringLiteral(".config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home_.filePath(QStringLiteral(".local/share")));
        orca_.setProcessEnvironment(env);
        orca_.setStandardOutputFile(QProcess::nullDevice());
        orca_.setStandardErrorFile(QProcess::nullDevice());
        orca_.start(QStringLiteral("orca"), {QStringLiteral("--debug-file=") + log_path()});
        started_ = orca_.waitForStarted(10000);
    }
    ~headless_orca() { stop(); }
    headless_orca(const headless_orca&) = delete;
    headless_orca& operator=(const headless_orca&) = delete;

    bool started() const { return started_; }
    qint64 pid() const { return orca_.processId(); }
    QString log_path() const { return home_.filePath(QStringLiteral("orca-debug.log")); }
    QString spoken() const { return spoken_in(log_path()); }
    // Ends Orca, which writes out the rest of its log, and the speech server
    // it started.
    void stop()
    {
        vex_test::end_process(orca_);
        const QDir pids(runtime_.filePath(QStringLiteral("speech-dispatcher/pid")));
        for (const QString& name : pids.entryList({QStringLiteral("*.pid")}, QDir::Files)) {
            QFile file(pids.filePath(name));
            if (file.open(QIODevice::ReadOnly)) {
                const qint64 pid = file.readAll().trimmed().toLongLong();
                if (pid > 1)
                    ::kill(pid_t(pid), SIGTERM);
            }
        }
    }

  private:
    void write(const QString& name, const QByteArray& text)
    {
        QFile file(home_.filePath(name));
        if (file.open(QIODevice::WriteOnly))
            file.write(text);
    }
    QTemporaryDir home_;
    QTemporaryDir runtime_;
    QProcess orca_;
    bool started_ = false;
};

// The program, started as an operator starts it, on this test's desktop.
class program_on_desktop {
  public:
    program_on_desktop(const QProcessEnvironment& desktop, const QString& portal_url)
    {
        // A copy of its own in a folder of its own keeps config.ini and runs.db there.
        const QString built = QStringLiteral(VEXMIRA_PROGRAM);
        const QString copy = folder_.filePath(QStringLiteral("vexmira"));
        if (!folder_.isValid() || !QFile::copy(built, copy) ||
            !vex_test::write_config_ini(folder_.path(), {portal_url, QStringLiteral("1")}))
            return;
        QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(desktop);
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(copy, {});
        started_ = process_.waitForStarted(10000);
    }
    ~program_on_desktop() { vex_test::end_process(process_); }
    bool started() const { return started_; }
    qint64 pid() const { return process_.processId(); }

  private:
    QTemporaryDir folder_;
    QProcess process_;
    bool started_ = false;
};

class ScreenReaderOnX : public vex_test::on_x_server {
  protected:
    // What the screen reader reads of the program now.
    QList<vex_test::atspi_object> tree(qint64 pid)
    {
        return vex_test::read_atspi_tree(pid, desktop);
    }
    // Waits until the program's tree has an object of `role` whose name holds
    // `name` (and, if given, in state `state`, or with that description).
    bool wait_for(qint64 pid, const QString& role, const QString& name, const QString& state = {},
                  const QString& description = {})
    {
        return QTest::qWaitFor(
            [&] {
                for (const vex_test::atspi_object& o : tree(pid))
                    if (o.role == role && o.name.contains(name) &&
                        (state.isEmpty() || o.states.contains(state)) &&
                        (description.isEmpty() || o.description == description))
                        return true;
                return false;
            },
            wait_ms);
    }
    QProcessEnvironment desktop;
};

TEST_F(ScreenReaderOnX, a_keyboard_run_is_told_from_the_sign_in_to_its_summary)
{
    use(manager::openbox);
    if (IsSkipped() || HasFatalFailure())
        return;
    vex_test::accessibility_bus bus;
    ASSERT_TRUE(bus.started()) << bus.error().toStdString();
    desktop = bus.environment();
    desktop.remove(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"));
    desktop.insert(QStringLiteral("DISPLAY"), x->display());
    // Orca first, as on a desktop where it runs before the program starts.
    headless_orca orca(desktop);
    if (!orca.started())
        GTEST_SKIP() << "needs orca and speech-dispatcher";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            QProcess reader;
            reader.setProcessEnvironment(desktop);
            reader.start(QStringLiteral("/usr/bin/python3"),
                         {QStringLiteral(VEXMIRA_SOURCE_DIR "/tests/desktop/atspi_tree.py"),
                          QString::number(orca.pid())});
            return reader.waitForFinished(20000) && reader.exitCode() == 0;
        },
        wait_ms))
        << "Orca never came on the accessibility bus";

    vex_test::demo_portal_process portal;
    ASSERT_TRUE(portal.started()) << portal.error().toStdString();
    program_on_desktop program(desktop, portal.base_url());
    ASSERT_TRUE(program.started());
    const qint64 pid = program.pid();
    const QString frame = QStringLiteral("frame");
    const QString button = QStringLiteral("push button");
    const QString list = QStringLiteral("combo box");
    const QString focused = QStringLiteral("focused");
    ASSERT_TRUE(wait_for(pid, button, QStringLiteral("登录"), focused));

    // 登录 with Return; the login window opens in the page.
    press("Return");
    ASSERT_TRUE(wait_for(pid, QStringLiteral("text"), QStringLiteral("手机号")));
    press("Tab");
    ASSERT_TRUE(wait_for(pid, QStringLiteral("text"), QStringLiteral("手机号"), focused));
    xdotool({QStringLiteral("type"), QStringLiteral("13800000000")});
    press("Tab");
    ASSERT_TRUE(wait_for(pid, QStringLiteral("password text"), QStringLiteral("密码"), focused));
    xdotool({QStringLiteral("type"), QStringLiteral("demo123")});
    press("Return");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const vex_test::demo_portal_request& r : portal.requests())
                if (r.path == "/ass/login" && r.method == "POST")
                    return true;
            return false;
        },
        wait_ms));
    ASSERT_TRUE(wait_for(pid, QStringLiteral("document web"), QString()));
    // Closed with Alt+F4; the session check finds the demo user.
    press("alt+F4");
    ASSERT_TRUE(wait_for(pid, QStringLiteral("panel"), QStringLiteral("演示操作员")));
    ASSERT_TRUE(wait_for(pid, frame, QStringLiteral("Vexmira V2.21"), QStringLiteral("active")));

    // 2024/1 to 2024/1 in periods of 7 days, with Tab and the arrows.
    const struct {
        const char16_t* list;
        int tabs;
        const char* key;
        int presses;
        const char16_t* chosen;
    } choices[] = {
        {u"起始年份", 1, "Down", 4, u"2024"},
        {u"结束年份", 2, "Up", 1, u"2024"},
        {u"天数/周期", 2, "Down", 1, u"7"},
    };
    for (const auto& c : choices) {
        const QString name = QString::fromUtf16(c.list);
        for (int i = 0; i < c.tabs; ++i)
            press("Tab");
        ASSERT_TRUE(wait_for(pid, list, name, focused)) << name.toStdString();
        for (int i = 0; i < c.presses; ++i)
            press(c.key);
        ASSERT_TRUE(wait_for(pid, list, name, focused, QString::fromUtf16(c.chosen)))
            << name.toStdString();
    }
    press("Tab");
    press("Tab");
    ASSERT_TRUE(wait_for(pid, button, QStringLiteral("一键检索"), focused));
    press("Return");
    // Six seconds between queries, as the program keeps them: five periods.
    ASSERT_TRUE(wait_for(pid, QStringLiteral("notification"), QStringLiteral("> 本次检索：")));
    QString summary;
    for (const vex_test::atspi_object& o : tree(pid))
        if (o.role == QLatin1String("notification"))
            for (const QString& line : o.name.split(u'\n'))
                if (line.startsWith(QStringLiteral("> 本次检索：")))
                    summary = line;
    ASSERT_FALSE(summary.isEmpty());

    // Orca writes its log a block at a time: a key it hears moves it on.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            press("shift");
            return orca.spoken().contains(summary);
        },
        wait_ms));
    press("Escape");
    orca.stop();
    const QString said = orca.spoken();
    for (const QString& expected :
         {QStringLiteral("Vexmira V2.21 frame"), QStringLiteral("已登录：演示操作员"),
          QStringLiteral("结束年份 combo box"), QStringLiteral("notification 2024"),
          search_end_text(), summary})
        EXPECT_TRUE(said.contains(expected)) << expected.toStdString() << "\n"
                                             << said.toStdString();
}

} // namespace
