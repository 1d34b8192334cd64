/*
 * Exercises rg_whole_file::replace in a real temporary folder: a test puts something at the target
 * path, calls replace, then checks the returned flag and what the file system holds. Listing the
 * folder is how a leftover temporary file would show. The WholeFile fixture gives each test a
 * folder of its own, and two parameterized fixtures built on it run one body over a table, of
 * modes for new files and of targets that are not regular files. The test of a full disk works
 * inside a callback and hands its findings back in a map, which is checked afterwards.
 */
#include "platform/whole_file.h"
#include "tests/support/file_bytes.h"
#include "tests/support/private_tmpfs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using vex_test::read_bytes;
using vex_test::write_bytes;

// lstat does not follow links, so a link is reported as a link and not as what it leads to. A
// failed call gives 0, which matches no S_IS... test and no mode expected here, so a file that has
// vanished fails the expectation.
mode_t mode_of(const QString& path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode : 0;
}

// What a folder holds, leaving out the pages a test filled it with.
QStringList entries(const QString& folder)
{
    // QDir leaves out FIFOs and devices unless System is given, and dot files unless Hidden is, so
    // without these flags a leftover could go unseen.
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                               QDir::NoDotAndDotDot);
    names.removeIf([](const QString& name) { return name.startsWith(QLatin1String(".filler-")); });
    return names;
}

class WholeFile : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works with paths in a
    // folder that was never made.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const char* name = "out.csv") const
    {
        return dir.filePath(QString::fromUtf8(name));
    }

    QTemporaryDir dir;
};

TEST_F(WholeFile, ReplacesTheBytesAndKeepsTheModeAndOwner)
{
    // The 28 old bytes give way to 3, so writing over them without truncating would leave a tail.
    // Mode 0640 differs from the 0600 that owner_only gives a new file, which shows that an
    // existing file's mode wins over the argument.
    write_bytes(path(), "old contents that are longer");
    ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), 0640), 0);
    QString reason;
    ASSERT_TRUE(
        rg_whole_file::replace(path(), "new", rg_whole_file::new_file_mode::owner_only, &reason))
        << reason.toStdString();
    EXPECT_EQ(read_bytes(path()), QByteArray("new"));
    EXPECT_EQ(mode_of(path()) & 07777, 0640u);
    EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("out.csv")});
}

struct NewFileCase {
    const char* what;
    rg_whole_file::new_file_mode mode;
    mode_t umask;
    // With by_umask this is 0666 without the bits of the mask: 022 leaves 0644 and 077 leaves
    // 0600. With owner_only it is 0600 even under a mask of 0.
    mode_t expected;
};

void PrintTo(const NewFileCase& c, std::ostream* os)
{
    *os << c.what;
}

class WholeNewFile : public WholeFile, public ::testing::WithParamInterface<NewFileCase> {};

TEST_P(WholeNewFile, GetsTheModeAskedFor)
{
    const NewFileCase& c = GetParam();
    // The umask belongs to the whole process. It is put back before the first assertion, because a
    // failed ASSERT returns at once and would leave the changed mask to later tests.
    const mode_t old_mask = ::umask(c.umask);
    const bool written = rg_whole_file::replace(path(), "a,b\r\n", c.mode);
    ::umask(old_mask);
    ASSERT_TRUE(written);
    EXPECT_EQ(read_bytes(path()), QByteArray("a,b\r\n"));
    EXPECT_EQ(mode_of(path()) & 07777, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WholeNewFile,
    ::testing::Values(NewFileCase{"OwnerOnlyEvenWithoutUmask",
                                  rg_whole_file::new_file_mode::owner_only, 0, 0600},
                      NewFileCase{"ByUmask022", rg_whole_file::new_file_mode::by_umask, 022, 0644},
                      NewFileCase{"ByUmask077", rg_whole_file::new_file_mode::by_umask, 077, 0600},
                      NewFileCase{"ByUmask0", rg_whole_file::new_file_mode::by_umask, 0, 0666}));

TEST_F(WholeFile, ALinkWritesTheFileItLeadsTo)
{
    write_bytes(path("real.csv"), "old");
    ASSERT_TRUE(QFile::link(path("real.csv"), path("link.csv")));
    ASSERT_TRUE(
        rg_whole_file::replace(path("link.csv"), "new", rg_whole_file::new_file_mode::by_umask));
    EXPECT_TRUE(S_ISLNK(mode_of(path("link.csv"))));
    EXPECT_EQ(read_bytes(path("real.csv")), QByteArray("new"));
}

struct TargetCase {
    const char* what;
    // Makes the target; false when it cannot be made here.
    bool (*make)(const QByteArray& path);
    // Gets the mode from mode_of, file type bits included, and tells whether the target still has
    // the type that make gave it.
    bool (*is_still_it)(mode_t mode);
};

void PrintTo(const TargetCase& c, std::ostream* os)
{
    *os << c.what;
}

class WholeFileOddTarget : public WholeFile, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(WholeFileOddTarget, IsRefusedAndLeftAsItIs)
{
    const TargetCase& c = GetParam();
    const QByteArray target = QFile::encodeName(path("target"));
    if (!c.make(target))
        GTEST_SKIP() << "cannot be made here (making a device takes root)";
    QString reason;
    EXPECT_FALSE(rg_whole_file::replace(path("target"), "x", rg_whole_file::new_file_mode::by_umask,
                                        &reason));
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_TRUE(c.is_still_it(mode_of(path("target")))) << std::oct << mode_of(path("target"));
    EXPECT_TRUE(rg_whole_file::exists_but_is_not_regular(path("target")));
    EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("target")});
}

