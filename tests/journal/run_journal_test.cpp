/*
 * Checks that a journal of runs and their periods, kept in runs.db inside a folder, loses nothing
 * it was given and gives back what its rows say. The helpers turn the journal's callbacks into
 * blocking calls by running the event loop until an answer or a timeout, and the tests compare
 * what comes back with literals or with what a separate SQL connection counts. Instances share
 * state through the database and one lock file per held run, so many tests open a second journal
 * or start a probe process once the first has closed, been killed or been blocked. Later tests
 * damage rows by hand, hold the write lock or fill the disk, and the last ones export runs to CSV
 * and workbook files.
 */
#include "journal/run_journal.h"
#include "tests/support/hang_guard.h"

#include "journal/period_export.h"
#include "journal/workbook_export.h"
#include "tests/support/journal_rows.h"
#include "tests/support/private_tmpfs.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <cstdio>
#include <memory>
#include <utility>

namespace {

// Generous: a loaded machine may take long, and nothing here is timed.
constexpr int wait_ms = vex_test::hang_guard_ms;

// Returned in 64 bits although the value is the largest 32-bit one, 2147483647: the bound 4 *
// largest_count() used further down is 8589934588, which 32-bit arithmetic could not hold.
constexpr std::int64_t largest_count()
{
    return std::numeric_limits<std::int32_t>::max();
}

using run_and_periods = std::pair<std::optional<rg_journal_run>, QList<rg_journal_period>>;

// Periods of seven days split May into five (1-8, 8-15, 15-22, 22-29, 29-31) and June into five,
// so the default run has 10; starting in March makes 20, in June 5. The count is taken from
// build_periods() because a run whose period_count disagrees with its list is read back as
// unreadable.
rg_journal_run sample_run(int start_month = 5)
{
    rg_journal_run run;
    // The 123 milliseconds matter: the tally test compares the time read back for equality, so a
    // journal that kept whole seconds would fail there.
    run.started_at = QDateTime(QDate(2024, 5, 1), QTime(8, 30, 15, 123));
    run.start_year = 2024;
    run.start_month = start_month;
    run.end_year = 2024;
    run.end_month = 6;
    run.period_days = 7;
    run.nd = QStringLiteral("1714523415123");
    run.period_count = build_periods(2024, start_month, 2024, 6, 7).size();
    return run;
}

// Sets the period's text but neither its rg_period value nor its two query times; the journal is
// expected to supply those for the rows it reads back, and code that needs a value without a
// journal has to set it. An empty count marks a failed period, while a count of 0 is a success.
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

// The periods of sample_run() at their places 0, 1, 4 and 5.
const QString may_first = QStringLiteral("2024年5月1日 - 2024年5月8日");
const QString may_second = QStringLiteral("2024年5月8日 - 2024年5月15日");
// The cut at the month's end: seven days on from May 29 would pass the 31st, so this period is
// shorter and the next one starts afresh on June 1.
const QString may_last = QStringLiteral("2024年5月29日 - 2024年5月31日");
const QString june_first = QStringLiteral("2024年6月1日 - 2024年6月8日");

// The run's period at index, as its list makes it.
rg_journal_period listed_period(const rg_journal_run& run, qint64 run_id, qsizetype index,
                                std::optional<std::int32_t> count = 1)
{
    // QList::value() gives a default period, with an empty text, for an index past the list
    // instead of stopping the test, so callers keep the index below the run's period_count. The
    // status follows from the count: 200 with one, 0 without.
    const QList<rg_period> list = build_periods(run.start_year, run.start_month, run.end_year,
                                                run.end_month, run.period_days);
    return sample_period(run_id, index, list.value(index).text, count ? 200 : 0, count);
}

// Starts a run and processes events until its id arrives. 0 means that no id came in time; real
// ids are positive, so callers check for greater than 0 before they use it. Tests that need the
// ticket, or that must not wait, call begin_run() directly.
qint64 begin(rg_run_journal& journal, const rg_journal_run& run)
{
    qint64 id = 0;
    journal.begin_run(run, [&id](qint64 started) { id = started; });
    return QTest::qWaitFor([&] { return id != 0; }, wait_ms) ? id : 0;
}

// The answer to flush() comes after the work queued before it has been dealt with, so a true
// result lets a test look at runs.db and the lock files directly. False means only that the wait
// ran out. A journal that has failed answers too.
bool flushed(rg_run_journal& journal)
{
    bool done = false;
    journal.flush([&done] { done = true; });
    return QTest::qWaitFor([&] { return done; }, wait_ms);
}

// An empty optional means that no answer came in time, an empty list that the journal answered and
// has no runs to show. Tests assert the first before they look at the second.
std::optional<QList<rg_journal_run>> runs_of(rg_run_journal& journal)
{
    std::optional<QList<rg_journal_run>> runs;
    journal.read_runs([&runs](const QList<rg_journal_run>& answer) { runs = answer; });
    return QTest::qWaitFor([&] { return runs.has_value(); }, wait_ms) ? runs : std::nullopt;
}

// Two layers of optional: the outer one is empty when no answer came, the inner one when the
// journal answered that it has no such run. Hence the checks of the form read && read->first
// before a run is used.
std::optional<run_and_periods> run_of(rg_run_journal& journal, qint64 id)
{
    std::optional<run_and_periods> read;
    journal.read_run(id, [&read](const auto& run, const auto& periods) {
        read = run_and_periods{run, periods};
    });
    return QTest::qWaitFor([&] { return read.has_value(); }, wait_ms) ? read : std::nullopt;
}

// Layered like run_of(): an answer whose run is empty says that nothing is offered. This is more
// than a read, since a run handed over is held by this process afterwards and is not given out a
// second time until it is let go.
std::optional<run_and_periods> taken(rg_run_journal& journal)
{
    std::optional<run_and_periods> answer;
    journal.take_unfinished_run([&answer](const auto& run, const auto& periods) {
        answer = run_and_periods{run, periods};
    });
    return QTest::qWaitFor([&] { return answer.has_value(); }, wait_ms) ? answer : std::nullopt;
}

// Must match the name the journal itself gives the lock, for example runs.db.run-12.lock for run
// 12 beside the database. Were the two to differ, the tests that expect a lock to be gone would
// pass without having looked at one.
QString lock_file(const QTemporaryDir& dir, qint64 id)
{
    return dir.filePath(QStringLiteral("runs.db.run-%1.lock").arg(id));
}

// The periods are recorded in the order 4, 0, 1 and expected back as 0, 1, 4, so reading sorts by
// place and not by arrival. Tallies are checked both in the list of runs and in the single run, as
// the two answers are separate requests.
TEST(RunJournal, KeepsRunsAndPeriodsWithTheirTallies)
{
    QTemporaryDir dir;
    rg_run_journal journal(dir.path());
    const rg_journal_run run = sample_run();
    const qint64 id = begin(journal, run);
    ASSERT_GT(id, 0);

    // A count of 0 is the edge case here: it has to add to the succeeded periods although it adds
    // nothing to the sum. With counts 0 and 13 and one period without a count, the run shows 2
    // succeeded, 1 failed and a sum of 13.
    rg_journal_period given = sample_period(id, 4, may_last, 200, 0);
    // Query times set by the caller have to survive unchanged, whatever the text is; the period at
    // place 0 leaves them empty and gets those derived from its text.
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
    EXPECT_EQ(periods[0].period, (rg_period{2024, 5, 1, 8, may_first}));
    EXPECT_EQ(periods[2].period, (rg_period{2024, 5, 29, 31, may_last}));
    EXPECT_TRUE(read->first->readable);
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

    // An id that was never given out is answered like a normal request, with no run and no
    // periods. Were it left unanswered, run_of() would run into its timeout and the outer optional
    // would be empty.
    const auto missing = run_of(journal, id + 1);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->first);
    EXPECT_TRUE(missing->second.isEmpty());
}

