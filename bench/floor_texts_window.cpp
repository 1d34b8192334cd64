// The second floor for start-up: the bare window of floor_window.cpp with the
// main window's texts in one label, in the face and size the main window
// draws them in, laid out before the window is shown, as the main window
// must to size its controls: it loads the same CJK fonts at the same point.
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QWebEngineView>
#include <QWidget>

#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // As the program: fontconfig picks the faces for Chinese.
    if (qEnvironmentVariableIsEmpty("FC_LANG"))
        qputenv("FC_LANG", "zh-cn");
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("floor window with texts"));
    window.setFixedSize(975, 504);
    QFont font = QApplication::font();
    font.setPointSize(9);
    window.setFont(font);
    QLabel texts(
        QStringLiteral("清空 未登录 登录 发起时间： - 一键检索 2020 2025 1 12 年 月 测试 "
                       "天数/周期： 6 显示所有 统计 总数据：- 工单数：0 总进度： - / - 日志"),
        &window);
    texts.adjustSize();
    texts.move(7, 14);
    window.show();
    // Keep the engine library linked without starting it.
    volatile bool never = false;
    if (never)
        QWebEngineView view;
    return app.exec();
}
