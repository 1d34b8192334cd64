/*
 * Pins down how a config.ini file is read and edited: which line a section and key find, which
 * encoding the bytes are taken for, and that an edit leaves the other bytes as they were. The
 * tests share a fixture that gives each one a fresh folder and one path; they put raw bytes there,
 * call rg_profile_file, then compare values or the bytes on disk. Where a write has to fail, the
 * old file must stay whole. Writes asked for later run from the thread's event loop, so their test
 * has to let it run or call finish_later_writes.
 */
#include "platform/profile_file.h"
#include "tests/support/child_processes.h"
#include "tests/support/file_bytes.h"
#include "tests/support/private_tmpfs.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string_view>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::string_view_literals;
using vex_test::read_bytes;
using vex_test::write_bytes;

// The length comes from the view, so a NUL inside a case's text is kept; built from a plain
// pointer, the array would end there.
QByteArray bytes_of(std::string_view text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

// The encoder writes no byte order mark unless asked to, so the two bytes are put in front by
// hand.
QByteArray utf16le_with_bom(const QString& text)
{
    return QByteArray("\xFF\xFE") + QStringEncoder(QStringEncoder::Utf16LE)(text);
}

// GB18030 is not among the encodings QStringEncoder lists in its enum, so it is asked for by name
// and has to be supported by the Qt build in use.
QByteArray gb18030(const QString& text)
{
    QStringEncoder encoder("GB18030");
    return encoder(text);
}

// config.ini does not exist until a test writes it, which the tests for a new file rely on. The
// folder is removed with the fixture.
class ProfileFile : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so path() is not used without a
    // folder.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path() const { return dir.filePath(QStringLiteral("config.ini")); }

    QTemporaryDir dir;
};

// file is a view so that a case can hold NUL bytes, which takes the sv suffix on its literal;
// without it the text ends at the first NUL. A null expected means the key is not found, while ""
// means it is found with an empty value.
struct ReadCase {
    const char* what;
    std::string_view file; // UTF-8 unless it says otherwise
    const char* section;
    const char* key;
    const char* expected; // nullptr: the default comes back
};

// googletest finds this overload through the argument's namespace and shows the case by its label
// in place of its bytes.
void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.what;
}

// The fixture base brings path(), the other base brings GetParam().
class ProfileRead : public ProfileFile, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ProfileRead, FindsValuesTheWayWindowsDoes)
{
    const ReadCase& c = GetParam();
    write_bytes(path(), bytes_of(c.file));
    const QString value =
        rg_profile_file::read_string(path(), QString::fromUtf8(c.section), QString::fromUtf8(c.key),
                                     QStringLiteral("<default>"), 10240);
    // No case has <default> as its value, so a key that is not found cannot pass for one that is
    // empty.
    EXPECT_EQ(value, c.expected ? QString::fromUtf8(c.expected) : QStringLiteral("<default>"));
}

// Some cases traced: DuplicateSectionSearched finds no k in the first [a], passes over [b] and its
// k=2, and goes on to [A], which gives 3. FirstDuplicateWins stops at k=1. Blanks are trimmed
// before quotes are looked at, and one matching pair is removed at most, so ''v'' gives 'v', while
// "hello" world keeps its quotes because the last character is not one. Blanks inside the quotes
// stay.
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
        ReadCase{"EmptyFile", "", "a", "k", nullptr},
        ReadCase{"QuotesOnlyWhenFirstAndLast", "[a]\nk = \"hello\" world\n", "a", "k",
                 "\"hello\" world"},
        ReadCase{"DoubledQuotesKeepOnePair", "[a]\nk=''v''\n", "a", "k", "'v'"},
        ReadCase{"TextAfterSectionNameIgnored", "[a] ; note\nk=v\n", "a", "k", "v"},
        ReadCase{"BlanksInsideKeyName", "[a]\nmy key = v\n", "a", "MY KEY", "v"},
        ReadCase{"EmptySectionName", "[]\nk=v\n", "", "k", "v"},
        ReadCase{"BlankLinesInSection", "[a]\n\n \t\nk=v\n", "a", "k", "v"},
        // Every kind of line end, alone and mixed.
        ReadCase{"CrOnlyLineEnds", "[a]\rx=1\rk=v\r[b]\rk=w\r", "a", "k", "v"},
        ReadCase{"CrOnlyLaterSection", "[a]\rx=1\r[b]\rk=w\r", "b", "k", "w"},
        ReadCase{"CrOnlyNoLastLineEnd", "[a]\rk=v", "a", "k", "v"},
        ReadCase{"CrOnlyOtherSectionNotUsed", "[a]\rx=1\r[b]\rk=w\r", "a", "k", nullptr},
        ReadCase{"LoneCrInLfFile", "[a]\nx=1\rk=v\n", "a", "k", "v"},
        ReadCase{"LoneCrInCrLfFile", "[b]\r\nk=1\r[a]\r\nk=v\r\n", "a", "k", "v"},
        ReadCase{"CrEndsTheValue", "[a]\nk=v\rw=x\n", "a", "k", "v"},
        ReadCase{"LfCrIsTwoLineEnds", "[a]\n\rk=v\n\r", "a", "k", "v"},
        ReadCase{"MixedLineEnds", "[a]\nx=1\r\n[b]\rk=2\n[c]\r\nk=3", "b", "k", "2"},
        ReadCase{"MixedLastSection", "[a]\nx=1\r\n[b]\rk=2\n[c]\r\nk=3", "c", "k", "3"},
        // The caller reads the value up to its first NUL; other lines are not
        // affected.
        ReadCase{"NulEndsTheValue", "[a]\nk=ab\0cd\n"sv, "a", "k", "ab"},
        ReadCase{"NulValueIsEmpty", "[a]\nk=\0x\n"sv, "a", "k", ""},
        ReadCase{"NulInEarlierLine", "[a]\nx=\0\nk=v\n"sv, "a", "k", "v"},
        ReadCase{"NulInKeyName", "[a]\nk\0=1\nk=2\n"sv, "a", "k", "2"},
        ReadCase{"NulInOtherSection", "[b\0]\nk=1\n[a]\nk=2\n"sv, "a", "k", "2"},
        // A UTF-8 file with a Latin-1 byte typed into a value stays UTF-8.
        ReadCase{"StrayByteKeepsUtf8Sections",
                 "[程序配置]\nMB=1.5\n[用户配置]\nuser=Jos\xE9\nPassword=p\n", "程序配置", "MB",
                 "1.5"},
        ReadCase{"StrayByteReadsAsReplacement",
                 "[程序配置]\nMB=1.5\n[用户配置]\nuser=Jos\xE9\nPassword=p\n", "用户配置", "user",
                 "Jos\uFFFD"},
        ReadCase{"StrayByteOtherKeysWhole",
                 "[程序配置]\nMB=1.5\n[用户配置]\nuser=Jos\xE9\nPassword=p\n", "用户配置",
                 "password", "p"}));