// Run and place together identify a row, so the second record replaces the first. The tallies must
// move with it: after the failure they are 0 succeeded and 1 failed, after the count of 7 they are
// 1 and 0. Adding without taking the old outcome away would leave failed at 1.
TEST(RunJournal, APeriodRecordedAgainCountsOnceInItsLatestOutcome)
{
    QTemporaryDir dir;
    rg_run_journal journal(dir.path());
    const qint64 id = begin(journal, sample_run());
    ASSERT_GT(id, 0);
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

// The start month tells the runs apart: months 1, 2 and 3 are begun in turn, so place i of the
// answer must hold ids[2 - i] and month 3 - i. At i = 0 that is the last id with month 3.
TEST(RunJournal, ListsTheLatestRunFirst)
{
    QTemporaryDir dir;
    rg_run_journal journal(dir.path());
    QList<qint64> ids;
    for (int month = 1; month <= 3; ++month)
        ids.append(begin(journal, sample_run(month)));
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

// Closing a journal finishes the writes waiting in it but drops its unanswered reads. The flag
// lives outside the inner block so that a callback arriving late, during the waits on the second
// journal, would still be noticed.
TEST(RunJournal, KeepsWhatWasQueuedAcrossInstancesAndAnswersNoDestroyedOne)
{
    QTemporaryDir dir;
    qint64 id = 0;
    bool answered_after_destruction = false;
    {
        rg_run_journal journal(dir.path());
        // March to June: 20 periods.
        const rg_journal_run run = sample_run(3);
        id = begin(journal, run);
        ASSERT_GT(id, 0);
        for (int i = 0; i < 20; ++i)
            journal.record_period(listed_period(run, id, i, i));
        // Asked for without waiting, so that the journal is destroyed before the event loop can
        // bring the answer.
        journal.read_runs(
            [&answered_after_destruction](const auto&) { answered_after_destruction = true; });
    }
    rg_run_journal reopened(dir.path());
    const auto read = run_of(reopened, id);
    ASSERT_TRUE(read && read->first);
    EXPECT_EQ(read->second.size(), 20);
    // The counts are the places themselves, 0 + 1 + ... + 19 = 190, so a single period lost, other
    // than the one with count 0, would show in the sum; the size check before covers that one.
    EXPECT_EQ(read->first->order_sum, 190);
    EXPECT_EQ(read->first->end, rg_run_end::unfinished);
    EXPECT_FALSE(answered_after_destruction);
}

// A run that ends before its id has come back, and a journal that goes at
// once: what was recorded under the run's ticket is written, and the run is
// ended, not left for the next start to offer.
TEST(RunJournal, WhatIsRecordedUnderATicketIsWrittenAlsoWhenTheJournalGoesAtOnce)
{
    // The block below runs no event loop between begin_run() and the journal's destruction, so the
    // real id cannot come back and the work has to go through under the ticket alone.
    QTemporaryDir dir;
    bool id_came = false;
    {
        rg_run_journal journal(dir.path());
        const qint64 ticket =
            journal.begin_run(sample_run(), [&id_came](qint64) { id_came = true; });
        // Tickets are negative and ids positive, so record_period() and end_run() can take either
        // in the same argument without mixing up a ticket and some other run's id.
        ASSERT_LT(ticket, 0);
        journal.record_period(sample_period(ticket, 0, may_first, 200, 13));
        journal.record_period(sample_period(ticket, 1, may_second, 502, std::nullopt));
        journal.end_run(ticket, rg_run_end::finished);
        // A second run in the same journal has a ticket of its own.
        const qint64 other = journal.begin_run(sample_run(6));
        EXPECT_LT(other, 0);
        EXPECT_NE(other, ticket);
        journal.record_period(sample_period(other, 0, june_first, 200, 4));
    }
    // Confirms that the test did exercise the ticket: had the id arrived, the calls above would
    // not have shown that the journal maps a ticket to its run by itself.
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
    QProcess probe;
    probe.start(QStringLiteral(VEXMIRA_JOURNAL_PROBE), {QStringLiteral("take"), dir.path()});
    // A probe that cannot start, takes too long or exits with an error (3 when its own journal
    // fails) yields a text equal to neither "none" nor "taken <id>", so the comparison in the test
    // fails and shows what happened.
    if (!probe.waitForFinished(wait_ms) || probe.exitCode() != 0)
        return QStringLiteral("probe failed");
    return QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
}

// The lock file goes with the journal that holds the run. While the first journal lives, another
// process is told there is nothing to take, although the run is unfinished; after an orderly close
// the file is gone and the same question yields the run.
TEST(RunJournal, AnotherProcessTakesARunOnlyOnceItsHolderIsGone)
{
    QTemporaryDir dir;
    qint64 id = 0;
    {
        rg_run_journal journal(dir.path());
        id = begin(journal, sample_run());
        ASSERT_GT(id, 0);
        EXPECT_TRUE(QFile::exists(lock_file(dir, id)));
        EXPECT_EQ(probe_take(dir), QStringLiteral("none"));
    }
    EXPECT_FALSE(QFile::exists(lock_file(dir, id)));
    EXPECT_EQ(probe_take(dir), QStringLiteral("taken %1").arg(id));
}

// Another instance that begins a run and lives on; the run's id, 0 if none.
qint64 start_holder(QProcess& holder, const QTemporaryDir& dir)
{
    // The probe prints one line such as "held 12" once its run is begun, and mid(5) cuts off the
    // five characters before the number. The caller owns the QProcess and has to keep it alive for
    // as long as the run is meant to be held, because destroying a QProcess kills its process.
    holder.start(QStringLiteral(VEXMIRA_JOURNAL_PROBE), {QStringLiteral("hold"), dir.path()});
    if (!QTest::qWaitFor([&] { return holder.canReadLine(); }, wait_ms))
        return 0;
    const QString line = QString::fromUtf8(holder.readLine()).trimmed();
    return line.startsWith(QStringLiteral("held ")) ? line.mid(5).toLongLong() : 0;
}

// A killed process cannot tidy up, so its lock file stays behind. The journal must therefore judge
// by whether the holder still lives, not by whether the file exists: the same open journal is
// refused the run before the kill and is given it afterwards.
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

    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(wait_ms));
    // The file is still there at the moment the run is taken, which separates this case from the
    // orderly close in the test before.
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

    // Ending the run lets go of it, and the flush makes sure this has happened before the file is
    // looked for. Stopping does not make a run complete: with 0 of 10 periods answered it can
    // still go on, so the next process gets it.
    journal.end_run(id, rg_run_end::stopped);
    ASSERT_TRUE(flushed(journal));
    EXPECT_FALSE(QFile::exists(lock_file(dir, id)));
    // Stopped with none of its periods answered: no longer held, still offered.
    EXPECT_EQ(probe_take(dir), QStringLiteral("taken %1").arg(id));
}

// The run's tallies as its rows give them, counted apart from the journal.
struct recount {
    // -1 can be no real count and is also what raw_database::number() gives for a query that
    // fails, so a missing figure cannot pass for a tally of zero.
    qint64 succeeded = -1;
    qint64 failed = -1;
    qint64 order_sum = -1;
};

// Declared ahead because its body needs raw_database, which is defined further down. Both unnamed
// namespaces in a source file are the same one, so the later definition belongs to this
// declaration.
recount recounted(const QString& folder, qint64 id);

// The rows are counted first and the journal is asked second, so nothing may be writing in
// between: callers flush, or have killed the writer, before they come here. A failed ASSERT
// returns only from this function, and the calling test goes on.
void expect_tallies_are_the_rows(rg_run_journal& journal, const QString& folder, qint64 id)
{
    const recount rows = recounted(folder, id);
    const auto runs = runs_of(journal);
    ASSERT_TRUE(runs);
    const auto run = std::find_if(runs->begin(), runs->end(),
                                  [id](const rg_journal_run& r) { return r.id == id; });
    ASSERT_NE(run, runs->end());
    EXPECT_TRUE(run->readable);
    EXPECT_EQ(run->succeeded, rows.succeeded);
    EXPECT_EQ(run->failed, rows.failed);
    EXPECT_EQ(run->order_sum, rows.order_sum);
}

