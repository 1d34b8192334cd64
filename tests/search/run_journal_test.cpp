/*
 * Runs rg_run_journal against temporary folders and checks what it stores of a run and its
 * periods; month totals and CSV text made from such periods follow at the end. The journal answers
 * later, through callbacks that need a running event loop, so the helpers send one request each
 * and wait. begin_run returns a negative ticket at once and hands over the stored id afterwards;
 * both serve to record periods and end the run. An unfinished run is held through a lock file
 * beside runs.db, and a probe process plays the second instance, which may take the run only when
 * its holder is gone.
 */
#include "search/run_journal.h"

#include "search/period_export.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace {

// Generous: a loaded machine may take long, and nothing here is timed.
constexpr int wait_ms = 60000;

using run_and_periods = std::pair<std::optional<rg_journal_run>, QList<rg_journal_period>>;

// The month is a parameter so that runs can be told apart; period_count stays at the ten of May
// and June whatever is passed. The odd milliseconds show whether started_at survives storage in
// full.
rg_journal_run sample_run(int start_month = 5)
{
    rg_journal_run run;
    run.started_at = QDateTime(QDate(2024, 5, 1), QTime(8, 30, 15, 123));
    run.start_year = 2024;
    run.start_month = start_month;
    run.end_year = 2024;
    run.end_month = 6;
    run.period_days = 7;
    run.nd = QStringLiteral("1714523415123");
    run.period_count = 10;
    return run;
}

// start_value and end_value stay empty, which leaves it to the journal to derive them from the
// text. A count of std::nullopt is a failed query; 0 is an answer of no orders.
rg_journal_period sample_period(qint64 run_id, qsizetype index, const QString& text,
                                std::int32_t status, std::optional<std::int32_t> count)
{
    rg_journal_period period;
    period.run_id = run_id;
    period.index = index;
    period.period_text = text;
    period.status_code = status;
    period.count = count;
    period.answered_at = QDateTime(QDate(2024, 5, 1), QTime(8, 31, 0, 456));
    return period;
}

const QString may_first = QStringLiteral("2024年5月1日 - 2024年5月8日");
const QString may_second = QStringLiteral("2024年5月8日 - 2024年5月15日");
const QString may_last = QStringLiteral("2024年5月29日 - 2024年5月31日");
const QString june_first = QStringLiteral("2024年6月1日 - 2024年6月8日");

// Gives the id once the run is stored, or 0 when none comes within wait_ms, so an id above 0 is
// the sign of success.
qint64 begin(rg_run_journal& journal, const rg_journal_run& run)
{
    qint64 id = 0;
    journal.begin_run(run, [&id](qint64 started) { id = started; });
    return QTest::qWaitFor([&] { return id != 0; }, wait_ms) ? id : 0;
}

// The callback comes after the work queued before it, so files and rows can be looked at once this
// returns true.
bool flushed(rg_run_journal& journal)
{
    bool done = false;
    journal.flush([&done] { done = true; });
    return QTest::qWaitFor([&] { return done; }, wait_ms);
}

std::optional<QList<rg_journal_run>> runs_of(rg_run_journal& journal)
{
    std::optional<QList<rg_journal_run>> runs;
    journal.read_runs([&runs](const QList<rg_journal_run>& answer) { runs = answer; });
    return QTest::qWaitFor([&] { return runs.has_value(); }, wait_ms) ? runs : std::nullopt;
}

// Two levels to tell apart: the outer optional is empty when no answer came in time, the inner one
// when the journal has no such run.
std::optional<run_and_periods> run_of(rg_run_journal& journal, qint64 id)
{
    std::optional<run_and_periods> read;
    journal.read_run(id, [&read](const auto& run, const auto& periods) {
        read = run_and_periods{run, periods};
    });
    return QTest::qWaitFor([&] { return read.has_value(); }, wait_ms) ? read : std::nullopt;
}

// An answer whose run is empty means there was nothing to take. A run that does come back is held
// by this journal from then on.
std::optional<run_and_periods> taken(rg_run_journal& journal)
{
    std::optional<run_and_periods> answer;
    journal.take_unfinished_run([&answer](const auto& run, const auto& periods) {
        answer = run_and_periods{run, periods};
    });
    return QTest::qWaitFor([&] { return answer.has_value(); }, wait_ms) ? answer : std::nullopt;
}

