#include "platform/http_client.h"
#include "platform/ui/browser_engine_setup.h"
#include "platform/ui/ui_language.h"
#include "tests/desktop/desktop_server.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <memory>

namespace {

vex_test::x_server* server = nullptr;

} // namespace

vex_test::x_server* desktop_server()
{
    return server;
}

int main(int argc, char** argv)
{
    const rg_http_library http_library;
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the cases (test discovery at build time) needs no X server.
    std::unique_ptr<vex_test::x_server> x;
    if (!GTEST_FLAG_GET(list_tests)) {
        x = std::make_unique<vex_test::x_server>();
        if (x->started()) {
            qputenv("DISPLAY", x->display().toLocal8Bit());
            qputenv("QT_QPA_PLATFORM", "xcb");
            server = x.get();
        }
    }
    if (!server)
        qputenv("QT_QPA_PLATFORM", "offscreen");
#if defined(__SANITIZE_ADDRESS__)
    // Built with AddressSanitizer, the engine's Qt Quick scene on Mesa's
    // software OpenGL stalls for minutes on the X server; the sanitized run
    // draws it with Qt Quick's own software renderer instead.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
#endif
    // As in the program.
    prepare_browser_engine();
    prepare_chinese_ui();
    int result = 0;
    {
        QApplication app(argc, argv);
        load_chinese_translations();
        result = RUN_ALL_TESTS();
    }
    // The application goes before its X server.
    return result;
}
