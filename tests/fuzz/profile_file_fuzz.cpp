#include "platform/profile_file.h"

#include "tests/fuzz/fuzz_text.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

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
constexpr std::size_t written_name = 3;

// A UTF-16LE file of an odd length ends in half a character: a write into it
// is refused and the file kept as it is.
bool is_cut_utf16(const std::uint8_t* data, std::size_t size)
{
    return size >= 2 && data[0] == 0xFF && data[1] == 0xFE && size % 2 == 1;
}

bool is_utf16(const QByteArray& bytes)
{
    return bytes.startsWith("\xFF\xFE");
}

QByteArray file_bytes()
{
    QFile file(scratch_path());
    if (!file.open(QIODevice::ReadOnly))
        std::abort();
    return file.readAll();
}

// How far the two agree from the front and, not overlapping that, from the back.
std::pair<qsizetype, qsizetype> common_ends(const QByteArray& a, const QByteArray& b)
{
    const qsizetype shorter = std::min(a.size(), b.size());
    qsizetype front = 0;
    while (front < shorter && a[front] == b[front])
        ++front;
    qsizetype back = 0;
    while (back < shorter - front && a[a.size() - 1 - back] == b[b.size() - 1 - back])
        ++back;
    return {front, back};
}

// In a file with one kind of line end, or none, the lines a write adds end
// that way (CR LF when there was none). Only for byte-wide encodings.
void check_line_ends(const QByteArray& before, const QByteArray& after)
{
    const bool had_cr = before.contains('\r');
    const bool had_lf = before.contains('\n');
    if (had_lf && !had_cr)
        FUZZ_CHECK(!after.contains('\r'));
    if (had_cr && !had_lf)
        FUZZ_CHECK(!after.contains('\n'));
    if (!had_cr && !had_lf) {
        for (qsizetype i = 0; i < after.size(); ++i) {
            if (after[i] == '\r')
                FUZZ_CHECK(i + 1 < after.size() && after[i + 1] == '\n');
            if (after[i] == '\n')
                FUZZ_CHECK(i > 0 && after[i - 1] == '\r');
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    put_bytes(data, size);
    const QString& path = scratch_path();
    // No value read from a file holds a NUL.
    const QString missing = QStringLiteral("\0missing");
    QStringList values;
    for (const name_pair& n : names) {
        const QString section = QString::fromUtf16(n.section);
        const QString key = QString::fromUtf16(n.key);
        const QString value = rg_profile_file::read_string(path, section, key, missing, 1024);
        FUZZ_CHECK(value.size() <= 1023);
        FUZZ_CHECK(value == missing || !value.contains(QChar(u'\0')));
        const QString short_value = rg_profile_file::read_string(path, section, key, missing, 4);
        FUZZ_CHECK(short_value == value.left(3));
        FUZZ_CHECK(rg_profile_file::read_string(path, section, key, missing, 0).isEmpty());
        values.append(value);
    }

    // Whatever was there, a written key reads back, every other key reads as
    // before, and the bytes change only where the key's line is or goes.
    const QString section = QString::fromUtf16(names[written_name].section);
    const QString key = QString::fromUtf16(names[written_name].key);
    const QString written = QStringLiteral("protected:v1:QUJD");
    const QByteArray before(reinterpret_cast<const char*>(data), qsizetype(size));
    if (is_cut_utf16(data, size)) {
        FUZZ_CHECK(!rg_profile_file::write_string(path, section, key, written));
        FUZZ_CHECK(file_bytes() == before);
        return 0;
    }
    FUZZ_CHECK(rg_profile_file::write_string(path, section, key, written));
    FUZZ_CHECK(rg_profile_file::read_string(path, section, key, QString(), 1024) == written);
    for (std::size_t i = 0; i < std::size(names); ++i) {
        if (i == written_name)
            continue;
        FUZZ_CHECK(rg_profile_file::read_string(path, QString::fromUtf16(names[i].section),
                                                QString::fromUtf16(names[i].key), missing,
                                                1024) == values[qsizetype(i)]);
    }

    const QByteArray after = file_bytes();
    const auto [front, back] = common_ends(before, after);
    const bool was_missing = values[qsizetype(written_name)] == missing;
    if (was_missing) {
        FUZZ_CHECK(front + back == before.size());
    } else if (!is_utf16(before)) {
        const QByteArray replaced = before.mid(front, before.size() - front - back);
        FUZZ_CHECK(!replaced.contains('\r') && !replaced.contains('\n'));
    }
    if (!is_utf16(before))
        check_line_ends(before, after);
    return 0;
}
