#include "platform/ui/browser_engine_setup.h"

#include <QByteArray>
#include <QCoreApplication>

#include <unistd.h>

void prepare_browser_engine()
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The engine keeps a page off the accessibility bus on Linux unless asked:
    // a screen reader would find the login page empty. A value of the
    // environment's own wins.
    if (!qEnvironmentVariableIsSet("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY"))
        qputenv("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY", "1");
    // Chromium refuses its sandbox as root (CI, containers); ordinary users keep it.
    if (geteuid() == 0) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        // Without a sandbox the zygote buys nothing, and a helper that cannot
        // run would take the whole program down with it ("Cannot communicate
        // with zygote"); launched directly, a failed page process is only a
        // page that ended.
        QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        if (!flags.split(' ').contains("--no-zygote")) {
            if (!flags.isEmpty())
                flags += ' ';
            qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags + "--no-zygote");
        }
    }
}