// A process killed while it writes, then the run continued and its failed
// periods asked again: the run's tallies are its rows' at every step.
TEST(RunJournal, TheTalliesAreTheRowsAfterACrashAContinueAndARetry)
{
    QTemporaryDir dir;
    QProcess holder;
    // churn works on the first 5 of 10 periods. Turn 0 records place 0 as failed, turns 1 and 2
    // record it again with the counts 1 and 2, turn 3 goes on to place 1, and after place 4 it
    // starts over. Rows thus keep changing between failed and counted, and a kill may fall between
    // any two of these states.
    holder.start(QStringLiteral(VEXMIRA_JOURNAL_PROBE), {QStringLiteral("churn"), dir.path()});
    ASSERT_TRUE(QTest::qWaitFor([&] { return holder.canReadLine(); }, wait_ms));
    const QString line = QString::fromUtf8(holder.readLine()).trimmed();
    ASSERT_TRUE(line.startsWith(QStringLiteral("held ")));
    const qint64 id = line.mid(5).toLongLong();
    // Killed while it writes its first half again and again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return recounted(dir.path(), id).succeeded >= 4; }, wait_ms));
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(wait_ms));

    rg_run_journal journal(dir.path());
    // Compared before anything else is written: a row and its tally must have reached the file
    // together or not at all, since the killed process had no chance to put them right.
    expect_tallies_are_the_rows(journal, dir.path(), id);
    const auto offered = taken(journal);
    ASSERT_TRUE(offered && offered->first);
    ASSERT_EQ(offered->first->id, id);
    const rg_journal_run run = *offered->first;
    // churn fills the places from 0 upwards without a gap and stays below 5, so the number of rows
    // found is also the first place still to be recorded, and at least five places are left.
    ASSERT_LT(offered->second.size(), run.period_count);

    // Continued: the rest of its periods, every other one failing.
    for (qsizetype index = offered->second.size(); index < run.period_count; ++index)
        journal.record_period(listed_period(
            run, id, index, index % 2 ? std::optional<std::int32_t>(int(index)) : std::nullopt));
    journal.end_run(id, rg_run_end::finished);
    ASSERT_TRUE(flushed(journal));
    expect_tallies_are_the_rows(journal, dir.path(), id);
    // Even places are recorded as failed, so 6 and 8 are certain to be, whether the continuation
    // began at place 4 or 5. Without a failed period the retry below would have nothing to change.
    EXPECT_GT(recounted(dir.path(), id).failed, 0);

    // Retried: every failed period counted now.
    const auto read = run_of(journal, id);
    // The run was ended before this, yet its periods can still be recorded again: a retry replaces
    // the failed rows of a finished run and its tallies have to follow, until all 10 are
    // succeeded.
    ASSERT_TRUE(read && read->first);
    for (const rg_journal_period& period : read->second)
        if (!period.count)
            journal.record_period(listed_period(run, id, period.index, 100));
    ASSERT_TRUE(flushed(journal));
    expect_tallies_are_the_rows(journal, dir.path(), id);
    EXPECT_EQ(recounted(dir.path(), id).failed, 0);
    EXPECT_EQ(recounted(dir.path(), id).succeeded, run.period_count);
}

// Killing the three holders leaves three lock files. Ending runs 0 and 2 from a journal that does
// not hold them changes their state but leaves the files, and it is the next opening that clears
// them away. Run 1 was not ended and keeps its lock, which shows that the clearing goes by the
// state and not by whether the holder is alive.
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
        journal.end_run(ids[0], rg_run_end::finished);
        journal.end_run(ids[2], rg_run_end::stopped);
        ASSERT_TRUE(flushed(journal));
    }
    for (const qint64 id : ids)
        ASSERT_TRUE(QFile::exists(lock_file(dir, id)));
    rg_run_journal journal(dir.path());
    // Waited for because the clearing is part of the journal's start, which may still be under way
    // when the constructor returns.
    ASSERT_TRUE(flushed(journal));
    EXPECT_FALSE(QFile::exists(lock_file(dir, ids[0])));
    EXPECT_FALSE(QFile::exists(lock_file(dir, ids[2])));
    // Unfinished: its lock stays until the run is taken up.
    EXPECT_TRUE(QFile::exists(lock_file(dir, ids[1])));
}

// One way in which a folder can be unfit for a journal. make is a plain function pointer, so the
// functions given for it cannot capture and take what they need from dir. The path returned is
// what the journal is opened with, which in one case is a file and not dir itself.
struct unusable_case {
    const char* name;
    // Makes what stands in the way; gives the folder to open.
    QString (*make)(const QTemporaryDir& dir);
    bool needs_non_root = false;
};

// A journal that cannot be used must not hold up its caller: reads, take_unfinished_run() and
// flush() still answer, only with nothing in them, while begin_run() gives no id. The calls after
// the failure also check that failed is not sent a second time.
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
             // A file of ordinary bytes without SQLite's header. The journal has to refuse it and
             // not put a new database in its place, which the comparison of the bytes at the end
             // of the loop would show.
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
        // What runs.db held before the journal touched it; empty when there is no such file or
        // when a folder has that name, as opening it for reading then fails.
        const QByteArray before = [&] {
            QFile f(dir.filePath(QStringLiteral("runs.db")));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();

        rg_run_journal journal(folder);
        // The spy is attached after the journal is constructed, so the test counts on failed being
        // delivered later, through the event loop. A signal sent from inside the constructor would
        // be missed and the wait would run out.
        QSignalSpy failed(&journal, &rg_run_journal::failed);
        ASSERT_TRUE(failed.wait(wait_ms));
        EXPECT_FALSE(failed.front().front().toString().isEmpty());

        bool started = false;
        journal.begin_run(sample_run(), [&started](qint64) { started = true; });
        journal.record_period(sample_period(1, 0, may_first, 200, 1));
        journal.end_run(1, rg_run_end::finished);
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
        EXPECT_FALSE(started);
        EXPECT_EQ(failed.count(), 1);

        QFile f(dir.filePath(QStringLiteral("runs.db")));
        if (f.open(QIODevice::ReadOnly))
            EXPECT_EQ(f.readAll(), before);
        // Gives the folder its write permission back, without which QTemporaryDir could not delete
        // what is in it. For the other cases this changes nothing that matters.
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner);
    }
}

// Sets the process's umask for as long as the object lives. umask() returns the mask it replaces,
// and the destructor puts that one back, so a test that returns early does not leave its mask to
// the tests after it. The mask belongs to the whole process, so it also applies to files made on
// other threads.
class umask_set {
  public:
    explicit umask_set(mode_t mask) : before_(::umask(mask)) {}
    ~umask_set() { ::umask(before_); }

  private:
    mode_t before_;
};

