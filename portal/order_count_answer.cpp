#include "portal/order_count_answer.h"

#include "platform/leading_integer.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

// Deeper than any answer of the portal; what lies beyond stops the reading
// like a syntax error. The reader recurses once per level, so this bounds its
// use of the thread's stack (as jsoncpp's limit of 1000 did). Its iterative
// mode would not recurse, but RapidJSON 1.1's own stack then does arithmetic
// on a null pointer, which the sanitized builds rightly stop at.
constexpr int nesting_limit = 1000;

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

// Strict JSON's blanks, the ones the reader skips.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

const char* skip_blanks(const char* p, const char* end)
{
    while (p != end && is_blank(*p))
        ++p;
    return p;
}

// A string without escapes or control bytes, from its opening quote; the
// byte after it, or null.
const char* skip_plain_string(const char* p, const char* end)
{
    for (++p; p != end; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte == '"')
            return p + 1;
        if (byte == '\\' || byte < 0x20)
            return nullptr;
    }
    return nullptr;
}

// A whole number of at most 18 digits (no fraction, no exponent): one the
// reader takes whatever its value.
const char* skip_plain_integer(const char* p, const char* end)
{
    if (*p == '-' && ++p == end)
        return nullptr;
    if (*p == '0')
        return p + 1;
    const char* first = p;
    while (p != end && *p >= '0' && *p <= '9')
        if (++p - first > 18)
            return nullptr;
    return p != first ? p : nullptr;
}

const char* skip_literal(const char* p, const char* end)
{
    for (const char* word : {"true", "false", "null"}) {
        const size_t n = std::strlen(word);
        if (size_t(end - p) >= n && std::memcmp(p, word, n) == 0)
            return p + n;
    }
    return nullptr;
}

// Blanks, a colon and blanks; the value's first byte after them, or null.
const char* skip_plain_colon(const char* p, const char* end)
{
    p = skip_blanks(p, end);
    if (p == end || *p != ':')
        return nullptr;
    p = skip_blanks(p + 1, end);
    return p != end ? p : nullptr;
}

// An object's name and its colon, from the name's opening quote; the value's
// first byte after them, or null.
const char* skip_plain_name(const char* p, const char* end)
{
    if (p == end || *p != '"' || !(p = skip_plain_string(p, end)))
        return nullptr;
    return skip_plain_colon(p, end);
}

const char* skip_plain_scalar(const char* p, const char* end)
{
    if (*p == '"')
        return skip_plain_string(p, end);
    if (*p == '-' || (*p >= '0' && *p <= '9'))
        return skip_plain_integer(p, end);
    return skip_literal(p, end);
}

// A member's array or object, from its opening bracket, when it is plain
// JSON: blanks, names and strings without escapes, whole numbers, literals,
// no comments or trailing commas, no deeper than the reader follows. Gives the
// byte after its closing bracket; null for anything else, which the reader
// then reads itself. Only what the reader takes whole passes, so leaving it
// to the reader changes nothing but the time: a nested value's contents are
// never counted, and this loop, unlike the reader's recursion, costs a few
// cycles a byte.
const char* skip_plain_container(const char* p, const char* end)
{
    // The top-level object is the reader's first level.
    char closers[nesting_limit];
    int open = 1;
    for (;;) {
        // A value starts here.
        p = skip_blanks(p, end);
        if (p == end)
            return nullptr;
        if (*p == '[' || *p == '{') {
            if (open == nesting_limit)
                return nullptr;
            const bool object = *p == '{';
            closers[open++] = object ? '}' : ']';
            p = skip_blanks(p + 1, end);
            if (p == end)
                return nullptr;
            if (*p != closers[open - 1]) {
                if (object && !(p = skip_plain_name(p, end)))
                    return nullptr;
                continue;
            }
        } else {
            p = skip_plain_scalar(p, end);
        }
        if (!p)
            return nullptr;
        // After a value: its container's next member or its end.
        for (;;) {
            p = skip_blanks(p, end);
            if (p == end)
                return nullptr;
            if (*p == ',') {
                p = skip_blanks(p + 1, end);
                if (closers[open - 1] == '}' && !(p = skip_plain_name(p, end)))
                    return nullptr;
                break;
            }
            if (*p != closers[open - 1])
                return nullptr;
            ++p;
            if (--open == 1)
                return p;
        }
    }
}

const char* skip_plain_value(const char* p, const char* end)
{
    return *p == '[' || *p == '{' ? skip_plain_container(p, end) : skip_plain_scalar(p, end);
}

// The top-level names whose values the reading takes.
const char* const records_name = "records";
const char* const success_name = "success";