INSTANTIATE_TEST_SUITE_P(
    Targets, WholeFileOddTarget,
    ::testing::Values(
        TargetCase{"Fifo", [](const QByteArray& p) { return ::mkfifo(p.constData(), 0600) == 0; },
                   [](mode_t m) { return S_ISFIFO(m); }},
        TargetCase{"Folder", [](const QByteArray& p) { return ::mkdir(p.constData(), 0700) == 0; },
                   [](mode_t m) { return S_ISDIR(m); }},
        // The null device's numbers, in a folder of the test's own.
        TargetCase{"CharacterDevice",
                   [](const QByteArray& p) {
                       return ::mknod(p.constData(), S_IFCHR | 0600, makedev(1, 3)) == 0;
                   },
                   [](mode_t m) { return S_ISCHR(m); }}));

TEST_F(WholeFile, ALinkToAFifoIsRefused)
{
    // The link itself is no FIFO, so the refusal has to come from the type of what it leads to.
    // Both must still be there afterwards.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(path("fifo"), path("link")));
    EXPECT_FALSE(rg_whole_file::replace(path("link"), "x", rg_whole_file::new_file_mode::by_umask));
    EXPECT_TRUE(S_ISFIFO(mode_of(path("fifo"))));
    EXPECT_TRUE(S_ISLNK(mode_of(path("link"))));
}

TEST_F(WholeFile, FolderThatCannotBeWrittenFailsWithAReason)
{
    QString reason;
    EXPECT_FALSE(rg_whole_file::replace(dir.filePath(QStringLiteral("missing/out.csv")), "x",
                                        rg_whole_file::new_file_mode::by_umask, &reason));
    EXPECT_FALSE(reason.isEmpty());
}

// The disk fills up: the write fails when its bytes do not fit, and the old
// file stays byte for byte, whether or not it was bigger than the new one.
TEST_F(WholeFile, OnAFullDiskFailsAndKeepsTheOldFile)
{
    const QString folder = dir.path();
    QString why_not;
    const std::optional<QVariantMap> findings = vex_test::run_on_private_tmpfs(
        folder, 64,
        [folder] {
            const QString target = folder + QStringLiteral("/out.csv");
            QFile old(target);
            QVariantMap result;
            // QFile buffers what it writes, so only the flush shows that the 100 bytes were taken.
            // On failure the map goes back without "filled", which the check on that key turns
            // into a failed test.
            if (!old.open(QIODevice::WriteOnly) || old.write(QByteArray(100, 'o')) != 100 ||
                !old.flush())
                return result;
            old.close();
            // Filling comes after the old file is written, as that file needs room too, and before
            // replace, whose 3000 bytes must find none.
            result[QStringLiteral("filled")] = vex_test::fill_file_system(folder, 0);
            QString reason;
            result[QStringLiteral("written")] = rg_whole_file::replace(
                target, QByteArray(3000, 'n'), rg_whole_file::new_file_mode::by_umask, &reason);
            result[QStringLiteral("reason")] = reason;
            result[QStringLiteral("bytes")] = read_bytes(target);
            result[QStringLiteral("entries")] = entries(folder);
            return result;
        },
        &why_not);
    if (!findings)
        GTEST_SKIP() << why_not.toStdString();
    ASSERT_FALSE(findings->contains(QStringLiteral("child failed")));
    // A missing key reads as 0 here and as false for "written". Without this stop, a run that
    // never got as far as replace would pass the next expectation.
    ASSERT_GT(findings->value(QStringLiteral("filled")).toInt(), 0);
    EXPECT_FALSE(findings->value(QStringLiteral("written")).toBool());
    // This is the system's text for ENOSPC, so the failure is known to come from the full disk and
    // not from another error.
    EXPECT_TRUE(findings->value(QStringLiteral("reason"))
                    .toString()
                    .contains(QLatin1String("No space left on device")))
        << findings->value(QStringLiteral("reason")).toString().toStdString();
    EXPECT_EQ(findings->value(QStringLiteral("bytes")).toByteArray(), QByteArray(100, 'o'));
    EXPECT_EQ(findings->value(QStringLiteral("entries")).toStringList(),
              QStringList{QStringLiteral("out.csv")});
}

} // namespace