// With a umask of 0 nothing is taken away from the permissions a program asks for, so files
// limited to the owner here owe it to the journal alone. The mask is set before the folder and the
// journal exist and, being declared first, is restored after both are gone.
TEST(RunJournal, ItsFilesAreTheOwnersOnlyWhateverTheUmask)
{
    const umask_set open_umask(0);
    QTemporaryDir dir;
    rg_run_journal journal(dir.path());
    const qint64 id = begin(journal, sample_run());
    ASSERT_GT(id, 0);
    journal.record_period(sample_period(id, 0, may_first, 200, 3));
    ASSERT_TRUE(flushed(journal));

    const QString database = dir.filePath(QStringLiteral("runs.db"));
    // Makes sure that the loop has a side file to look at. SQLite keeps the -wal file while a
    // connection is open, so the journal has to stay alive through these checks.
    ASSERT_TRUE(QFile::exists(database + QStringLiteral("-wal")));
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        SCOPED_TRACE(suffix);
        const QByteArray path = QFile::encodeName(database + QLatin1String(suffix));
        struct stat st {};
        // Not all four names exist at once: with a write-ahead log there is normally no -journal
        // file. One that is missing is passed over, the others must have mode 0600.
        if (::stat(path.constData(), &st) != 0)
            continue;
        // Masking with 07777 drops the file type from st_mode but keeps the set-id and sticky
        // bits, so these would be noticed along with any permission for group or others.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

// The periods are given out of calendar order and across two years, so sorting by month alone or
// keeping the order of arrival would both fail. February 2024 adds 2 + 5 = 7 over two periods,
// December keeps its row with a count of 0, and November 2025 has two periods of which one failed.
TEST(MonthTotals, GroupsPeriodsByTheirMonthInCalendarOrder)
{
    // Builds the text from the value, so the two agree; the empty braces in the calls below stand
    // for the text that is filled in here.
    const auto valued = [](qsizetype index, rg_period value, std::optional<std::int32_t> count) {
        value.text = make_period_text(value.year, value.month, value.first_day, value.last_day);
        rg_journal_period period = sample_period(1, index, value.text, count ? 200 : 502, count);
        period.period = value;
        return period;
    };
    rg_journal_period without_value = sample_period(1, 5, may_first, 200, 9);
    const rg_journal_period periods[] = {
        valued(0, {2025, 11, 1, 8, {}}, 4),
        valued(1, {2025, 11, 29, 30, {}}, std::nullopt),
        valued(2, {2024, 2, 1, 8, {}}, 2),
        valued(3, {2024, 2, 22, 29, {}}, 5),
        valued(4, {2024, 12, 26, 31, {}}, 0),
        // Its text is not read: without a value it is in no month.
        without_value,
    };
    const QList<rg_month_total> totals =
        month_totals(QList(std::begin(periods), std::end(periods)));
    struct expected {
        int year, month;
        std::int64_t count;
        qsizetype periods, failed;
    };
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

// Covers the file format as well as the values: a byte order mark first, lines ended by CR LF, and
// times cut to whole seconds, so 08:30:15.123 appears as 08:30:15. A failed period leaves its
// count empty but keeps its status, here 0.
TEST(JournalCsv, EachRowNamesItsRunAndThePeriodsQueryTimes)
{
    rg_journal_run first = sample_run();
    first.id = 4;
    rg_journal_run second = sample_run();
    second.id = 5;
    second.started_at = QDateTime(QDate(2024, 6, 2), QTime(9, 0, 1));
    // As the journal reads them back: each with its value.
    const auto valued = [](rg_journal_period period) {
        // Looks the value up by the period's text, since sample_period() gives only that. The
        // query times stay empty, and the CSV writes those that follow from the value: midnight of
        // the first and last day, but 23:59:59 for a period that ends with its month.
        for (const rg_period& p : build_periods(2024, 5, 2024, 6, 7)) {
            if (p.text == period.period_text)
                period.period = p;
        }
        return period;
    };
    rg_journal_period quoted = valued(sample_period(5, 0, june_first, 200, 1));
    // A comma and quotes in one field: the CSV has to wrap it in quotes and double those inside,
    // which turns a,"b" into "a,""b""".
    quoted.start_value = QStringLiteral("a,\"b\"");
    quoted.end_value = QStringLiteral("2024-06-08 00:00:00");

    const QByteArray csv =
        journal_periods_csv({{first,
                              {valued(sample_period(4, 0, may_first, 200, 13)),
                               valued(sample_period(4, 4, may_last, 0, std::nullopt))}},
                             {second, {quoted}}});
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
    // With no runs the file still has its byte order mark and the heading line.
    EXPECT_EQ(journal_periods_csv({}),
              QByteArray("\xEF\xBB\xBF") +
                  QStringLiteral(
                      "检索编号,检索开始时间,周期,查询起始时间,查询结束时间,工单数,状态,结果\r\n")
                      .toUtf8());
}

} // namespace

namespace {

// The reason appears in the line as it was given, between full-width brackets, so the text a
// saving_stopped signal carries can be shown to the user directly.
TEST(JournalLines, SayWhenSavingStopsAndWhenItWorksAgain)
{
    EXPECT_EQ(
        journal_saving_stopped_line(QStringLiteral("runs.db cannot be written: full")),
        QStringLiteral("> 检索记录无法保存（runs.db cannot be written: full），检索照常进行"));
    EXPECT_EQ(journal_saving_resumed_line(),
              QStringLiteral("> 检索记录已恢复保存，此前未保存的周期均已写入"));
}

// A connection of the test's own to runs.db, on the calling thread.
class raw_database {
  public:
    // The connection is named after the object's own address, so two that live at once, as on a
    // holder's thread and in the test, do not replace each other in Qt's table of connections. Qt
    // ties a connection to the thread that made it, hence one object is made and used on a single
    // thread.
    explicit raw_database(const QString& folder)
        : name_(QStringLiteral("raw-%1").arg(quintptr(this)))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db.setDatabaseName(QDir(folder).filePath(QStringLiteral("runs.db")));
        // Lets a statement wait up to 60 seconds for another connection's lock; without this, a
        // write by the journal at the same moment could make the test's own query fail as busy.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=60000"));
        db.open();
    }
    ~raw_database()
    {
        // The handle here is a temporary that is gone at the end of the statement.
        // QSqlDatabase::removeDatabase() warns about a connection that is still in use, so no
        // handle is kept as a member and each method fetches its own by name.
        QSqlDatabase::database(name_, false).close();
        QSqlDatabase::removeDatabase(name_);
    }
    bool exec(const QString& statement)
    {
        QSqlQuery q(QSqlDatabase::database(name_, false));
        const bool done = q.exec(statement);
        if (!done)
            ADD_FAILURE() << statement.toStdString() << ": " << q.lastError().text().toStdString();
        return done;
    }
    // The first column of the first row, or -1 when the query fails or gives no row. An SQL NULL
    // would come out as 0, which is why a sum that may be empty has to be wrapped in coalesce by
    // the caller.
    qint64 number(const QString& statement)
    {
        QSqlQuery q(QSqlDatabase::database(name_, false));
        return q.exec(statement) && q.next() ? q.value(0).toLongLong() : -1;
    }

  private:
    QString name_;
};

// Counts the rows directly and does not look at the tallies in the runs table, so the two can be
// held against each other. sum() over no rows or only empty counts is NULL, which coalesce turns
// into 0. The three queries are separate reads: their figures fit together only when nothing
// writes in between, and the test that polls during the churn therefore uses just one of them.
recount recounted(const QString& folder, qint64 id)
{
    raw_database db(folder);
    const QString of_run = QStringLiteral(" FROM periods WHERE run_id = %1").arg(id);
    return {db.number(QStringLiteral("SELECT count(*)") + of_run +
                      QStringLiteral(" AND count IS NOT NULL")),
            db.number(QStringLiteral("SELECT count(*)") + of_run +
                      QStringLiteral(" AND count IS NULL")),
            db.number(QStringLiteral("SELECT coalesce(sum(count), 0)") + of_run)};
}

// A journal as the first layout wrote it, brought up to date once at its
// opening: no row lost, the tallies those of the rows, each period its value.
TEST(RunJournal, AJournalOfTheFirstLayoutIsBroughtUpToDateLosingNoRow)
{
    QTemporaryDir dir;
    const rg_journal_run run = sample_run();
    {
        // In a block of its own so that this connection is closed before the journal opens the
        // file and changes its layout.
        raw_database old(dir.path());
        for (const char* statement : {
                 "PRAGMA journal_mode=WAL",
                 "CREATE TABLE runs (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at INTEGER,"
                 " start_year INTEGER NOT NULL, start_month INTEGER NOT NULL,"
                 " end_year INTEGER NOT NULL, end_month INTEGER NOT NULL,"
                 " period_days INTEGER NOT NULL, nd TEXT NOT NULL, period_count INTEGER NOT NULL,"
                 " end_state TEXT NOT NULL)",
                 "CREATE TABLE periods (run_id INTEGER NOT NULL, idx INTEGER NOT NULL,"
                 " period_text TEXT NOT NULL, start_value TEXT NOT NULL, end_value TEXT NOT NULL,"
                 " status_code INTEGER NOT NULL, count INTEGER, answered_at INTEGER,"
                 " PRIMARY KEY (run_id, idx)) WITHOUT ROWID",
                 // 1: three periods, one failed; 2: one period at another's place; 3: none.
                 "INSERT INTO runs VALUES (1, 1714523415123, 2024, 5, 2024, 6, 7, '1', 10,"
                 " 'stopped'), (2, NULL, 2024, 5, 2024, 6, 7, '2', 10, 'finished'),"
                 " (3, NULL, 2024, 5, 2024, 6, 7, '3', 10, 'unfinished')",
                 "INSERT INTO periods VALUES"
                 " (1, 0, '2024年5月1日 - 2024年5月8日', 'a', 'b', 200, 13, 1),"
                 " (1, 1, '2024年5月8日 - 2024年5月15日', 'a', 'b', 502, NULL, 2),"
                 " (1, 4, '2024年5月29日 - 2024年5月31日', 'a', 'b', 200, 6, 3),"
                 " (2, 0, '2024年5月8日 - 2024年5月15日', 'a', 'b', 200, 9, 4)",
                 "PRAGMA user_version=1",
             })
            ASSERT_TRUE(old.exec(QString::fromUtf8(statement)));
    }

    rg_run_journal journal(dir.path());
    QSignalSpy failed(&journal, &rg_run_journal::failed);
    const auto runs = runs_of(journal);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 3);
    // The latest run comes first, so run 1 is at place 2 of the answer. Its rows hold the counts
    // 13 and 6 and one empty, hence 2 succeeded, 1 failed and a sum of 19; the old tables had no
    // columns for these, so they have to be worked out from the rows.
    const rg_journal_run& first = runs->at(2);
    EXPECT_EQ(first.id, 1);
    EXPECT_TRUE(first.readable);
    EXPECT_EQ(first.succeeded, 2);
    EXPECT_EQ(first.failed, 1);
    EXPECT_EQ(first.order_sum, 19);
    EXPECT_EQ(runs->at(1).succeeded, 1);
    EXPECT_EQ(runs->at(0).succeeded + runs->at(0).failed, 0);

    const auto read = run_of(journal, 1);
    ASSERT_TRUE(read && read->first);
    EXPECT_TRUE(read->first->readable);
    ASSERT_EQ(read->second.size(), 3);
    EXPECT_EQ(read->second[2].period, (rg_period{2024, 5, 29, 31, may_last}));
    EXPECT_EQ(read->second[1].status_code, 502);
    // Its row kept as it was, and as unreadable as before.
    const auto misplaced = run_of(journal, 2);
    ASSERT_TRUE(misplaced && misplaced->first);
    EXPECT_FALSE(misplaced->first->readable);

    // Written to as any other run from now on.
    journal.record_period(listed_period(run, 1, 1, 5));
    // Place 1 was a failure in the old rows. Recording it with a count of 5 has to change tallies
    // that the upgrade computed, so this checks that both ways of reaching them agree.
    ASSERT_TRUE(flushed(journal));
    expect_tallies_are_the_rows(journal, dir.path(), 1);
    EXPECT_TRUE(failed.isEmpty());

    raw_database now(dir.path());
    // SQLite's user_version holds the number of the layout: 1 as written above, 2 after the
    // journal has opened the file.
    EXPECT_EQ(now.number(QStringLiteral("PRAGMA user_version")), 2);
    // Still the four rows put in at the start, as the period recorded since replaced one of them.
    // The single row without a year is that of run 2, whose text belongs to place 1 although it
    // stands at place 0, so no value could be given to it.
    EXPECT_EQ(now.number(QStringLiteral("SELECT count(*) FROM periods")), 4);
    EXPECT_EQ(now.number(QStringLiteral("SELECT count(*) FROM periods WHERE year IS NULL")), 1);
    // Another instance opens it as it is now.
    rg_run_journal second(dir.path());
    const auto again = runs_of(second);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 3);
}