TEST_F(ProfileFile, ReadOfMissingFileGivesDefault)
{
    EXPECT_EQ(rg_profile_file::read_string(path(), "a", "k", "d", 10240), QStringLiteral("d"));
    // Reading must not create the file as a side effect.
    EXPECT_FALSE(QFile::exists(path()));
}

// The size counts a closing NUL: 10240 leaves room for 10239 characters, and 3 turns abc into ab.
TEST_F(ProfileFile, ValueIsCutToOneLessThanTheBuffer)
{
    write_bytes(path(), "[a]\nk=" + QByteArray(10240, 'x') + "\nshort=abc\n");
    EXPECT_EQ(rg_profile_file::read_string(path(), "a", "k", {}, 10240), QString(10239, u'x'));
    EXPECT_EQ(rg_profile_file::read_string(path(), "a", "short", {}, 3), QStringLiteral("ab"));
}

// encode is a plain function pointer; the lambdas in the list below capture nothing, so they
// convert to it.
struct EncodingCase {
    const char* what;
    QByteArray (*encode)(const QString&);
};

void PrintTo(const EncodingCase& c, std::ostream* os)
{
    *os << c.what;
}

class ProfileEncoding : public ProfileFile, public ::testing::WithParamInterface<EncodingCase> {};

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
    // The expected text goes through the same encoder as the input, so equal bytes show that the
    // encoding, a byte order mark if there was one, and the line ends were all kept.
    const auto encode = GetParam().encode;
    write_bytes(path(), encode(windows_file));
    EXPECT_EQ(rg_profile_file::read_string(path(), "程序配置", "MB", {}, 10240),
              QStringLiteral("1.25"));
    EXPECT_EQ(rg_profile_file::read_string(path(), "用户配置", "user", {}, 10240),
              QStringLiteral("张三"));

    // Three edits in a row, each on the file the last one left: a line replaced, a key added ahead
    // of its section's blank line, a section added at the end. The replaced line keeps the file's
    // spelling, Password, though password was asked for.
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

// Each encoding runs through both ProfileEncoding tests, the one with CR LF and the one with CR
// alone.
INSTANTIATE_TEST_SUITE_P(
    Encodings, ProfileEncoding,
    ::testing::Values(EncodingCase{"Gb18030", gb18030},
                      EncodingCase{"Utf8", [](const QString& t) { return t.toUtf8(); }},
                      EncodingCase{
                          "Utf8Bom",
                          [](const QString& t) { return QByteArray("\xEF\xBB\xBF") + t.toUtf8(); }},
                      EncodingCase{"Utf16LeBom", utf16le_with_bom}));

TEST_P(ProfileEncoding, ReadsAndWritesCrOnlyFiles)
{
    const auto encode = GetParam().encode;
    QString cr_only = windows_file;
    // After this the text holds no LF at all. A reader that split on LF alone would see one long
    // line that starts as a comment and find nothing.
    cr_only.replace(QStringLiteral("\r\n"), QStringLiteral("\r"));
    write_bytes(path(), encode(cr_only));
    EXPECT_EQ(rg_profile_file::read_string(path(), "程序配置", "MB", {}, 10240),
              QStringLiteral("1.25"));
    EXPECT_EQ(rg_profile_file::read_string(path(), "用户配置", "user", {}, 10240),
              QStringLiteral("张三"));
    // user stands in the section just before, and a lookup in this one must not reach back to it.
    EXPECT_EQ(rg_profile_file::read_string(path(), "其他", "user", QStringLiteral("<none>"), 10240),
              QStringLiteral("<none>"));

    ASSERT_TRUE(rg_profile_file::write_string(path(), "程序配置", "PortalUrl", "http://门户"));
    ASSERT_TRUE(rg_profile_file::write_string(path(), "用户配置", "password", "密文"));
    EXPECT_EQ(read_bytes(path()), encode(QStringLiteral("; 配置文件\r"
                                                        "[程序配置]\r"
                                                        "mb = 1.25\r"
                                                        "PortalUrl=http://门户\r"
                                                        "\r"
                                                        "[用户配置]\r"
                                                        "USER=\"张三\"\r"
                                                        "Password=密文\r"
                                                        "[其他]\r"
                                                        "备注=保留\r")));
}

