/*
 * Defines the configuration log category; warnings stay silent until a logging rule enables them.
 */
#include "config/log_category.h"

Q_LOGGING_CATEGORY(lc_config, "vexmira.config", QtCriticalMsg)
