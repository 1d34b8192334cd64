/*
 * These tests drive the history window through its widgets and its replaceable callbacks, with
 * journal samples in place of a real journal. The fixture builds the window, then points its file
 * chooser and its export hook at recorders, so a click can be checked by what was asked for and
 * what was handed over. Run lists go in through show_runs; a run's periods arrive either directly
 * through the fixture's show_run or as the answer to read_run. From there the tests read back
 * tables, button states, status text and saved files. The first test stands apart and checks the
 * chart's axis ticks without a window.
 */
#include "app/history_window.h"
#include "tests/support/hang_guard.h"

#include "tests/support/journal_samples.h"
#include "tests/support/private_tmpfs.h"
#include "tests/support/history_window_seam.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

// One row of the tick table: the largest bar and the exact tick list expected for it.
struct ticks_case {
    std::int64_t largest;
    QList<std::int64_t> ticks;
};

// Whole numbers from 0, steps of 1, 2 or 5 times a power of ten, at most five
// of them, up to the first tick at or above the largest bar.
TEST(MonthChartTicks, WholeStepsFromZeroToTheFirstTickAtOrAboveTheLargest)
{
    // The cases sit on both sides of each change of step. For 5, steps of 1 still fit in five; for
    // 6 they would need six, so the step becomes 2 and gives 0, 2, 4, 6. Likewise 25 is five steps
    // of 5, while 26 moves on to 10. A largest bar of 0 still gets the ticks 0 and 1, so the axis
    // never has zero length.
    const ticks_case cases[] = {
        {0, {0, 1}},
        {1, {0, 1}},
        {3, {0, 1, 2, 3}},
        {5, {0, 1, 2, 3, 4, 5}},
        {6, {0, 2, 4, 6}},
        {7, {0, 2, 4, 6, 8}},
        {12, {0, 5, 10, 15}},
        {25, {0, 5, 10, 15, 20, 25}},
        {26, {0, 10, 20, 30}},
        {95, {0, 20, 40, 60, 80, 100}},
        {123457, {0, 50000, 100000, 150000}},
    };
    // The streamed value names the failing case, since all cases share one expectation.
    for (const ticks_case& c : cases)
        EXPECT_EQ(value_ticks(c.largest), c.ticks) << c.largest;
}

using vex_test::journal_sample;
using vex_test::make_journal_sample;

// An upper limit only: the waiting macros return as soon as their condition holds.
constexpr int wait_ms = vex_test::hang_guard_ms;

// A cell without an item reads as an empty string, so the result has one entry for each column and
// comparing it with a literal list also checks the number of columns.
QStringList row_texts(QTableWidget* table, int row)
{
    QStringList texts;
    for (int col = 0; col < table->columnCount(); ++col)
        texts.append(table->item(row, col) ? table->item(row, col)->text() : QString());
    return texts;
}

class HistoryWindow : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so no test works with a folder
        // that was not created.
        ASSERT_TRUE(dir.isValid());
        // The order 2, 5, 3 differs from the expected listing 5, 3, 2, so a window that merely
        // kept the order it was given would fail. The braces in run 5 mark index 4 as its failed
        // period, which the table checks below rely on.
        samples = {make_journal_sample(2, 2023, 11, 2023, 12, 5),
                   make_journal_sample(5, 2024, 1, 2024, 3, 7, {4}),
                   make_journal_sample(3, 2020, 1, 2025, 1, 6, {0, 1})};
        // The window must exist before its callbacks can be replaced below.
        window = rg_history_window_test_seam::make();
        // Files are "chosen" at once, in the test's folder.
        window->choose_file = [this](const QString&, const QString& suggested, const QString&,
                                     std::function<void(const QString&)> chosen) {
            // The suggested name is recorded and the answer given before this callback returns, so
            // when click() comes back the save or export has already gone on with its path.
            asked_for.append(suggested);
            chosen(dir.filePath(suggested));
        };
        // What the desk is handed; it starts nothing here.
        window->export_runs = [this](rg_export_kind kind, const QList<qint64>& ids,
                                     const QString& path) -> rg_journal_export* {
            // Returning null stands for an export that did not start; the call is still recorded,
            // and the window is expected to report a failure.
            handed.append({kind, ids, path});
            return nullptr;
        };
    }

    // Builds a new list on each call, in sample order, so a test may append to it without touching
    // the fixture.
    QList<rg_journal_run> runs() const
    {
        QList<rg_journal_run> all;
        for (const journal_sample& sample : samples)
            all.append(sample.run);
        return all;
    }
    // The reference points into the fixture's list and holds as long as that list is not changed.
    // An unknown id throws, which fails the test instead of going on with wrong data.
    const journal_sample& sample(qint64 id) const
    {
        for (const journal_sample& s : samples)
            if (s.run.id == id)
                return s;
        throw std::logic_error("no such sample");
    }
    // Hands over a run with its periods directly, for tests that do not go through read_run.
    void show_run(qint64 id) { window->show_run(sample(id).run, sample(id).periods); }

    QTemporaryDir dir;
    QList<journal_sample> samples;
    // Declared after the folder and the samples, so it is destroyed before them.
    std::unique_ptr<rg_history_window> window;
    QStringList asked_for;
    struct export_call {
        rg_export_kind kind;
        QList<qint64> ids;
        QString path;
        // Lets whole lists of recorded calls be compared at once, order included.
        bool operator==(const export_call& other) const
        {
            return kind == other.kind && ids == other.ids && path == other.path;
        }
    };
    QList<export_call> handed;
};

