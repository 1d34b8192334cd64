#pragma once

#include "portal/periods.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// How a run of the journal ended. A run still marked unfinished whose maker
// is gone ended by a close, a crash or a power cut; one that is unfinished or
// stopped with periods unanswered can be taken up again.
enum class rg_run_end { unfinished, finished, stopped };

// One search run as the journal keeps it. The tallies are the journal's own
// reading of its periods: each period counted once, in its latest outcome.
// Kept in the run's row as periods are written, they are read without its
// periods.
struct rg_journal_run {
    qint64 id = 0; // the journal's; grows with every run
    QDateTime started_at;
    int start_year = 0;
    int start_month = 0;
    int end_year = 0;
    int end_month = 0;
    int period_days = 0;
    QString nd;
    qsizetype period_count = 0; // the periods of its list
    rg_run_end end = rg_run_end::unfinished;

    // Read back only.
    qsizetype succeeded = 0;
    qsizetype failed = 0;
    std::int64_t order_sum = 0;
    bool readable = true; // false: its rows fail the journal's checks; never continued
};

// A stretch of the runs, the latest first.
struct rg_journal_runs_page {
    QList<rg_journal_run> runs;
    bool more = false; // older runs follow
    // Of the whole journal, given with the stretch of the latest only.
    qsizetype run_total = 0;
    qint64 period_total = 0; // the period rows of every run, by their tallies
};

// One period's latest outcome within its run.
struct rg_journal_period {
    qint64 run_id = 0;
    qsizetype index = 0; // its place in the run's period list, from 0
    QString period_text;
    // The query's two date values as sent, decoded: "2024-05-01 00:00:00",
    // "2024-05-31 23:59:59".
    QString start_value;
    QString end_value;
    std::int32_t status_code = 0;
    std::optional<std::int32_t> count; // set: the period counted
    QDateTime answered_at;
    // Read back: the run's rebuilt list at `index`, of which period_text is
    // the text. Given to record_period, it may stand for an empty period_text.
    rg_period period;
};

enum class rg_export_kind { csv, workbook };

// What an export came to.
struct rg_export_outcome {
    enum class end { written, cancelled, failed, too_many_rows };
    end how = end::failed;
    QString reason;           // failed: why, in the operator's words
    qint64 rows = 0;          // the period rows written; too_many_rows: those asked for
    QList<qint64> unreadable; // runs left out: their rows fail the journal's checks
};

// One export of runs and their periods from runs.db to a file, on a thread
// of its own with a connection of its own (a reader beside the journal's
// writer): a run at a time is read, checked and written, so that its time
// is linear in the rows and its memory that of one run. The file takes its
// place only once whole: a cancel, a failure or the export's end leaves
// the chosen place as it was.
class rg_journal_export : public QObject {
    Q_OBJECT
  public:
    ~rg_journal_export() override;
    // Ends it soon (after the run under way); `finished` says cancelled.
    void cancel();

  signals:
    // Period rows written of those the chosen runs hold.
    void progress(qint64 done, qint64 total);
    void finished(const rg_export_outcome& outcome);

  private:
    friend class rg_run_journal;
    explicit rg_journal_export(QObject* parent);
    struct job;
    std::shared_ptr<job> job_;
};

// The runs and their periods in `runs.db` (SQLite) beside config.ini. Every
// call is made on the UI thread and returns at once: the database is opened,
// written and read on a thread of the journal's own, in the order of the
// calls, and answers come back on the UI thread as queued calls, never after
// the journal is gone.
//
// A write the database refuses for a while (another connection holds it, the
// disk is full, an I/O error) stays queued and is tried again, with growing
// pauses, for as long as the journal lives: `saving_stopped` says so once,
// `saving_resumed` once all of it is written. Meanwhile read_run and
// take_unfinished_run answer with what is queued for their run as if
// written; read_runs tallies what is written. A database it cannot open or
// read as its own, or any other fault, turns the journal off: it goes on
// taking calls and doing nothing, and says so once through `failed`.
//
// Rows are checked before use: a run whose range, period length, count or
// periods are not what the period lists make is read back with readable
// false, only with its periods that pass, and is never offered again.
class rg_run_journal : public QObject {
    Q_OBJECT
  public:
    // A run and its periods in list order; no run: none to answer with.
    using run_answer =
        std::function<void(const std::optional<rg_journal_run>&, const QList<rg_journal_period>&)>;

