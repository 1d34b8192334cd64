#include "search/log_category.h"

Q_LOGGING_CATEGORY(lc_search, "vexmira.search", QtCriticalMsg)
