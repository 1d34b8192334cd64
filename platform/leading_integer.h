#pragma once

#include <QString>

#include <climits>
#include <cstdint>

// The leading decimal integer of a text, read the way the platform's
// text-to-integer conversion reads it: leading white space skipped, an
// optional sign, digits up to the first non-digit, no digits give 0. Values
// beyond the 32-bit range saturate at its limits instead of overflowing.
// Fed one code unit at a time, so that a text need not be held to be read;
// every unit it accepts is ASCII, so UTF-8 bytes and UTF-16 units of the same
// text read alike.
class leading_integer_reader {
  public:
    void feed(char32_t unit)
    {
        switch (phase_) {
        case phase::blanks:
            if (unit == U' ' || (unit >= U'\t' && unit <= U'\r'))
                return;
            phase_ = phase::digits;
            if (unit == U'+' || unit == U'-') {
                negative_ = unit == U'-';
                return;
            }
            [[fallthrough]];
        case phase::digits:
            if (unit >= U'0' && unit <= U'9') {
                digits_ = true;
                value_ = value_ * 10 + (unit - U'0');
                if (value_ > std::int64_t(INT_MAX) + 1)
                    value_ = std::int64_t(INT_MAX) + 1;
                return;
            }
            phase_ = phase::done;
            return;
        case phase::done:
            return;
        }
    }

    bool done() const { return phase_ == phase::done; }
    // Whether the text began, after blanks and a sign, with a digit: "abc"
    // and "" read as 0 without one.
    bool has_digits() const { return digits_; }
    bool negative() const { return negative_; }

    std::int32_t value() const
    {
        const std::int64_t value = negative_ ? -value_ : value_;
        if (value > INT_MAX)
            return INT_MAX;
        if (value < INT_MIN)
            return INT_MIN;
        return static_cast<std::int32_t>(value);
    }

  private:
    enum class phase { blanks, digits, done };
    phase phase_ = phase::blanks;
    bool negative_ = false;
    bool digits_ = false;
    std::int64_t value_ = 0;
};

inline std::int32_t leading_integer(const QString& text)
{
    leading_integer_reader reader;
    for (qsizetype i = 0; i < text.size() && !reader.done(); ++i)
        reader.feed(text[i].unicode());
    return reader.value();
}