QString lock_file(const QTemporaryDir& dir, qint64 id)
{
    return dir.filePath(QStringLiteral("runs.db.run-%1.lock").arg(id));
}

TEST(RunJournal, KeepsRunsAndPeriodsWithTheirTallies)
{
    QTemporaryDir dir;
    rg_run_journal journal(dir.path());
    const rg_journal_run run = sample_run();
    const qint64 id = begin(journal, run);
    ASSERT_GT(id, 0);

    // Recorded first but with index 2, to show that periods are read back by index. Its own start
    // and end values must be kept, and its count of 0 is still a success.
    rg_journal_period given = sample_period(id, 2, may_last, 200, 0);
    given.start_value = QStringLiteral("given start");
    given.end_value = QStringLiteral("given end");
    journal.record_period(given);
    journal.record_period(sample_period(id, 0, may_first, 200, 13));
    journal.record_period(sample_period(id, 1, may_second, 502, std::nullopt));
    journal.end_run(id, rg_run_end::finished);

    const auto runs = runs_of(journal);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 1);
    const rg_journal_run& back = runs->front();
    EXPECT_EQ(back.id, id);
    EXPECT_EQ(back.started_at, run.started_at);
    EXPECT_EQ(back.start_year, 2024);
    EXPECT_EQ(back.start_month, 5);
    EXPECT_EQ(back.end_year, 2024);
    EXPECT_EQ(back.end_month, 6);
    EXPECT_EQ(back.period_days, 7);
    EXPECT_EQ(back.nd, run.nd);
    EXPECT_EQ(back.period_count, 10);
    EXPECT_EQ(back.end, rg_run_end::finished);
    // Counts 13 and 0 are the two successes, the 502 without a count is the failure, and the sum
    // is 13 + 0.
    EXPECT_EQ(back.succeeded, 2);
    EXPECT_EQ(back.failed, 1);
    EXPECT_EQ(back.order_sum, 13);

    const auto read = run_of(journal, id);
    ASSERT_TRUE(read && read->first);
    EXPECT_EQ(read->first->order_sum, 13);
    const QList<rg_journal_period>& periods = read->second;
    ASSERT_EQ(periods.size(), 3);
    EXPECT_EQ(periods[0].index, 0);
    EXPECT_EQ(periods[0].run_id, id);
    EXPECT_EQ(periods[0].period_text, may_first);
    // Left empty by the caller: the query's values for the period text.
    EXPECT_EQ(periods[0].start_value, QStringLiteral("2024-05-01 00:00:00"));
    EXPECT_EQ(periods[0].end_value, QStringLiteral("2024-05-08 00:00:00"));
    EXPECT_EQ(periods[0].status_code, 200);
    EXPECT_EQ(periods[0].count, 13);
    EXPECT_EQ(periods[0].answered_at, given.answered_at);
    EXPECT_EQ(periods[1].status_code, 502);
    EXPECT_EQ(periods[1].count, std::nullopt);
    EXPECT_EQ(periods[2].start_value, QStringLiteral("given start"));
    EXPECT_EQ(periods[2].end_value, QStringLiteral("given end"));
    EXPECT_EQ(periods[2].count, 0);

    // An id the journal does not know is still answered, with no run and no periods, so that its
    // reader does not wait in vain.
    const auto missing = run_of(journal, id + 1);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->first);
    EXPECT_TRUE(missing->second.isEmpty());
}

TEST(RunJournal, APeriodRecordedAgainCountsOnceInItsLatestOutcome)
{
    QTemporaryDir dir;
    rg_run_journal journal(dir.path());
    const qint64 id = begin(journal, sample_run());
    ASSERT_GT(id, 0);
    // Run id and index name a period. The second record replaces the first, and the tallies
    // follow: no failure remains from the earlier attempt.
    journal.record_period(sample_period(id, 0, may_first, 0, std::nullopt));
    journal.record_period(sample_period(id, 0, may_first, 200, 7));

    const auto read = run_of(journal, id);
    ASSERT_TRUE(read && read->first);
    ASSERT_EQ(read->second.size(), 1);
    EXPECT_EQ(read->second[0].count, 7);
    EXPECT_EQ(read->first->succeeded, 1);
    EXPECT_EQ(read->first->failed, 0);
    EXPECT_EQ(read->first->order_sum, 7);
}

