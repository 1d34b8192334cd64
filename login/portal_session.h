#pragma once

#include <QString>

// The browser session that the login window hands to the program's own
// portal requests. One per process, touched only on the UI thread.
struct rg_portal_session {
    QString captured_cookie;
    QString captured_user_agent;
    bool session_captured = false;

    static rg_portal_session& instance();
};
