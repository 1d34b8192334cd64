#pragma once

#include "platform/origin.h"
#include "portal/portal_session.h"

#include <QString>

namespace vex_test {

// A session as closing the login window on `portal_url` hands it over.
inline rg_portal_session captured_session(const QString& portal_url, const QString& cookie = {},
                                          const QString& user_agent = {})
{
    rg_portal_session session;
    session.captured_cookie = cookie;
    session.captured_user_agent = user_agent;
    session.origin = url_origin_text(portal_url);
    return session;
}

} // namespace vex_test