TEST(RunJournal, ListsTheLatestRunFirst)
{
    QTemporaryDir dir;
    rg_run_journal journal(dir.path());
    QList<qint64> ids;
    for (int month = 1; month <= 3; ++month)
        ids.append(begin(journal, sample_run(month)));
    // All three runs carry the same started_at, so that cannot decide the order asked for below;
    // the ids, which rise as runs begin, can.
    EXPECT_TRUE(ids[0] < ids[1] && ids[1] < ids[2]);

    const auto runs = runs_of(journal);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ((*runs)[i].id, ids[2 - i]);
        EXPECT_EQ((*runs)[i].start_month, 3 - i);
        EXPECT_EQ((*runs)[i].succeeded, 0);
    }
}

TEST(RunJournal, KeepsWhatWasQueuedAcrossInstancesAndAnswersNoDestroyedOne)
{
    QTemporaryDir dir;
    qint64 id = 0;
    bool answered_after_destruction = false;
    {
        rg_run_journal journal(dir.path());
        id = begin(journal, sample_run());
        ASSERT_GT(id, 0);
        // None of these is waited for: leaving the block with them queued is the case under test,
        // and their counts 0 to 19 add up to 190.
        for (int i = 0; i < 20; ++i)
            journal.record_period(sample_period(id, i, may_first, 200, i));
        journal.read_runs(
            [&answered_after_destruction](const auto&) { answered_after_destruction = true; });
    }
    rg_run_journal reopened(dir.path());
    const auto read = run_of(reopened, id);
    ASSERT_TRUE(read && read->first);
    EXPECT_EQ(read->second.size(), 20);
    EXPECT_EQ(read->first->order_sum, 190);
    EXPECT_EQ(read->first->end, rg_run_end::unfinished);
    EXPECT_FALSE(answered_after_destruction);
}

// A run that ends before its id has come back, and a journal that goes at
// once: what was recorded under the run's ticket is written, and the run is
// ended, not left for the next start to offer.
TEST(RunJournal, WhatIsRecordedUnderATicketIsWrittenAlsoWhenTheJournalGoesAtOnce)
{
    QTemporaryDir dir;
    bool id_came = false;
    {
        rg_run_journal journal(dir.path());
        const qint64 ticket =
            journal.begin_run(sample_run(), [&id_came](qint64) { id_came = true; });
        ASSERT_LT(ticket, 0);
        // No event loop turns in this block, so the id cannot reach the caller, and the journal
        // itself must store these periods under the id that belongs to the ticket.
        journal.record_period(sample_period(ticket, 0, may_first, 200, 13));
        journal.record_period(sample_period(ticket, 1, may_second, 502, std::nullopt));
        journal.end_run(ticket, rg_run_end::finished);
        // A second run in the same journal has a ticket of its own.
        const qint64 other = journal.begin_run(sample_run(6));
        EXPECT_LT(other, 0);
        EXPECT_NE(other, ticket);
        journal.record_period(sample_period(other, 0, june_first, 200, 4));
    }
    EXPECT_FALSE(id_came);
    rg_run_journal reopened(dir.path());
    const auto runs = runs_of(reopened);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 2);
    // Latest first.
    EXPECT_EQ(runs->at(0).end, rg_run_end::unfinished);
    EXPECT_EQ(runs->at(0).order_sum, 4);
    EXPECT_EQ(runs->at(1).end, rg_run_end::finished);
    EXPECT_EQ(runs->at(1).order_sum, 13);
    const auto read = run_of(reopened, runs->at(1).id);
    ASSERT_TRUE(read && read->first);
    ASSERT_EQ(read->second.size(), 2);
    EXPECT_EQ(read->second[1].status_code, 502);
    // Only the second run is offered again.
    const auto offered = taken(reopened);
    ASSERT_TRUE(offered && offered->first);
    EXPECT_EQ(offered->first->id, runs->at(0).id);
}

// The other instance, in a process of its own.
QString probe_take(const QTemporaryDir& dir)
{
    // The probe's path comes from the build as a string macro. A probe that hangs, or that exits
    // with 2 for bad arguments or 3 for a failed journal, gives a text that matches neither "none"
    // nor "taken" with an id.
    QProcess probe;
    probe.start(QStringLiteral(VEXMIRA_JOURNAL_PROBE), {QStringLiteral("take"), dir.path()});
    if (!probe.waitForFinished(wait_ms) || probe.exitCode() != 0)
        return QStringLiteral("probe failed");
    return QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
}

