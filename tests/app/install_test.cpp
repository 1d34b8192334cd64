// A staged install (DESTDIR) puts every file under the staging folder, in the
// GNUInstallDirs layout, and the desktop entry names no folder at all.
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The desktop entry, the icons and the metainfo file all carry this id in their names, and the
// entry's Icon line and the metainfo's launchable refer to it, so a change must reach all of them.
const QString app_id = QStringLiteral("org.vexmira.Vexmira");

// A file that cannot be opened reads as empty text, so a missing file shows up as a failed content
// check in the caller.
QString file_text(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

TEST(Install, a_staged_install_follows_the_desktop_layout_under_destdir)
{
    QTemporaryDir stage;
    ASSERT_TRUE(stage.isValid());
    // A prefix that does not exist, with a space and Chinese in it.
    const QString prefix = QStringLiteral("/vexmira-install-test-%1/工单 统计")
                               .arg(QCoreApplication::applicationPid());
    QProcess install;
    // Starts from the current environment and adds one variable, so the install tool still finds
    // what it needs.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DESTDIR"), stage.path());
    install.setProcessEnvironment(env);
    // The arguments go as a list without a shell, so the space in the prefix needs no quoting.
    install.start(QStringLiteral(VEXMIRA_CMAKE_COMMAND),
                  {QStringLiteral("--install"), QStringLiteral(VEXMIRA_BINARY_DIR),
                   QStringLiteral("--prefix"), prefix});
    // False on a timeout of two minutes and also when the program could not be started.
    ASSERT_TRUE(install.waitForFinished(120000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();
    // Sections 0 to 1 are the empty text before the leading slash and the first folder, so this
    // looks for /vexmira-install-test-N at the real root.
    EXPECT_FALSE(QFileInfo::exists(prefix.section(u'/', 0, 1))) << "written outside DESTDIR";

    // Plain joining is needed because the prefix is absolute; QDir::filePath would return it
    // unchanged and lose the staging folder.
    const QDir staged(stage.path() + prefix);
    EXPECT_TRUE(QFileInfo(staged.filePath(QStringLiteral("bin/vexmira"))).isExecutable());
    EXPECT_TRUE(
        QFileInfo(staged.filePath(QStringLiteral("lib/vexmira/demo-portal"))).isExecutable());
    EXPECT_EQ(QDir(staged.filePath(QStringLiteral("bin"))).entryList(QDir::Files),
              QStringList{QStringLiteral("vexmira")})
        << "only the program on the PATH";
    EXPECT_TRUE(QFileInfo::exists(staged.filePath(QStringLiteral("share/man/man1/vexmira.1.gz"))));

    const QString entry =
        file_text(staged.filePath(QStringLiteral("share/applications/%1.desktop").arg(app_id)));
    const QStringList lines = entry.split(u'\n', Qt::SkipEmptyParts);
    // Must stop here when the entry is missing or empty, since first() needs at least one line.
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.first(), QStringLiteral("[Desktop Entry]"));
    for (const QString& line :
         {QStringLiteral("Name=Vexmira"), QStringLiteral("Name[zh_CN]=Vexmira 工单统计"),
          QStringLiteral("Comment[zh_CN]=统计 ETC 客服门户上的工单数"),
          QStringLiteral("Exec=vexmira"), QStringLiteral("Icon=") + app_id})
        EXPECT_TRUE(lines.contains(line)) << line.toStdString();
    // Without a slash, the program is found through the PATH and the icon through the icon theme,
    // wherever the prefix lies.
    EXPECT_FALSE(entry.contains(u'/')) << "a path in the desktop entry";

    for (const int size : {48, 64, 128, 256}) {
        const QString icon = staged.filePath(
            QStringLiteral("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(app_id));
        // An image that is missing or unreadable has size 0 by 0, so one comparison covers both
        // presence and dimensions.
        EXPECT_EQ(QImage(icon).size(), QSize(size, size)) << icon.toStdString();
    }

    const QString metainfo =
        file_text(staged.filePath(QStringLiteral("share/metainfo/%1.metainfo.xml").arg(app_id)));
    EXPECT_TRUE(metainfo.contains(QStringLiteral("<id>%1</id>").arg(app_id)));
    EXPECT_TRUE(metainfo.contains(
        QStringLiteral("<launchable type=\"desktop-id\">%1.desktop</launchable>").arg(app_id)));
    // The tag is left open in the pattern so that further attributes, such as a date, may follow
    // the version.
    EXPECT_TRUE(metainfo.contains(
        QStringLiteral("<release version=\"%1\"").arg(QStringLiteral(VEXMIRA_VERSION))));

    // No user's file; the administrator's example is documentation.
    const QString example =
        staged.filePath(QStringLiteral("share/doc/vexmira/examples/config.ini"));
    EXPECT_TRUE(file_text(example).contains(QStringLiteral("[程序配置]")));
    // The walk starts at the staging folder and not at the prefix, so files put beside the prefix
    // are checked too.
    QDirIterator files(staged.path(), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (path == example)
            continue;
        const QString name = QFileInfo(path).fileName();
        EXPECT_NE(name, QStringLiteral("config.ini"));
        EXPECT_NE(name, QStringLiteral("runs.db"));
    }
}
