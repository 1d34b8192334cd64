#include "search/tallies.h"

#include "tests/fuzz/fuzz_text.h"

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>

namespace {

// A later member of the same name replaces an earlier one, which no cut
// answer can know of; such texts are left out of the property.
bool has_duplicate_names(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    Json::CharReaderBuilder builder;
    builder["rejectDupKeys"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        reader->parse(utf8.constData(), utf8.constData() + utf8.size(), &root, &errors);
    } catch (const std::exception&) {
    }
    return errors.find("Duplicate key") != std::string::npos;
}

} // namespace

// What arrived of an answer before its transfer broke never counts other than
// the whole answer does: either nothing, or the same count.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    for_each_text(data, size, [](const QString& text) {
        const rg_order_count_reading whole = read_order_count(text);
        if (has_duplicate_names(text))
            return;
        // Every cut near the start, then a few spread over the rest.
        const qsizetype n = text.size();
        const qsizetype stride = std::max<qsizetype>(1, n / 64);
        for (qsizetype length = 0; length < n; length += length < 256 ? 1 : stride) {
            const rg_order_count_reading cut = read_order_count(text.left(length));
            FUZZ_CHECK(!cut.count || cut.count == whole.count);
        }
    });
    return 0;
}