bool is_needed_name(const char* begin, const char* end)
{
    const QByteArrayView name(begin, end);
    return name == records_name || name == success_name;
}

// The answer's bytes for RapidJSON's reader. The reader runs "in situ", so
// that it hands each string over through Put instead of copying it onto its
// own stack (it then allocates nothing at all); of a string only what the
// reading asks of it is kept: its first bytes (for a member name) and its
// leading integer.
// A member's plain array or object (see skip_plain_container) reaches the
// reader as null, which the reading takes as it takes any array or object
// there: it counts nothing.
class answer_stream {
  public:
    using Ch = char;

    answer_stream(const char* begin, const char* end)
        : begin_(begin), at_(begin), end_(end), text_end_(end)
    {
    }

    Ch Peek() { return at_ != end_ || cross() ? *at_ : '\0'; }
    Ch Take() { return at_ != end_ || cross() ? *at_++ : '\0'; }
    size_t Tell() const { return size_t((in_null() ? resume_ : at_) - begin_); }

    Ch* PutBegin()
    {
        length_ = 0;
        integer_ = {};
        return head_;
    }
    void Put(Ch c)
    {
        if (length_ < sizeof head_)
            head_[length_] = c;
        ++length_;
        integer_.feed(static_cast<unsigned char>(c));
    }
    void Flush() {}
    size_t PutEnd(Ch*) { return length_; }

    // The last string, without the terminating zero that Put was given.
    bool last_string_is(const char* text) const
    {
        const size_t n = std::strlen(text);
        return n < sizeof head_ && length_ == n + 1 && std::memcmp(head_, text, n) == 0;
    }
    // The last string as a count: digits, after blanks and perhaps a "+",
    // read up to the first other character. A text of letters, an empty one
    // or a negative number is none.
    std::optional<std::int32_t> last_string_count() const
    {
        if (!integer_.has_digits() || integer_.negative())
            return std::nullopt;
        return integer_.value();
    }

    // A number just read is whole only where the text goes on: after blanks,
    // the end of its member.
    bool number_complete() const { return ends_member(at_); }

    // Just after a top-level member's name. A plain array or object as its
    // value reaches the reader as null. So does a member whose value the
    // reading does not need (`needed` false) together with the plain members
    // after it whose names are not needed either: the reader goes on at the
    // first member that may count.
    void member_value_follows(bool needed)
    {
        if (end_ != text_end_)
            return;
        const char* value = skip_plain_colon(at_, end_);
        if (!value)
            return;
        const char* after = nullptr;
        if (*value == '[' || *value == '{')
            after = skip_plain_container(value, end_);
        else if (!needed)
            after = skip_plain_scalar(value, end_);
        // A token the reader would read on (the fraction of "1.5") ends nothing.
        if (!after || !ends_member(after))
            return;
        while (!needed) {
            const char* p = skip_blanks(after, end_);
            if (p == end_ || *p != ',')
                break;
            const char* name = skip_blanks(p + 1, end_);
            const char* name_end =
                name != end_ && *name == '"' ? skip_plain_string(name, end_) : nullptr;
            if (!name_end || is_needed_name(name + 1, name_end - 1))
                break;
            const char* next = skip_plain_colon(name_end, end_);
            const char* next_end = next ? skip_plain_value(next, end_) : nullptr;
            if (!next_end || !ends_member(next_end))
                break;
            after = next_end;
        }
        end_ = value;
        resume_ = after;
    }

  private:
    static constexpr char null_text[] = "null";

    // After blanks, the next member or the object's end.
    bool ends_member(const char* p) const
    {
        p = skip_blanks(p, end_);
        return p != end_ && (*p == ',' || *p == '}');
    }

    bool in_null() const { return end_ == null_text + 4; }
    // At the end of what is read now: into the null that stands for a
    // skipped value, out of it, or at the text's end (false).
    bool cross()
    {
        if (in_null()) {
            at_ = resume_;
            end_ = text_end_;
            return at_ != end_;
        }
        if (end_ == text_end_)
            return false;
        at_ = null_text;
        end_ = null_text + 4;
        return true;
    }

    const char* begin_;
    const char* at_;
    const char* end_;
    const char* text_end_;
    const char* resume_ = nullptr;
    char head_[16] = {};
    size_t length_ = 0;
    leading_integer_reader integer_;
};

// Follows the top-level object's "records" and "success" through the
// reader's events; everything else only passes by.
class count_handler {
  public:
    explicit count_handler(answer_stream& stream) : stream_(stream) {}

