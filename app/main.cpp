#include "app/startup.h"
#include "platform/browser_engine_setup.h"

#include <QApplication>

int main(int argc, char** argv)
{
    prepare_browser_engine();
    QApplication app(argc, argv);
    return run_application();
}