TEST_F(ProfileFile, Gb18030IsChosenOnlyWhenTheBytesAreNotUtf8)
{
    // "程序" in GB18030 is not valid UTF-8; a lone truncated UTF-8 sequence
    // at the end is not valid either.
    write_bytes(path(), gb18030(QStringLiteral("[程序]\nk=v\n")));
    EXPECT_EQ(rg_profile_file::read_string(path(), "程序", "k", {}, 10240), QStringLiteral("v"));
    // The one section name is ASCII and says nothing for UTF-8, so the broken bytes at the end
    // decide for GB18030.
    write_bytes(path(), QByteArray("[a]\nk=\xE7\xA8"));
    // The expected value is decoded here, so the test states which encoding is used and not which
    // character comes out.
    EXPECT_EQ(rg_profile_file::read_string(path(), "a", "k", {}, 10240),
              QStringDecoder("GB18030")(QByteArray("\xE7\xA8")));
}

// A file that is not valid UTF-8 as a whole is read as UTF-8 when more of its
// non-ASCII section names are valid UTF-8 than not, otherwise as GB18030.
struct EncodingChoiceCase {
    const char* what;
    // Bytes and not text, since several cases join parts in different encodings.
    QByteArray file;
    const char* section;
    const char* key;
    const char* expected; // nullptr: the default comes back
};

void PrintTo(const EncodingChoiceCase& c, std::ostream* os)
{
    *os << c.what;
}

class ProfileEncodingChoice : public ProfileFile,
                              public ::testing::WithParamInterface<EncodingChoiceCase> {};

TEST_P(ProfileEncodingChoice, FollowsTheSectionNames)
{
    const EncodingChoiceCase& c = GetParam();
    write_bytes(path(), c.file);
    // A wrong choice of encoding shows up as <default>: a section name decoded the other way no
    // longer matches the one asked for.
    EXPECT_EQ(rg_profile_file::read_string(path(), QString::fromUtf8(c.section),
                                           QString::fromUtf8(c.key), QStringLiteral("<default>"),
                                           10240),
              c.expected ? QString::fromUtf8(c.expected) : QStringLiteral("<default>"));
}

// The same names stand in both texts with different values, 1 and a here, 2 and b below, so the
// value read tells which copy was matched.
const QByteArray utf8_sections = QStringLiteral("[程序配置]\nMB=1\n[用户配置]\nuser=a\n").toUtf8();
const QByteArray gb18030_sections =
    gb18030(QStringLiteral("[程序配置]\nMB=2\n[用户配置]\nuser=b\n"));

// The counts behind some cases: Utf8NamesOutnumberAGb18030Name has two valid names against one
// that is not, so UTF-8 wins. TieIsGb18030 has one against one, and equal is not more.
// StrayByteInANameCountsAgainstUtf8 also stands at one against one, so the file is read as GB18030
// and its first name no longer matches. In AsciiNamesAreGb18030 nothing is counted on either side.
// A byte order mark settles the matter whatever the names say.
INSTANTIATE_TEST_SUITE_P(
    Encodings, ProfileEncodingChoice,
    ::testing::Values(
        EncodingChoiceCase{"Utf8NamesWithLatin1Value", utf8_sections + "Password=caf\xE9\n",
                           "用户配置", "user", "a"},
        EncodingChoiceCase{"Utf8NamesWithGb18030Value",
                           utf8_sections + gb18030(QStringLiteral("备注=张三\n")), "程序配置", "MB",
                           "1"},
        // What an older build left: a GB18030 copy of a section appended to
        // a UTF-8 file. The UTF-8 sections win and read as before.
        EncodingChoiceCase{"Utf8NamesOutnumberAGb18030Name",
                           utf8_sections + gb18030(QStringLiteral("[程序配置]\nMB=3\n")),
                           "程序配置", "MB", "1"},
        EncodingChoiceCase{"Gb18030NamesOutnumberAUtf8Name",
                           gb18030_sections + QStringLiteral("[其他]\nx=1\n").toUtf8(), "用户配置",
                           "user", "b"},
        EncodingChoiceCase{"TieIsGb18030",
                           gb18030(QStringLiteral("[程序配置]\nMB=2\n")) +
                               QStringLiteral("[用户配置]\nuser=a\n").toUtf8(),
                           "程序配置", "MB", "2"},
        EncodingChoiceCase{"AsciiNamesAreGb18030", "[s]\nk=\xD5\xC5\n", "s", "k", "张"},
        EncodingChoiceCase{"StrayByteInANameCountsAgainstUtf8",
                           QStringLiteral("[程序配置]\nMB=1\n").toUtf8() +
                               "[\xE7\x94\xA8\xE9]\nuser=a\n",
                           "程序配置", "MB", nullptr},
        EncodingChoiceCase{"BomOverridesTheNames", "\xEF\xBB\xBF" + gb18030_sections, "用户配置",
                           "user", nullptr}));

