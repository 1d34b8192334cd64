#pragma once

#include <QString>

#include <cstdint>

// The count of one period from the portal's answer text ("records"). Never
// fails: anything that yields no leading integer counts 0.
std::int32_t read_order_count(const QString& answer_text);

// order_total + count in 32-bit two's complement (wraps, never undefined).
std::int32_t add_to_total(std::int32_t total, std::int32_t count);

// Whether a count answered with status 200 gets a count line.
bool count_line_wanted(bool show_all, std::int32_t count);

// Log lines, without line end.
QString count_line(const QString& period_text, std::int32_t count);
QString failure_line(std::int32_t status_code, const QString& period_text);

// Label texts. period_index counts from 0.
QString period_count_text(qsizetype period_count);
QString progress_count_text(qsizetype period_index, qsizetype period_count);
QString progress_text(const QString& period_text);
QString search_end_text();
QString order_total_text(std::int32_t order_total);
