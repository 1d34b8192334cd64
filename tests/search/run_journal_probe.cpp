#include "search/run_journal.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cstdio>

// Another instance for the journal tests, in a process of its own.
//   hold <folder>: begins a run, prints "held <id>" and lives until killed.
//   take <folder>: prints "taken <id>" or "none" for take_unfinished_run.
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