// before tells no file (nullopt) from an empty one (""). after is the whole file and not just the
// edited line, so a byte changed elsewhere fails the case.
struct WriteCase {
    const char* what;
    std::optional<std::string_view> before; // nullopt: no file yet
    const char* section;
    const char* key;
    const char* value;
    std::string_view after;
};

void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << c.what;
}

class ProfileWrite : public ProfileFile, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ProfileWrite, ChangesOnlyTheKeysLine)
{
    const WriteCase& c = GetParam();
    // Without before nothing is put at the path, and the write has to create the file.
    if (c.before)
        write_bytes(path(), bytes_of(*c.before));
    const QString section = QString::fromUtf8(c.section);
    const QString key = QString::fromUtf8(c.key);
    ASSERT_TRUE(rg_profile_file::write_string(path(), section, key, QString::fromUtf8(c.value)));
    EXPECT_EQ(read_bytes(path()), bytes_of(c.after));
    // Equal bytes show that nothing else moved; this shows that the new line is found again under
    // the names it was written with.
    EXPECT_EQ(rg_profile_file::read_string(path(), section, key, {}, 10240),
              QString::fromUtf8(c.value));
}

// A new key goes after the last line of its section that is not blank; comments count as lines. So
// a=1, a blank line, [t] becomes a=1, k=v, the blank line, [t]. With a section given twice, a key
// that exists is replaced where it stands, and a new one goes into the first.
// MixedTakesTheUsualLineEnd has one CR LF against three LF, so the new line gets LF;
// MixedTieTakesCrLf has one of each and gets CR LF. Replacing a last line without a line end adds
// none.
INSTANTIATE_TEST_SUITE_P(
    Edits, ProfileWrite,
    ::testing::Values(
        WriteCase{"NewFile", std::nullopt, "s", "k", "v", "[s]\r\nk=v\r\n"},
        WriteCase{"EmptyFile", "", "s", "k", "v", "[s]\r\nk=v\r\n"},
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
                  "[s]\nk=2\nx=\xFF\xFE\xFD\n"},
        // Where a new key goes in its section.
        WriteCase{"AppendBeforeBlankLinesAtEndOfFile", "[s]\na=1\n\n\n", "s", "k", "v",
                  "[s]\na=1\nk=v\n\n\n"},
        WriteCase{"BlanksOnlyLineIsBlank", "[s]\na=1\n \t\n[t]\n", "s", "k", "v",
                  "[s]\na=1\nk=v\n \t\n[t]\n"},
        WriteCase{"AppendAfterTrailingComment", "[s]\na=1\n; about t\n\n[t]\n", "s", "k", "v",
                  "[s]\na=1\n; about t\nk=v\n\n[t]\n"},
        WriteCase{"AppendAfterLineWithoutEquals", "[s]\nflag\n[t]\n", "s", "k", "v",
                  "[s]\nflag\nk=v\n[t]\n"},
        WriteCase{"KeyWithoutEqualsIsNotReplaced", "[s]\nk\n", "s", "k", "v", "[s]\nk\nk=v\n"},
        WriteCase{"SectionNameWithBlanks", "[ s ]\na=1\n", "S", "k", "v", "[ s ]\na=1\nk=v\n"},
        WriteCase{"DuplicateSectionAppendsToFirst", "[s]\na=1\n[t]\n[S]\nb=2\n", "s", "k", "v",
                  "[s]\na=1\nk=v\n[t]\n[S]\nb=2\n"},
        WriteCase{"DuplicateSectionKeyReplacedWhereItIs", "[s]\na=1\n[S]\nk=2\n", "s", "k", "3",
                  "[s]\na=1\n[S]\nk=3\n"},
        WriteCase{"AppendSectionAfterTrailingBlankLine", "[t]\nb=2\n\n", "s", "k", "v",
                  "[t]\nb=2\n\n[s]\nk=v\n"},
        // A file without any line end gets CR LF.
        WriteCase{"NoLineEndAtAllAppendToSection", "[s]", "s", "k", "v", "[s]\r\nk=v\r\n"},
        WriteCase{"NoLineEndAtAllAppendSection", "[t]", "s", "k", "v", "[t]\r\n[s]\r\nk=v\r\n"},
        WriteCase{"NoLineEndAtAllKeyOnly", "x=1", "s", "k", "v", "x=1\r\n[s]\r\nk=v\r\n"},
        // CR-only files keep CR.
        WriteCase{"CrOnlyAppendToSection", "[s]\ra=1\r[t]\rb=2\r", "s", "k", "v",
                  "[s]\ra=1\rk=v\r[t]\rb=2\r"},
        WriteCase{"CrOnlyReplace", "[s]\rk=1\r[t]\rk=2\r", "s", "k", "3", "[s]\rk=3\r[t]\rk=2\r"},
        WriteCase{"CrOnlyAppendSection", "[t]\rb=2\r", "s", "k", "v", "[t]\rb=2\r[s]\rk=v\r"},
        WriteCase{"CrOnlyLastLineWithoutEnd", "[s]\ra=1", "s", "k", "v", "[s]\ra=1\rk=v\r"},
        // Mixed files: the line end most lines have, CR LF on a tie.
        WriteCase{"CrLfAppendToSection", "[s]\r\na=1\r\n\r\n[t]\r\n", "s", "k", "v",
                  "[s]\r\na=1\r\nk=v\r\n\r\n[t]\r\n"},
        WriteCase{"MixedTakesTheUsualLineEnd", "[s]\r\na=1\n[t]\nb=2\n", "s", "k", "v",
                  "[s]\r\na=1\nk=v\n[t]\nb=2\n"},
        WriteCase{"MixedTieTakesCrLf", "[t]\nb=2\r\n", "s", "k", "v", "[t]\nb=2\r\n[s]\r\nk=v\r\n"},
        WriteCase{"LoneCrInCrLfFileEndsALine", "[s]\r\na=1\rz=2\r\n[t]\r\n", "s", "k", "v",
                  "[s]\r\na=1\rz=2\r\nk=v\r\n[t]\r\n"},
        WriteCase{"LoneCrInCrLfFileReplace", "[s]\r\na=1\rk=2\r\n[t]\r\n", "s", "k", "3",
                  "[s]\r\na=1\rk=3\r\n[t]\r\n"},
        // A NUL elsewhere in the file stays as it is.
        WriteCase{"NulKeptOutsideTheLine", "[s]\nx=\0y\nk=1\n"sv, "s", "k", "2",
                  "[s]\nx=\0y\nk=2\n"sv},
        WriteCase{"NulValueReplaced", "[s]\nk=\0y\n"sv, "s", "k", "2", "[s]\nk=2\n"},
        // A UTF-8 file with a stray byte: written as UTF-8, the byte kept.
        WriteCase{"StrayByteReplace", "[程序配置]\r\nMB=1\r\n[用户配置]\r\nuser=Jos\xE9\r\n",
                  "程序配置", "MB", "2", "[程序配置]\r\nMB=2\r\n[用户配置]\r\nuser=Jos\xE9\r\n"},
        WriteCase{"StrayByteAppendKey", "[程序配置]\r\nMB=1\r\n[用户配置]\r\nuser=Jos\xE9\r\n",
                  "用户配置", "Password", "密",
                  "[程序配置]\r\nMB=1\r\n[用户配置]\r\nuser=Jos\xE9\r\nPassword=密\r\n"},
        WriteCase{"StrayByteAppendSection", "[程序配置]\r\nMB=1\r\nuser=Jos\xE9\r\n", "用户配置",
                  "user", "张",
                  "[程序配置]\r\nMB=1\r\nuser=Jos\xE9\r\n[用户配置]\r\nuser=张\r\n"}));

