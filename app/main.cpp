#include "app/startup.h"
#include "platform/ui/browser_engine_setup.h"
#include "platform/ui/ui_language.h"
#include "platform/http_client.h"
#include "platform/profile_file.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>

#include <dlfcn.h>

#include <cstdio>

#include <thread>

namespace {

// Qt's fonts come from fontconfig, whose configuration takes milliseconds to
// load and is first needed by the first control's text: load it on another
// core while the application object is made. Looked up in the libraries
// already loaded, so a Qt without fontconfig simply skips it.
std::thread load_font_configuration()
{
    using init_function = int (*)();
    const auto init = reinterpret_cast<init_function>(dlsym(RTLD_DEFAULT, "FcInit"));
    if (!init)
        return {};
    return std::thread(init);
}

// --help and --version print and end the process, before anything needs a
// display. Every other argument is left alone, as the program reads none.
void answer_help_or_version(int argc, char** argv)
{
    QCoreApplication::setApplicationName(QStringLiteral("vexmira"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VEXMIRA_VERSION));
    int arguments_count = argc;
    const QCoreApplication core(arguments_count, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Counts the work orders raised on the ETC service portal.\n"
                       "统计 ETC 客服门户上的工单数。"));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.parse(QCoreApplication::arguments());
    if (parser.isSet(help))
        parser.showHelp(0);
    if (parser.isSet(version))
        parser.showVersion();
}

} // namespace

int main(int argc, char** argv)
{
    answer_help_or_version(argc, argv);
    // Qt's platform plugin would abort, with advice to reinstall the program.
    if (display_missing(display_environment(argc, argv))) {
        std::fputs("vexmira: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): Vexmira is a "
                   "desktop program; start it in a desktop session, or under a virtual X server "
                   "(xvfb-run -a vexmira)\n",
                   stderr);
        return 1;
    }
    const rg_http_library http_library;
    prepare_browser_engine();
    prepare_chinese_ui();
    std::thread font_configuration = load_font_configuration();
    // Ties the windows to the desktop entry (Wayland's app id, the taskbar's icon).
    QGuiApplication::setDesktopFileName(QStringLiteral("org.vexmira.Vexmira"));
    QApplication app(argc, argv);
    load_chinese_translations();
    if (font_configuration.joinable())
        font_configuration.join();
    const int code = run_application();
    // A setting asked for while another program held config.ini's lock.
    rg_profile_file::finish_later_writes();
    return code;
}
