// --help and --version answer without a display; nothing else is read.
#include "app/startup.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace {

// One start of the program with its arguments, and the exit code and beginning of output it must
// give.
struct command_line_case {
    const char* what;
    QStringList arguments;
    int exit_code;
    QString output_start; // of standard output
};

} // namespace

TEST(CommandLine, help_and_version_need_no_display)
{
    // The line end belongs to the expected text, so anything printed after the version on the same
    // line fails the comparison.
    const QString version_line =
        QStringLiteral("vexmira %1\n").arg(QStringLiteral(VEXMIRA_VERSION));
    const command_line_case cases[] = {
        {"--version", {QStringLiteral("--version")}, 0, version_line},
        {"-v", {QStringLiteral("-v")}, 0, version_line},
        {"--version after an unknown option",
         {QStringLiteral("--bogus"), QStringLiteral("--version")},
         0,
         version_line},
        {"--help", {QStringLiteral("--help")}, 0, QStringLiteral("Usage: ")},
        {"-h", {QStringLiteral("-h")}, 0, QStringLiteral("Usage: ")},
    };
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Taken out of a copy that only the started program gets; the test's own environment stays as
    // it is. Without this, a display on the machine running the tests would hide a program that
    // needs one.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    for (const command_line_case& c : cases) {
        SCOPED_TRACE(c.what);
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(VEXMIRA_PROGRAM), c.arguments);
        // Waits up to two minutes. The result is false also when the program could not be started,
        // and then there is no exit code worth reading.
        ASSERT_TRUE(program.waitForFinished(120000));
        // Checked apart from the code, because the exit code means nothing after a crash.
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), c.exit_code);
        const QString output = QString::fromUtf8(program.readAllStandardOutput());
        EXPECT_TRUE(output.startsWith(c.output_start)) << output.toStdString();
        // Only the help cases get here; their text must name both options, wherever they stand in
        // it.
        if (c.output_start.startsWith(QStringLiteral("Usage")))
            for (const char* option : {"--help", "--version"})
                EXPECT_TRUE(output.contains(QLatin1String(option))) << option;
    }
}

// Without a display, and with no platform asked for that needs none, the
// program says so in one line and ends with 1 before Qt's platform plugin
// aborts; any other argument is left alone.
TEST(CommandLine, without_a_display_one_line_and_exit_1)
{
    // "xcb" and "wayland;xcb" each need a display, and an empty platform has to count the same as
    // an unset one.
    const struct {
        const char* what;
        QStringList arguments;
        const char* platform; // QT_QPA_PLATFORM; null: unset
    } cases[] = {
        {"no arguments", {}, nullptr},
        {"an unknown option", {QStringLiteral("--bogus"), QStringLiteral("x")}, nullptr},
        {"the X platform named", {}, "xcb"},
        {"Wayland, then X", {}, "wayland;xcb"},
        {"an empty platform", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        // Tests the pointer and not the text: null leaves the variable unset, while "" puts it in
        // the environment with an empty value. These are two different cases.
        if (c.platform)
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QString::fromLatin1(c.platform));
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(VEXMIRA_PROGRAM), c.arguments);
        ASSERT_TRUE(program.waitForFinished(120000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 1);
        const QString errors = QString::fromUtf8(program.readAllStandardError());
        EXPECT_TRUE(errors.startsWith(QStringLiteral("vexmira: no display (neither DISPLAY nor "
                                                     "WAYLAND_DISPLAY is set)")))
            << errors.toStdString();
        // One line end means that the message is the whole of the error output; a further line,
        // such as one from Qt's platform plugin, would make it two.
        EXPECT_EQ(errors.count(u'\n'), 1) << errors.toStdString();
        EXPECT_TRUE(errors.contains(QStringLiteral("xvfb-run"))) << errors.toStdString();
        EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
    }
}

// Which environments the program can open its windows in.
TEST(CommandLine, a_display_is_missing_only_where_the_platform_needs_one)
{
    // The three texts are the display, the Wayland display and the platform. With neither display
    // set, one platform in the list that needs none is enough, as in "xcb;offscreen". What follows
    // a colon is not part of the name, and the name must match whole: "offscreenx" does not count.
    const struct {
        rg_display_environment environment;
        bool missing;
    } cases[] = {
        {{"", "", ""}, true},
        {{"", "", "xcb"}, true},
        {{"", "", "wayland;xcb"}, true},
        {{":0", "", ""}, false},
        {{"", "wayland-0", ""}, false},
        {{"", "", "offscreen"}, false},
        {{"", "", "minimal"}, false},
        {{"", "", "vnc:size=800x600"}, false},
        {{"", "", "xcb;offscreen"}, false},
        {{"", "", "offscreenx"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment.display.toStdString() + " | " +
                     c.environment.wayland_display.toStdString() + " | " +
                     c.environment.platform.toStdString());
        EXPECT_EQ(display_missing(c.environment), c.missing);
    }
    // "-platform" among the arguments speaks over the variable.
    char program[] = "vexmira";
    // Arrays and not pointers to literals, since argv holds pointers to writable characters.
    char option[] = "-platform";
    char name[] = "offscreen";
    char* argv[] = {program, option, name, nullptr};
    const QByteArray was = qgetenv("QT_QPA_PLATFORM");
    // Differs from the argument's value on purpose, so each result below shows which of the two
    // sources it came from.
    qputenv("QT_QPA_PLATFORM", "xcb");
    EXPECT_EQ(display_environment(3, argv).platform, QByteArray("offscreen"));
    // The array is the same, but a count of 1 ends it after the program's name. The option is then
    // not seen, and the variable decides.
    EXPECT_EQ(display_environment(1, argv).platform, QByteArray("xcb"));
    qputenv("QT_QPA_PLATFORM", was);
}
