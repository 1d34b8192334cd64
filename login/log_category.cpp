#include "login/log_category.h"

Q_LOGGING_CATEGORY(lc_login, "vexmira.login", QtCriticalMsg)
