#include "platform/ui/browser_engine_setup.h"

#include <QCoreApplication>

#include <unistd.h>

void prepare_browser_engine()
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Chromium refuses its sandbox as root (CI, containers); ordinary users keep it.
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}