    // `folder`: that of config.ini; runs.db and its companions are made
    // readable by their owner only.
    explicit rg_run_journal(const QString& folder, QObject* parent = nullptr);
    // Carries out the calls made before it (waiting a few seconds at most),
    // names in one diagnostic line what it still could not write, and lets
    // go of the runs it holds: an unfinished one can be taken up.
    ~rg_run_journal() override;

    // Records a new run; `started` gets its id once it is written (not at
    // all when the journal is off). The run is held for this process: no
    // other instance takes it up while this one lives. Returns at once a
    // ticket (a negative number) that record_period and end_run take in
    // place of the id: what is recorded under it is written after the run,
    // also when the window goes before the id has come back.
    qint64 begin_run(const rg_journal_run& run, std::function<void(qint64 id)> started = {});
    // One transaction per period: it replaces an earlier outcome of the
    // same period of that run (its run_id an id or a ticket). Date values
    // left empty are the query's for the period text (query_date_values).
    void record_period(const rg_journal_period& period);
    // A run ended otherwise than unfinished is no longer held.
    void end_run(qint64 run_id, rg_run_end end);

    // Runs, the latest first; with their tallies, as written. A run is
    // readable here when its own row passes the checks: its periods' rows are
    // checked when they are read.
    void read_runs(std::function<void(const QList<rg_journal_run>&)> answer);
    // At most `limit` runs older than `older_than` (0: from the latest); the
    // journal's totals with the latest stretch.
    void read_runs_page(qint64 older_than, qsizetype limit,
                        std::function<void(const rg_journal_runs_page&)> answer);
    // Every run's id, the latest first.
    void read_run_ids(std::function<void(const QList<qint64>&)> answer);
    // One run and its periods in list order.
    void read_run(qint64 run_id, run_answer answer);
    // The latest run that no living instance holds, when it is readable and
    // not complete: ended unfinished (a close, a crash) or stopped, with
    // fewer periods answered than its list. Held for this process from then
    // on. Nothing when the latest such run is complete: no older one is
    // offered. Unreadable runs are passed over.
    void take_unfinished_run(run_answer answer);
    // Answers once every call made before it has been carried out; a write
    // waiting for the database stays queued.
    void flush(std::function<void()> done);
    // Writes the runs, in the order given, with their periods to `path`
    // once the calls before it are carried out. A run whose rows fail the
    // checks is left out and named; a workbook of more periods than a sheet
    // holds is refused before anything is written.
    rg_journal_export* export_runs(rg_export_kind kind, const QList<qint64>& run_ids,
                                   const QString& path, QObject* parent = nullptr);

  signals:
    // Once per journal: why it could not be opened or read as its own. Never
    // a cookie, user name or answer text. Later answers are empty.
    void failed(const QString& reason);
    // Writes wait for the database (why, as above); once per such stretch.
    void saving_stopped(const QString& reason);
    // What waited is written.
    void saving_resumed();

  private:
    struct worker;
    std::unique_ptr<worker> worker_;
    QString folder_;
    qint64 last_ticket_ = 0;
};

// The log lines for the signals: "> 检索记录无法保存（<reason>），检索照常进行"
// (also for `failed`), and "> 检索记录已恢复保存，此前未保存的周期均已写入".
QString journal_saving_stopped_line(const QString& reason);
QString journal_saving_resumed_line();

// The month totals of a run's periods: every period lies in one month, that
// of its `period` (one without is left out).
struct rg_month_total {
    int year = 0;
    int month = 0;
    std::int64_t count = 0; // of the periods that counted
    qsizetype periods = 0;
    qsizetype failed = 0;
};
QList<rg_month_total> month_totals(const QList<rg_journal_period>& periods);
