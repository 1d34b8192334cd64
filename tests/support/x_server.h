#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace vex_test {

// A private X server (Xvfb on a display number it picks itself), for tests of
// what the window system decides: key routing, popups, focus. Starts in the
// constructor; ends with the object or with the test process.
class x_server {
  public:
    x_server();
    ~x_server();
    x_server(const x_server&) = delete;
    x_server& operator=(const x_server&) = delete;

    bool started() const { return !display_.isEmpty(); }
    QString error() const { return error_; }
    QString display() const { return display_; } // ":N"

    // Runs an X tool (xdotool, xprop, import) on this display; its standard
    // output, or a null text when it failed or took longer than 20 s.
    QString run(const QString& tool, const QStringList& arguments) const;
    // What the server shows in the screen's rectangle at (x, y), width w and
    // height h, as a PNG at path (import); whether that was made.
    bool take_picture(int x, int y, int w, int h, const QString& path) const;

    // A window manager (openbox) on the display until stop_window_manager().
    bool start_window_manager();
    void stop_window_manager();
    // Whether some window manager has announced itself on the display.
    bool window_manager_running() const;

  private:
    QProcess server_;
    QProcess window_manager_;
    QString display_;
    QString error_;
};

} // namespace vex_test
