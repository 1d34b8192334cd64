#include "app/startup.h"
#include "platform/ui/browser_engine_setup.h"
#include "platform/ui/ui_language.h"
#include "platform/http_client.h"

#include <QApplication>

#include <dlfcn.h>

#include <thread>

namespace {

// Qt's fonts come from fontconfig, whose configuration takes milliseconds to
// load and is first needed by the first control's text: load it on another
// core while the application object is made. Looked up in the libraries
// already loaded, so a Qt without fontconfig simply skips it.
std::thread load_font_configuration()
{
    using init_function = int (*)();
    const auto init = reinterpret_cast<init_function>(dlsym(RTLD_DEFAULT, "FcInit"));
    if (!init)
        return {};
    return std::thread(init);
}

} // namespace

int main(int argc, char** argv)
{
    const rg_http_library http_library;
    prepare_browser_engine();
    prepare_chinese_ui();
    std::thread font_configuration = load_font_configuration();
    QApplication app(argc, argv);
    load_chinese_translations();
    if (font_configuration.joinable())
        font_configuration.join();
    return run_application();
}
