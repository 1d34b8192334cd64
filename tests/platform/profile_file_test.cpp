#include "platform/profile_file.h"
#include "tests/support/file_bytes.h"

#include <QDir>
#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vex_test::read_bytes;
using vex_test::write_bytes;

QByteArray utf16le_with_bom(const QString& text)
{
    return QByteArray("\xFF\xFE") + QStringEncoder(QStringEncoder::Utf16LE)(text);
}

QByteArray gb18030(const QString& text)
{
    QStringEncoder encoder("GB18030");
    return encoder(text);
}

class ProfileFileTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path() const { return dir.filePath(QStringLiteral("config.ini")); }

    QTemporaryDir dir;
};

struct ReadCase {
    const char* what;
    const char* file; // UTF-8
    const char* section;
    const char* key;
    const char* expected; // nullptr: the default comes back
};

void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.what;
}

class ProfileRead : public ProfileFileTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ProfileRead, FindsValuesTheWayWindowsDoes)
{
    const ReadCase& c = GetParam();
    write_bytes(path(), QByteArray(c.file));
    const QString value =
        rg_profile_file::read_string(path(), QString::fromUtf8(c.section), QString::fromUtf8(c.key),
                                     QStringLiteral("<default>"), 10240);
    EXPECT_EQ(value, c.expected ? QString::fromUtf8(c.expected) : QStringLiteral("<default>"));
}

INSTANTIATE_TEST_SUITE_P(
    Semantics, ProfileRead,
    ::testing::Values(
        ReadCase{"Plain", "[a]\nk=v\n", "a", "k", "v"},
        ReadCase{"SectionCaseIgnored", "[Abc]\nk=v\n", "aBC", "k", "v"},
        ReadCase{"KeyCaseIgnored", "[a]\nPassWord=v\n", "a", "PASSWORD", "v"},
        ReadCase{"OnlyAsciiCaseIgnored", "[a]\n\xC3\x84=v\n", "a", "\xC3\xA4", nullptr},
        ReadCase{"BlanksTrimmed", "  [ a ]  \n \t k \t=  v w \t\n", "a", "k", "v w"},
        ReadCase{"DoubleQuotesRemoved", "[a]\nk=\" v \"\n", "a", "k", " v "},
        ReadCase{"SingleQuotesRemoved", "[a]\nk='v'\n", "a", "k", "v"},
        ReadCase{"UnmatchedQuotesKept", "[a]\nk=\"v'\n", "a", "k", "\"v'"},
        ReadCase{"LoneQuoteKept", "[a]\nk=\"\n", "a", "k", "\""},
        ReadCase{"CommentIgnored", "[a]\n;k=x\nk=v\n", "a", "k", "v"},
        ReadCase{"IndentedCommentIgnored", "[a]\n  ;k=x\n", "a", "k", nullptr},
        ReadCase{"FirstDuplicateWins", "[a]\nk=1\nk=2\n", "a", "k", "1"},
        ReadCase{"DuplicateSectionSearched", "[a]\nx=1\n[b]\nk=2\n[A]\nk=3\n", "a", "k", "3"},
        ReadCase{"OtherSectionNotUsed", "[a]\nx=1\n[b]\nk=2\n", "a", "k", nullptr},
        ReadCase{"KeyBeforeAnySection", "k=0\n[a]\nx=1\n", "a", "k", nullptr},
        ReadCase{"MissingSection", "[b]\nk=1\n", "a", "k", nullptr},
        ReadCase{"EqualsInValue", "[a]\nk=x=y\n", "a", "k", "x=y"},
        ReadCase{"EmptyValueIsNotMissing", "[a]\nk=\n", "a", "k", ""},
        ReadCase{"LineWithoutEquals", "[a]\nk\n", "a", "k", nullptr},
        ReadCase{"CrLfLineEnds", "[a]\r\nk=v\r\n", "a", "k", "v"},
        ReadCase{"NoLastLineEnd", "[a]\nk=v", "a", "k", "v"},
        ReadCase{"Utf8Bom", "\xEF\xBB\xBF[a]\nk=v\n", "a", "k", "v"},
        ReadCase{"Utf8Names", "[\xE7\xA8\x8B\xE5\xBA\x8F\xE9\x85\x8D\xE7\xBD\xAE]\nMB=1.5\n",
                 "\xE7\xA8\x8B\xE5\xBA\x8F\xE9\x85\x8D\xE7\xBD\xAE", "mb", "1.5"},
        ReadCase{"EmptyFile", "", "a", "k", nullptr}));

TEST_F(ProfileFileTest, ReadOfMissingFileGivesDefault)
{
    EXPECT_EQ(rg_profile_file::read_string(path(), "a", "k", "d", 10240), QStringLiteral("d"));
    EXPECT_FALSE(QFile::exists(path()));
}