// Another connection that holds runs.db's write lock (BEGIN EXCLUSIVE) on a
// thread of its own for `hold_ms` or until let go, as another process would.
class database_holder {
  public:
    // The raw connection is made inside the thread's function because it may be used only on the
    // thread that created it. If the lock cannot be had, the function returns without setting
    // holding_, so callers wait for holding() or done() and then assert holding(), instead of
    // waiting out the whole timeout.
    database_holder(const QString& folder, int hold_ms)
    {
        thread_.reset(QThread::create([this, folder, hold_ms] {
            raw_database db(folder);
            if (!db.exec(QStringLiteral("BEGIN EXCLUSIVE")))
                return;
            QElapsedTimer held;
            held.start();
            holding_ = true;
            // The fault being staged: the lock is held this long.
            let_go_.tryAcquire(1, hold_ms);
            db.exec(QStringLiteral("COMMIT"));
            held_ms_ = held.elapsed();
            holding_ = false;
        }));
        thread_->start();
    }
    // The semaphore is released before the wait; otherwise the destructor would block for whatever
    // is left of hold_ms. A release that comes before tryAcquire() is kept, and one more after an
    // earlier let_go() does no harm.
    ~database_holder()
    {
        let_go();
        thread_->wait();
    }
    void let_go() { let_go_.release(); }
    bool holding() const { return holding_; }
    bool done() const { return thread_->isFinished(); }
    qint64 held_ms() const { return held_ms_; }

  private:
    QSemaphore let_go_;
    std::unique_ptr<QThread> thread_;
    // Written on the holder's thread and read on the test's, hence atomic. held_ms_ is stored
    // before holding_ turns false, so it can be read once the lock has been given up.
    std::atomic<bool> holding_{false};
    std::atomic<qint64> held_ms_{0};
};

// Another writer holds runs.db for 8 s while a run records its periods and
// a second run begins and ends: saving stops once and resumes once, and
// afterwards every period is in the file.
TEST(RunJournal, AWriterHoldingTheDatabaseDelaysWritesButLosesNone)
{
    QTemporaryDir dir;
    rg_run_journal journal(dir.path());
    QSignalSpy stopped(&journal, &rg_run_journal::saving_stopped);
    QSignalSpy resumed(&journal, &rg_run_journal::saving_resumed);
    QSignalSpy failed(&journal, &rg_run_journal::failed);
    // May and June in periods of 3 days: 20 periods.
    rg_journal_run run = sample_run();
    run.period_days = 3;
    // Counted anew for periods of 3 days: the 10 that sample_run() put there belong to 7 days, and
    // a run whose count does not match its list would be read back as unreadable.
    run.period_count = build_periods(2024, 5, 2024, 6, 3).size();
    ASSERT_EQ(run.period_count, 20);
    // Waits for the id before the lock is taken, so that this run is in the file already; the
    // second run further down is begun while the file is locked and has to manage with its ticket.
    const qint64 id = begin(journal, run);
    ASSERT_GT(id, 0);
    journal.record_period(listed_period(run, id, 0, 3));

    QElapsedTimer since_lock;
    database_holder holder(dir.path(), 8000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return holder.holding() || holder.done(); }, wait_ms));
    ASSERT_TRUE(holder.holding());
    since_lock.start();
    for (qsizetype i = 1; i < 10; ++i)
        journal.record_period(listed_period(run, id, i, std::int32_t(i)));
    ASSERT_TRUE(stopped.wait(wait_ms));
    EXPECT_TRUE(stopped.front().front().toString().contains(QLatin1String("runs.db")));
    // Recorded while saving waits: queued behind the others.
    for (qsizetype i = 10; i < 20; ++i)
        journal.record_period(
            listed_period(run, id, i, i == 15 ? std::nullopt : std::optional(std::int32_t(i))));
    journal.end_run(id, rg_run_end::finished);
    const rg_journal_run second = sample_run(6);
    qint64 second_id = 0;
    const qint64 ticket = journal.begin_run(second, [&](qint64 given) { second_id = given; });
    for (qsizetype i = 0; i < 3; ++i)
        journal.record_period(listed_period(second, ticket, i, 7));
    journal.end_run(ticket, rg_run_end::stopped);

    // Reads meanwhile answer with what waits as if written.
    const auto meanwhile = run_of(journal, id);
    // A write-ahead log lets readers go on while another connection holds the write lock, but the
    // file does not have these periods yet. The journal has to add its waiting writes to what it
    // reads, the end of the run included.
    ASSERT_TRUE(meanwhile && meanwhile->first);
    EXPECT_EQ(meanwhile->second.size(), 20);
    EXPECT_EQ(meanwhile->first->end, rg_run_end::finished);

    ASSERT_TRUE(QTest::qWaitFor([&] { return holder.done(); }, wait_ms));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !resumed.isEmpty(); }, wait_ms));
    const qint64 saved_after_ms = since_lock.elapsed();
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_EQ(resumed.count(), 1);
    EXPECT_TRUE(failed.isEmpty());
    // The id can be given out only once the run is in the file, so for the second run it arrives
    // after the lock is gone, together with the three periods and the end that were recorded under
    // its ticket.
    ASSERT_GT(second_id, 0);

    raw_database file(dir.path());
    EXPECT_EQ(file.number(QStringLiteral("SELECT COUNT(*) FROM periods WHERE run_id = %1").arg(id)),
              20);
    EXPECT_EQ(file.number(
                  QStringLiteral("SELECT COUNT(*) FROM periods WHERE run_id = %1").arg(second_id)),
              3);
    const auto read = run_of(journal, id);
    ASSERT_TRUE(read && read->first);
    // Place 15 was recorded without a count, so 19 of the 20 succeeded. The second run has three
    // periods of 7 each, a sum of 21.
    EXPECT_EQ(read->first->succeeded, 19);
    EXPECT_EQ(read->first->failed, 1);
    EXPECT_EQ(read->first->end, rg_run_end::finished);
    const auto read_second = run_of(journal, second_id);
    ASSERT_TRUE(read_second && read_second->first);
    EXPECT_EQ(read_second->first->order_sum, 21);
    EXPECT_EQ(read_second->first->end, rg_run_end::stopped);
    std::printf("lock held %lld ms; 22 periods recorded while it was held (19 of a run begun "
                "before it, 3 of one begun during it), 23 in all, all written %lld ms after the "
                "lock was taken\n",
                static_cast<long long>(holder.held_ms()), static_cast<long long>(saved_after_ms));
}

