#include "platform/browser_engine_setup.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests fork; threads started by Qt make the default style unsafe.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    prepare_browser_engine();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