    bool Null() { return scalar(std::nullopt, false); }
    bool Bool(bool b) { return scalar(std::nullopt, !b); }
    bool Int(int i) { return number(i); }
    bool Uint(unsigned u) { return number(std::min<std::uint64_t>(u, INT32_MAX)); }
    bool Int64(std::int64_t i) { return number(std::clamp<std::int64_t>(i, INT32_MIN, INT32_MAX)); }
    bool Uint64(std::uint64_t u) { return number(std::min<std::uint64_t>(u, INT32_MAX)); }
    bool Double(double d) { return number(saturated(d)); }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return scalar(std::nullopt, false); }
    bool String(const char*, rapidjson::SizeType, bool)
    {
        if (depth_ == 1 && pending_ == member::records)
            return scalar(stream_.last_string_count(), false);
        return scalar(std::nullopt, false);
    }
    bool Key(const char*, rapidjson::SizeType, bool)
    {
        if (depth_ != 1)
            return true;
        pending_ = member::other;
        if (stream_.last_string_is(records_name)) {
            pending_ = member::records;
            // A later one replaces it, once its value is read.
            records_.reset();
        } else if (stream_.last_string_is(success_name)) {
            pending_ = member::success;
        }
        stream_.member_value_follows(pending_ != member::other);
        return true;
    }
    bool StartObject() { return open(); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool StartArray() { return open(); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    bool saw_value() const { return saw_value_; }
    std::optional<std::int32_t> records() const { return records_; }
    bool success_false() const { return success_false_; }

  private:
    enum class member { other, records, success };

    bool number(std::int64_t value)
    {
        if (depth_ == 1 && pending_ == member::records && !stream_.number_complete())
            return scalar(std::nullopt, false);
        return scalar(std::int32_t(value), false);
    }
    // A value of a member at the top level is the one pending there.
    bool scalar(std::optional<std::int32_t> count, bool is_false)
    {
        saw_value_ = true;
        if (depth_ != 1)
            return true;
        if (pending_ == member::records)
            records_ = count;
        else if (pending_ == member::success)
            success_false_ = is_false;
        pending_ = member::other;
        return true;
    }
    bool open()
    {
        scalar(std::nullopt, false);
        return ++depth_ <= nesting_limit;
    }
    bool close()
    {
        --depth_;
        return true;
    }

    answer_stream& stream_;
    int depth_ = 0;
    bool saw_value_ = false;
    member pending_ = member::other;
    std::optional<std::int32_t> records_;
    bool success_false_ = false;
};

constexpr unsigned parse_flags = rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag |
                                 rapidjson::kParseCommentsFlag |
                                 rapidjson::kParseTrailingCommasFlag;

} // namespace

namespace {

rg_order_count_reading read(QByteArrayView answer_bytes)
{
    if (answer_bytes.isEmpty())
        return {};
    const char* begin = answer_bytes.data();
    const char* end = begin + answer_bytes.size();
    if (const void* zero = std::memchr(begin, '\0', size_t(answer_bytes.size())))
        end = static_cast<const char*>(zero);
    const QByteArrayView text(begin, end);
    if (text.startsWith("\xEF\xBB\xBF"))
        begin += 3;

    answer_stream stream(begin, end);
    count_handler handler(stream);
    rapidjson::Reader reader;
    const bool whole = !reader.Parse<parse_flags>(stream, handler).IsError();

    rg_order_count_reading reading;
    reading.not_json = !whole && !handler.saw_value() && !text.trimmed().isEmpty();
    reading.session_refused = handler.success_false();
    const std::optional<std::int32_t> records = handler.records();
    if (records && *records >= 0 && !reading.session_refused)
        reading.count = records;
    return reading;
}

} // namespace

rg_order_count_reading read_order_count(QByteArrayView answer_bytes)
{
    return read(answer_bytes);
}

rg_order_count_reading read_order_count(const QString& answer_text)
{
    return read_order_count(QByteArrayView(answer_text.toUtf8()));
}

rg_period_outcome judge_answer(const rg_period& period, const rg_query_answer& answer)
{
    rg_period_outcome outcome;
    outcome.period = period;
    outcome.status_code = answer.status_code;
    if (answer.status_code != 200 || answer.end == rg_answer_end::over_size)
        return outcome;
    const rg_order_count_reading reading = read_order_count(answer.text);
    outcome.count = reading.count;
    outcome.page_not_json = reading.not_json;
    outcome.session_refused = reading.session_refused;
    return outcome;
}

bool shows_session_lost(const rg_period_outcome& outcome)
{
    if (outcome.succeeded())
        return false;
    return outcome.status_code == 401 || outcome.status_code == 403 ||
           (outcome.status_code == 200 && (outcome.page_not_json || outcome.session_refused));
}
