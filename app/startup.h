#pragma once

#include "app/main_window.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

// Shows the guard's box (caption, text). Tests hand in their own so that no
// modal box ever blocks them.
using rg_error_box = std::function<void(const QString& caption, const QString& text)>;
void show_critical_box(const QString& caption, const QString& text);

// Runs `start` inside the top-level guard: an error raised meanwhile shows the
// box and ends the process with exit code -1. The guard is left out while a
// debugger is attached, so that the error reaches it.
bool run_with_guard(const std::function<bool()>& start,
                    const rg_error_box& box = show_critical_box);

bool debugger_attached();

// The program's icon, for every window that has none of its own, those
// already shown included; set once `window` has been painted (null: now).
// Loading it took longer than drawing the main window.
void set_program_icon_after_paint(QWidget* window);

class rg_startup_class : public QObject {
    Q_OBJECT
  public:
    // config_folder: where config.ini lives; empty means beside the executable.
    explicit rg_startup_class(const QString& config_folder = {});

    bool start_main_window();
    bool run_guarded();

    rg_my_main_window main_window;
};

// What the program does once the application object of the platform exists:
// the main window in the guard, then the event loop. Gives the exit code.
int run_application(const QString& config_folder = {});

// What decides whether the windows can open at all.
struct rg_display_environment {
    QByteArray display;         // DISPLAY
    QByteArray wayland_display; // WAYLAND_DISPLAY
    QByteArray platform;        // QT_QPA_PLATFORM, or the last "-platform" argument
};
rg_display_environment display_environment(int argc, char** argv);
// Neither DISPLAY nor WAYLAND_DISPLAY, and no platform asked for that works
// without them (offscreen, say).
bool display_missing(const rg_display_environment& environment);
