// The history window on a real X server with a window manager: framed, its
// texts whole; a screenshot goes to $VEXMIRA_SCREENSHOT_DIR when that is set.
#include "app/history_window.h"
#include "tests/desktop/desktop_server.h"
#include "tests/support/journal_samples.h"

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

constexpr int wait_ms = 20000;

TEST(HistoryWindowOnX, ShowsAThreeMonthRunWhole)
{
    vex_test::x_server* x = desktop_server();
    if (!x || QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "no X server";
    if (QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("import")).isEmpty())
        GTEST_SKIP() << "needs openbox and import";
    ASSERT_TRUE(x->start_window_manager());

    const auto three = vex_test::make_journal_sample(12, 2024, 1, 2024, 3, 7, {5});
    const auto older = vex_test::make_journal_sample(11, 2023, 9, 2023, 12, 5);
    const auto oldest = vex_test::make_journal_sample(10, 2020, 1, 2025, 1, 6, {3, 40});
    rg_history_window window;
    window.show_runs({oldest.run, older.run, three.run});
    window.show_run(three.run, three.periods);
    // The manager may take a moment before it frames a window: show until it has.
    bool framed = false;
    for (int tries = 0; tries < 10 && !framed; ++tries) {
        window.show();
        framed = QTest::qWaitForWindowExposed(&window, 2000);
        if (!framed)
            window.hide();
    }
    ASSERT_TRUE(framed);
    ASSERT_TRUE(x->window_manager_running());
    EXPECT_FALSE(window.isModal());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // Every header and cell text of the tables has its room.
    for (QTableWidget* table : {window.runs_table.data(), window.months_table.data()}) {
        for (int col = 0; col < table->columnCount(); ++col) {
            const QString header = table->horizontalHeaderItem(col)->text();
            EXPECT_GE(table->columnWidth(col), table->fontMetrics().horizontalAdvance(header))
                << header.toStdString();
            for (int row = 0; row < table->rowCount(); ++row)
                EXPECT_GE(table->columnWidth(col) + 2,
                          table->fontMetrics().horizontalAdvance(table->item(row, col)->text()))
                    << table->item(row, col)->text().toStdString();
        }
    }
    EXPECT_GE(window.month_chart->width(), window.month_chart->minimumSizeHint().width());
    EXPECT_GE(window.month_chart->height(), window.month_chart->minimumSizeHint().height());

    QTemporaryDir scratch;
    const QString wanted = qEnvironmentVariable("VEXMIRA_SCREENSHOT_DIR");
    const QString shot =
        QDir(wanted.isEmpty() ? scratch.path() : wanted).filePath(QStringLiteral("history.png"));
    // import reads the screen as the server has drawn it; wait for the window's
    // chart to be there first.
    QTRY_VERIFY_WITH_TIMEOUT(!window.month_chart->visibleRegion().isEmpty(), wait_ms);
    QApplication::sync();
    const QRect frame = window.frameGeometry();
    ASSERT_TRUE(x->take_picture(frame.x(), frame.y(), frame.width(), frame.height(), shot));
    const QImage picture(shot);
    ASSERT_FALSE(picture.isNull());
    EXPECT_GE(picture.width(), window.width());

    // Five years of months: labels thinned out, never on top of one another.
    window.show_run(oldest.run, oldest.periods);
    const QString long_chart = QDir(wanted.isEmpty() ? scratch.path() : wanted)
                                   .filePath(QStringLiteral("history-chart-61.png"));
    EXPECT_TRUE(window.month_chart->save_png(long_chart));
    x->stop_window_manager();
}

} // namespace
