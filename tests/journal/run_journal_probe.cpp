#include "journal/run_journal.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cstdio>
#include <functional>
#include <memory>

// Another instance for the journal tests, in a process of its own.
//   hold <folder>: begins a run, prints "held <id>" and lives until killed.
//   take <folder>: prints "taken <id>" or "none" for take_unfinished_run.
//   churn <folder>: begins a run of 2024年5月 - 2024年6月, 7 days a period,
//     prints "held <id>" and records the first half of its periods over and
//     over, each failed, then counted twice, until killed.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const QByteArray command = argv[1];
    rg_run_journal journal(QString::fromLocal8Bit(argv[2]));
    QObject::connect(&journal, &rg_run_journal::failed, &app, [] { QCoreApplication::exit(3); });
    if (command == "hold") {
        rg_journal_run run;
        run.started_at = QDateTime::currentDateTime();
        run.start_year = run.end_year = 2024;
        run.start_month = run.end_month = 5;
        run.period_days = 7;
        run.nd = QStringLiteral("1");
        run.period_count = 5;
        journal.begin_run(run, [](qint64 id) {
            std::printf("held %lld\n", static_cast<long long>(id));
            std::fflush(stdout);
        });
    } else if (command == "churn") {
        rg_journal_run run;
        run.started_at = QDateTime::currentDateTime();
        run.start_year = run.end_year = 2024;
        run.start_month = 5;
        run.end_month = 6;
        run.period_days = 7;
        run.nd = QStringLiteral("1");
        const QList<rg_period> periods = build_periods(2024, 5, 2024, 6, 7);
        run.period_count = periods.size();
        const qint64 ticket = journal.begin_run(run, [](qint64 id) {
            std::printf("held %lld\n", static_cast<long long>(id));
            std::fflush(stdout);
        });
        // One write after the other, so that the kill comes in the middle of
        // one; the run never complete.
        auto turn = std::make_shared<qint64>(0);
        auto step = std::make_shared<std::function<void()>>();
        *step = [&journal, turn, step, ticket, periods] {
            const qint64 t = (*turn)++;
            rg_journal_period period;
            period.run_id = ticket;
            period.index = qsizetype(t / 3) % (periods.size() / 2);
            period.period = periods[period.index];
            period.status_code = t % 3 == 0 ? 502 : 200;
            if (t % 3 != 0)
                period.count = std::int32_t(t % 1000);
            journal.record_period(period);
            journal.flush(*step);
        };
        (*step)();
    } else if (command == "take") {
        journal.take_unfinished_run(
            [](const std::optional<rg_journal_run>& run, const QList<rg_journal_period>&) {
                if (run)
                    std::printf("taken %lld\n", static_cast<long long>(run->id));
                else
                    std::printf("none\n");
                QCoreApplication::quit();
            });
    } else {
        return 2;
    }
    return app.exec();
}
