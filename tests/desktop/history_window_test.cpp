// The history window on a real X server with a window manager: framed, its
// texts whole; a screenshot goes to $VEXMIRA_SCREENSHOT_DIR when that is set.
#include "app/history_window.h"
#include "tests/desktop/desktop_server.h"
#include "tests/desktop/x_fixture.h"
#include "tests/support/journal_samples.h"
#include "tests/support/hang_guard.h"
#include "tests/support/history_window_seam.h"

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QImage>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Two tests fill history windows with sample runs, show them on the X server under openbox and
// measure the result: column widths, whole rows, the chart's room and the frame's place on the
// screen. The data goes in before the window is shown, and geometry is read once the window is
// framed. The first test checks texts and saves a long chart; the second resizes the window and
// closes it with Esc. Both photograph the screen through the server, into a scratch folder unless
// the environment names another.
constexpr int wait_ms = vex_test::hang_guard_ms;

TEST(HistoryWindowOnX, ShowsAThreeMonthRunWhole)
{
    vex_test::x_server* x = desktop_server();
    // A server alone is not enough: under another platform plugin, such as offscreen, the widgets
    // would not be windows of that server and the picture could not show them.
    if (!x || QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "no X server";
    // Looked up before the manager is started, so a machine without these programs skips the test
    // with no manager running.
    if (QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("import")).isEmpty())
        GTEST_SKIP() << "needs openbox and import";
    ASSERT_TRUE(x->start_window_manager());

    const auto three = vex_test::make_journal_sample(12, 2024, 1, 2024, 3, 7, {5});
    const auto older = vex_test::make_journal_sample(11, 2023, 9, 2023, 12, 5);
    const auto oldest = vex_test::make_journal_sample(10, 2020, 1, 2025, 1, 6, {3, 40});
    const auto made = rg_history_window_test_seam::make();
    rg_history_window& window = *made;
    // Filled before it is shown, so the widths measured below belong to a window that already has
    // its texts.
    window.show_runs({oldest.run, older.run, three.run});
    window.show_run(three.run, three.periods);
    ASSERT_TRUE(vex_test::show_until_framed(window));
    ASSERT_TRUE(x->window_manager_running());
    // The window must leave the rest of the program usable: neither it nor any other widget may
    // block input.
    EXPECT_FALSE(window.isModal());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // Every header and cell text of the tables has its room.
    for (QTableWidget* table : {window.runs_table.data(), window.months_table.data()}) {
        for (int col = 0; col < table->columnCount(); ++col) {
            const QString header = table->horizontalHeaderItem(col)->text();
            EXPECT_GE(table->columnWidth(col), table->fontMetrics().horizontalAdvance(header))
                << header.toStdString();
            // Cells get two pixels of slack that headers do not: in a column 58 wide a text of 60
            // passes, as 58 + 2 >= 60, and one of 61 fails.
            for (int row = 0; row < table->rowCount(); ++row)
                EXPECT_GE(table->columnWidth(col) + 2,
                          table->fontMetrics().horizontalAdvance(table->item(row, col)->text()))
                    << table->item(row, col)->text().toStdString();
        }
    }
    EXPECT_GE(window.month_chart->width(), window.month_chart->minimumSizeHint().width());
    EXPECT_GE(window.month_chart->height(), window.month_chart->minimumSizeHint().height());

    QTemporaryDir scratch;
    // Unset and empty read the same here: both give an empty string, and the picture then goes to
    // the scratch folder, which is deleted when the test ends.
    const QString wanted = qEnvironmentVariable("VEXMIRA_SCREENSHOT_DIR");
    const QString shot =
        QDir(wanted.isEmpty() ? scratch.path() : wanted).filePath(QStringLiteral("history.png"));
    // import reads the screen as the server has drawn it; wait for the window's
    // chart to be there first.
    QTRY_VERIFY_WITH_TIMEOUT(!window.month_chart->visibleRegion().isEmpty(), wait_ms);
    QApplication::sync();
    // The frame includes the title bar and borders, so the picture should be at least as wide as
    // the client area, which is checked below.
    const QRect frame = window.frameGeometry();
    ASSERT_TRUE(x->take_picture(frame.x(), frame.y(), frame.width(), frame.height(), shot));
    const QImage picture(shot);
    ASSERT_FALSE(picture.isNull());
    EXPECT_GE(picture.width(), window.width());

    // Five years of months: labels thinned out, never on top of one another.
    window.show_run(oldest.run, oldest.periods);
    // January 2020 to January 2025 is 5 × 12 + 1 = 61 months. The label spacing is for the eye;
    // the expectation covers the saving.
    const QString long_chart = QDir(wanted.isEmpty() ? scratch.path() : wanted)
                                   .filePath(QStringLiteral("history-chart-61.png"));
    EXPECT_TRUE(window.month_chart->save_png(long_chart));
    x->stop_window_manager();
}

// The window as it opens on the 1280×800 screen under openbox: six runs and
// a year of months whole, the chart in view; larger, the chart takes the
// room; Esc closes it. Screenshots: history_opening.png, history_resized.png.
class HistoryWindowSize : public vex_test::on_x_server {};

