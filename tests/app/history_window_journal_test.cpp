// The history window reading a real journal (runs.db in a temporary folder),
// written through the journal's own calls as a run writes it.
#include "app/history_window.h"
#include "search/search_desk.h"
#include "tests/support/hang_guard.h"

#include "tests/app/journal_run.h"
#include "tests/support/journal_rows.h"
#include "tests/support/zip_member.h"

#include <QFile>
#include <QHeaderView>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr int wait_ms = vex_test::hang_guard_ms;

QStringList row_texts(QTableWidget* table, int row)
{
    QStringList texts;
    for (int col = 0; col < table->columnCount(); ++col)
        texts.append(table->item(row, col) ? table->item(row, col)->text() : QString());
    return texts;
}

TEST(HistoryWindowOnAJournal, ShowsARunOfThreeMonthsWithAFailedPeriod)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    rg_run_journal journal(folder.path());
    // 2024年1月 to 3月 in 7 days: five periods in January and March, four in
    // February; the second in February (index 6) fails.
    const std::optional<qint64> id =
        vex_test::write_journal_run(journal, 2024, 1, 2024, 3, 7, {6}, wait_ms);
    ASSERT_TRUE(id);

    // The window reads through the desk, as the program's does.
    rg_search_desk desk(folder.path());
    desk.open_journal();
    rg_history_window window(desk);
    // At the size it opens with where the screen has room (the offscreen one is smaller).
    window.resize(window.sizeHint());
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.months_table->rowCount() == 3; }, wait_ms));

    ASSERT_EQ(window.runs_table->rowCount(), 1);
    EXPECT_EQ(row_texts(window.runs_table, 0),
              (QStringList{QString::number(*id), QStringLiteral("2024-04-02 09:30:15"),
                           QStringLiteral("2024年1月 - 2024年3月"), QStringLiteral("7 天"),
                           QStringLiteral("14"), QStringLiteral("13"), QStringLiteral("1"),
                           QStringLiteral("98"), QStringLiteral("完成")}));
    EXPECT_EQ(window.chosen_run(), id);

    ASSERT_EQ(window.periods_table->rowCount(), 14);
    EXPECT_EQ(row_texts(window.periods_table, 6),
              (QStringList{QStringLiteral("7"), QStringLiteral("2024年2月8日 - 2024年2月15日"),
                           QString(), QStringLiteral("0"), QStringLiteral("失败"),
                           QStringLiteral("2024-04-02 09:30:51")}));
    EXPECT_EQ(row_texts(window.periods_table, 13),
              (QStringList{QStringLiteral("14"), QStringLiteral("2024年3月29日 - 2024年3月31日"),
                           QStringLiteral("14"), QStringLiteral("200"), QStringLiteral("成功"),
                           QStringLiteral("2024-04-02 09:31:33")}));

    const QList<QStringList> months = {{QStringLiteral("2024年1月"), QStringLiteral("15"),
                                        QStringLiteral("5"), QStringLiteral("0")},
                                       {QStringLiteral("2024年2月"), QStringLiteral("23"),
                                        QStringLiteral("4"), QStringLiteral("1")},
                                       {QStringLiteral("2024年3月"), QStringLiteral("60"),
                                        QStringLiteral("5"), QStringLiteral("0")}};
    for (int row = 0; row < months.size(); ++row)
        EXPECT_EQ(row_texts(window.months_table, row), months[row]) << row;

    const QList<rg_month_total>& bars = window.month_chart->totals();
    ASSERT_EQ(bars.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(bars[i].year, 2024);
        EXPECT_EQ(bars[i].month, i + 1);
        EXPECT_EQ(bars[i].count, months[i][1].toLongLong());
        EXPECT_EQ(bars[i].failed, months[i][3].toLongLong());
    }
    EXPECT_TRUE(window.save_chart_button->isEnabled());
    EXPECT_TRUE(window.reload_button->isEnabled());

    // Sized to their texts, the runs and the periods still fill their tables.
    for (QTableWidget* table : {window.runs_table.data(), window.periods_table.data()}) {
        const QHeaderView* header = table->horizontalHeader();
        EXPECT_EQ(header->length(), table->viewport()->width())
            << table->objectName().toStdString();
        const int last = header->count() - 1;
        for (int row = 0; row < table->rowCount(); ++row)
            EXPECT_GE(header->sectionSize(last),
                      table->fontMetrics().horizontalAdvance(table->item(row, last)->text()));
    }
}

