#include "app/startup.h"
#include "platform/browser_engine_setup.h"
#include "platform/http_client.h"

#include <QApplication>

int main(int argc, char** argv)
{
    const rg_http_library http_library;
    prepare_browser_engine();
    QApplication app(argc, argv);
    return run_application();
}