TEST_F(HistoryWindow, ListsTheRunsLatestFirst)
{
    window->show();
    window->show_runs(runs());
    QTableWidget* table = window->findChild<QTableWidget*>(QStringLiteral("runs_table"));
    ASSERT_TRUE(table);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("检索记录"));
    ASSERT_EQ(table->rowCount(), 3);
    const journal_sample& five = sample(5);
    // Run 5 has exactly one failed period, so the succeeded column is the number of periods less
    // one and the failed column is 1.
    EXPECT_EQ(row_texts(table, 0),
              (QStringList{QStringLiteral("5"),
                           five.run.started_at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                           QStringLiteral("2024年1月 - 2024年3月"), QStringLiteral("7 天"),
                           QString::number(five.periods.size()),
                           QString::number(five.periods.size() - 1), QStringLiteral("1"),
                           QString::number(five.run.order_sum), QStringLiteral("完成")}));
    EXPECT_EQ(table->item(1, 0)->text(), QStringLiteral("3"));
    EXPECT_EQ(table->item(1, 2)->text(), QStringLiteral("2020年1月 - 2025年1月"));
    EXPECT_EQ(table->item(1, 4)->text(), QStringLiteral("305"));
    EXPECT_EQ(table->item(2, 0)->text(), QStringLiteral("2"));
    // The latest is chosen; nothing of it is at hand yet.
    EXPECT_EQ(window->chosen_run(), std::optional<qint64>(5));
    EXPECT_EQ(table->currentRow(), 0);
    EXPECT_EQ(window->periods_table->rowCount(), 0);
    // Showing a list must not open a dialog that would block the user.
    EXPECT_FALSE(QApplication::activeModalWidget());
}

TEST_F(HistoryWindow, AChosenRunShowsItsPeriodsMonthTotalsAndChart)
{
    window->show_runs(runs());
    show_run(5);
    const journal_sample& five = sample(5);
    EXPECT_EQ(window->chosen_run(), std::optional<qint64>(5));
    QTableWidget* periods = window->findChild<QTableWidget*>(QStringLiteral("periods_table"));
    QTableWidget* months = window->findChild<QTableWidget*>(QStringLiteral("months_table"));
    auto* chart = window->findChild<rg_month_chart*>(QStringLiteral("month_chart"));
    ASSERT_TRUE(periods && months && chart);
    ASSERT_EQ(periods->rowCount(), five.periods.size());
    EXPECT_EQ(periods->item(0, 1)->text(), five.periods[0].period_text);
    EXPECT_EQ(periods->item(1, 2)->text(), QString::number(*five.periods[1].count));
    // Row 4 is the failed period: its count cell stays empty instead of showing 0, which would
    // read as a real result.
    EXPECT_EQ(periods->item(4, 2)->text(), QString());
    EXPECT_EQ(periods->item(4, 4)->text(), QStringLiteral("失败"));
    EXPECT_EQ(periods->item(1, 4)->text(), QStringLiteral("成功"));

    // The expected rows come from the same totals function for both table and chart, so this
    // checks that the two agree with it. The literal 1 further down pins January's failed count
    // independently.
    const QList<rg_month_total> totals = month_totals(five.periods);
    ASSERT_EQ(months->rowCount(), 3);
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(row_texts(months, row), (QStringList{QStringLiteral("2024年%1月").arg(row + 1),
                                                       QString::number(totals[row].count),
                                                       QString::number(totals[row].periods),
                                                       QString::number(totals[row].failed)}));
    }
    EXPECT_EQ(months->item(0, 3)->text(), QStringLiteral("1"));
    ASSERT_EQ(chart->totals().size(), 3);
    EXPECT_EQ(chart->totals()[2].count, totals[2].count);

    // A fresh list keeps the chosen run chosen and its periods at hand.
    window->show_runs(runs());
    EXPECT_EQ(window->chosen_run(), std::optional<qint64>(5));
    EXPECT_EQ(periods->rowCount(), five.periods.size());
}

