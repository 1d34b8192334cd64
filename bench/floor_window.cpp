// A bare Qt Widgets program that shows one 975 x 504 window and links Qt
// WebEngine Widgets: the floor against which Vexmira's start-up is measured.
#include <QApplication>
#include <QWebEngineView>
#include <QWidget>

#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("floor window"));
    window.setFixedSize(975, 504);
    window.show();
    // Keep the engine library linked without starting it.
    volatile bool never = false;
    if (never)
        QWebEngineView view;
    return app.exec();
}