// A journal closed while another writer holds the file names what it could
// not write in one line; what it wrote before stays.
TEST(RunJournal, AtCloseWhatCannotBeWrittenIsNamedOnce)
{
    QTemporaryDir dir;
    // Static because a Qt message handler is a plain function pointer: the lambda cannot capture,
    // but it can use a static local. It is cleared at the start since it outlives one pass through
    // the test.
    static QStringList lines;
    lines.clear();
    // Logging rules and the message handler belong to the whole process, so both are put back
    // right after the block, before the first assertion that could end the test.
    QLoggingCategory::setFilterRules(QStringLiteral("vexmira.journal.warning=true"));
    const QtMessageHandler before = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext& context, const QString& text) {
            if (QByteArray(context.category) == "vexmira.journal")
                lines << text;
        });
    qint64 id = 0;
    {
        auto journal = std::make_unique<rg_run_journal>(dir.path());
        const rg_journal_run run = sample_run();
        id = begin(*journal, run);
        ASSERT_GT(id, 0);
        journal->record_period(listed_period(run, id, 0, 5));
        // Places period 0 in the file before the lock is taken. It is the one row that must be
        // found at the end, and it must not be among the three that the closing line counts.
        ASSERT_TRUE(flushed(*journal));
        QSignalSpy stopped(journal.get(), &rg_run_journal::saving_stopped);
        database_holder holder(dir.path(), wait_ms);
        ASSERT_TRUE(QTest::qWaitFor([&] { return holder.holding() || holder.done(); }, wait_ms));
        for (qsizetype i = 1; i < 4; ++i)
            journal->record_period(listed_period(run, id, i, 5));
        journal->end_run(id, rg_run_end::finished);
        journal->begin_run(sample_run(6));
        // The journal is closed only after it has noticed that it cannot write. What waits by then
        // is the second run, the periods at places 1 to 3 and the end of the first run, which are
        // the numbers expected in the line below.
        ASSERT_TRUE(stopped.wait(wait_ms));
        // Gone while the other writer still holds the file.
        journal.reset();
        // Let go only after the journal is gone; the other way round, the journal could still
        // write everything while closing and would have nothing to name.
        holder.let_go();
    }
    qInstallMessageHandler(before);
    QLoggingCategory::setFilterRules(QString());
    const QStringList unwritten = lines.filter(QStringLiteral("not written at close"));
    ASSERT_EQ(unwritten.size(), 1) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(unwritten.front().contains(QStringLiteral("1 new runs, 3 periods, 1 run ends")))
        << unwritten.front().toStdString();
    EXPECT_TRUE(unwritten.front().contains(QString::number(id)));

    // What was written before stays.
    rg_run_journal reopened(dir.path());
    const auto read = run_of(reopened, id);
    ASSERT_TRUE(read && read->first);
    ASSERT_FALSE(read->second.isEmpty());
    EXPECT_EQ(read->second.front().count, 5);
}

// A run written through the journal as a window would: begun, `answered`
// of its periods recorded (the third one failed), ended as `end` unless
// unfinished. Its id; the journal is closed afterwards.
qint64 write_run(const QString& folder, const rg_journal_run& run, qsizetype answered,
                 rg_run_end end)
{
    // The journal exists only within this call, so on return the file is free for a raw connection
    // to change. 0 reports a run that did not start or a flush that was not answered. Counts equal
    // their places: four answered periods are 0, 1, failed and 3, which makes 3 succeeded, 1
    // failed and a sum of 4.
    rg_run_journal journal(folder);
    const qint64 id = begin(journal, run);
    for (qsizetype i = 0; i < answered; ++i)
        journal.record_period(
            listed_period(run, id, i, i == 2 ? std::nullopt : std::optional(std::int32_t(i))));
    if (end != rg_run_end::unfinished)
        journal.end_run(id, end);
    return flushed(journal) ? id : 0;
}

// Rows no journal writes, put in by hand: each run is read back unreadable,
// none is offered, the history still reads, and the journal stays on.
TEST(RunJournal, RowsThatFailTheChecksMakeTheirRunUnreadable)
{
    // One damage per case, so that a missing check shows under its own name. Values are changed in
    // a run that is otherwise in order, which means the changed column alone has to make it
    // unreadable.
    struct bad_rows {
        const char* name;
        const char* statement; // %1: the run's id
        // A bad run row shows in the list of runs; a bad period row only once
        // the run's periods are read.
        bool in_run_row = false;
    };
    // Two of the numbers are chosen to look right when cut to 32 bits: 4294967496 is 2^32 + 200
    // and would become status 200, 4294969320 is 2^32 + 2024 and would become the year 2024. The
    // ranges must be checked on the 64-bit value before it is narrowed. Places run from 0 to 9, so
    // 10 and -1 are the nearest ones outside.
    const bad_rows cases[] = {
        {"a count of 2^63-1", "UPDATE periods SET count = 9223372036854775807 WHERE run_id = %1"
                              " AND idx = 0"},
        {"a count of 2^31", "UPDATE periods SET count = 2147483648 WHERE run_id = %1 AND idx = 1"},
        {"a negative count", "UPDATE periods SET count = -1 WHERE run_id = %1 AND idx = 1"},
        {"a count that is text", "UPDATE periods SET count = 'many' WHERE run_id = %1 AND idx = 1"},
        {"a status beyond an int",
         "UPDATE periods SET status_code = 4294967496 WHERE run_id = %1 AND idx = 1"},
        {"a period count of 2^31-1", "UPDATE runs SET period_count = 2147483647 WHERE id = %1",
         true},
        {"a period count one more than the list",
         "UPDATE runs SET period_count = period_count + 1 WHERE id = %1", true},
        {"a negative period count", "UPDATE runs SET period_count = -10 WHERE id = %1", true},
        {"end month 2147483647", "UPDATE runs SET end_month = 2147483647 WHERE id = %1", true},
        {"end month 13", "UPDATE runs SET end_month = 13 WHERE id = %1", true},
        {"start month 0", "UPDATE runs SET start_month = 0 WHERE id = %1", true},
        {"years -2^31 to 2^31-1",
         "UPDATE runs SET start_year = -2147483648, end_year = 2147483647 WHERE id = %1", true},
        {"years beyond an int", "UPDATE runs SET start_year = 4294969320 WHERE id = %1", true},
        {"a year before the lists", "UPDATE runs SET start_year = 2019 WHERE id = %1", true},
        {"a year after the lists", "UPDATE runs SET end_year = 2028 WHERE id = %1", true},
        {"a year with a fraction", "UPDATE runs SET start_year = 2024.5 WHERE id = %1", true},
        {"periods of 8 days", "UPDATE runs SET period_days = 8 WHERE id = %1", true},
        {"periods of 2 days", "UPDATE runs SET period_days = 2 WHERE id = %1", true},
        {"a period text not in the list",
         "UPDATE periods SET period_text = '2024年5月1日 - 2024年5月9日' WHERE run_id = %1"
         " AND idx = 0"},
        {"a period text at another place",
         "UPDATE periods SET period_text = (SELECT period_text FROM periods WHERE run_id = %1"
         " AND idx = 1) WHERE run_id = %1 AND idx = 0"},
        {"a place past the list", "UPDATE periods SET idx = 10 WHERE run_id = %1 AND idx = 1"},
        {"a negative place", "UPDATE periods SET idx = -1 WHERE run_id = %1 AND idx = 1"},
        {"an unknown end", "UPDATE runs SET end_state = 'paused' WHERE id = %1", true},
        {"a period value not the list's",
         "UPDATE periods SET first_day = 2 WHERE run_id = %1 AND idx = 0"},
        {"a period without its value", "UPDATE periods SET year = NULL WHERE run_id = %1"
                                       " AND idx = 1"},
        {"more periods tallied than the list", "UPDATE runs SET failed = 99 WHERE id = %1", true},
        {"a negative tally", "UPDATE runs SET succeeded = -1 WHERE id = %1", true},
        {"a sum past what the counts can make",
         "UPDATE runs SET order_sum = 9223372036854775807 WHERE id = %1", true},
        {"a sum with a fraction", "UPDATE runs SET order_sum = 2.5 WHERE id = %1", true},
    };
    for (const bad_rows& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const rg_journal_run run = sample_run();
        // Stopped after 4 of its 10 periods, a run that would be offered if its rows passed the
        // checks. The empty offer below is therefore due to the damage.
        const qint64 id = write_run(dir.path(), run, 4, rg_run_end::stopped);
        ASSERT_GT(id, 0);
        {
            raw_database file(dir.path());
            ASSERT_TRUE(file.exec(QString::fromUtf8(c.statement).arg(id)));
        }

        rg_run_journal journal(dir.path());
        QSignalSpy failed(&journal, &rg_run_journal::failed);
        const auto offered = taken(journal);
        ASSERT_TRUE(offered);
        EXPECT_FALSE(offered->first);
        const auto runs = runs_of(journal);
        ASSERT_TRUE(runs);
        ASSERT_EQ(runs->size(), 1);
        // The list of runs is made without reading the periods, so a damaged period row does not
        // show there and the run still counts as readable. Only asking for the run itself finds it
        // out.
        EXPECT_EQ(runs->front().readable, !c.in_run_row);
        // The run has four recorded periods, so four times the largest count bounds its sum. A
        // stored sum of 2^63 - 1 must not reach the caller, who might add to it and overflow.
        EXPECT_LE(runs->front().order_sum, 4 * largest_count());
        const auto read = run_of(journal, id);
        ASSERT_TRUE(read && read->first);
        EXPECT_FALSE(read->first->readable);
        // Only periods that pass, each with its value.
        EXPECT_LE(read->second.size(), 4);
        for (const rg_journal_period& period : read->second)
            EXPECT_EQ(period.period.text, period.period_text);
        // Still on: a new run is written.
        EXPECT_GT(begin(journal, sample_run()), 0);
        // Bad rows concern their own run only: failed is for a journal that cannot be used at all,
        // and sending it here would end the saving of new runs.
        EXPECT_TRUE(failed.isEmpty());
    }
}