TEST_F(ProfileFile, WriteKeepsPermissionBitsAndLeavesNoTemporaryFile)
{
    write_bytes(path(), "[s]\nk=1\n");
    // 0640 is not the 0600 a new file gets, so finding it afterwards shows that the mode was taken
    // over from the old file.
    ASSERT_EQ(chmod(QFile::encodeName(path()).constData(), 0640), 0);
    ASSERT_TRUE(rg_profile_file::write_string(path(), "s", "k", "2"));
    struct stat status {};
    ASSERT_EQ(stat(QFile::encodeName(path()).constData(), &status), 0);
    // The mask drops the file type from st_mode and leaves the permission bits with the set-id and
    // sticky bits.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(read_bytes(path()), QByteArray("[s]\nk=2\n"));
    // Hidden entries are listed as well, so a file left behind under a dot name would show.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("config.ini")});
}

TEST_F(ProfileFile, NewFileIsTheOwnersOnlyAndAnExistingOneKeepsItsMode)
{
    struct stat status {};
    // Even under a umask that lets everyone read.
    const mode_t old_mask = umask(0);
    // The result is kept and checked only after the umask is back. The umask belongs to the whole
    // process, and an ASSERT failing in between would leave it at 0 for the tests that follow.
    const bool made = rg_profile_file::write_string(path(), "s", "k", "1");
    umask(old_mask);
    ASSERT_TRUE(made);
    ASSERT_EQ(stat(QFile::encodeName(path()).constData(), &status), 0);
    // A umask of 0 takes no bits away, so 0600 has to come from the writer's own request.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(rg_profile_file::read_string(path(), "s", "k", "", 100), QStringLiteral("1"));

    for (const mode_t mode : {0644u, 0666u, 0600u}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(QFile::encodeName(path()).constData(), mode), 0);
        // Each round writes another value, 420, 438 and then 384, the modes in decimal, so each
        // write really changes the file.
        ASSERT_TRUE(rg_profile_file::write_string(path(), "s", "k", QString::number(mode)));
        ASSERT_EQ(stat(QFile::encodeName(path()).constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode);
    }
}

TEST_F(ProfileFile, WriteThatCannotBeDoneFails)
{
    // The target is a folder, or its folder is a file: both fail even for root.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("config.ini")));
    EXPECT_FALSE(rg_profile_file::write_string(path(), "s", "k", "v"));
    // The refused write must not make room for itself by removing the folder.
    EXPECT_TRUE(QFileInfo(path()).isDir());

    const QString file = dir.filePath(QStringLiteral("file"));
    write_bytes(file, "x");
    // file is a plain file, so no path below it can be created, and its own byte has to stay.
    EXPECT_FALSE(
        rg_profile_file::write_string(file + QStringLiteral("/config.ini"), "s", "k", "v"));
    EXPECT_EQ(read_bytes(file), QByteArray("x"));
}