TEST(RunJournal, AnotherProcessTakesARunOnlyOnceItsHolderIsGone)
{
    QTemporaryDir dir;
    qint64 id = 0;
    {
        rg_run_journal journal(dir.path());
        id = begin(journal, sample_run());
        ASSERT_GT(id, 0);
        EXPECT_TRUE(QFile::exists(lock_file(dir, id)));
        // The run is unfinished, but its lock is held by this process, so the other one gets
        // nothing.
        EXPECT_EQ(probe_take(dir), QStringLiteral("none"));
    }
    // Destroying the journal gives the lock up and removes its file, yet the run stays unfinished,
    // so the probe can now take it.
    EXPECT_FALSE(QFile::exists(lock_file(dir, id)));
    EXPECT_EQ(probe_take(dir), QStringLiteral("taken %1").arg(id));
}

// Another instance that begins a run and lives on; the run's id, 0 if none.
qint64 start_holder(QProcess& holder, const QTemporaryDir& dir)
{
    // The caller owns the process, which has to live for as long as the run is to be held. The
    // probe prints its line only after the id has come back, so reading it also proves the run
    // stored. mid(5) skips "held ", and text that is no number gives 0.
    holder.start(QStringLiteral(VEXMIRA_JOURNAL_PROBE), {QStringLiteral("hold"), dir.path()});
    if (!QTest::qWaitFor([&] { return holder.canReadLine(); }, wait_ms))
        return 0;
    const QString line = QString::fromUtf8(holder.readLine()).trimmed();
    return line.startsWith(QStringLiteral("held ")) ? line.mid(5).toLongLong() : 0;
}

TEST(RunJournal, ARunHeldByAKilledProcessIsTakenUpOnce)
{
    QTemporaryDir dir;
    QProcess holder;
    const qint64 id = start_holder(holder, dir);
    ASSERT_GT(id, 0);

    rg_run_journal journal(dir.path());
    const auto while_alive = taken(journal);
    ASSERT_TRUE(while_alive);
    EXPECT_FALSE(while_alive->first);

    // A killed process runs no clean-up of its own, so its lock file stays behind. Waiting for its
    // end matters, since until then the run still counts as held.
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(wait_ms));
    EXPECT_TRUE(QFile::exists(lock_file(dir, id)));
    const auto after_death = taken(journal);
    ASSERT_TRUE(after_death && after_death->first);
    EXPECT_EQ(after_death->first->id, id);
    EXPECT_EQ(after_death->first->end, rg_run_end::unfinished);
    // Held now by this process: neither another one nor this one again.
    EXPECT_EQ(probe_take(dir), QStringLiteral("none"));
    const auto again = taken(journal);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->first);

    // The run came from another process but is now held here, so ending it here also removes its
    // lock file.
    journal.end_run(id, rg_run_end::stopped);
    ASSERT_TRUE(flushed(journal));
    EXPECT_FALSE(QFile::exists(lock_file(dir, id)));
    EXPECT_EQ(probe_take(dir), QStringLiteral("none"));
}

TEST(RunJournal, LockFilesOfEndedRunsGoAtTheNextOpening)
{
    QTemporaryDir dir;
    QList<qint64> ids;
    for (int i = 0; i < 3; ++i) {
        QProcess holder;
        ids.append(start_holder(holder, dir));
        ASSERT_GT(ids.back(), 0);
        holder.kill();
        ASSERT_TRUE(holder.waitForFinished(wait_ms));
    }
    {
        // Ended by another instance that could not take their locks away.
        rg_run_journal journal(dir.path());
        // This journal never took the runs up, so it can mark them ended but leaves their lock
        // files, as the loop below makes sure. The middle run stays unfinished, so the next
        // opening has to judge each file by its own run.
        journal.end_run(ids[0], rg_run_end::finished);
        journal.end_run(ids[2], rg_run_end::stopped);
        ASSERT_TRUE(flushed(journal));
    }
    for (const qint64 id : ids)
        ASSERT_TRUE(QFile::exists(lock_file(dir, id)));
    rg_run_journal journal(dir.path());
    ASSERT_TRUE(flushed(journal));
    EXPECT_FALSE(QFile::exists(lock_file(dir, ids[0])));
    EXPECT_FALSE(QFile::exists(lock_file(dir, ids[2])));
    // Unfinished: its lock stays until the run is taken up.
    EXPECT_TRUE(QFile::exists(lock_file(dir, ids[1])));
}