TEST_F(HistoryWindow, ChoosingARunAsksForItsPeriods)
{
    QList<qint64> asked;
    // The answer is captured by value because it is called after this function has returned. The
    // window is the timer's context, so a pending answer is dropped if the window is destroyed
    // first.
    window->read_run = [&](qint64 id, auto answer) {
        asked.append(id);
        // Answers come later, as the journal's do.
        QTimer::singleShot(0, window.get(),
                           [this, id, answer] { answer(sample(id).run, sample(id).periods); });
    };
    // Listing the runs chooses the latest one, run 5, which causes the first request without any
    // click.
    window->show_runs(runs());
    QTableWidget* periods = window->findChild<QTableWidget*>(QStringLiteral("periods_table"));
    // The wait runs the event loop, without which the zero timer could not deliver its answer.
    QTRY_COMPARE_WITH_TIMEOUT(periods->rowCount(), sample(5).periods.size(), wait_ms);
    window->runs_table->setCurrentCell(2, 0);
    QTRY_COMPARE_WITH_TIMEOUT(periods->rowCount(), sample(2).periods.size(), wait_ms);
    EXPECT_EQ(window->chosen_run(), std::optional<qint64>(2));
    // Exactly one request for each choice, in the order of choosing; a repeated request would show
    // up here.
    EXPECT_EQ(asked, (QList<qint64>{5, 2}));
}

TEST_F(HistoryWindow, TheChartIsSavedAsAPicture)
{
    window->show();
    window->show_runs(runs());
    show_run(5);
    // The button depends on a run being at hand, which show_run has just provided.
    ASSERT_TRUE(window->save_chart_button->isEnabled());
    window->save_chart_button->click();
    ASSERT_EQ(asked_for, QStringList{QStringLiteral("检索记录5_月合计.png")});
    // The chooser answered with this same path, so the picture is read back from where the window
    // wrote it.
    const QImage saved(dir.filePath(asked_for[0]));
    ASSERT_FALSE(saved.isNull());
    // A title line over the chart names the run, its range and period length.
    EXPECT_EQ(window->month_chart->title(),
              QStringLiteral("检索记录 5：2024年1月 - 2024年3月，周期 7 天"));
    // The chart rendered by itself gives the height without the title; whatever the saved picture
    // has beyond that is the title strip, at least one text line high.
    const int untitled = window->month_chart->render_image().height();
    EXPECT_GE(saved.height(), untitled + window->month_chart->fontMetrics().height());
    bool title_drawn = false;
    // Looks only at the strip above the chart and stops at the first pixel darker than mid grey,
    // which shows that the title was really painted and not just given space.
    for (int y = 0; y < saved.height() - untitled && !title_drawn; ++y)
        for (int x = 0; x < saved.width() && !title_drawn; ++x)
            title_drawn = qGray(saved.pixel(x, y)) < 128;
    EXPECT_TRUE(title_drawn);
    EXPECT_GE(saved.width(), window->month_chart->minimumSizeHint().width());
    EXPECT_TRUE(window->status_text().startsWith(QStringLiteral("已保存：")));
    // Not all one colour: bars were drawn.
    QSet<QRgb> colours;
    // Every fourth pixel in both directions is enough to find filled bars and keeps the scan
    // short.
    for (int y = 0; y < saved.height(); y += 4)
        for (int x = 0; x < saved.width(); x += 4)
            colours.insert(saved.pixel(x, y));
    EXPECT_GT(colours.size(), 3);
}