TEST_F(ProfileFile, WriteIntoAUtf16FileCutInHalfACharacterFailsAndKeepsIt)
{
    // Appended text would be out of step by one byte and never read back.
    QByteArray cut = QByteArray("\xFF\xFE", 2) + QByteArray("[\0s\0]\0\n\0k\0=\0v\0\n\0", 16) + 'x';
    // Two bytes of mark, sixteen of text and one more make 19, so the last UTF-16 unit is half
    // there. The lengths are given by hand because the literals hold zero bytes.
    write_bytes(path(), cut);
    EXPECT_FALSE(rg_profile_file::write_string(path(), "s", "other", "new"));
    EXPECT_EQ(read_bytes(path()), cut);
    // The lines ahead of the cut are whole and can still be read; only writing is refused.
    EXPECT_EQ(rg_profile_file::read_string(path(), "s", "k", "", 100), QStringLiteral("v"));
}

// Root passes every permission check, so the write is made by a child process
// that has given up root for the unprivileged "nobody".
bool write_without_privileges(const QString& path)
{
    // Without root the permission checks already apply to this process, and no child is needed.
    if (geteuid() != 0)
        return rg_profile_file::write_string(path, "s", "k", "new");
    const pid_t child = fork();
    if (child == 0) {
        // The order is fixed: once setuid has given up root, the process may no longer change its
        // groups.
        const bool dropped = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
        // 2 says root could not be dropped, 1 that the write went through, 0 that it was refused.
        // _exit leaves at once, so the child neither goes on with the remaining tests nor flushes
        // output buffers copied from the parent.
        _exit(!dropped ? 2 : rg_profile_file::write_string(path, "s", "k", "new") ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not drop root";
    // A child that crashed counts as having written. The caller expects false, so a crash fails
    // the test and does not pass for a refusal.
    return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

TEST_F(ProfileFile, WriteIntoFolderWithoutWritePermissionFailsAndKeepsOldFile)
{
    const QByteArray old_bytes = "; keep\n[s]\nk=old\n";
    write_bytes(path(), old_bytes);
    // The child may read the file and enter the folder, so what it lacks is the permission to
    // write.
    ASSERT_EQ(chmod(QFile::encodeName(path()).constData(), 0644), 0);
    ASSERT_EQ(chmod(QFile::encodeName(dir.path()).constData(), 0555), 0);
    const bool written = write_without_privileges(path());
    // Put back before the checks, as the folder's contents cannot be removed while it is
    // read-only.
    chmod(QFile::encodeName(dir.path()).constData(), 0700);
    EXPECT_FALSE(written);
    EXPECT_EQ(read_bytes(path()), old_bytes);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("config.ini")});
}

// What a folder holds, leaving out the pages a test filled it with.
QStringList entries(const QString& folder)
{
    // QDir::System adds entries such as FIFOs and sockets, which the other filters leave out.
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                               QDir::NoDotAndDotDot);
    names.removeIf([](const QString& name) { return name.startsWith(QLatin1String(".filler-")); });
    return names;
}

// The disk is full, or has room for the lock file but not for the new file:
// either way the write is refused and config.ini stays byte for byte.
class ProfileFullDisk : public ProfileFile, public ::testing::WithParamInterface<int> {};

TEST_P(ProfileFullDisk, WriteFailsAndKeepsTheFile)
{
    const int free_pages = GetParam();
    const QString folder = dir.path();
    const QByteArray old_bytes = "[程序配置]\r\nPortalUrl=http://127.0.0.1:18080\r\nMB=1\r\n"
                                 "[用户配置]\r\nuser=13800000000\r\nPassword=protected:v1:abc\r\n";
    QString why_not;
    // The function passed in only gathers what it sees in a map; the checks are made on that map
    // after the call has returned.
    const std::optional<QVariantMap> findings = vex_test::run_on_private_tmpfs(
        folder, 64,
        [&] {
            const QString target = folder + QStringLiteral("/config.ini");
            // Returned empty if the old file cannot be set up. filled then reads as 0 below, and
            // the ASSERT on it ends the test.
            QVariantMap result;
            QFile old(target);
            if (!old.open(QIODevice::WriteOnly) || old.write(old_bytes) != old_bytes.size() ||
                !old.flush())
                return result;
            old.close();
            // The old file has to be written before this, while there is still room for it.
            result[QStringLiteral("filled")] = vex_test::fill_file_system(folder, free_pages);
            QString reason;
            result[QStringLiteral("written")] =
                rg_profile_file::write_string(target, "程序配置", "MB", "1.5", &reason);
            result[QStringLiteral("reason")] = reason;
            // Contents and entries are taken in here, where the folder is the one that was filled
            // up.
            result[QStringLiteral("bytes")] = read_bytes(target);
            result[QStringLiteral("entries")] = entries(folder);
            return result;
        },
        &why_not);
    // No findings means the small file system could not be had on this machine, so the test is
    // skipped with the reason and not failed.
    if (!findings)
        GTEST_SKIP() << why_not.toStdString();
    ASSERT_FALSE(findings->contains(QStringLiteral("child failed")));
    ASSERT_GT(findings->value(QStringLiteral("filled")).toInt(), 0);
    EXPECT_FALSE(findings->value(QStringLiteral("written")).toBool());
    // A refusal has to say why.
    EXPECT_FALSE(findings->value(QStringLiteral("reason")).toString().isEmpty());
    EXPECT_EQ(findings->value(QStringLiteral("bytes")).toByteArray(), old_bytes);
    EXPECT_EQ(findings->value(QStringLiteral("entries")).toStringList(),
              QStringList{QStringLiteral("config.ini")});
}

