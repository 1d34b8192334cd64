/*
 * Defines lc_browser, which by default lets only critical and fatal messages through.
 */
#include "platform/ui/log_category.h"

Q_LOGGING_CATEGORY(lc_browser, "vexmira.browser", QtCriticalMsg)
