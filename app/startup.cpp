#include "app/startup.h"

#include "platform/ui/browser_engine.h"

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QFile>
#include <QEvent>
#include <QMessageBox>
#include <QTimer>

#include <cstdlib>
#include <memory>
#include <new>

void show_critical_box(const QString& caption, const QString& text)
{
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok);
    box.exec();
}

bool debugger_attached()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith("TracerPid:"))
            return line.mid(10).trimmed().toLongLong() != 0;
    }
    return false;
}

bool run_with_guard(const std::function<bool()>& start, const rg_error_box& box)
{
    if (debugger_attached())
        return start();
    const QString caption = QStringLiteral("运行时异常");
    try {
        return start();
    } catch (...) {
        box(caption, QStringLiteral("程序在运行时抛出了未被管理的异常"));
    }
    // No further clean-up: the state the error left behind is not trusted.
    std::_Exit(-1);
}

rg_startup_class::rg_startup_class(const QString& config_folder) : main_window(config_folder)
{
    // The main window going ends the program; its run goes with it.
    connect(&main_window, &rg_form_base::window_closed, this, [] { QCoreApplication::exit(0); });
}

bool rg_startup_class::start_main_window()
{
    return main_window.create_window();
}

bool rg_startup_class::run_guarded()
{
    return run_with_guard([this] { return start_main_window(); });
}

// Outside any namespace: Q_INIT_RESOURCE names a function of the global one.
static void set_program_icon()
{
    Q_INIT_RESOURCE(resources);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/vexmira.png")));
}

namespace {

// The icon is not needed to draw the window, and loading it took longer than
// drawing it: it is set once the window has been painted, and windows
// without an icon of their own take it up then.
class icon_after_paint : public QObject {
  public:
    explicit icon_after_paint(QWidget* window) : QObject(window)
    {
        window->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, qApp, [] { set_program_icon(); });
            deleteLater();
        }
        return false;
    }
};

} // namespace

void set_program_icon_after_paint(QWidget* window)
{
    if (window)
        new icon_after_paint(window);
    else
        set_program_icon();
}

int run_application(const QString& config_folder)
{
    std::unique_ptr<rg_startup_class> startup(new (std::nothrow) rg_startup_class(config_folder));
    if (!startup)
        std::_Exit(-1);
    if (startup->run_guarded() && startup->main_window.window_exists()) {
        set_program_icon_after_paint(startup->main_window.window());
        QCoreApplication::exec();
    }
    startup.reset();
    shutdown_browser_engine();
    return 0;
}

rg_display_environment display_environment(int argc, char** argv)
{
    rg_display_environment environment{qgetenv("DISPLAY"), qgetenv("WAYLAND_DISPLAY"),
                                       qgetenv("QT_QPA_PLATFORM")};
    // Qt reads "-platform NAME" from the arguments, over the variable.
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "-platform") == 0 || qstrcmp(argv[i], "--platform") == 0)
            environment.platform = argv[i + 1];
    }
    return environment;
}

bool display_missing(const rg_display_environment& environment)
{
    if (!environment.display.isEmpty() || !environment.wayland_display.isEmpty())
        return false;
    // A list of platforms is tried in its order; each may carry ":options".
    for (const QByteArray& platform : environment.platform.split(';')) {
        const QByteArray name = platform.split(':').value(0).trimmed();
        for (const char* without_display :
             {"offscreen", "minimal", "minimalegl", "vnc", "eglfs", "linuxfb", "vkkhrdisplay"}) {
            if (name == without_display)
                return false;
        }
    }
    return true;
}
