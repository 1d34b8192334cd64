// The package's history: the changelog and the AppStream releases are made
// from one list of versions, for the distribution the package is built for,
// and the build stops on a list that does not hold together.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const char maintainer[] = "Vexmira developers <developers@vexmira.org>";

struct made {
    int exit_code = -1;
    QString errors;
    QString changelog;
    QString releases;
};

QString text_of(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The list's files, made by the build's own script.
made make_history(const QByteArray& list, const char* version, const char* distribution)
{
    QTemporaryDir folder;
    if (!folder.isValid())
        return {};
    QFile file(folder.filePath(QStringLiteral("releases.txt")));
    if (!file.open(QIODevice::WriteOnly) || file.write(list) != list.size())
        return {};
    file.close();
    QProcess cmake;
    cmake.start(QStringLiteral(VEXMIRA_CMAKE_COMMAND),
                {QStringLiteral("-DLIST=") + file.fileName(),
                 QStringLiteral("-DVERSION=") + QString::fromLatin1(version),
                 QStringLiteral("-DDISTRIBUTION=") + QString::fromLatin1(distribution),
                 QStringLiteral("-DMAINTAINER=") + QString::fromLatin1(maintainer),
                 QStringLiteral("-DOUT=") + folder.path(), QStringLiteral("-P"),
                 QStringLiteral(VEXMIRA_RELEASES_SCRIPT)});
    if (!cmake.waitForFinished(60000))
        return {};
    return {cmake.exitCode(), QString::fromUtf8(cmake.readAllStandardError()),
            text_of(folder.filePath(QStringLiteral("changelog"))),
            text_of(folder.filePath(QStringLiteral("releases.xml")))};
}

const QByteArray three_versions = "# the project's releases\n"
                                  "2.23 2027-03-01\n"
                                  "  * Month labels & a mark for failed months.\n"
                                  "\n"
                                  "2.22 2026-12-31\n"
                                  "  * One change,\n"
                                  "    over two lines.\n"
                                  "  * <Another>.\n"
                                  "2.9 2024-02-29\n"
                                  "  * The first.\n";

} // namespace

TEST(PackageHistory, the_changelog_and_the_releases_come_from_one_list)
{
    const made h = make_history(three_versions, "2.23", "bookworm");
    ASSERT_EQ(h.exit_code, 0) << h.errors.toStdString();
    EXPECT_EQ(
        h.changelog,
        QStringLiteral(
            "vexmira (2.23) bookworm; urgency=medium\n\n"
            "  * Month labels & a mark for failed months.\n\n"
            " -- Vexmira developers <developers@vexmira.org>  Mon, 01 Mar 2027 00:00:00 +0000\n"
            "\n"
            "vexmira (2.22) bookworm; urgency=medium\n\n"
            "  * One change,\n    over two lines.\n  * <Another>.\n\n"
            " -- Vexmira developers <developers@vexmira.org>  Thu, 31 Dec 2026 00:00:00 +0000\n"
            "\n"
            "vexmira (2.9) bookworm; urgency=medium\n\n"
            "  * The first.\n\n"
            " -- Vexmira developers <developers@vexmira.org>  Thu, 29 Feb 2024 00:00:00 +0000\n"));
    EXPECT_EQ(h.releases,
              QStringLiteral("    <release version=\"2.23\" date=\"2027-03-01\">\n"
                             "      <description>\n        <ul>\n"
                             "          <li>Month labels &amp; a mark for failed months.</li>\n"
                             "        </ul>\n      </description>\n    </release>\n"
                             "    <release version=\"2.22\" date=\"2026-12-31\">\n"
                             "      <description>\n        <ul>\n"
                             "          <li>One change, over two lines.</li>\n"
                             "          <li>&lt;Another&gt;.</li>\n"
                             "        </ul>\n      </description>\n    </release>\n"
                             "    <release version=\"2.9\" date=\"2024-02-29\">\n"
                             "      <description>\n        <ul>\n"
                             "          <li>The first.</li>\n"
                             "        </ul>\n      </description>\n    </release>\n"));
}

TEST(PackageHistory, a_list_that_does_not_hold_together_stops_the_build)
{
    const struct {
        const char* what;
        QByteArray list;
        const char* version;
        const char* said;
    } cases[] = {
        {"a version without its entry", three_versions, "2.24", "a new version begins with"},
        {"older first", "2.9 2024-02-29\n  * a\n2.22 2026-12-31\n  * b\n", "2.9", "newest first"},
        {"dated later than the one after it", "2.22 2024-02-29\n  * a\n2.9 2026-12-31\n  * b\n",
         "2.22", "dated after"},
        {"no change", "2.22 2026-12-31\n2.9 2024-02-29\n  * b\n", "2.22", "names no change"},
        {"no such month", "2.22 2026-13-01\n  * a\n", "2.22", "no such date"},
        {"a change before a version", "  * a\n2.22 2026-12-31\n  * b\n", "2.22",
         "a change before any version"},
        {"a stray line", "2.22 2026-12-31\n  * a\nnonsense\n", "2.22", "not a version"},
        {"empty", "# nothing\n", "2.22", "no version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const made h = make_history(c.list, c.version, "bookworm");
        EXPECT_NE(h.exit_code, 0);
        EXPECT_TRUE(h.errors.contains(QLatin1String(c.said))) << h.errors.toStdString();
    }
}

// The build's own changelog: this version first, for the distribution it is
// built for, and every version of the list in it.
TEST(PackageHistory, the_build_names_its_version_and_distribution)
{
    const QString changelog =
        text_of(QStringLiteral(VEXMIRA_BINARY_DIR) + QStringLiteral("/packaging/changelog"));
    EXPECT_TRUE(changelog.startsWith(
        QStringLiteral("vexmira (%1) %2; urgency=medium\n")
            .arg(QStringLiteral(VEXMIRA_VERSION), QStringLiteral(VEXMIRA_DISTRIBUTION))))
        << changelog.toStdString();
    EXPECT_NE(QStringLiteral(VEXMIRA_DISTRIBUTION), QStringLiteral("unstable"));
    const QString metainfo = text_of(QStringLiteral(VEXMIRA_BINARY_DIR) +
                                     QStringLiteral("/share/org.vexmira.Vexmira.metainfo.xml"));
    for (const QString& line : text_of(QStringLiteral(VEXMIRA_RELEASES_LIST)).split(u'\n')) {
        if (line.isEmpty() || !line[0].isDigit())
            continue;
        const QString version = line.section(u' ', 0, 0);
        const QString date = line.section(u' ', 1, 1);
        EXPECT_TRUE(changelog.contains(QStringLiteral("vexmira (%1) ").arg(version)))
            << line.toStdString();
        EXPECT_TRUE(metainfo.contains(
            QStringLiteral("<release version=\"%1\" date=\"%2\">").arg(version, date)))
            << line.toStdString();
    }
}
