#include "search/tallies.h"

#include "platform/leading_integer.h"

#include <json/json.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace {

QString records_text(const Json::Value& records)
{
    switch (records.type()) {
    case Json::nullValue:
        return QString();
    case Json::objectValue:
    case Json::arrayValue: {
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        return QString::fromStdString(Json::writeString(writer, records));
    }
    default:
        // Strings unchanged, numbers as decimal text, booleans as "true"/"false".
        return QString::fromStdString(records.asString());
    }
}

bool is_json_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A full parse of a page of 20 orders costs jsoncpp far more than the count
// is worth. The parser reads left to right and a later member named
// "records" would replace an earlier one, so when the text can hold only one
// such name, the text up to the end of its value parses to the same count.
// This is the length of that text, or nothing when the whole must be read.
std::optional<qsizetype> records_prefix_length(const QByteArray& utf8)
{
    // Only \u00XX escapes can spell the name's letters another way.
    const qsizetype key = utf8.indexOf("\"records\"");
    if (key < 0 || utf8.indexOf("records", key + 2) >= 0 || utf8.contains("\\u00"))
        return std::nullopt;
    const qsizetype n = utf8.size();
    qsizetype i = key + 9;
    while (i < n && is_json_blank(utf8[i]))
        ++i;
    if (i == n || utf8[i] != ':')
        return std::nullopt;
    ++i;
    while (i < n && is_json_blank(utf8[i]))
        ++i;
    if (i == n)
        return std::nullopt;
    if (utf8[i] == '"') {
        for (++i; i < n; ++i) {
            if (utf8[i] == '\\')
                ++i;
            else if (utf8[i] == '"')
                return i + 1;
        }
        return std::nullopt;
    }
    // Numbers, true, false and null: a run of these holds the whole token.
    const auto in_token = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-' || c == '+' || c == '.';
    };
    if (!in_token(utf8[i]))
        return std::nullopt;
    while (i < n && in_token(utf8[i]))
        ++i;
    return i;
}

} // namespace

std::int32_t read_order_count(const QString& answer_text)
{
    const QByteArray utf8 = answer_text.toUtf8();
    const qsizetype length = records_prefix_length(utf8).value_or(utf8.size());
    Json::Value root;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    // The reader fills root as it goes and stops at the first error, so an
    // answer cut short after "records" still gives its count. Too deep a
    // nesting throws instead of returning; what was read still stands.
    try {
        reader->parse(utf8.constData(), utf8.constData() + length, &root, nullptr);
    } catch (const std::exception&) {
    }
    if (!root.isObject())
        return 0;
    // The const lookup gives null for a missing member instead of adding one.
    const Json::Value& records = std::as_const(root)["records"];
    return leading_integer(records_text(records));
}

std::int32_t add_to_total(std::int32_t total, std::int32_t count)
{
    constexpr std::int64_t span = std::int64_t(1) << 32;
    std::int64_t sum = std::int64_t(total) + count;
    if (sum > INT32_MAX)
        sum -= span;
    else if (sum < INT32_MIN)
        sum += span;
    return std::int32_t(sum);
}

bool count_line_wanted(bool show_all, std::int32_t count)
{
    return show_all || count > 0;
}

QString count_line(const QString& period_text, std::int32_t count)
{
    return QStringLiteral("> ") + period_text + QStringLiteral("    -> ") + QString::number(count);
}

QString failure_line(std::int32_t status_code, const QString& period_text)
{
    return u'[' + QString::number(status_code) + QStringLiteral("] ") + period_text +
           QStringLiteral("    -> 获取失败！");
}

QString period_count_text(qsizetype period_count)
{
    return QStringLiteral("总数据：") + QString::number(period_count);
}

QString progress_count_text(qsizetype period_index, qsizetype period_count)
{
    return QString::number(period_index + 1) + QStringLiteral(" / ") +
           QString::number(period_count);
}

QString progress_text(const QString& period_text)
{
    return QStringLiteral("> ") + period_text;
}

QString search_end_text()
{
    return QStringLiteral("> 检索结束");
}

QString order_total_text(std::int32_t order_total)
{
    return QStringLiteral("工单数：") + QString::number(order_total);
}
