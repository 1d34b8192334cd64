/*
 * Picks the places of the program's files and makes folders for one user alone. choose_files
 * settles the program folder first; that folder either takes both files or gives way to the
 * per-user places, where an empty member is filled from the system's default by or_else.
 * make_private_folder works apart from that choice, on the path it is given.
 */
#include "config/file_places.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

const QString config_file_name = QStringLiteral("config.ini");

QString or_else(const QString& given, const QString& fallback)
{
    return given.isEmpty() ? fallback : given;
}

QString vexmira_folder(QStandardPaths::StandardLocation base)
{
    return QStandardPaths::writableLocation(base) + QStringLiteral("/vexmira");
}

bool is_install_folder(const QString& folder)
{
    // canonicalFilePath is empty for a path that does not exist, so without the isEmpty check a
    // missing install folder would match any missing folder.
    const QString installed = QFileInfo(QStringLiteral(VEXMIRA_INSTALL_BINDIR)).canonicalFilePath();
    return !installed.isEmpty() && QFileInfo(folder).canonicalFilePath() == installed;
}

} // namespace

rg_chosen_files choose_files(const rg_file_places& places)
{
    const QString program = or_else(places.program_folder, QCoreApplication::applicationDirPath());
    const QFileInfo program_info(program);
    if (program_info.isDir() && program_info.isWritable() && !is_install_folder(program))
        return {program + u'/' + config_file_name, QString(), program, false};
    const QString config_folder =
        or_else(places.user_config_folder, vexmira_folder(QStandardPaths::GenericConfigLocation));
    return {config_folder + u'/' + config_file_name,
            or_else(places.admin_config_path, QStringLiteral("/etc/vexmira/config.ini")),
            or_else(places.user_data_folder, vexmira_folder(QStandardPaths::GenericDataLocation)),
            true};
}

bool make_private_folder(const QString& folder)
{
    // A trailing slash must go: for "/a/b/" absolutePath below would give "/a/b" again, not "/a".
    const QString path = QDir::cleanPath(QDir(folder).absolutePath());
    if (QFileInfo(path).isDir())
        return true;
    // The recursion ends at an existing folder or at the root, which is its own parent.
    const QString parent = QFileInfo(path).absolutePath();
    if (parent == path || !make_private_folder(parent))
        return false;
    // mkdir also fails when another process has just made the folder; the second isDir check
    // counts that as success.
    return QDir().mkdir(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) ||
           QFileInfo(path).isDir();
}