struct unusable_case {
    const char* name;
    // Makes what stands in the way; gives the folder to open.
    QString (*make)(const QTemporaryDir& dir);
    bool needs_non_root = false;
};

TEST(RunJournal, AJournalItCannotWriteFailsOnceAndAnswersEmpty)
{
    const unusable_case cases[] = {
        {"folder is a regular file",
         [](const QTemporaryDir& dir) {
             const QString file = dir.filePath(QStringLiteral("config.ini"));
             QFile f(file);
             f.open(QIODevice::WriteOnly);
             return file;
         }},
        {"runs.db is a folder",
         [](const QTemporaryDir& dir) {
             QDir(dir.path()).mkdir(QStringLiteral("runs.db"));
             return dir.path();
         }},
        {"runs.db is not a database",
         [](const QTemporaryDir& dir) {
             QFile f(dir.filePath(QStringLiteral("runs.db")));
             f.open(QIODevice::WriteOnly);
             f.write(QByteArray(4096, 'x'));
             return dir.path();
         }},
        {"read-only folder",
         [](const QTemporaryDir& dir) {
             QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
             return dir.path();
         },
         true},
    };
    for (const unusable_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_non_root && geteuid() == 0)
            continue; // root writes into a read-only folder
        QTemporaryDir dir;
        const QString folder = c.make(dir);
        const QByteArray before = [&] {
            QFile f(dir.filePath(QStringLiteral("runs.db")));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();

        rg_run_journal journal(folder);
        // The spy is attached after the constructor, so the test relies on failed being sent
        // later, from the event loop that wait() runs.
        QSignalSpy failed(&journal, &rg_run_journal::failed);
        ASSERT_TRUE(failed.wait(wait_ms));
        EXPECT_FALSE(failed.front().front().toString().isEmpty());

        bool started = false;
        journal.begin_run(sample_run(), [&started](qint64) { started = true; });
        journal.record_period(sample_period(1, 0, may_first, 200, 1));
        journal.end_run(1, rg_run_end::finished);
        // Reads still get their answers, empty ones, so code that waits for a callback can go on.
        const auto runs = runs_of(journal);
        ASSERT_TRUE(runs);
        EXPECT_TRUE(runs->isEmpty());
        const auto read = run_of(journal, 1);
        ASSERT_TRUE(read);
        EXPECT_FALSE(read->first);
        const auto take = taken(journal);
        ASSERT_TRUE(take);
        EXPECT_FALSE(take->first);
        ASSERT_TRUE(flushed(journal));
        // The callback of begin_run stays silent, as there is no id to hand over, and the requests
        // above add no second failed signal.
        EXPECT_FALSE(started);
        EXPECT_EQ(failed.count(), 1);

        QFile f(dir.filePath(QStringLiteral("runs.db")));
        if (f.open(QIODevice::ReadOnly))
            EXPECT_EQ(f.readAll(), before);
        // Write permission comes back so that QTemporaryDir can remove the folder after the
        // read-only case.
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner);
    }
}

// The umask belongs to the whole process, so the old one has to come back however the test ends;
// the destructor also runs when an ASSERT returns early.
class umask_set {
  public:
    explicit umask_set(mode_t mask) : before_(::umask(mask)) {}
    ~umask_set() { ::umask(before_); }

  private:
    mode_t before_;
};

