#include "platform/http_client.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // As in the program: libcurl is set up for the whole process first.
    const rg_http_library http_library;
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests run in a fresh process: Qt's threads make forking unsafe,
    // and a case may need a process that no earlier test has touched.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
