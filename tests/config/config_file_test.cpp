#include "config/config_file.h"

#include "platform/data_protection.h"
#include "platform/profile_file.h"
#include "tests/support/child_processes.h"
#include "tests/support/file_bytes.h"
#include "tests/support/password_waits.h"
#include "tests/support/private_tmpfs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QLockFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QString program_section = QStringLiteral("程序配置");
const QString user_section = QStringLiteral("用户配置");

using vex_test::read_bytes;
using vex_test::write_bytes;

// Password tests make key items, so they run only in the throw-away keyring
// session of scripts/with-keyring.
bool in_throw_away_keyring()
{
    return QDir::homePath().contains(QStringLiteral("/vexmira-keyring."));
}

// Test processes run side by side; two that make the user's first key at the
// same moment would each keep a different one, so the first is made under a lock.
bool make_password_key()
{
    QLockFile lock(QDir::home().filePath(QStringLiteral("vexmira-key.lock")));
    return lock.lock() &&
           vex_test::protect_and_wait(rg_data_protection(), QStringLiteral("first key"))
               .has_value();
}

class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString path() const { return config.config_path(); }
    void write_file(const QString& text) { write_bytes(path(), text.toUtf8()); }
    QString stored(const QString& section, const QString& key) const
    {
        return rg_profile_file::read_string(path(), section, key, QStringLiteral("<missing>"),
                                            1 << 20);
    }

    QTemporaryDir dir;
    rg_PeiZhiWenJian2 config{dir.path()};
};

TEST_F(ConfigFile, PathIsConfigIniInTheFolder)
{
    EXPECT_EQ(config.config_path(), dir.path() + QStringLiteral("/config.ini"));
    EXPECT_EQ(rg_PeiZhiWenJian2().config_path(),
              QCoreApplication::applicationDirPath() + QStringLiteral("/config.ini"));
}

struct ZoomWriteCase {
    const char* what;
    double value;
    const char* text;
};

void PrintTo(const ZoomWriteCase& c, std::ostream* os)
{
    *os << c.what;
}

class ZoomWrite : public ConfigFile, public ::testing::WithParamInterface<ZoomWriteCase> {};