TEST_F(ProfileFileTest, ValueIsCutToOneLessThanTheBuffer)
{
    write_bytes(path(), "[a]\nk=" + QByteArray(10240, 'x') + "\nshort=abc\n");
    EXPECT_EQ(rg_profile_file::read_string(path(), "a", "k", {}, 10240), QString(10239, u'x'));
    EXPECT_EQ(rg_profile_file::read_string(path(), "a", "short", {}, 3), QStringLiteral("ab"));
}

struct EncodingCase {
    const char* what;
    QByteArray (*encode)(const QString&);
};

void PrintTo(const EncodingCase& c, std::ostream* os)
{
    *os << c.what;
}

class ProfileEncoding : public ProfileFileTest,
                        public ::testing::WithParamInterface<EncodingCase> {};

// A file as the Windows build leaves it: CR LF, comments, quotes, mixed case.
const QString windows_file = QStringLiteral("; 配置文件\r\n"
                                            "[程序配置]\r\n"
                                            "mb = 1.25\r\n"
                                            "\r\n"
                                            "[用户配置]\r\n"
                                            "USER=\"张三\"\r\n"
                                            "Password=明文\r\n"
                                            "[其他]\r\n"
                                            "备注=保留\r\n");

TEST_P(ProfileEncoding, ReadsAndKeepsEncodingAndLineEnds)
{
    const auto encode = GetParam().encode;
    write_bytes(path(), encode(windows_file));
    EXPECT_EQ(rg_profile_file::read_string(path(), "程序配置", "MB", {}, 10240),
              QStringLiteral("1.25"));
    EXPECT_EQ(rg_profile_file::read_string(path(), "用户配置", "user", {}, 10240),
              QStringLiteral("张三"));

    ASSERT_TRUE(rg_profile_file::write_string(path(), "用户配置", "password", "密文"));
    ASSERT_TRUE(rg_profile_file::write_string(path(), "程序配置", "PortalUrl", "http://门户"));
    ASSERT_TRUE(rg_profile_file::write_string(path(), "新节", "键", "值"));
    EXPECT_EQ(read_bytes(path()), encode(QStringLiteral("; 配置文件\r\n"
                                                        "[程序配置]\r\n"
                                                        "mb = 1.25\r\n"
                                                        "PortalUrl=http://门户\r\n"
                                                        "\r\n"
                                                        "[用户配置]\r\n"
                                                        "USER=\"张三\"\r\n"
                                                        "Password=密文\r\n"
                                                        "[其他]\r\n"
                                                        "备注=保留\r\n"
                                                        "[新节]\r\n"
                                                        "键=值\r\n")));
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, ProfileEncoding,
    ::testing::Values(EncodingCase{"Gb18030", gb18030},
                      EncodingCase{"Utf8", [](const QString& t) { return t.toUtf8(); }},
                      EncodingCase{
                          "Utf8Bom",
                          [](const QString& t) { return QByteArray("\xEF\xBB\xBF") + t.toUtf8(); }},
                      EncodingCase{"Utf16LeBom", utf16le_with_bom}));

TEST_F(ProfileFileTest, Gb18030IsChosenOnlyWhenTheBytesAreNotUtf8)
{
    // "程序" in GB18030 is not valid UTF-8; a lone truncated UTF-8 sequence
    // at the end is not valid either.
    write_bytes(path(), gb18030(QStringLiteral("[程序]\nk=v\n")));
    EXPECT_EQ(rg_profile_file::read_string(path(), "程序", "k", {}, 10240), QStringLiteral("v"));
    write_bytes(path(), QByteArray("[a]\nk=\xE7\xA8"));
    EXPECT_EQ(rg_profile_file::read_string(path(), "a", "k", {}, 10240),
              QStringDecoder("GB18030")(QByteArray("\xE7\xA8")));
}

struct WriteCase {
    const char* what;
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};

void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << c.what;
}

class ProfileWrite : public ProfileFileTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ProfileWrite, ChangesOnlyTheKeysLine)
{
    const WriteCase& c = GetParam();
    if (c.before)
        write_bytes(path(), c.before);
    ASSERT_TRUE(rg_profile_file::write_string(path(), QString::fromUtf8(c.section),
                                              QString::fromUtf8(c.key),
                                              QString::fromUtf8(c.value)));
    EXPECT_EQ(read_bytes(path()), QByteArray(c.after));
}

