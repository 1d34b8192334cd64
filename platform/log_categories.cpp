#include "platform/log_categories.h"

// QtCriticalMsg: warnings (the level every diagnostic uses) stay off until a
// rule turns the category on.
Q_LOGGING_CATEGORY(lc_http, "vexmira.http", QtCriticalMsg)
Q_LOGGING_CATEGORY(lc_keyring, "vexmira.keyring", QtCriticalMsg)