TEST_F(HistoryWindowSize, OpensWithSixRunsAndAYearInViewGrowsItsChartAndClosesOnEsc)
{
    use(vex_test::manager::openbox);
    // A skip or fatal failure inside use() leaves that function but not this test, so the test has
    // to look for it and return.
    if (IsSkipped() || HasFatalFailure())
        return;
    if (QStandardPaths::findExecutable(QStringLiteral("import")).isEmpty())
        GTEST_SKIP() << "needs import";
    QList<rg_journal_run> runs;
    // Eight short runs and the year make nine, more than the six rows the list must have room for.
    for (qint64 id = 1; id <= 8; ++id)
        runs.append(vex_test::make_journal_sample(id, 2023, 1, 2023, 3, 10).run);
    const auto year = vex_test::make_journal_sample(9, 2024, 1, 2024, 12, 7, {3, 20});
    runs.append(year.run);
    const auto made = rg_history_window_test_seam::make();
    rg_history_window& window = *made;
    window.show_runs(runs);
    window.show_run(year.run, year.periods);
    ASSERT_TRUE(vex_test::show_until_framed(window));
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, vex_test::x_wait_ms));
    // Until the manager's borders are known, frameGeometry() equals geometry(), and the screen
    // check below would measure the client area without its title bar.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.frameGeometry() != window.geometry(); },
                                vex_test::x_wait_ms));

    const QRect screen = window.screen()->geometry();
    // The row counts and the height limit below are meant for this screen size, so another size
    // stops the test.
    ASSERT_EQ(screen.size(), QSize(1280, 800));
    EXPECT_TRUE(screen.contains(window.frameGeometry()))
        << window.frameGeometry().width() << "x" << window.frameGeometry().height();
    // Counts the full rows that fit, not the rows present. The division drops a row that is cut
    // off: a viewport of 190 with rows of 30 gives 6, one of 179 gives 5.
    const auto whole_rows = [](const QTableWidget* table) {
        return table->viewport()->height() / table->verticalHeader()->defaultSectionSize();
    };
    EXPECT_GE(whole_rows(window.runs_table), 6);
    ASSERT_EQ(window.months_table->rowCount(), 12);
    EXPECT_GE(whole_rows(window.months_table), 12);
    // Maps the chart into window coordinates and asks for its minimum size too, since a layout
    // short of room could keep it inside the window but squeezed.
    const auto chart_in_view = [&] {
        const QRect chart(window.month_chart->mapTo(&window, QPoint(0, 0)),
                          window.month_chart->size());
        return window.rect().contains(chart) &&
               chart.width() >= window.month_chart->minimumSizeHint().width() &&
               chart.height() >= window.month_chart->minimumSizeHint().height();
    };
    EXPECT_TRUE(chart_in_view());

    QTemporaryDir scratch;
    const QString wanted = qEnvironmentVariable("VEXMIRA_SCREENSHOT_DIR");
    const QDir shots(wanted.isEmpty() ? scratch.path() : wanted);
    // Measures the frame at each call, because the window has another size and place by the second
    // picture.
    const auto picture = [&](const QString& name) {
        QTRY_VERIFY_WITH_TIMEOUT(!window.month_chart->visibleRegion().isEmpty(),
                                 vex_test::x_wait_ms);
        QApplication::sync();
        const QRect frame = window.frameGeometry();
        EXPECT_TRUE(x->take_picture(frame.x(), frame.y(), frame.width(), frame.height(),
                                    shots.filePath(name)));
    };
    picture(QStringLiteral("history_opening.png"));

    // Smaller, then taller than it opened: the chart gives and takes the room.
    const auto resized = [&](const QSize& size) {
        // QWidget::resize keeps to the window's minimum size, so a layout that needs more room
        // than asked for shows up as false once the wait runs out.
        window.resize(size);
        return QTest::qWaitFor([&] { return window.size() == size; }, vex_test::x_wait_ms);
    };
    const QSize opening = window.size();
    ASSERT_TRUE(resized(opening - QSize(200, 100)));
    EXPECT_TRUE(chart_in_view());
    const QSize chart_smaller = window.month_chart->size();
    // Grows by 150 but stops 40 short of the screen's 800, leaving room for the title bar: an
    // opening height of 600 gives 750, one of 640 gives 760 instead of 790.
    const QSize taller(opening.width(), std::min(screen.height() - 40, opening.height() + 150));
    // Moved to the corner before it grows, so the added height does not push the bottom edge off
    // the screen.
    window.move(screen.topLeft());
    ASSERT_TRUE(resized(taller));
    // The layout may follow the resize later, so the test waits for the chart's width before it
    // compares the height. Both are measured against the smaller window, not the opening one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.month_chart->width() > chart_smaller.width(); },
                                vex_test::x_wait_ms));
    EXPECT_GT(window.month_chart->height(), chart_smaller.height());
    EXPECT_TRUE(QTest::qWaitFor([&] { return screen.contains(window.frameGeometry()); },
                                vex_test::x_wait_ms));
    EXPECT_TRUE(chart_in_view());
    picture(QStringLiteral("history_resized.png"));

    // The key goes to whichever window has the keyboard on the server, so this one must be active
    // before Esc is pressed.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, vex_test::x_wait_ms));
    press("Escape");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, vex_test::x_wait_ms));
}

} // namespace