// The runs are written in the order listed, so the last one is the latest, and offered is an index
// into the same list. The test turns it into an id through the ids that write_run() gave back.
struct offer_case {
    const char* name;
    struct written {
        qsizetype answered; // of the 10 periods of sample_run()
        rg_run_end end;
    };
    std::vector<written> runs; // the oldest first
    int offered;               // its place in runs; -1: none
};

// Which run goes on: the latest that is not complete, however it ended.
TEST(RunJournal, OffersTheLatestRunUnlessItIsComplete)
{
    using end = rg_run_end;
    // Finished closes a run whatever was left unanswered. Stopped and unfinished ones go on only
    // while fewer than 10 periods are answered. When the latest run is complete, the search ends
    // there and an older incomplete one is not brought back. In the last case both could go on,
    // and place 1, the later one with 2 answers, is taken.
    const offer_case cases[] = {
        {"closed midway", {{4, end::unfinished}}, 0},
        {"stopped midway", {{4, end::stopped}}, 0},
        {"stopped before its first answer", {{0, end::stopped}}, 0},
        {"finished", {{10, end::finished}}, -1},
        {"finished with periods unanswered", {{4, end::finished}}, -1},
        {"stopped after its last answer", {{10, end::stopped}}, -1},
        {"closed after its last answer", {{10, end::unfinished}}, -1},
        {"an older unfinished one under a finished one",
         {{4, end::unfinished}, {10, end::finished}},
         -1},
        {"an older stopped one under a complete stopped one",
         {{4, end::stopped}, {10, end::stopped}},
         -1},
        {"the latest of two unfinished", {{4, end::unfinished}, {2, end::stopped}}, 1},
    };
    for (const offer_case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        QList<qint64> ids;
        for (const auto& [answered, ended] : c.runs)
            ids.append(write_run(dir.path(), sample_run(), answered, ended));
        // 0 is how write_run() reports a failure; such an entry would make the comparison of ids
        // below meaningless.
        ASSERT_FALSE(ids.contains(0));
        rg_run_journal journal(dir.path());
        const auto offered = taken(journal);
        ASSERT_TRUE(offered);
        if (c.offered < 0) {
            EXPECT_FALSE(offered->first);
            continue;
        }
        ASSERT_TRUE(offered->first);
        EXPECT_EQ(offered->first->id, ids[c.offered]);
        // The periods handed over are the recorded ones, failed ones included, and not the whole
        // list: of four answered, the third has no count and is still among them.
        EXPECT_EQ(offered->second.size(), c.runs[size_t(c.offered)].answered);
        const QList<rg_period> list = build_periods(2024, 5, 2024, 6, 7);
        for (const rg_journal_period& period : offered->second)
            EXPECT_TRUE(period.period == list.value(period.index)) << period.index;
    }
}

// An unreadable run is passed over: the one before it is the latest that
// can go on.
TEST(RunJournal, AnUnreadableLatestRunIsPassedOver)
{
    QTemporaryDir dir;
    const qint64 older = write_run(dir.path(), sample_run(), 3, rg_run_end::stopped);
    const qint64 latest = write_run(dir.path(), sample_run(), 3, rg_run_end::unfinished);
    ASSERT_TRUE(older > 0 && latest > older);
    {
        // Month 2147483647 makes the latest run unreadable. In contrast to a complete latest run,
        // which ends the search, this one is skipped and the search goes on to the older run,
        // stopped after 3 of its 10 periods.
        raw_database file(dir.path());
        ASSERT_TRUE(file.exec(
            QStringLiteral("UPDATE runs SET end_month = 2147483647 WHERE id = %1").arg(latest)));
    }
    rg_run_journal journal(dir.path());
    const auto offered = taken(journal);
    ASSERT_TRUE(offered && offered->first);
    EXPECT_EQ(offered->first->id, older);
}

// A full disk: saving stops, and once there is room again every period
// recorded meanwhile is written.
TEST(RunJournal, AFullDiskDelaysWritesButLosesNone)
{
    QTemporaryDir dir;
    const QString folder = dir.path();
    QString why_not;
    const std::optional<QVariantMap> findings = vex_test::run_on_private_tmpfs(
        folder, 1024,
        [folder] {
            // The findings go into a map and are asserted after the function has returned, so
            // nothing is asserted inside it. Returning early leaves keys out, and an absent key
            // reads as 0, false or empty, which the check of "filled" then reports.
            QVariantMap result;
            rg_run_journal journal(folder);
            QSignalSpy stopped(&journal, &rg_run_journal::saving_stopped);
            QSignalSpy resumed(&journal, &rg_run_journal::saving_resumed);
            QSignalSpy failed(&journal, &rg_run_journal::failed);
            const rg_journal_run run = sample_run();
            const qint64 id = begin(journal, run);
            if (id <= 0)
                return result;
            // Flushed while there is still room, so the later stop is due to the nine periods and
            // the end recorded after the disk was filled.
            journal.record_period(listed_period(run, id, 0, 1));
            if (!flushed(journal))
                return result;
            result[QStringLiteral("filled")] = vex_test::fill_file_system(folder, 0);
            for (qsizetype i = 1; i < 10; ++i)
                journal.record_period(listed_period(run, id, i, std::int32_t(i)));
            journal.end_run(id, rg_run_end::finished);
            result[QStringLiteral("stopped")] = stopped.wait(wait_ms);
            result[QStringLiteral("reason")] =
                stopped.isEmpty() ? QString() : stopped.front().front().toString();
            // Deleting the filler files is what gives the room back. Their names begin with a dot,
            // so QDir lists them only when QDir::Hidden is given. The journal is not told: it has
            // to try again by itself and send saving_resumed.
            for (const QString& filler :
                 QDir(folder).entryList({QStringLiteral(".filler-*")}, QDir::Files | QDir::Hidden))
                QFile::remove(QDir(folder).filePath(filler));
            result[QStringLiteral("resumed")] =
                QTest::qWaitFor([&] { return !resumed.isEmpty(); }, wait_ms);
            result[QStringLiteral("failed")] = failed.count();
            raw_database file(folder);
            result[QStringLiteral("periods")] = file.number(
                QStringLiteral("SELECT COUNT(*) FROM periods WHERE run_id = %1").arg(id));
            // The comparison in SQL yields 1 or 0, so the end state can be carried out of here as
            // a number like the others.
            result[QStringLiteral("end")] = file.number(
                QStringLiteral("SELECT end_state = 'finished' FROM runs WHERE id = %1").arg(id));
            return result;
        },
        &why_not);
    // Where the private file system cannot be set up, the test is skipped with the reason and not
    // failed, as nothing about the journal has been learned.
    if (!findings)
        GTEST_SKIP() << why_not.toStdString();
    ASSERT_FALSE(findings->contains(QStringLiteral("child failed")));
    ASSERT_GT(findings->value(QStringLiteral("filled")).toInt(), 0);
    EXPECT_TRUE(findings->value(QStringLiteral("stopped")).toBool());
    EXPECT_TRUE(
        findings->value(QStringLiteral("reason")).toString().contains(QLatin1String("full")))
        << findings->value(QStringLiteral("reason")).toString().toStdString();
    EXPECT_TRUE(findings->value(QStringLiteral("resumed")).toBool());
    // Lack of room is a pause, reported by saving_stopped and saving_resumed; failed would mean
    // that the journal had given up, and the ten periods would then not be in the file.
    EXPECT_EQ(findings->value(QStringLiteral("failed")).toInt(), 0);
    EXPECT_EQ(findings->value(QStringLiteral("periods")).toLongLong(), 10);
    EXPECT_EQ(findings->value(QStringLiteral("end")).toLongLong(), 1);
}

