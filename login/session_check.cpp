#include "login/session_check.h"

#include "login/log_category.h"

namespace {

// Case-insensitive for ASCII letters only; every other character matches itself.
qsizetype find_ascii_nocase(const QString& text, QLatin1StringView needle, qsizetype from)
{
    const qsizetype n = needle.size();
    for (qsizetype i = from; i + n <= text.size(); ++i) {
        qsizetype k = 0;
        for (; k < n; ++k) {
            char16_t a = text[i + k].unicode();
            char16_t b = char16_t(needle[k].unicode());
            if (a >= u'A' && a <= u'Z')
                a = char16_t(a + 32);
            if (b >= u'A' && b <= u'Z')
                b = char16_t(b + 32);
            if (a != b)
                break;
        }
        if (k == n)
            return i;
    }
    return -1;
}

} // namespace

QString find_session_user_name(const QString& page)
{
    const QLatin1StringView marker("window.SESSIONUSERNAME='");
    const qsizetype start = find_ascii_nocase(page, marker, 0);
    if (start < 0)
        return {};
    const qsizetype name_start = start + marker.size();
    const qsizetype end = find_ascii_nocase(page, QLatin1StringView("';"), name_start);
    if (end < 0)
        return {};
    return page.mid(name_start, end - name_start);
}

QString checked_session_user_name(std::int32_t status_code, const QString& page)
{
    QString name = find_session_user_name(page);
    if (name.isEmpty())
        qCWarning(lc_login).nospace()
            << "session check: the home page names no signed-in user (HTTP status " << status_code
            << ")";
    return name;
}
