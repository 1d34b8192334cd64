#pragma once

#include <QByteArray>

#include <vector>

namespace vex_test {

// A gzip stream of `head`, then `fill_size` bytes of `fill`, then `tail`,
// made piece by piece so that the inflated answer never sits in memory: a
// gigabyte of one byte compresses to about a megabyte.
QByteArray gzip_of_repeated_fill(const QByteArray& head, qint64 fill_size, char fill,
                                 const QByteArray& tail);

// Answers of status 200 that fill `bound` bytes in the shapes hardest for a
// reader of the count: many numbers, one long string, escapes, deep and
// wide nesting, many members, order rows as the portal sends them. Each
// counts `count` (its "records" mostly comes last, so that all is read).
struct hostile_answer {
    const char* name;
    QByteArray body;
    int count;
};
std::vector<hostile_answer> hostile_answers(qsizetype bound);

} // namespace vex_test
