#pragma once

#include <QString>

// The browser session that the login window hands to the program's own
// portal requests. One per process, touched only on the UI thread; each
// capture reaches the main window as the login window's signal.
struct rg_portal_session {
    // What the engine would send to the portal's home page: the cookies that
    // may go over http and https, and apart from them those marked Secure,
    // which go over https only.
    QString captured_cookie;
    QString captured_secure_cookie;
    QString captured_user_agent;

    static rg_portal_session& instance();
};
