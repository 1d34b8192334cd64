#include "login/portal_session.h"

rg_portal_session& rg_portal_session::instance()
{
    static rg_portal_session session;
    return session;
}