TEST(HistoryWindowOnAJournal, AReloadListsARunWrittenSinceItOpened)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    rg_run_journal journal(folder.path());
    ASSERT_TRUE(vex_test::write_journal_run(journal, 2024, 1, 2024, 3, 7, {6}, wait_ms));
    // The window reads through the desk, as the program's does.
    rg_search_desk desk(folder.path());
    desk.open_journal();
    rg_history_window window(desk);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.months_table->rowCount() == 3; }, wait_ms));

    const std::optional<qint64> later =
        vex_test::write_journal_run(journal, 2024, 4, 2024, 4, 7, {}, wait_ms);
    ASSERT_TRUE(later);
    window.reload();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.runs_table->rowCount() == 2; }, wait_ms));
    // The chosen run stays chosen; the new one is listed first.
    EXPECT_EQ(window.runs_table->item(0, 0)->text(), QString::number(*later));
    EXPECT_EQ(window.months_table->rowCount(), 3);

    window.runs_table->setCurrentCell(0, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.months_table->rowCount() == 1; }, wait_ms));
    EXPECT_EQ(window.chosen_run(), later);
    EXPECT_EQ(row_texts(window.months_table, 0),
              (QStringList{QStringLiteral("2024年4月"), QStringLiteral("15"), QStringLiteral("5"),
                           QStringLiteral("0")}));
}

// A journal of more runs than the window reads at once: it opens on the
// latest, chosen, and lists the older ones as the list is scrolled to them,
// every run once, latest first.
TEST(HistoryWindowOnAJournal, ListsOlderRunsAsTheListIsScrolled)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    constexpr int run_count = 450;
    {
        rg_run_journal journal(folder.path());
        rg_journal_run run;
        run.started_at = QDateTime(QDate(2024, 4, 2), QTime(9, 30, 15));
        run.start_year = run.end_year = 2024;
        run.start_month = run.end_month = 1;
        run.period_days = 7;
        run.nd = QStringLiteral("2024");
        run.period_count = 5;
        for (int i = 0; i < run_count; ++i)
            journal.end_run(journal.begin_run(run), rg_run_end::finished);
        bool written = false;
        journal.flush([&written] { written = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return written; }, wait_ms));
    }
    rg_search_desk desk(folder.path());
    desk.open_journal();
    rg_history_window window(desk);
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.runs_table->rowCount() > 0; }, wait_ms));
    EXPECT_LT(window.runs_table->rowCount(), run_count);
    EXPECT_EQ(window.runs_table->currentRow(), 0);
    EXPECT_EQ(window.chosen_run(), std::optional<qint64>(run_count));

    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            window.runs_table->scrollToBottom();
            return window.runs_table->rowCount() == run_count;
        },
        wait_ms));
    for (int row = 0; row < run_count; ++row)
        ASSERT_EQ(window.runs_table->item(row, 0)->text(), QString::number(run_count - row));
    // The chosen run stayed chosen.
    EXPECT_EQ(window.chosen_run(), std::optional<qint64>(run_count));
}