// An export to its end.
std::optional<rg_export_outcome> exported(rg_run_journal& journal, rg_export_kind kind,
                                          const QList<qint64>& ids, const QString& path)
{
    // The signal is connected after export_runs() has returned, so this counts on finished coming
    // later through the event loop. The unique_ptr owns the export and keeps it alive during the
    // wait. An empty result means that no outcome came in time.
    std::optional<rg_export_outcome> outcome;
    std::unique_ptr<rg_journal_export> exporting(journal.export_runs(kind, ids, path));
    QObject::connect(exporting.get(), &rg_journal_export::finished,
                     [&outcome](const rg_export_outcome& o) { outcome = o; });
    return QTest::qWaitFor([&] { return outcome.has_value(); }, wait_ms) ? outcome : std::nullopt;
}

// Both exports hold the runs in the order given, as the journal reads them;
// a run whose rows fail the checks is left out and named.
TEST(JournalExport, WritesTheRunsInTheOrderGivenAndLeavesOutUnreadableOnes)
{
    QTemporaryDir dir;
    const rg_journal_run run = sample_run();
    const qint64 first = write_run(dir.path(), run, 4, rg_run_end::finished);
    const qint64 broken = write_run(dir.path(), run, 3, rg_run_end::finished);
    const qint64 last = write_run(dir.path(), run, 10, rg_run_end::stopped);
    ASSERT_TRUE(first > 0 && broken > 0 && last > 0);
    rg_run_journal journal(dir.path());
    {
        // The third period of May begins on the 15th, so a first day of 9 no longer agrees with
        // the run's list and makes the middle run unreadable. It has to be left out of the file
        // without stopping the export of the other two.
        raw_database file(dir.path());
        ASSERT_TRUE(file.exec(
            QStringLiteral("UPDATE periods SET first_day = 9 WHERE run_id = %1 AND idx = 2")
                .arg(broken)));
    }
    // Built in the order the export is asked for, the last run before the first, so an export that
    // sorted by id would give different bytes.
    QList<rg_journal_run_periods> expected;
    for (const qint64 id : {last, first}) {
        const auto read = run_of(journal, id);
        ASSERT_TRUE(read && read->first);
        expected.append({*read->first, read->second});
    }

    const QByteArray csv = journal_periods_csv(expected);
    for (const auto& [kind, name] : {std::pair{rg_export_kind::csv, "runs.csv"},
                                     std::pair{rg_export_kind::workbook, "runs.xlsx"}}) {
        SCOPED_TRACE(name);
        const QString path = dir.filePath(QLatin1String(name));
        const auto written = exported(journal, kind, {last, broken, first}, path);
        ASSERT_TRUE(written);
        EXPECT_EQ(written->how, rg_export_outcome::end::written) << written->reason.toStdString();
        // 10 periods of the last run and 4 of the first; the 3 of the unreadable run are not
        // counted, and its id is handed back so that it can be named.
        EXPECT_EQ(written->rows, 14);
        EXPECT_EQ(written->unreadable, QList<qint64>{broken});
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // The workbook's cells are the workbook tests' matter.
        if (kind == rg_export_kind::csv)
            EXPECT_EQ(bytes, csv);
        else
            EXPECT_TRUE(bytes.startsWith("PK"));
    }
}

// More periods than a sheet's rows: the workbook is refused before anything
// is made, the CSV of the same runs is written.
TEST(JournalExport, AWorkbookPastTheSheetsRowsIsRefusedBeforeAnyWork)
{
    QTemporaryDir dir;
    // 3438 runs of 305 periods, by their tallies: 1,048,590 rows.
    ASSERT_TRUE(vex_test::write_many_runs(dir.path(), 3438, 0, wait_ms));
    {
        // Sets the tallies to 305 periods a run without touching period rows, which is enough
        // here: the decision to refuse rests on the tallies, so it can be made before a row is
        // read.
        raw_database file(dir.path());
        ASSERT_TRUE(file.exec(QStringLiteral("UPDATE runs SET succeeded = 300, failed = 5")));
    }
    rg_run_journal journal(dir.path());
    QList<qint64> ids;
    for (qint64 id = 1; id <= 3438; ++id)
        ids << id;
    const QString book = dir.filePath(QStringLiteral("runs.xlsx"));
    const auto refused = exported(journal, rg_export_kind::workbook, ids, book);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->how, rg_export_outcome::end::too_many_rows);
    // 3438 * 305 = 1048590, which is 15 more than the 1048575 periods that fit under the heading
    // line of a sheet. One run fewer gives 1048285, so 3438 is the smallest number of such runs
    // that is refused.
    EXPECT_EQ(refused->rows, 3438 * 305);
    EXPECT_FALSE(QFile::exists(book));
    EXPECT_EQ(workbook_too_large_text(refused->rows),
              QStringLiteral("无法导出 Excel：所选检索共 1048590 个周期，一张工作表最多 1048575 "
                             "个，请改用“导出 CSV…”"));
    const auto csv =
        exported(journal, rg_export_kind::csv, ids, dir.filePath(QStringLiteral("runs.csv")));
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->how, rg_export_outcome::end::written);
    // One run fewer fits a sheet.
    ids.removeLast();
    const auto fits = exported(journal, rg_export_kind::workbook, ids, book);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->how, rg_export_outcome::end::written) << fits->reason.toStdString();
}

// A full disk: the export fails, says so, and the file it would have
// replaced keeps its bytes.
TEST(JournalExport, OnAFullDiskTheOldFileStaysAndTheExportSaysWhy)
{
    QTemporaryDir dir;
    const qint64 id = write_run(dir.path(), sample_run(), 10, rg_run_end::finished);
    ASSERT_GT(id, 0);
    // The target has a folder of its own, apart from the journal's, so that the full disk meets
    // the exported file and not the database it is read from.
    QTemporaryDir target_dir;
    const QString folder = target_dir.path();
    const QByteArray old(100, 'o');
    for (const rg_export_kind kind : {rg_export_kind::csv, rg_export_kind::workbook}) {
        SCOPED_TRACE(int(kind));
        QString why_not;
        const std::optional<QVariantMap> findings = vex_test::act_on_full_disk(
            folder, QStringLiteral("runs.out"), old,
            [&](QVariantMap& result) {
                // Opened within the action, while the disk is already full, and closed before the
                // action ends. The outcome is put into the map and asserted further down, as in
                // the test of the full disk above.
                rg_run_journal reader(dir.path());
                const auto outcome =
                    exported(reader, kind, {id}, QDir(folder).filePath(QStringLiteral("runs.out")));
                result[QStringLiteral("failed")] =
                    outcome && outcome->how == rg_export_outcome::end::failed;
                result[QStringLiteral("reason")] = outcome ? outcome->reason : QString();
            },
            &why_not);
        if (!findings)
            GTEST_SKIP() << why_not.toStdString();
        ASSERT_FALSE(findings->contains(QStringLiteral("child failed")));
        ASSERT_GT(findings->value(QStringLiteral("filled")).toInt(), 0);
        EXPECT_TRUE(findings->value(QStringLiteral("failed")).toBool());
        EXPECT_FALSE(findings->value(QStringLiteral("reason")).toString().isEmpty());
        // The old bytes must be unchanged after a failed export, so the new file may take the old
        // one's place only once it has been written completely; writing straight into the old file
        // would have lost them.
        EXPECT_EQ(findings->value(QStringLiteral("bytes")).toByteArray(), old);
    }
}

} // namespace
