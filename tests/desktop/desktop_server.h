#pragma once

#include "tests/support/x_server.h"

// The X server this test process shows its windows on; null when none could
// be started (the cases then skip).
vex_test::x_server* desktop_server();