// A long export shows how far it has come and can be cancelled: the chosen
// file stays as it was, nothing is left beside it, and the window can export
// again.
TEST(HistoryWindowOnAJournal, AnExportShowsItsProgressAndIsCancelled)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Enough rows that the export tells its progress before its end.
    ASSERT_TRUE(vex_test::write_many_runs(folder.path(), 2000, 305, wait_ms));
    QTemporaryDir target_folder;
    const QString target = target_folder.filePath(QStringLiteral("runs.csv"));
    {
        QFile old(target);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old");
    }
    rg_search_desk desk(folder.path());
    desk.open_journal();
    rg_history_window window(desk);
    window.choose_file = [&](const QString&, const QString&, const QString&,
                             std::function<void(const QString&)> chosen) { chosen(target); };
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.periods_table->rowCount() == 305; }, wait_ms));
    window.runs_table->setFocus();
    QTest::keyClick(window.runs_table, Qt::Key_A, Qt::ControlModifier);
    ASSERT_TRUE(window.every_run_selected());
    EXPECT_EQ(window.status_text(), QStringLiteral("已选择全部 2000 次检索"));

    window.export_csv_button->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window.export_progress->isVisible() && window.export_progress->value() > 0; },
        wait_ms))
        << window.status_text().toStdString();
    EXPECT_EQ(window.status_text(),
              QStringLiteral("正在导出：") + QDir::toNativeSeparators(target));
    EXPECT_TRUE(window.cancel_export_button->isVisible());
    EXPECT_FALSE(window.export_csv_button->isEnabled());
    EXPECT_LT(window.export_progress->value(), window.export_progress->maximum());
    window.cancel_export_button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.exporting(); }, wait_ms));
    EXPECT_EQ(window.status_text(),
              QStringLiteral("已取消导出，未写入：") + QDir::toNativeSeparators(target));
    EXPECT_FALSE(window.export_progress->isVisible());
    EXPECT_FALSE(window.cancel_export_button->isVisible());
    EXPECT_TRUE(window.export_csv_button->isEnabled());
    QFile old(target);
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), QByteArray("old"));
    EXPECT_EQ(QDir(target_folder.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("runs.csv")});
}

// A run whose period rows fail the checks is listed until it is read: an
// export leaves it out, says so, and lists it greyed from then on.
TEST(HistoryWindowOnAJournal, AnExportNamesTheRunsItCouldNotRead)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ASSERT_TRUE(vex_test::write_many_runs(folder.path(), 3, 305, wait_ms));
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bad"));
        db.setDatabaseName(folder.filePath(QStringLiteral("runs.db")));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(
            QStringLiteral("UPDATE periods SET first_day = 2 WHERE run_id = 2 AND idx = 0")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bad"));
    rg_search_desk desk(folder.path());
    desk.open_journal();
    rg_history_window window(desk);
    const QString target = folder.filePath(QStringLiteral("runs.csv"));
    window.choose_file = [&](const QString&, const QString&, const QString&,
                             std::function<void(const QString&)> chosen) { chosen(target); };
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.periods_table->rowCount() == 305; }, wait_ms));
    ASSERT_EQ(window.runs_table->rowCount(), 3);
    EXPECT_EQ(window.runs_table->item(1, 2)->text(), QStringLiteral("2020年1月 - 2025年1月"));
    window.runs_table->selectAll();
    ASSERT_EQ(window.selected_runs().size(), 3);

    window.export_csv_button->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window.status_text().startsWith(QStringLiteral("已导出：")); }, wait_ms));
    EXPECT_EQ(window.status_text(), QStringLiteral("已导出：") + QDir::toNativeSeparators(target) +
                                        QStringLiteral("（检索记录 2 无法读取，未导出）"));
    EXPECT_EQ(window.runs_table->item(1, 2)->text(), QStringLiteral("无法读取"));
    EXPECT_FALSE(window.runs_table->item(1, 0)->flags() & Qt::ItemIsSelectable);
    QFile csv(target);
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    // A header and the two readable runs' periods.
    EXPECT_EQ(csv.readAll().count('\n'), 1 + 2 * 305);
}

