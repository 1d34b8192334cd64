#include "search/tallies.h"

#include "platform/leading_integer.h"
#include "tests/fuzz/fuzz_text.h"

#include <json/json.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

namespace {

// The count as a parse of the whole answer gives it. read_order_count may stop
// parsing early after "records"; the two must always agree.
std::int32_t count_from_whole_answer(const QString& answer_text)
{
    const QByteArray utf8 = answer_text.toUtf8();
    Json::Value root;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    try {
        reader->parse(utf8.constData(), utf8.constData() + utf8.size(), &root, nullptr);
    } catch (const std::exception&) {
    }
    if (!root.isObject())
        return 0;
    const Json::Value& records = std::as_const(root)["records"];
    if (records.isNull())
        return 0;
    if (records.isObject() || records.isArray())
        return 0; // their JSON text starts with '{' or '[', never a digit
    return leading_integer(QString::fromStdString(records.asString()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    for_each_text(data, size, [](const QString& text) {
        FUZZ_CHECK(read_order_count(text) == count_from_whole_answer(text));
    });
    return 0;
}
