// --help and --version answer without a display; nothing else is read.
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace {

struct command_line_case {
    const char* what;
    QStringList arguments;
    int exit_code;
    QString output_start; // of standard output
};

} // namespace

TEST(CommandLine, help_and_version_need_no_display)
{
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
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    for (const command_line_case& c : cases) {
        SCOPED_TRACE(c.what);
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(VEXMIRA_PROGRAM), c.arguments);
        ASSERT_TRUE(program.waitForFinished(120000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), c.exit_code);
        const QString output = QString::fromUtf8(program.readAllStandardOutput());
        EXPECT_TRUE(output.startsWith(c.output_start)) << output.toStdString();
        if (c.output_start.startsWith(QStringLiteral("Usage")))
            for (const char* option : {"--help", "--version"})
                EXPECT_TRUE(output.contains(QLatin1String(option))) << option;
    }
}

// Any other argument is left alone: the program goes on to open its windows,
// which without a display it cannot.
TEST(CommandLine, other_arguments_are_ignored)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(VEXMIRA_PROGRAM),
                  {QStringLiteral("--bogus"), QStringLiteral("x")});
    ASSERT_TRUE(program.waitForFinished(120000));
    const QString errors = QString::fromUtf8(program.readAllStandardError());
    EXPECT_TRUE(errors.contains(QStringLiteral("could not connect to display")))
        << errors.toStdString();
    EXPECT_FALSE(errors.contains(QStringLiteral("Unknown option"))) << errors.toStdString();
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
}
