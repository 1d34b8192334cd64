/*
 * Feeds arbitrary page text to find_session_user_name and checks a non-empty name against a plain
 * search for its marker.
 */
#include "portal/session_check.h"

#include "tests/fuzz/fuzz_text.h"

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    for_each_text(data, size, [](const QString& page) {
        const QString name = find_session_user_name(page);
        if (name.isEmpty())
            return;
        const QLatin1StringView marker("window.SESSIONUSERNAME='");
        const qsizetype start = page.indexOf(marker, 0, Qt::CaseInsensitive);
        FUZZ_CHECK(start >= 0);
        FUZZ_CHECK(QStringView(page).mid(start + marker.size(), name.size()) == name);
        FUZZ_CHECK(QStringView(page).mid(start + marker.size() + name.size(), 2) == u"';");
        // With the check above, the name must end at the first "';" after the marker: from 'a';b';
        // only a passes.
        FUZZ_CHECK(!name.contains(QLatin1StringView("';")));
    });
    return 0;
}
