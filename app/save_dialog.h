#pragma once

#include <QString>

#include <functional>

class QWidget;

// A window-modal save dialog for `file_name` (its suffix is the default one),
// without a loop of its own: whatever runs behind it goes on. It opens in the
// folder of the file last chosen in any such dialog while the program runs,
// the user's documents folder at first (the home folder without one).
void open_save_dialog(QWidget* parent, const QString& caption, const QString& file_name,
                      const QString& filter, std::function<void(const QString&)> chosen);

// The folder the next save dialog opens in.
QString save_dialog_folder();
