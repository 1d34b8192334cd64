// The history window on a real journal, framed by openbox on a real X server;
// the screen as the server shows it goes to $VEXMIRA_SCREENSHOT_DIR
// (history_real.png) when that is set.
#include "app/history_window.h"
#include "search/search_desk.h"
#include "tests/app/journal_run.h"
#include "tests/desktop/desktop_server.h"
#include "tests/support/hang_guard.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

constexpr int wait_ms = vex_test::hang_guard_ms;

class paint_counter : public QObject {
  public:
    explicit paint_counter(QWidget* widget) { widget->installEventFilter(this); }
    int count = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        count += event->type() == QEvent::Paint;
        return false;
    }
};

TEST(HistoryWindowOnAJournalOnX, ShowsAThreeMonthRunAsTheServerDrawsIt)
{
    vex_test::x_server* x = desktop_server();
    if (!x || QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "no X server";
    if (QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("import")).isEmpty())
        GTEST_SKIP() << "needs openbox and import";
    ASSERT_TRUE(x->start_window_manager());

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    rg_run_journal journal(folder.path());
    ASSERT_TRUE(vex_test::write_journal_run(journal, 2024, 1, 2024, 3, 7, {6}, wait_ms));

    // The window reads through the desk, as the program's does.
    rg_search_desk desk(folder.path());
    desk.open_journal();
    rg_history_window window(desk);
    paint_counter chart_paints(window.month_chart);
    ASSERT_TRUE(vex_test::show_until_framed(window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.month_chart->totals().size() == 3; }, wait_ms));
    // Painted with the run's months, and the frame the manager put around it known.
    const int before = chart_paints.count;
    window.month_chart->update();
    ASSERT_TRUE(QTest::qWaitFor([&] { return chart_paints.count > before; }, wait_ms));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window.frameGeometry() != window.geometry(); }, wait_ms));
    QGuiApplication::sync();

    QTemporaryDir scratch;
    const QString wanted = qEnvironmentVariable("VEXMIRA_SCREENSHOT_DIR");
    const QString shot = QDir(wanted.isEmpty() ? scratch.path() : wanted)
                             .filePath(QStringLiteral("history_real.png"));
    const QRect frame = window.frameGeometry();
    ASSERT_TRUE(x->take_picture(frame.x(), frame.y(), frame.width(), frame.height(), shot));
    const QImage picture(shot);
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.size(), frame.size());

    // The chart as the server shows it is the chart the widget draws: the
    // bars' blue is on the screen where the widget put it.
    const QImage drawn = window.month_chart->render_image();
    const QPoint offset = window.month_chart->mapTo(&window, QPoint(0, 0)) +
                          (window.geometry().topLeft() - frame.topLeft());
    int blue = 0;
    int matching = 0;
    for (int y = 0; y < window.month_chart->height(); y += 2)
        for (int x_at = 0; x_at < window.month_chart->width(); x_at += 2) {
            if (drawn.pixelColor(x_at, y) != QColor(0x2a, 0x62, 0xb8))
                continue;
            ++blue;
            matching += picture.pixelColor(offset + QPoint(x_at, y)) == QColor(0x2a, 0x62, 0xb8);
        }
    EXPECT_GT(blue, 0);
    EXPECT_EQ(matching, blue);
    x->stop_window_manager();
}

} // namespace