// With 0 the disk is full from the start; with 1 the lock file still fits, so the two runs stop
// the write at different steps.
INSTANTIATE_TEST_SUITE_P(FreePages, ProfileFullDisk, ::testing::Values(0, 1));

TEST_F(ProfileFile, FifoIsNeitherReadNorReplaced)
{
    ASSERT_EQ(mkfifo(QFile::encodeName(path()).constData(), 0600), 0);
    // Opening it would wait for a writer that never comes.
    EXPECT_EQ(rg_profile_file::read_string(path(), "s", "k", "d", 100), QStringLiteral("d"));
    QString reason;
    EXPECT_FALSE(rg_profile_file::write_string(path(), "s", "k", "v", &reason));
    EXPECT_FALSE(reason.isEmpty());
    struct stat status {};
    // lstat looks at the entry itself and does not follow a link, so only a FIFO at this very path
    // passes.
    ASSERT_EQ(lstat(QFile::encodeName(path()).constData(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    // Without QDir::System the FIFO would not be listed, and the folder would look empty.
    EXPECT_EQ(QDir(dir.path())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("config.ini")});
}

// The test's other programs at the same file.
class probe_processes : public vex_test::child_processes {
  public:
    // The path of the helper program is fixed at build time by this macro.
    probe_processes() : child_processes(QStringLiteral(VEXMIRA_PROFILE_PROBE)) {}
    // A program holding path's lock until its standard input ends.
    QProcess& hold_lock(const QString& path)
    {
        QProcess& holder = start({QStringLiteral("hold"), path});
        EXPECT_TRUE(holder.waitForStarted(60000));
        // The holder prints a line once it has the lock. Going on earlier would let the test's own
        // write get in first, and the outcome would hang on timing.
        while (!holder.canReadLine()) {
            if (!holder.waitForReadyRead(60000)) {
                // ASSERT needs a function that returns void, and this one returns a reference; so
                // the failure is noted and the loop left by hand.
                ADD_FAILURE() << "the holder never took the lock";
                break;
            }
        }
        EXPECT_EQ(holder.readLine(), QByteArray("locked\n"));
        return holder;
    }
};

TEST_F(ProfileFile, LockHeldByAnotherProgramMakesTheWriteFailAndKeepsTheFile)
{
    const QByteArray old_bytes = "[s]\r\nk=old\r\n";
    write_bytes(path(), old_bytes);
    probe_processes probes;
    QProcess& holder = probes.hold_lock(path());

    QString reason;
    // The holder lives on during this call, so the write has to give up by itself.
    EXPECT_FALSE(rg_profile_file::write_string(path(), "s", "k", "new", &reason));
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_EQ(read_bytes(path()), old_bytes);

    // The end of its input makes the holder let go. Waiting for its exit makes sure that the lock
    // is free before the next write.
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(60000));
    EXPECT_EQ(holder.exitCode(), 0);
    // The same write now goes through, which shows that the lock alone had stopped it.
    EXPECT_TRUE(rg_profile_file::write_string(path(), "s", "k", "new", &reason))
        << reason.toStdString();
    EXPECT_EQ(read_bytes(path()), QByteArray("[s]\r\nk=new\r\n"));
}

// A window's writes never wait for the lock: they are tried again on the
// thread's timer, in the order asked, while the thread goes on.
TEST_F(ProfileFile, WritesAskedLaterWaitForTheLockWithoutHoldingTheThread)
{
    write_bytes(path(), "[s]\r\nk=old\r\n");
    probe_processes probes;
    QProcess& holder = probes.hold_lock(path());

    // Each write that ends adds its label here, followed by the reason if it was refused, so one
    // list shows both order and outcome. The callbacks hold it by reference, and it has to outlive
    // them.
    QStringList done;
    const auto note = [&done](const char* what) {
        // what is captured by value, because the callback runs long after note has returned.
        return [&done, what](bool written, const QString& reason) {
            done << QString::fromLatin1(what) + (written ? QString() : u' ' + reason);
        };
    };
    rg_profile_file::write_string_later(path(), "s", "k", "first", note("first"));
    rg_profile_file::write_string_later(path(), "s", "k", "second", note("second"));
    // This one expects to find second, a value that is there only when the write before it has
    // been done. Out of order it would meet old or first.
    rg_profile_file::write_string_if_later(path(), "s", "k", "second", "third", note("third"));
    // Back at once, nothing written while the lock is held.
    EXPECT_TRUE(done.isEmpty());
    // All three requests have returned by now, and the file is untouched.
    EXPECT_EQ(read_bytes(path()), QByteArray("[s]\r\nk=old\r\n"));

    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(60000));
    // qWaitFor runs the event loop while it waits, which lets the timer fire. A plain sleep would
    // hold the thread, and no write would be tried.
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.size() == 3; }, 60000));
    EXPECT_EQ(done, (QStringList{"first", "second", "third"}));
    EXPECT_EQ(read_bytes(path()), QByteArray("[s]\r\nk=third\r\n"));

    // A lock held for longer than a write waits ends the write, as write_string's does.
    QProcess& keeper = probes.hold_lock(path());
    // Emptied so that the next wait ends on the new write and not on the three labels already
    // there.
    done.clear();
    rg_profile_file::write_string_later(path(), "s", "k", "lost", note("lost"));
    // The keeper does not let go here, so the write has to end on its own time limit; the 60
    // seconds only bound the test.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !done.isEmpty(); }, 60000));
    EXPECT_EQ(done, QStringList{QStringLiteral("lost another program holds its lock")});
    EXPECT_EQ(read_bytes(path()), QByteArray("[s]\r\nk=third\r\n"));
    keeper.closeWriteChannel();
    ASSERT_TRUE(keeper.waitForFinished(60000));

    // What is still to be written when the program ends is written then.
    QProcess& last = probes.hold_lock(path());
    done.clear();
    rg_profile_file::write_string_later(path(), "s", "k", "at the end", note("at the end"));
    EXPECT_TRUE(done.isEmpty());
    last.closeWriteChannel();
    ASSERT_TRUE(last.waitForFinished(60000));
    // Nothing since the request has run the event loop, so the timer has had no turn. The write
    // and its callback both have to happen inside this call.
    rg_profile_file::finish_later_writes();
    EXPECT_EQ(done, QStringList{QStringLiteral("at the end")});
    EXPECT_EQ(read_bytes(path()), QByteArray("[s]\r\nk=at the end\r\n"));
}

