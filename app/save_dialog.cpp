/*
 * Opens a save dialog that returns at once and reports the chosen path through a callback, sharing
 * one remembered folder between dialogs.
 */
#include "app/save_dialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// The folder of the last file chosen; empty until one is.
QString& last_folder()
{
    static QString folder;
    return folder;
}

} // namespace

QString save_dialog_folder()
{
    // The remembered folder may have been deleted or unmounted since, so it is checked again on
    // each call.
    if (!last_folder().isEmpty() && QFileInfo(last_folder()).isDir())
        return last_folder();
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return !documents.isEmpty() && QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

void open_save_dialog(QWidget* parent, const QString& caption, const QString& file_name,
                      const QString& filter, std::function<void(const QString&)> chosen)
{
    auto* dialog =
        new QFileDialog(parent, caption, QDir(save_dialog_folder()).filePath(file_name), filter);
    // open() does not wait, so the dialog has to free itself when it closes.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix(QFileInfo(file_name).suffix());
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                     [chosen = std::move(chosen)](const QString& path) {
                         // Stored before the callback runs, so a dialog opened from within it
                         // already starts there.
                         last_folder() = QFileInfo(path).absolutePath();
                         chosen(path);
                     });
    dialog->open();
}
