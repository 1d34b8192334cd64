#pragma once

#include "platform/ui/browser_engine.h"

#include <QString>
#include <QTest>
#include <QVariant>

#include <ostream>

// Page loads and scripts: bounded waits, generous for a loaded machine.
constexpr int page_wait_ms = 60000;

inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

// The cookie text that a request to the page shown would carry over http.
inline QString page_cookie_text(const rg_browser_view& view)
{
    return view.cookie_for(QUrl(view.current_url())).text;
}

// The value of a script run in the view's page.
inline QVariant evaluate(rg_browser_view& view, const QString& script)
{
    QVariant result;
    bool done = false;
    view.evaluate_script(script, [&](const QVariant& value) {
        result = value;
        done = true;
    });
    // A script that never answers leaves the value null, which the caller sees.
    (void)QTest::qWaitFor([&] { return done; }, page_wait_ms);
    return result;
}
