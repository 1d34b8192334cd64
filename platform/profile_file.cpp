#include "platform/profile_file.h"

#include <QFile>
#include <QList>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringEncoder>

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
    QString line_end;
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

bool ascii_equal_ignoring_case(const QString& a, const QString& b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        char16_t x = a[i].unicode();
        char16_t y = b[i].unicode();
        if (x >= u'A' && x <= u'Z')
            x += u'a' - u'A';
        if (y >= u'A' && y <= u'Z')
            y += u'a' - u'A';
        if (x != y)
            return false;
    }
    return true;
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

// Splits at line feeds, which never occur inside a character in any of the
// encodings; a carriage return before one belongs to the line end.
QList<profile_line> split_lines(text_encoding encoding, const QByteArray& body)
{
    const qsizetype unit = encoding == text_encoding::utf16le ? 2 : 1;
    QList<profile_line> lines;
    qsizetype start = 0;
    const auto is_unit = [&](qsizetype at, char c) {
        return body[at] == c && (unit == 1 || body[at + 1] == '\0');
    };
    while (start < body.size()) {
        qsizetype end = start;
        while (end + unit <= body.size() && !is_unit(end, '\n'))
            end += unit;
        const bool has_line_end = end + unit <= body.size();
        qsizetype content_end = has_line_end ? end : body.size();
        if (has_line_end && content_end - unit >= start && is_unit(content_end - unit, '\r'))
            content_end -= unit;
        const qsizetype next = has_line_end ? end + unit : body.size();
        profile_line line;
        line.content = body.mid(start, content_end - start);
        line.end = body.mid(content_end, next - content_end);
        line.text = decode(encoding, line.content);
        lines.append(line);
        start = next;
    }
    return lines;
}

QString default_line_end()
{
#ifdef Q_OS_WIN
    return QStringLiteral("\r\n");
#else
    return QStringLiteral("\n");
#endif
}

profile parse_profile(const QByteArray& bytes)
{
    profile result;
    QByteArray body = bytes;
    if (bytes.startsWith("\xFF\xFE")) {
        result.encoding = text_encoding::utf16le;
        result.bom = bytes.left(2);
    } else if (bytes.startsWith("\xEF\xBB\xBF")) {
        result.bom = bytes.left(3);
    } else if (!is_valid_utf8(bytes)) {
        result.encoding = text_encoding::gb18030;
    }
    body.remove(0, result.bom.size());
    result.lines = split_lines(result.encoding, body);
    result.line_end = default_line_end();
    for (const profile_line& line : result.lines) {
        if (!line.end.isEmpty()) {
            result.line_end = decode(result.encoding, line.end);
            break;
        }
    }
    return result;
}

// nullopt when the file exists but cannot be read: a write must then not
// replace it with a file made from nothing.
std::optional<QByteArray> read_bytes(const QString& path)
{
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
    return profile_line{encode(file.encoding, text), encode(file.encoding, file.line_end), text};
}

void end_line(const profile& file, profile_line& line)
{
    if (line.end.isEmpty())
        line.end = encode(file.encoding, file.line_end);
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
        if (find_key(file, section, key, &found).key_line >= 0)
            value = found;
    }
    const qsizetype room = buffer_size > 0 ? buffer_size - 1 : 0;
    if (value.size() > room)
        value.truncate(room);
    return value;
}

bool write_string(const QString& path, const QString& section, const QString& key,
                  const QString& value)
{
    const std::optional<QByteArray> bytes = read_bytes(path);
    if (!bytes)
        return false;
    profile file = parse_profile(*bytes);
    // Half a UTF-16 unit at the end: anything appended would be out of step
    // and never read back, so the file is left as it is.
    if (file.encoding == text_encoding::utf16le && bytes->size() % 2 != 0)
        return false;
    const key_position position = find_key(file, section, key, nullptr);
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
    QSaveFile save(path);
    if (!save.open(QIODevice::WriteOnly))
        return false;
    if (save.write(out) != out.size()) {
        save.cancelWriting();
        return false;
    }
    return save.commit();
}

} // namespace rg_profile_file