INSTANTIATE_TEST_SUITE_P(
    Edits, ProfileWrite,
    ::testing::Values(
        WriteCase{"NewFile", nullptr, "s", "k", "v", "[s]\nk=v\n"},
        WriteCase{"EmptyFile", "", "s", "k", "v", "[s]\nk=v\n"},
        WriteCase{"ReplaceInPlace", "; c\n[s]\n  K = old \nz=1\n", "S", "k", "new",
                  "; c\n[s]\nK=new\nz=1\n"},
        WriteCase{"ReplaceFirstDuplicate", "[s]\nk=1\nk=2\n", "s", "k", "3", "[s]\nk=3\nk=2\n"},
        WriteCase{"ReplaceLastLineWithoutEnd", "[s]\nk=1", "s", "k", "2", "[s]\nk=2"},
        WriteCase{"AppendToSectionBeforeBlankLines", "[s]\na=1\n\n[t]\nb=2\n", "s", "k", "v",
                  "[s]\na=1\nk=v\n\n[t]\nb=2\n"},
        WriteCase{"AppendToEmptySection", "[s]\n[t]\n", "s", "k", "v", "[s]\nk=v\n[t]\n"},
        WriteCase{"AppendToSectionAtEndWithoutLineEnd", "[s]\na=1", "s", "k", "v",
                  "[s]\na=1\nk=v\n"},
        WriteCase{"CommentedKeyIsNotReplaced", "[s]\n;k=1\n", "s", "k", "2", "[s]\n;k=1\nk=2\n"},
        WriteCase{"AppendSection", "[t]\nb=2\n", "s", "k", "v", "[t]\nb=2\n[s]\nk=v\n"},
        WriteCase{"AppendSectionAfterLastLineWithoutEnd", "[t]\nb=2", "s", "k", "v",
                  "[t]\nb=2\n[s]\nk=v\n"},
        WriteCase{"CrLfKeptForNewLines", "[t]\r\nb=2\r\n", "s", "k", "v",
                  "[t]\r\nb=2\r\n[s]\r\nk=v\r\n"},
        WriteCase{"MixedLineEndsKeptWhereTheyAre", "[s]\nk=1\r\nz=2\n", "s", "k", "3",
                  "[s]\nk=3\r\nz=2\n"},
        WriteCase{"OtherBytesKeptEvenIfInvalid", "[s]\nk=1\nx=\xFF\xFE\xFD\n", "s", "k", "2",
                  "[s]\nk=2\nx=\xFF\xFE\xFD\n"}));

TEST_F(ProfileFileTest, WriteKeepsPermissionBitsAndLeavesNoTemporaryFile)
{
    write_bytes(path(), "[s]\nk=1\n");
    ASSERT_EQ(chmod(QFile::encodeName(path()).constData(), 0640), 0);
    ASSERT_TRUE(rg_profile_file::write_string(path(), "s", "k", "2"));
    struct stat status {};
    ASSERT_EQ(stat(QFile::encodeName(path()).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(read_bytes(path()), QByteArray("[s]\nk=2\n"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("config.ini")});
}

TEST_F(ProfileFileTest, WriteThatCannotBeDoneFails)
{
    // The target is a folder, or its folder is a file: both fail even for root.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("config.ini")));
    EXPECT_FALSE(rg_profile_file::write_string(path(), "s", "k", "v"));
    EXPECT_TRUE(QFileInfo(path()).isDir());

    const QString file = dir.filePath(QStringLiteral("file"));
    write_bytes(file, "x");
    EXPECT_FALSE(
        rg_profile_file::write_string(file + QStringLiteral("/config.ini"), "s", "k", "v"));
    EXPECT_EQ(read_bytes(file), QByteArray("x"));
}

TEST_F(ProfileFileTest, WriteIntoAUtf16FileCutInHalfACharacterFailsAndKeepsIt)
{
    // Appended text would be out of step by one byte and never read back.
    QByteArray cut = QByteArray("\xFF\xFE", 2) + QByteArray("[\0s\0]\0\n\0k\0=\0v\0\n\0", 16) + 'x';
    write_bytes(path(), cut);
    EXPECT_FALSE(rg_profile_file::write_string(path(), "s", "other", "new"));
    EXPECT_EQ(read_bytes(path()), cut);
    EXPECT_EQ(rg_profile_file::read_string(path(), "s", "k", "", 100), QStringLiteral("v"));
}

// Root passes every permission check, so the write is made by a child process
// that has given up root for the unprivileged "nobody".
bool write_without_privileges(const QString& path)
{
    if (geteuid() != 0)
        return rg_profile_file::write_string(path, "s", "k", "new");
    const pid_t child = fork();
    if (child == 0) {
        const bool dropped = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
        _exit(!dropped ? 2 : rg_profile_file::write_string(path, "s", "k", "new") ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not drop root";
    return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

TEST_F(ProfileFileTest, WriteIntoFolderWithoutWritePermissionFailsAndKeepsOldFile)
{
    const QByteArray old_bytes = "; keep\n[s]\nk=old\n";
    write_bytes(path(), old_bytes);
    ASSERT_EQ(chmod(QFile::encodeName(path()).constData(), 0644), 0);
    ASSERT_EQ(chmod(QFile::encodeName(dir.path()).constData(), 0555), 0);
    const bool written = write_without_privileges(path());
    chmod(QFile::encodeName(dir.path()).constData(), 0700);
    EXPECT_FALSE(written);
    EXPECT_EQ(read_bytes(path()), old_bytes);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("config.ini")});
}

} // namespace
