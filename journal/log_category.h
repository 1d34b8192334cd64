#pragma once

#include <QLoggingCategory>

// Off by default; see platform/log_categories.h.
Q_DECLARE_LOGGING_CATEGORY(lc_journal)
