#pragma once

#include "journal/run_journal.h"
#include "portal/periods.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QTest>

namespace vex_test {

// Runs of 2020年1月 - 2025年1月, 6 days a period, put into folder's runs.db by
// hand as the journal writes them (the journal lays the file out first):
// `answered` periods each, counted 1, their tallies in the run's row. False
// when the rows could not be written. Thousands of runs in a second.
inline bool write_many_runs(const QString& folder, int runs, int answered, int wait_ms)
{
    {
        rg_run_journal journal(folder);
        bool laid_out = false;
        journal.flush([&laid_out] { laid_out = true; });
        if (!QTest::qWaitFor([&] { return laid_out; }, wait_ms))
            return false;
    }
    const QList<rg_period> list = build_periods(2020, 1, 2025, 1, 6);
    const QString name = QStringLiteral("vexmira-test-rows");
    bool written = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(folder + QStringLiteral("/runs.db"));
        QSqlQuery q(db);
        QSqlQuery run(db);
        QSqlQuery period(db);
        written = db.open() && q.exec(QStringLiteral("BEGIN")) &&
                  run.prepare(QStringLiteral(
                      "INSERT INTO runs (started_at, start_year, start_month, end_year,"
                      " end_month, period_days, nd, period_count, end_state, succeeded, failed,"
                      " order_sum) VALUES (1714523415123, 2020, 1, 2025, 1, 6, '1', ?,"
                      " 'finished', ?, 0, ?)")) &&
                  period.prepare(QStringLiteral(
                      "INSERT INTO periods (run_id, idx, period_text, start_value, end_value,"
                      " status_code, count, answered_at, year, month, first_day, last_day)"
                      " VALUES (?, ?, ?, 'a', 'b', 200, 1, 1, ?, ?, ?, ?)"));
        for (int r = 0; written && r < runs; ++r) {
            run.bindValue(0, qint64(list.size()));
            run.bindValue(1, answered);
            run.bindValue(2, answered);
            written = run.exec();
            const qint64 id = run.lastInsertId().toLongLong();
            for (int index = 0; written && index < answered; ++index) {
                const rg_period& value = list[index];
                for (const QVariant& bound :
                     {QVariant(id), QVariant(index), QVariant(value.text), QVariant(value.year),
                      QVariant(value.month), QVariant(value.first_day), QVariant(value.last_day)})
                    period.addBindValue(bound);
                written = period.exec();
            }
        }
        written = written && q.exec(QStringLiteral("COMMIT"));
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return written;
}

} // namespace vex_test