TEST_P(ZoomWrite, StoresFifteenSignificantDigits)
{
    ASSERT_TRUE(config.write_zoom_factor(GetParam().value));
    EXPECT_EQ(stored(program_section, QStringLiteral("MB")), QString::fromLatin1(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(
    Values, ZoomWrite,
    ::testing::Values(
        ZoomWriteCase{"FloatNearestOnePointOne", static_cast<double>(1.1f), "1.10000002384186"},
        ZoomWriteCase{"One", 1.0, "1"}, ZoomWriteCase{"Half", 0.5, "0.5"},
        ZoomWriteCase{"Negative", -2.25, "-2.25"}, ZoomWriteCase{"HalfMillionth", 0.0000005, "0"},
        ZoomWriteCase{"NegativeHalfMillionth", -0.0000005, "0"},
        ZoomWriteCase{"MillionthIsStillZero", 0.000001, "0"},
        ZoomWriteCase{"SmallExponent", 0.0000011, "1.1E-06"},
        ZoomWriteCase{"SmallestWithoutExponent", 0.0001, "0.0001"},
        ZoomWriteCase{"BelowSmallestWithoutExponent", 0.00001234, "1.234E-05"},
        ZoomWriteCase{"LargeExponent", 1e20, "1E+20"},
        ZoomWriteCase{"LargestWithoutExponent", 123456789012345.0, "123456789012345"},
        ZoomWriteCase{"FifteenDigitsRounded", 1234567890123456.0, "1.23456789012346E+15"}));

struct ZoomReadCase {
    const char* what;
    const char* line; // nullptr: no "MB" key
    double value;
};

void PrintTo(const ZoomReadCase& c, std::ostream* os)
{
    *os << c.what;
}

class ZoomRead : public ConfigFile, public ::testing::WithParamInterface<ZoomReadCase> {};

TEST_P(ZoomRead, TakesTheLongestLeadingNumber)
{
    QString text = QStringLiteral("[程序配置]\nother=5\n");
    if (GetParam().line)
        text += QString::fromUtf8(GetParam().line) + u'\n';
    write_file(text);
    EXPECT_DOUBLE_EQ(config.read_zoom_factor(), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ZoomRead,
    ::testing::Values(
        ZoomReadCase{"MissingKey", nullptr, 0}, ZoomReadCase{"Empty", "MB=", 0},
        ZoomReadCase{"BlanksInFront", "MB=  1.25", 1.25},
        ZoomReadCase{"QuotedBlanksInFront", "MB=\"  1.25\"", 1.25},
        ZoomReadCase{"Letters", "MB=abc", 0}, ZoomReadCase{"NumberThenLetters", "MB=1.5abc", 1.5},
        ZoomReadCase{"CommaEndsTheNumber", "MB=1,5", 1}, ZoomReadCase{"Exponent", "MB=2E3", 2000},
        ZoomReadCase{"NegativeExponent", "mb=1.5e-2", 0.015},
        ZoomReadCase{"ExponentWithoutDigits", "MB=3e+", 3},
        ZoomReadCase{"SignsAndBareFraction", "MB=-.5", -0.5}, ZoomReadCase{"PlusSign", "MB=+2.", 2},
        ZoomReadCase{"PointAlone", "MB=.", 0}, ZoomReadCase{"HexIsNotDecimal", "MB=0x10", 0},
        ZoomReadCase{"InfinityIsNotDecimal", "MB=inf", 0}));

TEST_F(ConfigFile, NoFileGivesDefaultsAndTheFirstZoomWriteMakesIt)
{
    EXPECT_EQ(config.read_zoom_factor(), 0);
    EXPECT_EQ(config.read_user_name(), QString());
    EXPECT_EQ(vex_test::read_password_and_wait(config), QString());
    EXPECT_EQ(config.portal_base_url(), QStringLiteral("http://127.0.0.1:18080"));
    EXPECT_FALSE(QFile::exists(path()));

    ASSERT_TRUE(config.write_zoom_factor(1.5));
    EXPECT_EQ(read_bytes(path()), QByteArray("[程序配置]\r\nMB=1.5\r\n"));
    EXPECT_EQ(config.read_zoom_factor(), 1.5);
}

TEST_F(ConfigFile, NothingIsCachedBetweenCalls)
{
    write_file(QStringLiteral("[程序配置]\nMB=1\n[用户配置]\nuser=a\n"));
    EXPECT_EQ(config.read_zoom_factor(), 1);
    EXPECT_EQ(config.read_user_name(), QStringLiteral("a"));
    write_file(QStringLiteral("[程序配置]\nMB=2\nPortalUrl=http://x\n[用户配置]\nuser=b\n"));
    EXPECT_EQ(config.read_zoom_factor(), 2);
    EXPECT_EQ(config.read_user_name(), QStringLiteral("b"));
    EXPECT_EQ(config.portal_base_url(), QStringLiteral("http://x"));
}

QStringList config_warnings;

void keep_config_warning(QtMsgType, const QMessageLogContext& context, const QString& text)
{
    if (context.category && QByteArray(context.category) == "vexmira.config")
        config_warnings.append(text);
}

// A full disk: the zoom change is not remembered, config.ini stays byte for
// byte, and one line says why without any of the file's values.
TEST_F(ConfigFile, ZoomWriteOnAFullDiskFailsKeepsTheFileAndSaysWhy)
{
    const QString folder = dir.path();
    const QByteArray old_bytes = QStringLiteral("[程序配置]\r\nMB=1\r\n[用户配置]\r\n"
                                                "user=13800000000\r\nPassword=plain pw\r\n")
                                     .toUtf8();
    QString why_not;
    const std::optional<QVariantMap> findings = vex_test::run_on_private_tmpfs(
        folder, 64,
        [&] {
            QVariantMap result;
            const rg_PeiZhiWenJian2 config(folder);
            QFile old(config.config_path());
            if (!old.open(QIODevice::WriteOnly) || old.write(old_bytes) != old_bytes.size() ||
                !old.flush())
                return result;
            old.close();
            // Only this child process's rules and handler change.
            QLoggingCategory::setFilterRules(QStringLiteral("vexmira.config.warning=true"));
            qInstallMessageHandler(keep_config_warning);
            result[QStringLiteral("filled")] = vex_test::fill_file_system(folder, 0);
            result[QStringLiteral("written")] = config.write_zoom_factor(1.5);
            result[QStringLiteral("bytes")] = read_bytes(config.config_path());
            result[QStringLiteral("zoom")] = config.read_zoom_factor();
            result[QStringLiteral("warnings")] = config_warnings;
            return result;
        },
        &why_not);
    if (!findings)
        GTEST_SKIP() << why_not.toStdString();
    ASSERT_FALSE(findings->contains(QStringLiteral("child failed")));
    ASSERT_GT(findings->value(QStringLiteral("filled")).toInt(), 0);
    EXPECT_FALSE(findings->value(QStringLiteral("written")).toBool());
    EXPECT_EQ(findings->value(QStringLiteral("bytes")).toByteArray(), old_bytes);
    EXPECT_EQ(findings->value(QStringLiteral("zoom")).toDouble(), 1);
    const QStringList warnings = findings->value(QStringLiteral("warnings")).toStringList();
    ASSERT_EQ(warnings.size(), 1) << warnings.join(u'\n').toStdString();
    EXPECT_TRUE(warnings[0].contains(QLatin1String("MB"))) << warnings[0].toStdString();
    for (const char* value : {"1.5", "13800000000", "plain pw"})
        EXPECT_FALSE(warnings[0].contains(QLatin1String(value))) << warnings[0].toStdString();
}

TEST_F(ConfigFile, LongUserNameIsCutToItsFirst10239Characters)
{
    QString name;
    for (int i = 0; i < 10240; ++i)
        name += QChar(u'a' + i % 26);
    write_file(QStringLiteral("[用户配置]\nuser=") + name + u'\n');
    EXPECT_EQ(config.read_user_name(), name.left(10239));
}

struct PortalCase {
    const char* what;
    const char* line; // nullptr: no "PortalUrl" key
    const char* url;
};

void PrintTo(const PortalCase& c, std::ostream* os)
{
    *os << c.what;
}

class PortalUrl : public ConfigFile, public ::testing::WithParamInterface<PortalCase> {};

TEST_P(PortalUrl, DropsBlanksAndTrailingSlash)
{
    QString text = QStringLiteral("[程序配置]\nMB=1\n");
    if (GetParam().line)
        text += QString::fromUtf8(GetParam().line) + u'\n';
    write_file(text);
    EXPECT_EQ(config.portal_base_url(), QString::fromUtf8(GetParam().url));
}

INSTANTIATE_TEST_SUITE_P(
    Values, PortalUrl,
    ::testing::Values(
        PortalCase{"Missing", nullptr, default_portal_base_url},
        PortalCase{"Empty", "PortalUrl=", default_portal_base_url},
        PortalCase{"Blanks", "PortalUrl=\"   \"", default_portal_base_url},
        PortalCase{"SlashOnly", "PortalUrl=/", default_portal_base_url},
        PortalCase{"Plain", "PortalUrl=https://portal.example:8443", "https://portal.example:8443"},
        PortalCase{"TrailingSlash", "portalurl = https://portal.example/ ",
                   "https://portal.example"},
        PortalCase{"QuotedWithBlanks", "PortalUrl=\" http://10.0.0.5/ \"", "http://10.0.0.5"}));

struct CaFileCase {
    const char* what;
    const char* line;      // nullptr: no "CaFile" key
    const char* relative;  // the expected path below the config folder; nullptr: empty
    bool absolute = false; // `relative` is the whole expected path
};

void PrintTo(const CaFileCase& c, std::ostream* os)
{
    *os << c.what;
}

class CaFile : public ConfigFile, public ::testing::WithParamInterface<CaFileCase> {};

TEST_P(CaFile, IsAnAbsolutePathFromTheConfigFolder)
{
    QString text = QStringLiteral("[程序配置]\nPortalUrl=https://portal.example\n");
    if (GetParam().line)
        text += QString::fromUtf8(GetParam().line) + u'\n';
    write_file(text + QStringLiteral("[用户配置]\nCaFile=elsewhere.pem\n"));
    const QString expected =
        !GetParam().relative ? QString()
        : GetParam().absolute
            ? QString::fromUtf8(GetParam().relative)
            : QDir(dir.path()).absoluteFilePath(QString::fromUtf8(GetParam().relative));
    EXPECT_EQ(config.ca_file_path(), expected);
    EXPECT_EQ(config.portal_base_url(), QStringLiteral("https://portal.example"));
}

INSTANTIATE_TEST_SUITE_P(
    Values, CaFile,
    ::testing::Values(
        CaFileCase{"Missing", nullptr, nullptr}, CaFileCase{"Empty", "CaFile=", nullptr},
        CaFileCase{"Blanks", "CaFile=\"  \"", nullptr},
        CaFileCase{"Relative", "CaFile=ca.pem", "ca.pem"},
        CaFileCase{"RelativeInFolder", "cafile = certs/../tls/portal ca.pem ", "tls/portal ca.pem"},
        CaFileCase{"Absolute", "CaFile=/etc/portal/ca.pem", "/etc/portal/ca.pem", true},
        CaFileCase{"Quoted", "CaFile=\" /opt/ca.pem \"", "/opt/ca.pem", true}));

// A locale whose decimal mark is a comma, made for this test alone.
class CommaLocale : public ConfigFile {
  protected:
    void SetUp() override
    {
        ConfigFile::SetUp();
        ASSERT_TRUE(locales.isValid());
        const int made = QProcess::execute(QStringLiteral("localedef"),
                                           {QStringLiteral("-i"), QStringLiteral("de_DE"),
                                            QStringLiteral("-f"), QStringLiteral("UTF-8"),
                                            locales.filePath(QStringLiteral("de_DE.UTF-8"))});
        qputenv("LOCPATH", QFile::encodeName(locales.path()));
        if (made != 0 || !std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
            GTEST_SKIP() << "no comma-decimal locale could be made here";
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }
    void TearDown() override
    {
        std::setlocale(LC_NUMERIC, "C");
        QLocale::setDefault(QLocale::c());
        qunsetenv("LOCPATH");
    }

    QTemporaryDir locales;
};

TEST_F(CommaLocale, ZoomTextsStillUseAPoint)
{
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.15G", 1.5);
    ASSERT_STREQ(probe, "1,5") << "the locale is not in effect";

    ASSERT_TRUE(config.write_zoom_factor(1.25));
    ASSERT_TRUE(config.write_zoom_factor(1.5));
    EXPECT_EQ(stored(program_section, QStringLiteral("MB")), QStringLiteral("1.5"));
    write_file(QStringLiteral("[程序配置]\nMB=2.75\n"));
    EXPECT_EQ(config.read_zoom_factor(), 2.75);
    write_file(QStringLiteral("[程序配置]\nMB=2,75\n"));
    EXPECT_EQ(config.read_zoom_factor(), 2);
}

QByteArray gb18030(const QString& text)
{
    QStringEncoder encoder("GB18030");
    return encoder(text);
}

// config.ini as the Windows build and an operator leave it: Chinese ANSI code
// page, CR LF, comments, quotes, names in any case, other sections.
class WindowsMadeFile : public ConfigFile {
  protected:
    void SetUp() override
    {
        ConfigFile::SetUp();
        write_bytes(path(), gb18030(original));
    }

    QString current_text() const { return QStringDecoder("GB18030")(read_bytes(path())); }

    const QString original = QStringLiteral("; Vexmira 配置\r\n"
                                            "[程序配置]\r\n"
                                            "mb = \"1.5\"\r\n"
                                            "\r\n"
                                            "[其他节]\r\n"
                                            "Password=不是这个\r\n"
                                            "user=也不是\r\n"
                                            "[用户配置]\r\n"
                                            "; 操作员\r\n"
                                            "User = 张三\r\n"
                                            "PASSWORD = 'p@ss 密码'\r\n");
};

TEST_F(WindowsMadeFile, ReadsRightAndKeepsEveryOtherLineOnWrite)
{
    EXPECT_EQ(config.read_zoom_factor(), 1.5);
    EXPECT_EQ(config.read_user_name(), QStringLiteral("张三"));

    ASSERT_TRUE(config.write_zoom_factor(2));
    QString expected = original;
    expected.replace(QStringLiteral("mb = \"1.5\""), QStringLiteral("mb=2"));
    EXPECT_EQ(read_bytes(path()), gb18030(expected));
    EXPECT_EQ(config.read_zoom_factor(), 2);
}

TEST_F(WindowsMadeFile, PlainPasswordIsReplacedInItsOwnEncoding)
{
    if (!in_throw_away_keyring())
        GTEST_SKIP() << "needs the throw-away keyring: run under scripts/with-keyring";
    ASSERT_TRUE(make_password_key());
    EXPECT_EQ(vex_test::read_password_and_wait(config), QStringLiteral("p@ss 密码"));

    const QString sealed = stored(user_section, QStringLiteral("Password"));
    ASSERT_TRUE(rg_data_protection::is_protected(sealed)) << sealed.toStdString();
    QString expected = original;
    expected.replace(QStringLiteral("PASSWORD = 'p@ss 密码'"),
                     QStringLiteral("PASSWORD=") + sealed);
    EXPECT_EQ(read_bytes(path()), gb18030(expected));
    EXPECT_EQ(vex_test::read_password_and_wait(config), QStringLiteral("p@ss 密码"));
}

class Password : public ConfigFile {
  protected:
    void SetUp() override
    {
        ConfigFile::SetUp();
        if (!in_throw_away_keyring())
            GTEST_SKIP() << "needs the throw-away keyring: run under scripts/with-keyring";
        ASSERT_TRUE(make_password_key());
    }
};

TEST_F(Password, PlainValueIsReturnedAndReplacedByItsProtectedForm)
{
    write_file(QStringLiteral("[用户配置]\nuser=op\nPassword=s3cret!密码\n"));
    EXPECT_EQ(vex_test::read_password_and_wait(config), QStringLiteral("s3cret!密码"));

    const QByteArray bytes = read_bytes(path());
    EXPECT_FALSE(bytes.contains(QStringLiteral("s3cret!密码").toUtf8())) << bytes.toStdString();
    EXPECT_TRUE(rg_data_protection::is_protected(stored(user_section, QStringLiteral("Password"))));
    EXPECT_EQ(stored(user_section, QStringLiteral("user")), QStringLiteral("op"));

    EXPECT_EQ(vex_test::read_password_and_wait(config), QStringLiteral("s3cret!密码"));
    EXPECT_EQ(read_bytes(path()), bytes) << "a protected value is not written again";
}

TEST_F(Password, ProtectedValueThatCannotBeOpenedGivesEmptyAndStays)
{
    const std::optional<QString> foreign = vex_test::protect_and_wait(
        rg_data_protection(QStringLiteral("test-other-user")), QStringLiteral("pw"));
    ASSERT_TRUE(foreign);
    const QString values[] = {*foreign, foreign->left(foreign->size() - 3),
                              QStringLiteral("protected:v1:garbage")};
    for (const QString& value : values) {
        write_file(QStringLiteral("[用户配置]\nPassword=") + value + u'\n');
        EXPECT_EQ(vex_test::read_password_and_wait(config), QString()) << value.toStdString();
        EXPECT_EQ(stored(user_section, QStringLiteral("Password")), value);
    }
}

TEST_F(Password, PlainValueStaysWhenItsProtectedFormWouldBeTooLongToReadBack)
{
    const QString long_password(8000, u'p');
    write_file(QStringLiteral("[用户配置]\nPassword=") + long_password + u'\n');
    EXPECT_EQ(vex_test::read_password_and_wait(config), long_password);
    EXPECT_EQ(stored(user_section, QStringLiteral("Password")), long_password);
}

// Other instances at the same config.ini; they go when the test ends.
class other_instances : public vex_test::child_processes {
  public:
    other_instances() : child_processes(QStringLiteral(VEXMIRA_PASSWORD_PROBE)) {}

    // One that holds config.ini's lock until the test ends.
    ::testing::AssertionResult hold_lock(const QString& folder)
    {
        QProcess& holder = start({folder, QStringLiteral("hold")});
        if (!holder.waitForStarted(60000))
            return ::testing::AssertionFailure() << "the holder did not start";
        while (!holder.canReadLine()) {
            if (!holder.waitForReadyRead(60000))
                return ::testing::AssertionFailure() << "the holder never took the lock";
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(Password, LockHeldByAnotherInstanceLeavesThePlainValueAndStillGivesIt)
{
    write_file(QStringLiteral("[用户配置]\r\nuser=op\r\nPassword=plain pw\r\n"));
    const QByteArray before = read_bytes(path());
    other_instances others;
    ASSERT_TRUE(others.hold_lock(dir.path()));
    EXPECT_EQ(vex_test::read_password_and_wait(config), QStringLiteral("plain pw"));
    EXPECT_EQ(read_bytes(path()), before);
}

TEST_F(Password, SealingKeepsWhatOtherInstancesWriteMeanwhile)
{
    write_file(
        QStringLiteral("[程序配置]\r\nMB=0\r\n[用户配置]\r\nuser=op\r\nPassword=plain pw\r\n"));
    other_instances others;
    QList<QProcess*> writers;
    for (int i = 0; i < 2; ++i)
        writers.append(&others.start({dir.path(), QStringLiteral("zoom"), QStringLiteral("200")}));
    for (QProcess* writer : writers)
        ASSERT_TRUE(writer->waitForStarted(60000));
    EXPECT_EQ(vex_test::read_password_and_wait(config), QStringLiteral("plain pw"));
    for (QProcess* writer : writers) {
        // The wait for the keyring ran the event loop: a writer may be seen
        // finished already, and waitForFinished says false for one that is.
        ASSERT_TRUE(writer->state() == QProcess::NotRunning || writer->waitForFinished(-1));
        EXPECT_EQ(writer->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(writer->exitCode(), 0);
    }
    // No writer put the plain value back over its protected form.
    EXPECT_TRUE(rg_data_protection::is_protected(stored(user_section, QStringLiteral("Password"))));
    EXPECT_EQ(config.read_zoom_factor(), 200);
    EXPECT_EQ(stored(user_section, QStringLiteral("user")), QStringLiteral("op"));
    EXPECT_EQ(vex_test::read_password_and_wait(config), QStringLiteral("plain pw"));
}

TEST_F(Password, ProtectedFormThatAnotherInstanceWroteWhileTheKeyringWorkedIsKept)
{
    write_file(QStringLiteral("[用户配置]\r\nPassword=plain pw\r\n"));
    const std::optional<QString> theirs =
        vex_test::protect_and_wait(rg_data_protection(), QStringLiteral("plain pw"));
    ASSERT_TRUE(theirs);
    QObject receiver;
    QString filled = QStringLiteral("<not filled>");
    bool answered = false;
    ASSERT_TRUE(config.read_password_later(
        &receiver, [&](const QString& plain) { filled = plain; }, [&] { answered = true; }));
    EXPECT_EQ(filled, QStringLiteral("plain pw"));
    if (answered)
        GTEST_SKIP() << "the keyring answered before another instance could write";
    ASSERT_TRUE(
        rg_profile_file::write_string(path(), user_section, QStringLiteral("Password"), *theirs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered; }, 120000));
    EXPECT_EQ(stored(user_section, QStringLiteral("Password")), *theirs);
    EXPECT_EQ(vex_test::read_password_and_wait(config), QStringLiteral("plain pw"));
}

// A session bus that takes connections and never says a word.
class SilentBus {
  public:
    explicit SilentBus(const QString& socket_path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(socket_path);
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", name.constData());
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(fd_, 16) == 0;
    }
    ~SilentBus()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

enum class bus_kind { missing, silent };

struct NoServiceCase {
    const char* what;
    bus_kind bus;
    bool plain; // a plain value in the file, else a protected one
};

void PrintTo(const NoServiceCase& c, std::ostream* os)
{
    *os << c.what;
}

class WithoutSecretService : public ConfigFile,
                             public ::testing::WithParamInterface<NoServiceCase> {};

TEST_P(WithoutSecretService, ReadPasswordReturnsAndLeavesTheFile)
{
    const QString value = GetParam().plain
                              ? QStringLiteral("plain pw")
                              : QStringLiteral("protected:v1:") +
                                    QString::fromLatin1(QByteArray(48, '\x5a').toBase64());
    write_file(QStringLiteral("[用户配置]\nPassword=") + value + u'\n');
    const QByteArray before = read_bytes(path());

    const QString socket_path = dir.filePath(QStringLiteral("bus"));
    SilentBus silent(socket_path);
    ASSERT_TRUE(GetParam().bus == bus_kind::missing || silent.ok());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       GetParam().bus == bus_kind::silent
                           ? QStringLiteral("unix:path=") + socket_path
                           : QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("none")));
    QProcess probe;
    probe.setProcessEnvironment(environment);
    probe.start(QStringLiteral(VEXMIRA_PASSWORD_PROBE), {dir.path()});
    // Far beyond the bound: only a hang gets here.
    ASSERT_TRUE(probe.waitForFinished(30000)) << "reading the password hung";
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(probe.readAllStandardOutput()),
              GetParam().plain ? value : QString());
    EXPECT_EQ(read_bytes(path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Buses, WithoutSecretService,
    ::testing::Values(NoServiceCase{"NoBusPlain", bus_kind::missing, true},
                      NoServiceCase{"NoBusProtected", bus_kind::missing, false},
                      NoServiceCase{"SilentBusPlain", bus_kind::silent, true},
                      NoServiceCase{"SilentBusProtected", bus_kind::silent, false}));

} // namespace
