#pragma once

#include "portal/order_count_answer.h"

#include <QByteArrayView>

#include <rapidjson/reader.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

// The tests' own reading of an answer's count, to hold read_order_count to:
// written from the rules read_order_count states, on a copy of the text that
// RapidJSON reads in place, every byte through the reader, whole strings
// handed over as they are, and none of the product's passing over plain
// values or its cut of a string to its first bytes. Slow on long nested
// values, which is all it may be.
namespace vex_test {

namespace plain_reading {

// RapidJSON's in-place stream under a type of its own: RapidJSON reads a
// number from a copy of its own stream type, where a handler would see the
// place before the number.
struct stream : rapidjson::InsituStringStream {
    using rapidjson::InsituStringStream::InsituStringStream;
};

// A string's count: after blanks, digits or "+" and digits, read up to the
// first other character, saturated to 32 bits. No digits, or a "-", is none.
inline std::optional<std::int32_t> string_count(const char* text, rapidjson::SizeType length)
{
    const char* p = text;
    const char* const end = text + length;
    while (p != end && std::strchr(" \t\n\v\f\r", *p) && *p != '\0')
        ++p;
    if (p != end && *p == '-')
        return std::nullopt;
    if (p != end && *p == '+')
        ++p;
    if (p == end || *p < '0' || *p > '9')
        return std::nullopt;
    std::int64_t value = 0;
    for (; p != end && *p >= '0' && *p <= '9'; ++p)
        value = std::min<std::int64_t>(value * 10 + (*p - '0'), INT32_MAX);
    return std::int32_t(value);
}

inline std::int32_t number_count(double value)
{
    if (std::isnan(value))
        return 0;
    return std::int32_t(std::clamp(std::trunc(value), double(INT32_MIN), double(INT32_MAX)));
}

class handler {
  public:
    explicit handler(const stream& text) : stream_(text) {}

    bool Null() { return value(std::nullopt, false); }
    bool Bool(bool b) { return value(std::nullopt, !b); }
    bool Int(int i) { return number(i); }
    bool Uint(unsigned u) { return number(double(u)); }
    bool Int64(std::int64_t i) { return number(double(i)); }
    bool Uint64(std::uint64_t u) { return number(double(u)); }
    bool Double(double d) { return number(d); }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return value(std::nullopt, false); }
    bool String(const char* text, rapidjson::SizeType length, bool)
    {
        return value(at_top() && member_ == "records" ? string_count(text, length) : std::nullopt,
                     false);
    }
    bool Key(const char* name, rapidjson::SizeType length, bool)
    {
        if (at_top()) {
            member_.assign(name, length);
            if (member_ == "records")
                records.reset();
        }
        return true;
    }
    bool StartObject() { return open(); }
    bool EndObject(rapidjson::SizeType) { return --depth_, true; }
    bool StartArray() { return open(); }
    bool EndArray(rapidjson::SizeType) { return --depth_, true; }

    bool saw_value = false;
    std::optional<std::int32_t> records;
    bool success_false = false;

  private:
    bool at_top() const { return depth_ == 1; }
    // A number in the middle of the text may have lost digits only where the
    // text ends there: it counts when its member ends after it.
    bool number(double d)
    {
        const char* p = stream_.src_;
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
            ++p;
        const bool whole = *p == ',' || *p == '}';
        return value(whole ? std::optional<std::int32_t>(number_count(d)) : std::nullopt, false);
    }
    bool value(std::optional<std::int32_t> count, bool is_false)
    {
        saw_value = true;
        if (!at_top())
            return true;
        if (member_ == "records")
            records = count;
        else if (member_ == "success")
            success_false = is_false;
        member_.clear();
        return true;
    }
    // As deep as the product reads, and no deeper.
    bool open()
    {
        value(std::nullopt, false);
        return ++depth_ <= 1000;
    }

    const stream& stream_;
    int depth_ = 0;
    std::string member_; // the top-level member whose value comes next
};

} // namespace plain_reading

inline rg_order_count_reading read_order_count_plainly(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return {};
    const char* begin = bytes.data();
    const char* end = begin + bytes.size();
    if (const void* zero = std::memchr(begin, '\0', size_t(bytes.size())))
        end = static_cast<const char*>(zero);
    const QByteArrayView text(begin, end);
    if (text.startsWith("\xEF\xBB\xBF"))
        begin += 3;
    std::string copy(begin, end);
    plain_reading::stream stream(copy.data());
    plain_reading::handler handler(stream);
    rapidjson::Reader reader;
    const bool whole =
        !reader
             .Parse<rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag |
                    rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag>(stream,
                                                                                         handler)
             .IsError();
    rg_order_count_reading reading;
    reading.not_json = !whole && !handler.saw_value && !text.trimmed().isEmpty();
    reading.session_refused = handler.success_false;
    if (handler.records && *handler.records >= 0 && !reading.session_refused)
        reading.count = handler.records;
    return reading;
}

} // namespace vex_test
