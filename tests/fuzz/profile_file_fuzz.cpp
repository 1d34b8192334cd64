#include "platform/profile_file.h"

#include "tests/fuzz/fuzz_text.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <unistd.h>

namespace {

// One file in RAM per fuzzing process, rewritten for every input.
const QString& scratch_path()
{
    static const QString path = [] {
        const QString dir = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm")
                                                                      : QDir::tempPath();
        return dir + QStringLiteral("/vexmira-profile-fuzz-%1.ini").arg(::getpid());
    }();
    return path;
}

struct removed_at_exit {
    ~removed_at_exit() { QFile::remove(scratch_path()); }
} remove_scratch;

void put_bytes(const std::uint8_t* data, std::size_t size)
{
    QFile file(scratch_path());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(reinterpret_cast<const char*>(data), qint64(size));
}

struct name_pair {
    const char16_t* section;
    const char16_t* key;
};

constexpr name_pair names[] = {
    {u"程序配置", u"PortalUrl"}, {u"程序配置", u"mb"}, {u"用户配置", u"user"},
    {u"用户配置", u"Password"},  {u"s", u"k"},
};

// A UTF-16LE file of an odd length ends in half a character: a write into it
// is refused and the file kept as it is.
bool is_cut_utf16(const std::uint8_t* data, std::size_t size)
{
    return size >= 2 && data[0] == 0xFF && data[1] == 0xFE && size % 2 == 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    put_bytes(data, size);
    const QString& path = scratch_path();
    const QString missing = QStringLiteral("\x01missing");
    for (const name_pair& n : names) {
        const QString section = QString::fromUtf16(n.section);
        const QString key = QString::fromUtf16(n.key);
        const QString value = rg_profile_file::read_string(path, section, key, missing, 1024);
        FUZZ_CHECK(value.size() <= 1023);
        const QString short_value = rg_profile_file::read_string(path, section, key, missing, 4);
        FUZZ_CHECK(short_value == value.left(3));
        FUZZ_CHECK(rg_profile_file::read_string(path, section, key, missing, 0).isEmpty());
    }

    // Whatever was there, a written key reads back and the file reads again.
    const QString section = QStringLiteral("用户配置");
    const QString key = QStringLiteral("Password");
    const QString written = QStringLiteral("protected:v1:QUJD");
    if (is_cut_utf16(data, size)) {
        FUZZ_CHECK(!rg_profile_file::write_string(path, section, key, written));
    } else {
        FUZZ_CHECK(rg_profile_file::write_string(path, section, key, written));
        FUZZ_CHECK(rg_profile_file::read_string(path, section, key, QString(), 1024) == written);
    }
    rg_profile_file::read_string(path, QStringLiteral("程序配置"), QStringLiteral("PortalUrl"),
                                 QString(), 1024);
    return 0;
}
