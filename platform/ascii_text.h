#pragma once

#include <QLatin1StringView>
#include <QString>

// Comparisons the way the Windows profile and text functions make them:
// the ASCII letters a to z match their capitals, every other character
// matches only itself.

inline char16_t ascii_lower(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
}

inline bool ascii_equal_ignoring_case(QStringView a, QStringView b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i].unicode()) != ascii_lower(b[i].unicode()))
            return false;
    }
    return true;
}

// The first place from `from` on where `needle` stands in `text`; -1 when nowhere.
inline qsizetype find_ascii_ignoring_case(QStringView text, QLatin1StringView needle,
                                          qsizetype from)
{
    const qsizetype n = needle.size();
    for (qsizetype i = from; i + n <= text.size(); ++i) {
        qsizetype k = 0;
        while (k < n &&
               ascii_lower(text[i + k].unicode()) == ascii_lower(char16_t(needle[k].unicode())))
            ++k;
        if (k == n)
            return i;
    }
    return -1;
}