// A run the journal cannot read is listed, greyed, and never chosen: not
// for the chart, not for an export.
TEST_F(HistoryWindow, ARunThatCannotBeReadIsListedButNeverChosen)
{
    QList<qint64> asked;
    // Here the answer comes at once, so the list of requests is complete as soon as show_runs
    // returns.
    window->read_run = [&](qint64 id, auto answer) {
        asked.append(id);
        answer(sample(id).run, sample(id).periods);
    };
    // Added last but expected in row 0, so the window has to pass over its top row to find a run
    // it may choose.
    rg_journal_run broken;
    broken.id = 7;
    broken.started_at = QDateTime(QDate(2024, 5, 1), QTime(8, 0));
    broken.readable = false;
    window->show_runs(runs() << broken);

    ASSERT_EQ(window->runs_table->rowCount(), 4);
    EXPECT_EQ(window->runs_table->item(0, 0)->text(), QStringLiteral("7"));
    EXPECT_EQ(window->runs_table->item(0, 2)->text(), QStringLiteral("无法读取"));
    // Both flags must be missing in every column, as one selectable cell would be a way to pick
    // the run.
    for (int col = 0; col < window->runs_table->columnCount(); ++col) {
        const Qt::ItemFlags flags = window->runs_table->item(0, col)->flags();
        EXPECT_FALSE(flags & Qt::ItemIsEnabled) << col;
        EXPECT_FALSE(flags & Qt::ItemIsSelectable) << col;
    }
    // The latest readable run is the chosen one.
    EXPECT_EQ(window->chosen_run(), std::optional<qint64>(5));
    EXPECT_EQ(asked, QList<qint64>{5});

    // Setting the current cell from code goes past the mouse and keyboard; even then run 7 must
    // not be chosen or asked for.
    window->runs_table->setCurrentCell(0, 0);
    EXPECT_NE(window->chosen_run(), std::optional<qint64>(7));
    EXPECT_FALSE(asked.contains(7));

    // Selecting everything takes in the readable runs only, and they come back in listing order.
    // The file name and the handed ids below follow that same order.
    window->runs_table->selectAll();
    QList<qint64> selected;
    for (const rg_journal_run& run : window->selected_runs())
        selected.append(run.id);
    EXPECT_EQ(selected, (QList<qint64>{5, 3, 2}));
    window->export_csv_button->click();
    EXPECT_EQ(asked_for, QStringList{QStringLiteral("检索记录5、3、2.csv")});
    ASSERT_EQ(handed.size(), 1);
    EXPECT_EQ(handed[0].ids, (QList<qint64>{5, 3, 2}));
    EXPECT_FALSE(asked.contains(7));
}

// The window hands the desk the chosen runs' ids and the file; the desk
// writes it.
TEST_F(HistoryWindow, HandsTheDeskTheSelectedRunsAndTheFile)
{
    window->show_runs(runs());
    // Rows 0 (run 5) and 2 (run 2).
    window->runs_table->clearSelection();
    // Select without clearing adds to what is selected, and the Rows flag widens the index in
    // column 0 to its whole row. Together the two calls leave rows 0 and 2 selected with row 1
    // between them left out.
    window->runs_table->selectionModel()->select(window->runs_table->model()->index(0, 0),
                                                 QItemSelectionModel::Select |
                                                     QItemSelectionModel::Rows);
    window->runs_table->selectionModel()->select(window->runs_table->model()->index(2, 0),
                                                 QItemSelectionModel::Select |
                                                     QItemSelectionModel::Rows);
    ASSERT_EQ(window->selected_runs().size(), 2);
    ASSERT_TRUE(window->export_csv_button->isEnabled());
    window->export_csv_button->click();
    window->export_excel_button->click();
    const QString name = QStringLiteral("检索记录5、2");
    EXPECT_EQ(asked_for,
              (QStringList{name + QStringLiteral(".csv"), name + QStringLiteral(".xlsx")}));
    // One click gives one call, in click order, and each path is exactly what the chooser
    // answered.
    EXPECT_EQ(
        handed,
        (QList<export_call>{
            {rg_export_kind::csv, {5, 2}, dir.filePath(name + QStringLiteral(".csv"))},
            {rg_export_kind::workbook, {5, 2}, dir.filePath(name + QStringLiteral(".xlsx"))}}));
    // Nothing was started: the window says so.
    EXPECT_TRUE(window->status_text().startsWith(QStringLiteral("导出失败：")));

    // Without a desk to write it, no export is offered.
    window->export_runs = nullptr;
    // The selection is changed after the hook is cleared, so that the window has an occasion to
    // update its buttons.
    window->runs_table->selectRow(0);
    EXPECT_FALSE(window->export_csv_button->isEnabled());
    EXPECT_FALSE(window->export_excel_button->isEnabled());
}

