// A staged install (DESTDIR) puts every file, the desktop entry too, under the
// staging folder, and the entry names the final folder.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QStringList entry_lines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

} // namespace

TEST(Install, a_staged_install_keeps_everything_under_destdir)
{
    QTemporaryDir stage;
    ASSERT_TRUE(stage.isValid());
    // A prefix that does not exist, with a space and Chinese in it.
    const QString prefix = QStringLiteral("/vexmira-install-test-%1/工单 统计")
                               .arg(QCoreApplication::applicationPid());
    QProcess install;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DESTDIR"), stage.path());
    install.setProcessEnvironment(env);
    install.start(QStringLiteral(VEXMIRA_CMAKE_COMMAND),
                  {QStringLiteral("--install"), QStringLiteral(VEXMIRA_BINARY_DIR),
                   QStringLiteral("--prefix"), prefix});
    ASSERT_TRUE(install.waitForFinished(120000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();

    const QString staged = stage.path() + prefix;
    EXPECT_TRUE(QFileInfo(staged + QStringLiteral("/vexmira")).isExecutable());
    EXPECT_TRUE(QFileInfo::exists(staged + QStringLiteral("/vexmira.png")));
    EXPECT_FALSE(QFileInfo::exists(prefix.section(u'/', 0, 1))) << "written outside DESTDIR";

    const QStringList lines = entry_lines(staged + QStringLiteral("/vexmira.desktop"));
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.first(), QStringLiteral("[Desktop Entry]"));
    const QStringList wanted = {
        QStringLiteral("Name=Vexmira"),
        QStringLiteral("Name[zh_CN]=Vexmira 工单统计"),
        QStringLiteral("Comment[zh_CN]=统计 ETC 客服门户上的工单数"),
        QStringLiteral("Exec=\"%1/vexmira\"").arg(prefix),
        QStringLiteral("Icon=%1/vexmira.png").arg(prefix),
        QStringLiteral("Path=%1").arg(prefix),
    };
    for (const QString& line : wanted)
        EXPECT_TRUE(lines.contains(line)) << line.toStdString();
}
