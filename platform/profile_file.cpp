#include "platform/profile_file.h"

#include "platform/ascii_text.h"
#include "platform/whole_file.h"

#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QDeadlineTimer>
#include <QLockFile>
#include <QRandomGenerator>
#include <QThread>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTimer>

#include <deque>
#include <functional>
#include <map>
#include <optional>

namespace rg_profile_file {
namespace {

enum class text_encoding { utf8, utf16le, gb18030 };

// The Windows build writes new files in the Chinese ANSI code page.
constexpr const char* legacy_code_page = "GB18030";

struct profile_line {
    QByteArray content; // the line's bytes as they are in the file
    QByteArray end;     // its line end; empty for a last line without one
    QString text;       // content decoded
};

struct profile {
    text_encoding encoding = text_encoding::utf8;
    QByteArray bom;
    QByteArray line_end; // encoded; what new lines end with
    QList<profile_line> lines;
};

enum class line_kind { other, section, key };

struct parsed_line {
    line_kind kind = line_kind::other;
    QString name; // section or key name
    QString value;
};

bool is_blank(QChar c)
{
    return c == u' ' || c == u'\t';
}

QString trim_blanks(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_blank(text[begin]))
        ++begin;
    while (end > begin && is_blank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin).toString();
}

parsed_line parse_line(const QString& text)
{
    parsed_line result;
    const QString line = trim_blanks(text);
    if (line.startsWith(u';'))
        return result;
    if (line.startsWith(u'[')) {
        const qsizetype close = line.indexOf(u']');
        result.kind = line_kind::section;
        result.name = trim_blanks(QStringView(line).mid(1, close < 0 ? -1 : close - 1));
        return result;
    }
    const qsizetype equals = line.indexOf(u'=');
    if (equals <= 0)
        return result;
    result.name = trim_blanks(QStringView(line).left(equals));
    if (result.name.isEmpty())
        return result;
    result.kind = line_kind::key;
    result.value = trim_blanks(QStringView(line).mid(equals + 1));
    if (result.value.size() >= 2 &&
        (result.value.front() == u'"' || result.value.front() == u'\'') &&
        result.value.back() == result.value.front())
        result.value = result.value.mid(1, result.value.size() - 2);
    return result;
}

bool is_valid_utf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    const QString ignored = decoder(bytes);
    return !decoder.hasError();
}

QString decode(text_encoding encoding, const QByteArray& bytes)
{
    switch (encoding) {
    case text_encoding::utf16le:
        return QStringDecoder(QStringDecoder::Utf16LE, QStringConverter::Flag::Stateless)(bytes);
    case text_encoding::gb18030:
        return QStringDecoder(legacy_code_page, QStringConverter::Flag::Stateless)(bytes);
    case text_encoding::utf8:
        break;
    }
    return QString::fromUtf8(bytes);
}

QByteArray encode(text_encoding encoding, const QString& text)
{
    switch (encoding) {
    case text_encoding::utf16le:
        return QStringEncoder(QStringEncoder::Utf16LE, QStringConverter::Flag::Stateless)(text);
    case text_encoding::gb18030:
        return QStringEncoder(legacy_code_page, QStringConverter::Flag::Stateless)(text);
    case text_encoding::utf8:
        break;
    }
    return text.toUtf8();
}

// CR LF, a lone LF and a lone CR each end a line, as for the Windows profile
// functions. Neither byte occurs inside a character of UTF-8 or GB18030, so
// the split needs no decoding; in UTF-16LE it goes by 16-bit units.
QList<profile_line> split_lines(qsizetype unit, const QByteArray& body)
{
    QList<profile_line> lines;
    const auto is_unit = [&](qsizetype at, char c) {
        return at + unit <= body.size() && body[at] == c && (unit == 1 || body[at + 1] == '\0');
    };
    qsizetype start = 0;
    while (start < body.size()) {
        qsizetype end = start;
        while (end + unit <= body.size() && !is_unit(end, '\n') && !is_unit(end, '\r'))
            end += unit;
        qsizetype next = body.size();
        if (end + unit <= body.size())
            next = end + (is_unit(end, '\r') && is_unit(end + unit, '\n') ? 2 : 1) * unit;
        else
            end = body.size();
        lines.append(profile_line{body.mid(start, end - start), body.mid(end, next - end), {}});
        start = next;
    }
    return lines;
}