// Ctrl+A in the runs list selects every run of the journal, listed or not:
// an export hands the desk every id; choosing a row ends it. A workbook of
// more periods than a sheet holds is refused before a file is asked for.
TEST_F(HistoryWindow, CtrlASelectsEveryRunListedOrNot)
{
    window->show();
    // Ten runs with 3050 periods in all, well within one sheet, while only three of the runs are
    // in the list.
    window->set_journal_totals(10, 10 * 305);
    window->show_runs(runs(), true);
    QList<qint64> all;
    // Ids from 10 down to 1, latest first, the order in which the export must pass them on.
    for (qint64 id = 10; id >= 1; --id)
        all << id;
    window->read_run_ids = [&all](std::function<void(const QList<qint64>&)> answer) {
        answer(all);
    };
    window->runs_table->setFocus();
    QTest::keyClick(window->runs_table, Qt::Key_A, Qt::ControlModifier);
    ASSERT_TRUE(window->every_run_selected());
    EXPECT_EQ(window->status_text(), QStringLiteral("已选择全部 10 次检索"));
    window->export_csv_button->click();
    ASSERT_EQ(handed.size(), 1);
    EXPECT_EQ(handed[0].ids, all);
    // With every run selected the name carries the number of runs instead of a string of ten ids.
    EXPECT_EQ(asked_for, QStringList{QStringLiteral("检索记录（10 次）.csv")});

    // More periods than a sheet's rows: refused at the click, pointing to the CSV.
    window->set_journal_totals(10, 1048576);
    window->export_excel_button->click();
    // Both counts stay at 1 from the CSV export, so the refusal came before the chooser and before
    // the desk.
    EXPECT_EQ(asked_for.size(), 1);
    EXPECT_EQ(handed.size(), 1);
    EXPECT_EQ(window->status_text(),
              QStringLiteral("无法导出 Excel：所选检索共 1048576 个周期，一张工作表最多 1048575 "
                             "个，请改用“导出 CSV…”"));

    // Replaces the selection with row 1, which is run 3, and so ends the selection of the whole
    // journal; the next export must hand over that id alone.
    window->runs_table->selectionModel()->select(window->runs_table->model()->index(1, 0),
                                                 QItemSelectionModel::ClearAndSelect |
                                                     QItemSelectionModel::Rows);
    EXPECT_FALSE(window->every_run_selected());
    window->export_csv_button->click();
    ASSERT_EQ(handed.size(), 2);
    EXPECT_EQ(handed[1].ids, QList<qint64>{3});
}

// A full disk: a save fails, says so, and the file it would have replaced
// keeps its bytes. (The exports' case is the journal's.)
TEST_F(HistoryWindow, OnAFullDiskASaveKeepsTheOldFileAndSaysSo)
{
    // The button is kept as a pointer to a member, so the table names it without needing a window;
    // it is applied to the fixture's window inside the loop.
    struct export_case {
        QPointer<QPushButton> rg_history_window::*button;
        QString file;
        QString said;
    };
    const export_case cases[] = {
        {&rg_history_window::save_chart_button, QStringLiteral("检索记录5_月合计.png"),
         QStringLiteral("保存失败：")},
    };
    window->show_runs(runs());
    show_run(5);
    const QByteArray old(100, 'o');
    // The chooser answers with paths in this same folder, so the click saves over the file that
    // holds the old bytes.
    const QString folder = dir.path();
    for (const export_case& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        QPushButton* button = (*window).*(c.button);
        ASSERT_TRUE(button->isEnabled());
        QString why_not;
        const std::optional<QVariantMap> findings = vex_test::act_on_full_disk(
            folder, c.file, old,
            [&](QVariantMap& result) {
                // The status text is put into the result map, and the expectations below read it
                // from the findings.
                button->click();
                result[QStringLiteral("said")] = window->status_text();
            },
            &why_not);
        // No findings means the full disk could not be set up here, so the test is skipped with
        // the reason instead of failed.
        if (!findings)
            GTEST_SKIP() << why_not.toStdString();
        ASSERT_FALSE(findings->contains(QStringLiteral("child failed")));
        ASSERT_GT(findings->value(QStringLiteral("filled")).toInt(), 0);
        // Only the start of the message is fixed; the full text is printed if it does not match.
        EXPECT_TRUE(findings->value(QStringLiteral("said")).toString().startsWith(c.said))
            << findings->value(QStringLiteral("said")).toString().toStdString();
        EXPECT_EQ(findings->value(QStringLiteral("bytes")).toByteArray(), old);
    }
}

} // namespace
