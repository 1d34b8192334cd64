#pragma once

#include <QString>

// The browser session that the login window hands to the program's own
// portal requests, and the origin it was captured for: it is sent there
// and nowhere else.
struct rg_portal_session {
    // What the engine would send to the portal's home page: the cookies that
    // may go over http and https, and apart from them those marked Secure,
    // which go over https only.
    QString captured_cookie;
    QString captured_secure_cookie;
    QString captured_user_agent;
    // rg_origin::text() of the address the cookies were taken for; empty
    // before the first capture.
    QString origin;
};
