#include "portal/log_category.h"

Q_LOGGING_CATEGORY(lc_portal, "vexmira.portal", QtCriticalMsg)