bool is_ascii(const QByteArray& bytes)
{
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// The bytes of a section line between '[' and ']', or nothing for other lines.
// A ']' that is the second byte of a GB18030 character cuts the name short,
// which leaves it just as invalid as UTF-8.
QByteArray section_name_bytes(const QByteArray& content)
{
    qsizetype begin = 0;
    while (begin < content.size() && (content[begin] == ' ' || content[begin] == '\t'))
        ++begin;
    if (begin == content.size() || content[begin] != '[')
        return {};
    const qsizetype close = content.indexOf(']', begin + 1);
    return content.mid(begin + 1, close < 0 ? -1 : close - begin - 1);
}

// Without a byte order mark: UTF-8 when the whole file is valid UTF-8; when it
// is not, still UTF-8 if more of its non-ASCII section names are valid UTF-8
// than not, so that a stray byte typed into a value (a Latin-1 "é") cannot
// turn every Chinese section name into GB18030 nonsense; otherwise GB18030,
// the Windows build's code page, whose Chinese names are hardly ever valid
// UTF-8. The stray bytes read as U+FFFD and are written back as they were.
text_encoding encoding_without_bom(const QByteArray& body, const QList<profile_line>& lines)
{
    if (is_valid_utf8(body))
        return text_encoding::utf8;
    int utf8_names = 0;
    int other_names = 0;
    for (const profile_line& line : lines) {
        const QByteArray name = section_name_bytes(line.content);
        if (is_ascii(name))
            continue;
        if (is_valid_utf8(name))
            ++utf8_names;
        else
            ++other_names;
    }
    return utf8_names > other_names ? text_encoding::utf8 : text_encoding::gb18030;
}

// The line end most of the file's lines have (CR LF before LF before CR on a
// tie); CR LF, as the Windows functions write, for a file without any.
QString usual_line_end(const QList<profile_line>& lines, qsizetype unit)
{
    int crlf = 0;
    int lf = 0;
    int cr = 0;
    for (const profile_line& line : lines) {
        if (line.end.size() == 2 * unit)
            ++crlf;
        else if (!line.end.isEmpty() && line.end[0] == '\n')
            ++lf;
        else if (!line.end.isEmpty())
            ++cr;
    }
    if (crlf >= lf && crlf >= cr)
        return QStringLiteral("\r\n");
    return lf >= cr ? QStringLiteral("\n") : QStringLiteral("\r");
}

profile parse_profile(const QByteArray& bytes)
{
    profile result;
    if (bytes.startsWith("\xFF\xFE")) {
        result.encoding = text_encoding::utf16le;
        result.bom = bytes.left(2);
    } else if (bytes.startsWith("\xEF\xBB\xBF")) {
        result.bom = bytes.left(3);
    }
    const QByteArray body = bytes.mid(result.bom.size());
    const qsizetype unit = result.encoding == text_encoding::utf16le ? 2 : 1;
    result.lines = split_lines(unit, body);
    if (result.bom.isEmpty())
        result.encoding = encoding_without_bom(body, result.lines);
    for (profile_line& line : result.lines)
        line.text = decode(result.encoding, line.content);
    result.line_end = encode(result.encoding, usual_line_end(result.lines, unit));
    return result;
}

// nullopt when the file exists but cannot be read: a write must then not
// replace it with a file made from nothing.
std::optional<QByteArray> read_bytes(const QString& path)
{
    // Opening a FIFO for reading would wait for a writer.
    if (rg_whole_file::exists_but_is_not_regular(path))
        return std::nullopt;
    QFile file(path);
    if (!file.exists())
        return QByteArray();
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

struct key_position {
    qsizetype key_line = -1;    // the line holding the key
    qsizetype section_end = -1; // where a new key of the section goes
    QString key_name;
};

key_position find_key(const profile& file, const QString& section, const QString& key,
                      QString* value)
{
    key_position position;
    bool in_section = false;
    bool first_section_done = false;
    for (qsizetype i = 0; i < file.lines.size(); ++i) {
        const parsed_line line = parse_line(file.lines[i].text);
        if (line.kind == line_kind::section) {
            if (in_section)
                first_section_done = true;
            in_section = ascii_equal_ignoring_case(line.name, section);
            if (in_section && !first_section_done)
                position.section_end = i + 1;
            continue;
        }
        if (!in_section)
            continue;
        if (!first_section_done && !trim_blanks(file.lines[i].text).isEmpty())
            position.section_end = i + 1;
        if (line.kind == line_kind::key && ascii_equal_ignoring_case(line.name, key)) {
            position.key_line = i;
            position.key_name = line.name;
            if (value)
                *value = line.value;
            return position;
        }
    }
    return position;
}

profile_line make_line(const profile& file, const QString& text)
{
    return profile_line{encode(file.encoding, text), file.line_end, text};
}

void end_line(const profile& file, profile_line& line)
{
    if (line.end.isEmpty())
        line.end = file.line_end;
}

} // namespace

QString read_string(const QString& path, const QString& section, const QString& key,
                    const QString& default_value, int buffer_size)
{
    QString value = default_value;
    const std::optional<QByteArray> bytes = read_bytes(path);
    if (bytes && !bytes->isEmpty()) {
        const profile file = parse_profile(*bytes);
        QString found;
        if (find_key(file, section, key, &found).key_line >= 0) {
            // The Windows caller reads its buffer up to the first NUL, so a
            // NUL in the file ends the value there.
            value = found.left(found.indexOf(QChar(u'\0')));
        }
    }
    const qsizetype room = buffer_size > 0 ? buffer_size - 1 : 0;
    if (value.size() > room)
        value.truncate(room);
    return value;
}

section_probe probe_section(const QString& path, const QString& section)
{
    if (!QFileInfo::exists(path))
        return section_probe::missing;
    const std::optional<QByteArray> bytes = read_bytes(path);
    if (!bytes)
        return section_probe::unreadable;
    const profile file = parse_profile(*bytes);
    for (const profile_line& line : file.lines) {
        const parsed_line parsed = parse_line(line.text);
        if (parsed.kind == line_kind::section && ascii_equal_ignoring_case(parsed.name, section))
            return section_probe::with_section;
    }
    return section_probe::without_section;
}

QString lock_file_path(const QString& path)
{
    return path + QStringLiteral(".lock");
}

namespace {

// Longer than any write takes; a lock left by a process that is gone counts
// as stale at once, this only bounds one whose process id has been reused.
constexpr int stale_lock_ms = 30000;
constexpr int lock_wait_ms = 1000;

bool fail(QString* reason, const QString& text)
{
    if (reason)
        *reason = text;
    return false;
}

QString lock_failure(const QLockFile& lock)
{
    switch (lock.error()) {
    case QLockFile::LockFailedError:
        return QStringLiteral("another program holds its lock");
    case QLockFile::PermissionError:
        return QStringLiteral("its lock file cannot be made here");
    case QLockFile::UnknownError:
    case QLockFile::NoError:
        break;
    }
    return QStringLiteral("its lock file cannot be made (is the disk full?)");
}

// QLockFile's own wait tries again after 100, 200, 400 ms: against a writer
// that takes the lock again at once it would hardly ever get in.
int next_try_ms()
{
    return 1 + int(QRandomGenerator::global()->bounded(4));
}

enum class attempt { written, failed, lock_busy };

// The file read and replaced under its lock, which is held.
bool write_under_lock(const QString& path, const QString& section, const QString& key,
                      const QString& value, const QString* expected, QString* reason);

// One try, without waiting: lock_busy while another program holds the lock
// and the deadline has not passed.
attempt try_write(const QString& path, const QString& section, const QString& key,
                  const QString& value, const QString* expected, const QDeadlineTimer& deadline,
                  QString* reason)
{
    QLockFile lock(lock_file_path(path));
    lock.setStaleLockTime(stale_lock_ms);
    if (!lock.tryLock(0)) {
        if (lock.error() == QLockFile::LockFailedError && !deadline.hasExpired())
            return attempt::lock_busy;
        fail(reason, lock_failure(lock));
        return attempt::failed;
    }
    return write_under_lock(path, section, key, value, expected, reason) ? attempt::written
                                                                         : attempt::failed;
}

// expected: write only if the key reads so in the file as it is now.
bool write_locked(const QString& path, const QString& section, const QString& key,
                  const QString& value, const QString* expected, QString* reason)
{
    const QDeadlineTimer deadline(lock_wait_ms);
    for (;;) {
        const attempt a = try_write(path, section, key, value, expected, deadline, reason);
        if (a != attempt::lock_busy)
            return a == attempt::written;
        QThread::msleep(next_try_ms());
    }
}

// The writes asked for later, per file in the order asked, of this thread;
// the first of each file is the one being tried.
struct later_write {
    QString section;
    QString key;
    QString value;
    std::optional<QString> expected;
    std::function<void(bool written, const QString& reason)> done;
    QDeadlineTimer deadline;
};
thread_local std::map<QString, std::deque<later_write>> later_writes;

void try_first_later_write(const QString& path)
{
    for (;;) {
        const auto found = later_writes.find(path);
        if (found == later_writes.end())
            return;
        later_write& w = found->second.front();
        QString reason;
        const attempt a = try_write(path, w.section, w.key, w.value,
                                    w.expected ? &*w.expected : nullptr, w.deadline, &reason);
        if (a == attempt::lock_busy) {
            QTimer::singleShot(next_try_ms(), [path] { try_first_later_write(path); });
            return;
        }
        const auto done = std::move(w.done);
        found->second.pop_front();
        if (found->second.empty())
            later_writes.erase(found);
        else
            found->second.front().deadline = QDeadlineTimer(lock_wait_ms);
        if (done)
            done(a == attempt::written, reason);
    }
}

void write_later(const QString& path, later_write write)
{
    std::deque<later_write>& queue = later_writes[path];
    write.deadline = QDeadlineTimer(lock_wait_ms);
    queue.push_back(std::move(write));
    if (queue.size() == 1)
        try_first_later_write(path);
}

bool write_under_lock(const QString& path, const QString& section, const QString& key,
                      const QString& value, const QString* expected, QString* reason)
{
    // Read under the lock, so that what another program wrote before is kept.
    const std::optional<QByteArray> bytes = read_bytes(path);
    if (!bytes)
        return fail(reason, rg_whole_file::exists_but_is_not_regular(path)
                                ? QStringLiteral("not a regular file")
                                : QStringLiteral("it cannot be read"));
    profile file = parse_profile(*bytes);
    // Half a UTF-16 unit at the end: anything appended would be out of step
    // and never read back, so the file is left as it is.
    if (file.encoding == text_encoding::utf16le && bytes->size() % 2 != 0)
        return fail(reason, QStringLiteral("it ends in half a UTF-16 character"));
    QString current;
    const key_position position = find_key(file, section, key, &current);
    if (expected && (position.key_line < 0 || current != *expected))
        return fail(reason, QStringLiteral("the value was changed meanwhile"));
    if (position.key_line >= 0) {
        profile_line& line = file.lines[position.key_line];
        line.text = position.key_name + u'=' + value;
        line.content = encode(file.encoding, line.text);
    } else if (position.section_end >= 0) {
        end_line(file, file.lines[position.section_end - 1]);
        file.lines.insert(position.section_end, make_line(file, key + u'=' + value));
    } else {
        if (!file.lines.isEmpty())
            end_line(file, file.lines.back());
        file.lines.append(make_line(file, u'[' + section + u']'));
        file.lines.append(make_line(file, key + u'=' + value));
    }

    QByteArray out = file.bom;
    for (const profile_line& line : file.lines)
        out += line.content + line.end;
    // A new file is the owner's alone: it may come to hold the password in
    // plain form.
    return rg_whole_file::replace(path, out, rg_whole_file::new_file_mode::owner_only, reason);
}

} // namespace

bool write_string(const QString& path, const QString& section, const QString& key,
                  const QString& value, QString* reason)
{
    return write_locked(path, section, key, value, nullptr, reason);
}

bool write_string_if(const QString& path, const QString& section, const QString& key,
                     const QString& expected, const QString& value, QString* reason)
{
    return write_locked(path, section, key, value, &expected, reason);
}

void write_string_later(const QString& path, const QString& section, const QString& key,
                        const QString& value,
                        std::function<void(bool written, const QString& reason)> done)
{
    write_later(path, {section, key, value, std::nullopt, std::move(done), {}});
}

void write_string_if_later(const QString& path, const QString& section, const QString& key,
                           const QString& expected, const QString& value,
                           std::function<void(bool written, const QString& reason)> done)
{
    write_later(path, {section, key, value, expected, std::move(done), {}});
}

void finish_later_writes()
{
    while (!later_writes.empty()) {
        const QString path = later_writes.begin()->first;
        std::deque<later_write> queue = std::move(later_writes.begin()->second);
        later_writes.erase(later_writes.begin());
        for (later_write& w : queue) {
            QString reason;
            const bool written = write_locked(path, w.section, w.key, w.value,
                                              w.expected ? &*w.expected : nullptr, &reason);
            if (w.done)
                w.done(written, reason);
        }
    }
}

} // namespace rg_profile_file
