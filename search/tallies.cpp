#include "search/tallies.h"

#include "platform/leading_integer.h"

#include <json/json.h>

#include <exception>
#include <memory>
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

} // namespace

std::int32_t read_order_count(const QString& answer_text)
{
    const QByteArray utf8 = answer_text.toUtf8();
    Json::Value root;
    // The reader fills root as it goes and stops at the first error, so an
    // answer cut short after "records" still gives its count. Too deep a
    // nesting throws instead of returning; what was read still stands.
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    try {
        reader->parse(utf8.constData(), utf8.constData() + utf8.size(), &root, nullptr);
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

QString failure_line(long status_code, const QString& period_text)
{
    return u'[' + QString::number(status_code) + QStringLiteral("] ") + period_text
        + QStringLiteral("    -> 获取失败！");
}

QString period_count_text(qsizetype period_count)
{
    return QStringLiteral("总数据：") + QString::number(period_count);
}

QString progress_count_text(qsizetype period_index, qsizetype period_count)
{
    return QString::number(period_index + 1) + QStringLiteral(" / ") + QString::number(period_count);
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
