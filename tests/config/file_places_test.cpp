#include "config/file_places.h"

#include "config/config_file.h"
#include "tests/support/file_bytes.h"
#include "tests/support/password_waits.h"
#include "tests/support/private_tmpfs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <sys/mount.h>
#include <unistd.h>

namespace {

using vex_test::read_bytes;
using vex_test::write_bytes;

// Every place a folder of the test's own, none made yet but the program's.
class FilePlaces : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(root.isValid()); }

    QString folder(const char* name) const { return root.filePath(QString::fromLatin1(name)); }
    QString user_config() const { return folder("config/vexmira/config.ini"); }

    QTemporaryDir root;
    rg_file_places places{root.path(), folder("etc/vexmira/config.ini"), folder("config/vexmira"),
                          folder("data/vexmira")};
};

QByteArray ini(const char* text)
{
    return QByteArray(text).replace("\n", "\r\n");
}

int mode_of(const QString& path)
{
    return int(QFileInfo(path).permissions() &
               (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                QFile::ExeOther));
}

const int private_mode = int(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

std::vector<QString> config_lines;

void keep_config_line(QtMsgType, const QMessageLogContext& context, const QString& text)
{
    if (qstrcmp(context.category, "vexmira.config") == 0)
        config_lines.push_back(text);
}

// body runs with folder read-only: by its mode for a user, on a read-only
// mount for root, who writes anywhere else. What is in folder then is what
// prepare put there.
std::optional<QVariantMap> with_read_only_folder(const QString& folder,
                                                 const std::function<void()>& prepare,
                                                 const std::function<QVariantMap()>& body,
                                                 QString* why_not)
{
    if (::geteuid() != 0) {
        prepare();
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
        QVariantMap findings = body();
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return findings;
    }
    return vex_test::run_on_private_tmpfs(
        folder, 64,
        [&] {
            prepare();
            if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs",
                        MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                return QVariantMap{
                    {QStringLiteral("child failed"), QString::fromLocal8Bit(std::strerror(errno))}};
            return body();
        },
        why_not);
}

} // namespace

TEST_F(FilePlaces, AWritableProgramFolderHoldsBothFilesAndNothingElseIsRead)
{
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("etc/vexmira")));
    write_bytes(places.admin_config_path,
                ini("[程序配置]\nPortalUrl=https://admin.example\nMB=2\n"));
    const rg_PeiZhiWenJian2 config(places);
    EXPECT_EQ(config.config_path(), root.filePath(QStringLiteral("config.ini")));
    EXPECT_EQ(config.journal_folder(), root.path());
    EXPECT_EQ(config.portal_base_url(), QString::fromLatin1(default_portal_base_url));
    EXPECT_EQ(config.read_zoom_factor(), 0);
    EXPECT_TRUE(config.write_zoom_factor(1.25));
    EXPECT_TRUE(QFileInfo::exists(root.filePath(QStringLiteral("config.ini"))));
    EXPECT_FALSE(QFileInfo::exists(folder("config")));
    EXPECT_FALSE(QFileInfo::exists(folder("data")));
    // The folder given alone is the program's folder, as before.
    EXPECT_EQ(rg_PeiZhiWenJian2(root.path()).config_path(), config.config_path());
}

TEST_F(FilePlaces, AReadOnlyProgramFolderSendsTheFilesToPrivateUserFolders)
{
    const QString program = folder("program");
    ASSERT_TRUE(QDir(root.path()).mkdir(QStringLiteral("program")));
    places.program_folder = program;
    const QByteArray beside = ini("[程序配置]\nPortalUrl=https://beside.example\n");
    QString why_not;
    const std::optional<QVariantMap> findings = with_read_only_folder(
        program, [&] { write_bytes(program + QStringLiteral("/config.ini"), beside); },
        [&] {
            const rg_PeiZhiWenJian2 config(places);
            return QVariantMap{
                {QStringLiteral("config"), config.config_path()},
                {QStringLiteral("url"), config.portal_base_url()},
                {QStringLiteral("written"), config.write_zoom_factor(1.5)},
                {QStringLiteral("zoom"), config.read_zoom_factor()},
                {QStringLiteral("journal"), config.journal_folder()},
                {QStringLiteral("beside"), read_bytes(program + QStringLiteral("/config.ini"))},
            };
        },
        &why_not);
    if (!findings)
        GTEST_SKIP() << why_not.toStdString();
    ASSERT_FALSE(findings->contains(QStringLiteral("child failed")))
        << findings->value(QStringLiteral("child failed")).toString().toStdString();
    EXPECT_EQ(findings->value(QStringLiteral("config")).toString(), user_config());
    EXPECT_EQ(findings->value(QStringLiteral("url")).toString(),
              QString::fromLatin1(default_portal_base_url));
    EXPECT_TRUE(findings->value(QStringLiteral("written")).toBool());
    EXPECT_EQ(findings->value(QStringLiteral("zoom")).toDouble(), 1.5);
    EXPECT_EQ(findings->value(QStringLiteral("journal")).toString(), folder("data/vexmira"));
    EXPECT_EQ(findings->value(QStringLiteral("beside")).toByteArray(), beside);
    EXPECT_EQ(read_bytes(user_config()), ini("[程序配置]\nMB=1.5\n"));
    for (const char* made : {"config", "config/vexmira", "data", "data/vexmira"})
        EXPECT_EQ(mode_of(folder(made)), private_mode) << made;
    EXPECT_FALSE(QFileInfo::exists(folder("etc"))) << "the administrator's file is only read";
}