// Opened while a run is being recorded, the window shows the periods written
// so far; once the run has the rest and its end, "刷新" shows every period, and
// both exports hold them all, as the journal holds them then.
TEST(HistoryWindowOnAJournal, ARefreshAfterTheRunShowsAndExportsEveryPeriod)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    rg_run_journal journal(folder.path());
    // 2024年2月 to 3月 in 7 days: nine periods.
    const QStringList texts = build_period_list(2024, 2, 2024, 3, 7);
    ASSERT_EQ(texts.size(), 9);
    rg_journal_run run;
    run.started_at = QDateTime(QDate(2024, 4, 2), QTime(9, 30, 15));
    run.start_year = 2024;
    run.start_month = 2;
    run.end_year = 2024;
    run.end_month = 3;
    run.period_days = 7;
    run.nd = QStringLiteral("2024");
    run.period_count = texts.size();
    qint64 id = 0;
    journal.begin_run(run, [&id](qint64 started) { id = started; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return id != 0; }, wait_ms));
    const auto record = [&](qsizetype from, qsizetype to) {
        for (qsizetype index = from; index < to; ++index) {
            rg_journal_period period;
            period.run_id = id;
            period.index = index;
            period.period_text = texts[index];
            period.status_code = 200;
            period.count = std::int32_t(index + 1);
            period.answered_at = run.started_at.addSecs(6 * index);
            journal.record_period(period);
        }
        bool written = false;
        journal.flush([&written] { written = true; });
        return QTest::qWaitFor([&] { return written; }, wait_ms);
    };
    ASSERT_TRUE(record(0, 3));

    // The window reads through the desk, as the program's does.
    rg_search_desk desk(folder.path());
    desk.open_journal();
    rg_history_window window(desk);
    QStringList files;
    window.choose_file = [&](const QString&, const QString& suggested, const QString&,
                             std::function<void(const QString&)> chosen) {
        files.append(folder.filePath(suggested));
        chosen(files.back());
    };
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.periods_table->rowCount() == 3; }, wait_ms));
    EXPECT_EQ(window.runs_table->item(0, 8)->text(), QStringLiteral("未完成"));

    ASSERT_TRUE(record(3, 9));
    // The writer is another journal, as another instance's would be: its end
    // must be on the disk before "刷新" reads, or the refresh shows it unfinished.
    journal.end_run(id, rg_run_end::finished);
    bool ended = false;
    journal.flush([&ended] { ended = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, wait_ms));
    window.reload_button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.periods_table->rowCount() == 9; }, wait_ms));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window.runs_table->item(0, 8)->text() == QStringLiteral("完成"); }, wait_ms));
    EXPECT_EQ(window.runs_table->item(0, 4)->text(), QStringLiteral("9"));
    EXPECT_EQ(window.runs_table->item(0, 5)->text(), QStringLiteral("9"));
    EXPECT_EQ(window.months_table->rowCount(), 2);

    // One export at a time, each off the window's thread.
    window.export_csv_button->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window.status_text().startsWith(QStringLiteral("已导出：")); }, wait_ms));
    window.export_excel_button->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return window.status_text().startsWith(QStringLiteral("已导出：")) &&
                   window.status_text().endsWith(QStringLiteral(".xlsx"));
        },
        wait_ms));
    const QString name = QStringLiteral("检索记录%1").arg(id);
    ASSERT_EQ(files, (QStringList{folder.filePath(name + QStringLiteral(".csv")),
                                  folder.filePath(name + QStringLiteral(".xlsx"))}));
    EXPECT_EQ(window.status_text(),
              QStringLiteral("已导出：") + QDir::toNativeSeparators(files[1]));

    QFile csv(files[0]);
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = csv.readAll().split('\n');
    // A header, nine periods, and the empty text after the last line end.
    ASSERT_EQ(lines.size(), 11);
    for (qsizetype index = 0; index < 9; ++index)
        EXPECT_TRUE(QString::fromUtf8(lines[index + 1]).contains(texts[index])) << index;

    const QString sheet = QString::fromUtf8(
        vex_test::zip_member(files[1], QStringLiteral("xl/worksheets/sheet1.xml")));
    ASSERT_FALSE(sheet.isEmpty());
    // Row 1 is the header; rows 2 to 10 the nine periods.
    EXPECT_TRUE(sheet.contains(QStringLiteral("r=\"A10\""))) << sheet.toStdString();
    EXPECT_FALSE(sheet.contains(QStringLiteral("r=\"A11\""))) << sheet.toStdString();
}

} // namespace
