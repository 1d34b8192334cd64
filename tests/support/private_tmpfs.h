#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace vex_test {

// Runs body in a child process with a mount namespace of its own, in which a
// tmpfs of size_kb KiB is mounted on folder (which must exist); nothing of it
// is seen outside the child. The child's findings come back as body's map.
// nullopt with why_not set when no private mount can be made here (it takes
// root); a test then skips.
std::optional<QVariantMap> run_on_private_tmpfs(const QString& folder, int size_kb,
                                                const std::function<QVariantMap()>& body,
                                                QString* why_not);

// Fills the file system of folder with files of one page each until it is
// full, then removes free_pages of them again. Returns how many pages it
// filled; -1 when it could not write at all.
int fill_file_system(const QString& folder, int free_pages);

// A full disk staged in a child as above: the file `name` in folder made to
// hold `old`, the file system filled, then `act` run. The findings are act's,
// with "filled" (pages filled) and "bytes" (the file's bytes afterwards).
std::optional<QVariantMap> act_on_full_disk(const QString& folder, const QString& name,
                                            const QByteArray& old,
                                            const std::function<void(QVariantMap&)>& act,
                                            QString* why_not);

} // namespace vex_test
