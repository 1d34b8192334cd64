#pragma once

#include "platform/ui/browser_engine.h"
#include "tests/support/hang_guard.h"

#include <QString>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <QVariant>

#include <memory>
#include <ostream>

// Page loads and scripts: bounded waits, generous for a loaded machine.
constexpr int page_wait_ms = vex_test::hang_guard_ms;

inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

// What the tests reach inside the view: whether its engine failed.
struct rg_browser_view_test_seam {
    static bool engine_failed(const rg_browser_view& view) { return view.engine_failed_; }
};

// The cookie text that a request to the page shown would carry over http.
inline QString page_cookie_text(const rg_browser_view& view)
{
    return view.cookie_for(QUrl(view.current_url())).text;
}

// The value of a script run in the view's page, through its web view; null
// when the engine failed or the script never answers.
inline QVariant evaluate(rg_browser_view& view, const QString& script)
{
    auto* web_view = view.findChild<QWebEngineView*>(QStringLiteral("web_view"));
    if (!web_view || rg_browser_view_test_seam::engine_failed(view))
        return {};
    struct answer {
        QVariant value;
        bool done = false;
    };
    // Shared with the callback, which may come after the wait has given up.
    const auto got = std::make_shared<answer>();
    web_view->page()->runJavaScript(script, QWebEngineScript::MainWorld,
                                    [got](const QVariant& value) {
                                        got->value = value;
                                        got->done = true;
                                    });
    (void)QTest::qWaitFor([&] { return got->done; }, page_wait_ms);
    return got->value;
}
