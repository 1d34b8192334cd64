#include "portal/order_count_answer.h"

#include "tests/fuzz/fuzz_text.h"
#include "tests/support/plain_order_count_reader.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Notes whether a top-level "records" or "success" follows a top-level
// "records": the later member changes what the earlier one counted, which no
// answer cut before it can know of.
class later_member_finder
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, later_member_finder> {
  public:
    bool Key(const char* name, rapidjson::SizeType length, bool)
    {
        if (depth_ == 1) {
            const std::string key(name, length);
            if (seen_records_ && (key == "records" || key == "success"))
                found = true;
            seen_records_ = seen_records_ || key == "records";
        }
        return true;
    }
    // The reading stops as deep, and sees no member beyond.
    bool StartObject() { return ++depth_ <= 1000; }
    bool EndObject(rapidjson::SizeType) { return --depth_, true; }
    bool StartArray() { return ++depth_ <= 1000; }
    bool EndArray(rapidjson::SizeType) { return --depth_, true; }
    bool Default() { return true; }

    bool found = false;

  private:
    int depth_ = 0;
    bool seen_records_ = false;
};

bool has_later_member(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return false;
    const char* begin = bytes.data();
    const char* end = begin + bytes.size();
    if (const void* zero = std::memchr(begin, '\0', size_t(bytes.size())))
        end = static_cast<const char*>(zero);
    if (end - begin >= 3 && std::memcmp(begin, "\xEF\xBB\xBF", 3) == 0)
        begin += 3;
    // In situ, on a copy: RapidJSON's own stack is never used.
    std::string copy(begin, end);
    rapidjson::InsituStringStream stream(copy.data());
    later_member_finder finder;
    rapidjson::Reader reader;
    reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag |
                 rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag>(stream,
                                                                                      finder);
    return finder.found;
}

// What arrived of an answer before its transfer broke never counts other than
// the whole answer does: either nothing, or the same count.
template <typename Text> void check_cuts(const Text& text, QByteArrayView bytes)
{
    const rg_order_count_reading whole = read_order_count(text);
    if (has_later_member(bytes))
        return;
    // Every cut near the start, then a few spread over the rest.
    const qsizetype n = text.size();
    const qsizetype stride = std::max<qsizetype>(1, n / 64);
    for (qsizetype length = 0; length < n; length += length < 256 ? 1 : stride) {
        const rg_order_count_reading cut = read_order_count(text.left(length));
        FUZZ_CHECK(!cut.count || cut.count == whole.count);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The answer's bytes as received, and the texts that reach the reader as QString.
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    // Passing over plain values changes nothing but the time.
    const rg_order_count_reading fast = read_order_count(bytes);
    const rg_order_count_reading slow = vex_test::read_order_count_plainly(bytes);
    FUZZ_CHECK(fast.count == slow.count && fast.not_json == slow.not_json &&
               fast.session_refused == slow.session_refused);
    check_cuts(bytes, bytes);
    for_each_text(data, size, [](const QString& text) { check_cuts(text, text.toUtf8()); });
    return 0;
}
