#include "search/tallies.h"

#include "platform/leading_integer.h"
#include "search/log_category.h"

#include <json/json.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace {

std::int32_t saturated(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= double(INT32_MAX))
        return INT32_MAX;
    if (value <= double(INT32_MIN))
        return INT32_MIN;
    return static_cast<std::int32_t>(value); // toward zero
}

std::int32_t records_count(const Json::Value& records)
{
    switch (records.type()) {
    case Json::intValue:
        return std::int32_t(
            std::clamp<Json::LargestInt>(records.asLargestInt(), INT32_MIN, INT32_MAX));
    case Json::uintValue:
        return std::int32_t(std::min<Json::LargestUInt>(records.asLargestUInt(), INT32_MAX));
    case Json::realValue:
        return saturated(records.asDouble());
    case Json::stringValue:
        return leading_integer(QString::fromStdString(records.asString()));
    default:
        // null, booleans, objects and arrays: their texts hold no leading digits.
        return 0;
    }
}

// The reader fills root as it goes and stops at the first error, so what came
// before an error stands. Too deep a nesting throws instead of returning;
// what was read still stands then too.
bool parse_json(const char* begin, const char* end, Json::Value& root)
{
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    try {
        return reader->parse(begin, end, &root, nullptr);
    } catch (const Json::Exception&) {
        return false;
    }
}

} // namespace

rg_order_count_reading read_order_count(const QString& answer_text)
{
    rg_order_count_reading reading;
    try {
        const QByteArray utf8 = answer_text.toUtf8();
        const char* begin = utf8.constData();
        Json::Value root;
        const bool whole = parse_json(begin, begin + utf8.size(), root);
        // No value at all, where the text is not blank: an HTML page, say.
        reading.not_json = !whole && root.isNull() && !utf8.trimmed().isEmpty();
        if (!root.isObject())
            return reading;
        if (!root.isMember("records"))
            return reading;
        const Json::Value& records = std::as_const(root)["records"];
        if (whole) {
            reading.count = records_count(records);
            return reading;
        }
        // The parse stopped at an error. The member's place in the text runs up
        // to where its value ended or the reading of it failed; the text up to
        // there, closed, parses only if that value and all before it were whole.
        const qsizetype value_end = records.getOffsetLimit();
        if (value_end <= 0 || value_end > utf8.size())
            return reading;
        // A number at the very end may have lost digits ("137" arrived as "1"),
        // also when the transfer ended as the portal said: an answer that
        // ended there was cut by a length shorter than the text it meant.
        if (value_end == utf8.size() && records.isNumeric())
            return reading;
        const QByteArray closed = utf8.left(value_end) + '}';
        Json::Value prefix_root;
        if (!parse_json(closed.constData(), closed.constData() + closed.size(), prefix_root))
            return reading;
        reading.count = records_count(std::as_const(prefix_root)["records"]);
    } catch (const std::exception&) {
        // Memory ran out for the copy or the parse tree.
        qCWarning(lc_search) << "no memory to read an answer of" << answer_text.size()
                             << "characters";
        reading.count.reset();
    }
    return reading;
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

QString run_summary_line(const rg_run_tally& tally)
{
    return QStringLiteral("> 本次检索：共 %1 个周期，成功 %2 个，失败 %3 个，工单数 %4")
        .arg(tally.succeeded + tally.failed)
        .arg(tally.succeeded)
        .arg(tally.failed)
        .arg(tally.order_sum);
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

QString search_stopped_text()
{
    return QStringLiteral("> 检索已停止");
}

QString time_left_text(qint64 milliseconds)
{
    const qint64 seconds = (std::max<qint64>(milliseconds, 0) + 999) / 1000;
    if (seconds < 60)
        return QStringLiteral("剩余约 %1 秒").arg(seconds);
    return QStringLiteral("剩余约 %1 分 %2 秒").arg(seconds / 60).arg(seconds % 60);
}

QString sign_in_expired_line(const QString& period_text)
{
    return QStringLiteral("> 登录已失效：请重新登录，检索将从 %1 起继续").arg(period_text);
}

QString session_check_failed_line(const QString& reason)
{
    return QStringLiteral("> 登录状态检查失败（%1），继续等待登录").arg(reason);
}

QString waiting_for_sign_in_text()
{
    return QStringLiteral("> 等待重新登录…");
}

QString order_total_text(std::int32_t order_total)
{
    return QStringLiteral("工单数：") + QString::number(order_total);
}
