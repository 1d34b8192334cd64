#pragma once

// Journals of many runs for the benchmarks, in the program's own layout:
// made once by the journal itself (its schema), then filled in SQL, each run
// the window's opening choice (2020年1月 - 2025年1月, 6 days: 305 periods),
// answered whole, every 61st period failed, and its tallies in its row as
// the journal keeps them. Kept under the build folder and reused: a journal
// of 100,000 runs takes a minute to make and 3 GB.
#include "journal/run_journal.h"
#include "portal/order_query.h"
#include "portal/periods.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <cstdio>

namespace vex_bench {

constexpr int periods_per_run = 305;

inline bool sql(QSqlQuery& q, const QString& statement)
{
    if (q.exec(statement))
        return true;
    std::fprintf(stderr, "journal for the benchmark: %s: %s\n", qPrintable(statement),
                 qPrintable(q.lastError().text()));
    return false;
}

// The folder of a runs.db of `runs` runs; empty when it cannot be made.
inline QString journal_of_runs(int runs)
{
    const QString folder =
        QStringLiteral(VEXMIRA_BENCH_DATA_DIR "/journal-%1x%2").arg(runs).arg(periods_per_run);
    const QString made = folder + QStringLiteral("/made");
    if (QFile::exists(made))
        return folder;
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    std::fprintf(stderr, "making a journal of %d runs in %s (once)...\n", runs, qPrintable(folder));
    QElapsedTimer took;
    took.start();
    {
        rg_run_journal journal(folder);
        bool opened = false;
        journal.flush([&opened] { opened = true; });
        while (!opened)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    const QString name = QStringLiteral("bench-journal-maker");
    bool done = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(folder + QStringLiteral("/runs.db"));
        if (db.open()) {
            QSqlQuery q(db);
            const QList<rg_period> list = build_periods(2020, 1, 2025, 1, 6);
            done = sql(q, QStringLiteral("PRAGMA synchronous=OFF")) &&
                   sql(q, QStringLiteral("CREATE TEMP TABLE listed (idx INTEGER PRIMARY KEY,"
                                         " period_text TEXT, start_value TEXT, end_value TEXT,"
                                         " count INTEGER, year INTEGER, month INTEGER,"
                                         " first_day INTEGER, last_day INTEGER)")) &&
                   sql(q, QStringLiteral("BEGIN"));
            qint64 succeeded = 0, failed = 0, sum = 0;
            QSqlQuery add(db);
            add.prepare(QStringLiteral("INSERT INTO listed VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
            for (int index = 0; done && index < list.size(); ++index) {
                const rg_period& p = list[index];
                const rg_query_dates dates = query_date_values(p);
                const bool counted = index % 61 != 0;
                const int count = (index * 7) % 23;
                for (const QVariant& value :
                     {QVariant(index), QVariant(p.text), QVariant(dates.start_value),
                      QVariant(dates.end_value), counted ? QVariant(count) : QVariant(),
                      QVariant(p.year), QVariant(p.month), QVariant(p.first_day),
                      QVariant(p.last_day)})
                    add.addBindValue(value);
                done = add.exec();
                if (counted) {
                    ++succeeded;
                    sum += count;
                } else {
                    ++failed;
                }
            }
            done = done &&
                   sql(q, QStringLiteral(
                              "INSERT INTO runs (started_at, start_year, start_month, end_year,"
                              " end_month, period_days, nd, period_count, end_state, succeeded,"
                              " failed, order_sum) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL"
                              " SELECT i + 1 FROM n WHERE i < %1) SELECT 1704067200000 +"
                              " i * 86400000, 2020, 1, 2025, 1, 6, '1704067200000', %2,"
                              " 'finished', %3, %4, %5 FROM n")
                              .arg(runs)
                              .arg(list.size())
                              .arg(succeeded)
                              .arg(failed)
                              .arg(sum)) &&
                   sql(q, QStringLiteral(
                              "INSERT INTO periods (run_id, idx, period_text, start_value,"
                              " end_value, status_code, count, answered_at, year, month,"
                              " first_day, last_day) SELECT r.id, l.idx, l.period_text,"
                              " l.start_value, l.end_value, CASE WHEN l.count IS NULL THEN 502"
                              " ELSE 200 END, l.count, r.started_at + 6000 * l.idx, l.year,"
                              " l.month, l.first_day, l.last_day FROM runs r, listed l"
                              " ORDER BY r.id, l.idx")) &&
                   sql(q, QStringLiteral("COMMIT")) &&
                   sql(q, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    if (!done)
        return {};
    QFile stamp(made);
    stamp.open(QIODevice::WriteOnly);
    std::fprintf(stderr, "made in %.0f s\n", took.elapsed() / 1000.0);
    return folder;
}

} // namespace vex_bench
