/*
 * Defines the journal's log category, with its threshold at critical messages.
 */
#include "journal/log_category.h"

Q_LOGGING_CATEGORY(lc_journal, "vexmira.journal", QtCriticalMsg)
