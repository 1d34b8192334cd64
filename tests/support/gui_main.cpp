#include "platform/ui/browser_engine_setup.h"
#include "platform/ui/ui_language.h"
#include "platform/http_client.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // As in the program: libcurl is set up for the whole process first.
    const rg_http_library http_library;
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests fork; threads started by Qt make the default style unsafe.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Test discovery runs the binary at build time, outside ctest's environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    prepare_browser_engine();
    prepare_chinese_ui();
    QApplication app(argc, argv);
    load_chinese_translations();
    return RUN_ALL_TESTS();
}
