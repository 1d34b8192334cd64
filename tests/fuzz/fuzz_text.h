#pragma once

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// The same bytes are tried as UTF-8 (as the HTTP layer decodes answers) and as
// raw UTF-16 code units, which reach the code only through QString and may hold
// lone surrogates and zero units that no decoder would produce.
template <typename Check>
void for_each_text(const std::uint8_t* data, std::size_t size, Check check)
{
    check(QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size)));
    std::vector<char16_t> units(size / 2);
    if (!units.empty())
        std::memcpy(units.data(), data, units.size() * sizeof(char16_t));
    check(QString::fromUtf16(units.data(), qsizetype(units.size())));
}

// A broken property is a finding: abort so that libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__);    \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)
