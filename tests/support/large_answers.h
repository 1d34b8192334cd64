#pragma once

#include <QByteArray>

namespace vex_test {

// A gzip stream of `head`, then `fill_size` bytes of `fill`, then `tail`,
// made piece by piece so that the inflated answer never sits in memory: a
// gigabyte of one byte compresses to about a megabyte.
QByteArray gzip_of_repeated_fill(const QByteArray& head, qint64 fill_size, char fill,
                                 const QByteArray& tail);

} // namespace vex_test
