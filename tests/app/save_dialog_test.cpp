// The save dialogs open in the user's documents folder first, then wherever
// the last file was chosen while the program runs, in every window.
#include "app/main_window.h"
#include "app/save_dialog.h"
#include "tests/support/config_ini.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QPointer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

QFileDialog* open_dialog()
{
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QFileDialog*>(top); dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

// The dialog that opens, its folder, and the file chosen in it.
QString choose_in_dialog(const QString& path)
{
    QFileDialog* dialog = nullptr;
    if (!QTest::qWaitFor([&] { return (dialog = open_dialog()) != nullptr; }))
        return QStringLiteral("(no dialog)");
    const QString folder = dialog->directory().absolutePath();
    dialog->selectFile(path);
    // Pressing "保存": accept() is the dialog's own slot behind QDialog's.
    static_cast<QDialog*>(dialog)->accept();
    return folder;
}

} // namespace

TEST(SaveDialog, opens_in_the_documents_folder_then_where_the_last_file_went)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // The user's documents folder, as the desktop's user-dirs.dirs names it.
    const QString documents = root.filePath(QStringLiteral("文档"));
    ASSERT_TRUE(QDir().mkpath(documents));
    ASSERT_TRUE(QDir().mkpath(root.filePath(QStringLiteral("config"))));
    QFile dirs(root.filePath(QStringLiteral("config/user-dirs.dirs")));
    ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
    dirs.write("XDG_DOCUMENTS_DIR=\"" + documents.toUtf8() + "\"\n");
    dirs.close();
    const QByteArray config_home = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", root.filePath(QStringLiteral("config")).toUtf8());
    ASSERT_EQ(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation), documents);

    ASSERT_TRUE(vex_test::write_config_ini(root.path(), {QStringLiteral("http://127.0.0.1:9")}));
    rg_my_main_window window(root.path());
    ASSERT_TRUE(window.create_window());
    const QString elsewhere = root.filePath(QStringLiteral("导出"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));

    // The main window's CSV export, its workbook export, and a dialog of
    // another window: each opens where the one before it ended.
    QString chosen;
    window.choose_export_file([&](const QString& path) { chosen = path; });
    EXPECT_EQ(choose_in_dialog(elsewhere + QStringLiteral("/a.csv")), documents);
    EXPECT_EQ(chosen, elsewhere + QStringLiteral("/a.csv"));
    window.choose_workbook_file([&](const QString& path) { chosen = path; });
    EXPECT_EQ(choose_in_dialog(documents + QStringLiteral("/b.xlsx")), elsewhere);
    EXPECT_EQ(chosen, documents + QStringLiteral("/b.xlsx"));
    QWidget other;
    open_save_dialog(&other, QStringLiteral("保存"), QStringLiteral("c.png"),
                     QStringLiteral("PNG (*.png)"), [&](const QString& path) { chosen = path; });
    EXPECT_EQ(choose_in_dialog(elsewhere + QStringLiteral("/c")), documents);
    EXPECT_EQ(chosen, elsewhere + QStringLiteral("/c.png")) << "the default suffix";
    EXPECT_EQ(save_dialog_folder(), elsewhere);

    // A folder that has gone since is no place to open in.
    ASSERT_TRUE(QDir(elsewhere).removeRecursively());
    EXPECT_EQ(save_dialog_folder(), documents);
    qputenv("XDG_CONFIG_HOME", config_home);
}
