#pragma once

#include "tests/support/x_server.h"

#include <QTest>
#include <QWidget>

// The X server this test process shows its windows on; null when none could
// be started (the cases then skip).
vex_test::x_server* desktop_server();

namespace vex_test {

// Shows `window` until the window manager has framed it: a manager may take a
// moment, and a window mapped before it is ready stays unmapped.
inline bool show_until_framed(QWidget& window)
{
    for (int tries = 0; tries < 10; ++tries) {
        window.show();
        if (QTest::qWaitForWindowExposed(&window, 2000))
            return true;
        window.hide();
    }
    return false;
}

} // namespace vex_test