TEST_F(FilePlaces, TheUsersFileOverridesTheAdministratorsKeyByKeyAndHoldsTheOnlyPassword)
{
    places.program_folder = folder("missing"); // not a folder to write to either
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("etc/vexmira")));
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("config/vexmira")));
    const QByteArray admin =
        ini("[程序配置]\nPortalUrl=https://admin.example\nCaFile=admin-ca.pem\n"
            "MB=2\n[用户配置]\nuser=13900000000\nPassword=admin secret\n");
    write_bytes(places.admin_config_path, admin);
    write_bytes(user_config(), ini("[程序配置]\nPortalUrl=https://own.example\n"));

    config_lines.clear();
    QLoggingCategory::setFilterRules(QStringLiteral("vexmira.config=true"));
    const QtMessageHandler before = qInstallMessageHandler(keep_config_line);
    const rg_PeiZhiWenJian2 config(places);
    EXPECT_EQ(config.portal_base_url(), QStringLiteral("https://own.example"));
    EXPECT_EQ(config.ca_file_path(), folder("etc/vexmira/admin-ca.pem"));
    EXPECT_EQ(config.read_zoom_factor(), 2);
    EXPECT_EQ(config.read_user_name(), QString());
    EXPECT_FALSE(config.has_password());
    EXPECT_EQ(vex_test::read_password_and_wait(config), QString());

    EXPECT_TRUE(config.write_zoom_factor(3));
    EXPECT_EQ(config.read_zoom_factor(), 3);
    EXPECT_EQ(read_bytes(user_config()), ini("[程序配置]\nPortalUrl=https://own.example\nMB=3\n"));
    EXPECT_EQ(read_bytes(places.admin_config_path), admin);
    qInstallMessageHandler(before);
    QLoggingCategory::setFilterRules(QString());

    // Said once for all those calls: the files, and the keys not taken.
    ASSERT_EQ(config_lines.size(), 2u);
    EXPECT_TRUE(config_lines[0].contains(user_config())) << config_lines[0].toStdString();
    EXPECT_TRUE(config_lines[0].contains(places.admin_config_path))
        << config_lines[0].toStdString();
    EXPECT_TRUE(config_lines[0].contains(folder("data/vexmira/runs.db")))
        << config_lines[0].toStdString();
    EXPECT_TRUE(config_lines[1].contains(QStringLiteral("用户配置/Password")))
        << config_lines[1].toStdString();
    EXPECT_TRUE(config_lines[1].contains(QStringLiteral("ignored")))
        << config_lines[1].toStdString();
    for (const std::string& line : {config_lines[0].toStdString(), config_lines[1].toStdString()})
        for (const char* secret : {"admin secret", "13900000000"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// An administrator's file that is there but gives nothing speaks, in the
// window's log line and in the vexmira.config line; a missing one and one
// that gives "程序配置" stay silent.
TEST_F(FilePlaces, AnAdministratorsFileThatGivesNothingSaysSo)
{
    places.program_folder = folder("missing");
    const QString default_used =
        QStringLiteral("：使用默认门户地址 ") + QString::fromLatin1(default_portal_base_url);
    enum class make { nothing, folder, unreadable, bytes };
    const struct {
        const char* name;
        make what;
        QByteArray bytes;
        const char16_t* fault; // empty: silent
        const char* note;      // in the vexmira.config line
    } cases[] = {
        {"missing", make::nothing, {}, u"", "(not there)"},
        {"a folder in its place", make::folder, {}, u"无法读取", "cannot be read"},
        {"no permission to read it", make::unreadable, ini("[程序配置]\nPortalUrl=https://a.b\n"),
         u"无法读取", "cannot be read"},
        {"empty", make::bytes, {}, u"中没有 [程序配置]", "no section 程序配置"},
        {"comments only", make::bytes, ini("; [程序配置]\n; PortalUrl=https://a.b\n"),
         u"中没有 [程序配置]", "no section 程序配置"},
        {"another section only", make::bytes, ini("[程序]\nPortalUrl=https://a.b\n"),
         u"中没有 [程序配置]", "no section 程序配置"},
        {"the users' section only", make::bytes, ini("[用户配置]\nuser=1\n"), u"中没有 [程序配置]",
         "no section 程序配置"},
        {"its section", make::bytes, ini("[程序配置]\nMB=2\n"), u"", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A place of its own each time: the files in use are told once.
        const QString etc = QStringLiteral("etc%1/vexmira").arg(++n);
        places.admin_config_path = root.filePath(etc + QStringLiteral("/config.ini"));
        if (c.what != make::nothing)
            ASSERT_TRUE(QDir(root.path()).mkpath(etc));
        if (c.what == make::folder)
            ASSERT_TRUE(QDir().mkdir(places.admin_config_path));
        if (c.what == make::bytes || c.what == make::unreadable)
            write_bytes(places.admin_config_path, c.bytes);
        if (c.what == make::unreadable) {
            if (::geteuid() == 0)
                continue; // root reads a file of any mode
            QFile::setPermissions(places.admin_config_path, {});
        }
        config_lines.clear();
        QLoggingCategory::setFilterRules(QStringLiteral("vexmira.config=true"));
        const QtMessageHandler before = qInstallMessageHandler(keep_config_line);
        const rg_PeiZhiWenJian2 config(places);
        const QString line = config.admin_config_line();
        qInstallMessageHandler(before);
        QLoggingCategory::setFilterRules(QString());

        const QString fault = QString::fromUtf16(c.fault);
        EXPECT_EQ(line, fault.isEmpty()
                            ? QString()
                            : QStringLiteral("> 管理员配置 ") + places.admin_config_path + u' ' +
                                  fault + default_used);
        ASSERT_FALSE(config_lines.empty());
        EXPECT_TRUE(config_lines[0].contains(places.admin_config_path))
            << config_lines[0].toStdString();
        EXPECT_TRUE(config_lines[0].contains(QString::fromUtf8(c.note)))
            << config_lines[0].toStdString();
        EXPECT_EQ(config.portal_base_url(), QString::fromLatin1(default_portal_base_url));
    }
    // The user's own PortalUrl is what the line names then.
    write_bytes(places.admin_config_path, QByteArray());
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("config/vexmira")));
    write_bytes(user_config(), ini("[程序配置]\nPortalUrl=https://own.example\n"));
    EXPECT_EQ(rg_PeiZhiWenJian2(places).admin_config_line(),
              QStringLiteral("> 管理员配置 %1 中没有 [程序配置]：门户地址取自 %2")
                  .arg(places.admin_config_path, user_config()));
}

// The example the package ships, put in place as it says, gives its portal
// and nothing to complain of.
TEST_F(FilePlaces, TheShippedExampleGivesItsPortal)
{
    places.program_folder = folder("missing");
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("etc/vexmira")));
    write_bytes(places.admin_config_path, read_bytes(QStringLiteral(VEXMIRA_EXAMPLE_CONFIG)));
    const rg_PeiZhiWenJian2 config(places);
    EXPECT_EQ(config.portal_base_url(), QStringLiteral("https://portal.example.gov:8443"));
    EXPECT_EQ(config.ca_file_path(), QString());
    EXPECT_EQ(config.read_zoom_factor(), 0);
    EXPECT_EQ(config.admin_config_line(), QString());
}

// The folder the build installs into belongs to the system, even for root, who
// could write there.
TEST_F(FilePlaces, TheInstallFolderIsNeverTheProgramsOwn)
{
    places.program_folder = QStringLiteral(VEXMIRA_INSTALL_BINDIR);
    const rg_PeiZhiWenJian2 config(places);
    EXPECT_EQ(config.config_path(), user_config());
    EXPECT_EQ(config.journal_folder(), folder("data/vexmira"));
    EXPECT_FALSE(QFileInfo::exists(places.program_folder + QStringLiteral("/config.ini")));
}
