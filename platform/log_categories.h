#pragma once

#include <QLoggingCategory>

// Diagnostics of what fails out of the operator's sight. Off by default;
// QT_LOGGING_RULES="vexmira.*=true" switches them on. A line never holds a
// cookie, password, user name, sealed value or answer body.
Q_DECLARE_LOGGING_CATEGORY(lc_http)
Q_DECLARE_LOGGING_CATEGORY(lc_keyring)