TEST_F(ProfileFile, LockLeftByAProgramThatIsGoneDoesNotStopAWrite)
{
    write_bytes(path(), "[s]\nk=old\n");
    probe_processes probes;
    QProcess& holder = probes.start({QStringLiteral("hold"), path()});
    ASSERT_TRUE(holder.waitForStarted(60000));
    // Waits for the holder's line first; killed any earlier, it might not have left a lock file.
    while (!holder.canReadLine())
        ASSERT_TRUE(holder.waitForReadyRead(60000)) << "the holder never took the lock";
    // kill gives the program no chance to remove its lock file.
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(60000));
    // Shows that the leftover lock file is really there; without it the write below would prove
    // nothing.
    ASSERT_TRUE(QFile::exists(rg_profile_file::lock_file_path(path())));

    QString reason;
    EXPECT_TRUE(rg_profile_file::write_string(path(), "s", "k", "new", &reason))
        << reason.toStdString();
    EXPECT_EQ(read_bytes(path()), QByteArray("[s]\nk=new\n"));
    // The write takes over the leftover lock and removes it when done.
    EXPECT_FALSE(QFile::exists(rg_profile_file::lock_file_path(path())));
}

// Programs writing their own keys side by side keep each other's: every key
// ends with the last value its writer was told was written.
TEST_F(ProfileFile, WritersSideBySideKeepEachOthersKeys)
{
    // Up to 4 times 300, or 1200, writes meet at one file. Each writer has its own key, key0 to
    // key3, so a value lost in between can be told from one overwritten by its owner.
    constexpr int writers = 4;
    constexpr int writes = 300;
    write_bytes(path(), "[s]\r\nshared=kept\r\n");
    probe_processes probes;
    // All writers are started before the first is waited for, or they would run one after another
    // and not meet.
    QList<QProcess*> started;
    for (int i = 0; i < writers; ++i)
        started.append(&probes.start({QStringLiteral("write"), path(),
                                      QStringLiteral("key%1").arg(i), QString::number(writes)}));
    int refused = 0;
    for (int i = 0; i < writers; ++i) {
        QProcess& writer = *started[i];
        // -1 sets no time limit, since how long the writers take depends on how often they wait
        // for each other.
        ASSERT_TRUE(writer.waitForFinished(-1));
        ASSERT_EQ(writer.exitStatus(), QProcess::NormalExit);
        ASSERT_EQ(writer.exitCode(), 0);
        // A writer reports two numbers with a space between: the last value it was told was
        // written, then how many writes were refused.
        const QList<QByteArray> report = writer.readAllStandardOutput().trimmed().split(' ');
        ASSERT_EQ(report.size(), 2);
        const int last = report[0].toInt();
        refused += report[1].toInt();
        ASSERT_GT(last, 0) << "writer " << i << " never got to write";
        // Compared with the reported value and not with writes, as the last tries may have been
        // refused: after a report of 298 the file must hold 298, not 300.
        EXPECT_EQ(
            rg_profile_file::read_string(path(), "s", QStringLiteral("key%1").arg(i), {}, 100),
            QString::number(last))
            << "writer " << i;
    }
    // No writer touches this key. It would be lost if one of them put back a file without the
    // lines it had not written itself.
    EXPECT_EQ(rg_profile_file::read_string(path(), "s", "shared", {}, 100), QStringLiteral("kept"));
    // Refused writes are rare and said so; they lose nothing that was reported written.
    RecordProperty("refused_writes", refused);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("config.ini")});
}

} // namespace