TEST(RunJournal, ItsFilesAreTheOwnersOnlyWhateverTheUmask)
{
    // Mask 0 takes nothing away from the mode a file is created with, so the rights seen below are
    // the ones the journal sets. Standing first, this object is destroyed last, after the journal
    // and the folder.
    const umask_set open_umask(0);
    QTemporaryDir dir;
    rg_run_journal journal(dir.path());
    const qint64 id = begin(journal, sample_run());
    ASSERT_GT(id, 0);
    journal.record_period(sample_period(id, 0, may_first, 200, 3));
    ASSERT_TRUE(flushed(journal));

    const QString database = dir.filePath(QStringLiteral("runs.db"));
    // Asserted while the journal is open, since the loop skips missing files and would otherwise
    // pass without having looked at this one.
    ASSERT_TRUE(QFile::exists(database + QStringLiteral("-wal")));
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        SCOPED_TRACE(suffix);
        const QByteArray path = QFile::encodeName(database + QLatin1String(suffix));
        struct stat st {};
        if (::stat(path.constData(), &st) != 0)
            continue;
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

TEST(MonthTotals, GroupsPeriodsByTheirMonthInCalendarOrder)
{
    // November 2025 comes before the 2024 periods in the input, so the order of the result has to
    // come from the calendar. The last text names no month, and its 9 orders appear in no row.
    const rg_journal_period periods[] = {
        sample_period(1, 0, QStringLiteral("2025年11月1日 - 2025年11月8日"), 200, 4),
        sample_period(1, 1, QStringLiteral("2025年11月29日 - 2025年11月30日"), 502, std::nullopt),
        sample_period(1, 2, QStringLiteral("2024年2月1日 - 2024年2月8日"), 200, 2),
        sample_period(1, 3, QStringLiteral("2024年2月22日 - 2024年2月29日"), 200, 5),
        sample_period(1, 4, QStringLiteral("2024年12月26日 - 2024年12月31日"), 200, 0),
        sample_period(1, 5, QStringLiteral("not a period"), 200, 9),
    };
    const QList<rg_month_total> totals =
        month_totals(QList(std::begin(periods), std::end(periods)));
    struct expected {
        int year, month;
        std::int64_t count;
        qsizetype periods, failed;
    };
    // February 2024 adds up 2 + 5 = 7. December keeps its row with 0 orders, and November 2025 has
    // 2 periods, of which the failed one adds nothing to the 4.
    const expected rows[] = {{2024, 2, 7, 2, 0}, {2024, 12, 0, 1, 0}, {2025, 11, 4, 2, 1}};
    ASSERT_EQ(totals.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(totals[i].year, rows[i].year);
        EXPECT_EQ(totals[i].month, rows[i].month);
        EXPECT_EQ(totals[i].count, rows[i].count);
        EXPECT_EQ(totals[i].periods, rows[i].periods);
        EXPECT_EQ(totals[i].failed, rows[i].failed);
    }
    EXPECT_TRUE(month_totals({}).isEmpty());
}

TEST(JournalCsv, EachRowNamesItsRunAndThePeriodsQueryTimes)
{
    rg_journal_run first = sample_run();
    first.id = 4;
    rg_journal_run second = sample_run();
    second.id = 5;
    second.started_at = QDateTime(QDate(2024, 6, 2), QTime(9, 0, 1));
    rg_journal_period quoted = sample_period(5, 0, june_first, 200, 1);
    // A field with a comma or a quote is wrapped in quotes and its own quotes are doubled, so this
    // one is written as "a,""b""".
    quoted.start_value = QStringLiteral("a,\"b\"");
    quoted.end_value = QStringLiteral("2024-06-08 00:00:00");

    // The periods of run 4 leave their query times empty, so the text supplies them: 29 to 31 May
    // ends at 23:59:59, the month's last second. A failed period leaves the count field empty
    // rather than 0, and started_at loses its milliseconds.
    const QByteArray csv = journal_periods_csv({{first,
                                                 {sample_period(4, 0, may_first, 200, 13),
                                                  sample_period(4, 4, may_last, 0, std::nullopt)}},
                                                {second, {quoted}}});
    // The three bytes are the UTF-8 byte order mark; toUtf8() does not add one, so it is put in
    // front by hand. Every row, the last one too, ends with CR and LF.
    EXPECT_EQ(csv,
              QByteArray("\xEF\xBB\xBF") +
                  QStringLiteral(
                      "检索编号,检索开始时间,周期,查询起始时间,查询结束时间,工单数,状态,结果\r\n"
                      "4,2024-05-01 08:30:15,2024年5月1日 - 2024年5月8日,"
                      "2024-05-01 00:00:00,2024-05-08 00:00:00,13,200,成功\r\n"
                      "4,2024-05-01 08:30:15,2024年5月29日 - 2024年5月31日,"
                      "2024-05-29 00:00:00,2024-05-31 23:59:59,,0,失败\r\n"
                      "5,2024-06-02 09:00:01,2024年6月1日 - 2024年6月8日,"
                      "\"a,\"\"b\"\"\",2024-06-08 00:00:00,1,200,成功\r\n")
                      .toUtf8());
    // No runs still give the mark and the header row.
    EXPECT_EQ(journal_periods_csv({}),
              QByteArray("\xEF\xBB\xBF") +
                  QStringLiteral(
                      "检索编号,检索开始时间,周期,查询起始时间,查询结束时间,工单数,状态,结果\r\n")
                      .toUtf8());
}

} // namespace
