#include "journal/run_journal.h"

#include "platform/ascii_text.h"
#include "journal/log_category.h"
#include "journal/period_export.h"
#include "journal/workbook_export.h"
#include "platform/whole_file.h"
#include "portal/order_count_answer.h"
#include "portal/order_query.h"
#include "portal/periods.h"

#include <QAtomicInteger>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMutex>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace {

// 1: the runs and their periods; 2: each run's tallies kept in its row, and
// each period's value (year, month, first and last day) beside its text.
constexpr int schema_version = 2;
// How long a statement waits for a database another connection holds.
constexpr int busy_ms = 5000;
// At close one more try of what waits, with a shorter wait.
constexpr int closing_busy_ms = 1000;
// The destructor waits this long for the queued writes: a try under way, the
// last one, and room for a loaded machine. What is then still queued is
// named in the log; the window does not wait longer.
constexpr int close_wait_ms = busy_ms + closing_busy_ms + 2000;

const QString database_file = QStringLiteral("runs.db");
const char* const companion_suffixes[] = {"-wal", "-shm", "-journal"};
constexpr QFileDevice::Permissions owner_only = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

const QString driver_name = QStringLiteral("QSQLITE");
// Busy waits happen here, on the journal's thread.
const QString connect_options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busy_ms);

// Kept as words: a reordered enum must not change what stored runs mean.
const std::pair<rg_run_end, const char*> end_names[] = {
    {rg_run_end::unfinished, "unfinished"},
    {rg_run_end::finished, "finished"},
    {rg_run_end::stopped, "stopped"},
};

QString end_text(rg_run_end end)
{
    for (const auto& [value, name] : end_names)
        if (value == end)
            return QLatin1String(name);
    return QLatin1String(end_names[0].second);
}

rg_run_end end_from_text(const QString& text)
{
    for (const auto& [value, name] : end_names)
        if (text == QLatin1String(name))
            return value;
    return rg_run_end::unfinished;
}

QVariant time_value(const QDateTime& time)
{
    return time.isValid() ? QVariant(time.toMSecsSinceEpoch()) : QVariant();
}

QDateTime time_from(const QVariant& value)
{
    return value.isNull() ? QDateTime() : QDateTime::fromMSecsSinceEpoch(value.toLongLong());
}

// Written once, in a transaction of its own, by the first instance to open
// the file. WITHOUT ROWID: a period is found by its run and place only.
const char* const schema[] = {
    "CREATE TABLE IF NOT EXISTS runs ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " started_at INTEGER," // ms since 1970-01-01 UTC
    " start_year INTEGER NOT NULL, start_month INTEGER NOT NULL,"
    " end_year INTEGER NOT NULL, end_month INTEGER NOT NULL,"
    " period_days INTEGER NOT NULL, nd TEXT NOT NULL, period_count INTEGER NOT NULL,"
    " end_state TEXT NOT NULL,"
    // Of its period rows, kept with every row written: the list of runs reads
    // no period.
    " succeeded INTEGER NOT NULL DEFAULT 0, failed INTEGER NOT NULL DEFAULT 0,"
    " order_sum INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS periods ("
    " run_id INTEGER NOT NULL, idx INTEGER NOT NULL, period_text TEXT NOT NULL,"
    " start_value TEXT NOT NULL, end_value TEXT NOT NULL, status_code INTEGER NOT NULL,"
    " count INTEGER," // NULL: the period did not count
    " answered_at INTEGER,"
    " year INTEGER, month INTEGER, first_day INTEGER, last_day INTEGER,"
    " PRIMARY KEY (run_id, idx)) WITHOUT ROWID",
};

// From the first layout to the second, in the same transaction as the
// version: the tallies counted from the rows once, the period values after.
const char* const upgrade_from_1[] = {
    "ALTER TABLE runs ADD COLUMN succeeded INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE runs ADD COLUMN failed INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE runs ADD COLUMN order_sum INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE periods ADD COLUMN year INTEGER",
    "ALTER TABLE periods ADD COLUMN month INTEGER",
    "ALTER TABLE periods ADD COLUMN first_day INTEGER",
    "ALTER TABLE periods ADD COLUMN last_day INTEGER",
};

// total(): a sum that never fails on an absurd count; the row checks catch
// one that is not a whole number.
const QString recount_statement = QStringLiteral(
    "UPDATE runs SET"
    " succeeded = (SELECT count(*) FROM periods WHERE run_id = runs.id AND count IS NOT NULL),"
    " failed = (SELECT count(*) FROM periods WHERE run_id = runs.id AND count IS NULL),"
    " order_sum = (SELECT total(count) FROM periods WHERE run_id = runs.id)");

const QString run_columns =
    QStringLiteral("SELECT id, started_at, start_year, start_month, end_year, end_month,"
                   " period_days, nd, period_count, end_state, succeeded, failed, order_sum"
                   " FROM runs ");
const QString period_columns =
    QStringLiteral("SELECT run_id, idx, period_text, start_value, end_value, status_code, count,"
                   " answered_at, year, month, first_day, last_day FROM periods ");

constexpr qint64 largest_count = std::numeric_limits<std::int32_t>::max();

// SQLite keeps a column's type per value: only an integer is taken as one.
std::optional<qint64> whole_in(const QVariant& value, qint64 low, qint64 high)
{
    const int type = value.typeId();
    if (type != QMetaType::LongLong && type != QMetaType::Int)
        return std::nullopt;
    const qint64 number = value.toLongLong();
    if (number < low || number > high)
        return std::nullopt;
    return number;
}

// A stored run's range and period length: one the lists offer, or none.
std::optional<qint64> whole_in(const QVariant& value, const rg_list_choice& choice)
{
    return whole_in(value, choice.first, choice.last);
}

int int_or_zero(const QVariant& value)
{
    return int(whole_in(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max())
                   .value_or(0));
}

std::optional<rg_run_end> known_end(const QVariant& value)
{
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    const QString text = value.toString();
    for (const auto& [end, name] : end_names)
        if (text == QLatin1String(name))
            return end;
    return std::nullopt;
}

// Lists rebuilt from stored ranges; a history holds few different ones.
class list_cache {
  public:
    // None for a run outside the lists' choice.
    const QList<rg_period>* of(const rg_journal_run& run)
    {
        if (!year_choice.holds(run.start_year) || !year_choice.holds(run.end_year) ||
            !month_choice.holds(run.start_month) || !month_choice.holds(run.end_month) ||
            !period_days_choice.holds(run.period_days))
            return nullptr;
        const std::array<int, 5> key{run.start_year, run.start_month, run.end_year, run.end_month,
                                     run.period_days};
        auto found = lists_.find(key);
        if (found == lists_.end())
            found = lists_
                        .emplace(key, build_periods(run.start_year, run.start_month, run.end_year,
                                                    run.end_month, run.period_days))
                        .first;
        return &found->second;
    }

  private:
    std::map<std::array<int, 5>, QList<rg_period>> lists_;
};

// A run row, readable when its range is one the lists make and its period
// count and end are what they can be.
rg_journal_run run_from(const QSqlQuery& q, list_cache& lists)
{
    rg_journal_run run;
    run.id = q.value(0).toLongLong();
    run.started_at = time_from(q.value(1));
    run.start_year = int_or_zero(q.value(2));
    run.start_month = int_or_zero(q.value(3));
    run.end_year = int_or_zero(q.value(4));
    run.end_month = int_or_zero(q.value(5));
    run.period_days = int_or_zero(q.value(6));
    run.nd = q.value(7).toString();
    const std::optional<qint64> count = whole_in(q.value(8), 0, largest_count);
    run.period_count = qsizetype(count.value_or(0));
    const std::optional<rg_run_end> end = known_end(q.value(9));
    run.end = end.value_or(rg_run_end::unfinished);
    const QList<rg_period>* list = lists.of(run);
    const std::optional<qint64> succeeded = whole_in(q.value(10), 0, run.period_count);
    const std::optional<qint64> failed = whole_in(q.value(11), 0, run.period_count);
    run.succeeded = qsizetype(succeeded.value_or(0));
    run.failed = qsizetype(failed.value_or(0));
    const std::optional<qint64> sum = whole_in(q.value(12), 0, run.succeeded * largest_count);
    run.order_sum = sum.value_or(0);
    // The exact stored values: one that only narrowing made fit is no match.
    run.readable = list && end && count && *count == list->size() &&
                   whole_in(q.value(2), year_choice) && whole_in(q.value(4), year_choice) &&
                   whole_in(q.value(3), month_choice) && whole_in(q.value(5), month_choice) &&
                   whole_in(q.value(6), period_days_choice) && succeeded && failed && sum &&
                   *succeeded + *failed <= *count;
    return run;
}

// A period row as read; nothing when a value is not one a period can have.
std::optional<rg_journal_period> period_from(const QSqlQuery& q)
{
    rg_journal_period period;
    period.run_id = q.value(0).toLongLong();
    const std::optional<qint64> index = whole_in(q.value(1), 0, largest_count);
    const std::optional<qint64> status =
        whole_in(q.value(5), std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (!index || !status || q.value(2).typeId() != QMetaType::QString)
        return std::nullopt;
    period.index = qsizetype(*index);
    period.period_text = q.value(2).toString();
    period.start_value = q.value(3).toString();
    period.end_value = q.value(4).toString();
    period.status_code = std::int32_t(*status);
    if (!q.value(6).isNull()) {
        const std::optional<qint64> count = whole_in(q.value(6), 0, largest_count);
        if (!count)
            return std::nullopt;
        period.count = std::int32_t(*count);
    }
    period.answered_at = time_from(q.value(7));
    // Compared with the rebuilt list, where a wrong one fails.
    period.period.year = int_or_zero(q.value(8));
    period.period.month = int_or_zero(q.value(9));
    period.period.first_day = int_or_zero(q.value(10));
    period.period.last_day = int_or_zero(q.value(11));
    return period;
}

// Whether the period is its run's list's at its place, by value and text;
// gives it the list's value.
bool place_in(rg_journal_period& period, const QList<rg_period>* list)
{
    if (!list || period.index < 0 || period.index >= list->size())
        return false;
    const rg_period& listed = (*list)[period.index];
    if (listed != period.period || listed.text != period.period_text)
        return false;
    period.period = listed;
    return true;
}

// A period given by its text alone takes the value of the list's period at
// its place when that has its text; the text is never read for a value.
void give_value(rg_journal_period& period, const QList<rg_period>* list)
{
    if (period.period.year != 0 || !list || period.index < 0 || period.index >= list->size())
        return;
    if ((*list)[period.index].text == period.period_text)
        period.period = (*list)[period.index];
}

// The rows a period query found, each that passes the checks; one that
// fails makes its run unreadable.
void take_period_rows(QSqlQuery& q, rg_journal_run& run, const QList<rg_period>* list,
                      std::map<qsizetype, rg_journal_period>& periods)
{
    while (q.next()) {
        std::optional<rg_journal_period> period = period_from(q);
        if (period && place_in(*period, list))
            periods[period->index] = std::move(*period);
        else
            run.readable = false;
    }
}

// The run's tallies from its periods.
void tally(rg_journal_run& run, const QList<rg_journal_period>& periods)
{
    run.succeeded = run.failed = 0;
    run.order_sum = 0;
    for (const rg_journal_period& period : periods)
        add_to_tallies(run, period.count);
}

QString error_text(const QSqlError& error)
{
    return error.databaseText().isEmpty() ? error.driverText() : error.databaseText();
}

// SQLite's primary result codes of the faults that pass: another connection
// holds the database (SQLITE_BUSY, SQLITE_LOCKED), the disk is full
// (SQLITE_FULL), or an I/O error (SQLITE_IOERR, extended codes included).
bool passes(const QSqlError& error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    if (!ok)
        return false;
    switch (code & 0xff) {
    case 5:
    case 6:
    case 10:
    case 13:
        return true;
    default:
        return false;
    }
}

// Why a step did not happen; none: it did.
struct fault {
    QString reason;
    bool passing = false;
};
using outcome = std::optional<fault>;

outcome fault_of(const QSqlError& error, const QString& doing)
{
    return fault{QStringLiteral("%1 cannot be %2: %3").arg(database_file, doing, error_text(error)),
                 passes(error)};
}

// Answers reach the UI thread only while the journal (or an export) lives:
// the destructor shuts the gate before its posted events are thrown away.
template <typename Owner> class gate_of {
  public:
    explicit gate_of(Owner* journal) : journal_(journal) {}

    void shut()
    {
        const QMutexLocker lock(&mutex_);
        journal_ = nullptr;
    }

    template <typename F> void post(F&& answer)
    {
        const QMutexLocker lock(&mutex_);
        if (journal_)
            QMetaObject::invokeMethod(journal_, std::forward<F>(answer), Qt::QueuedConnection);
    }

    // emit journal->signal(arguments...) on the UI thread.
    template <typename Signal, typename... Arguments>
    void post_signal(Signal signal, Arguments... arguments)
    {
        const QMutexLocker lock(&mutex_);
        if (Owner* journal = journal_)
            QMetaObject::invokeMethod(
                journal, [journal, signal, arguments...] { (journal->*signal)(arguments...); },
                Qt::QueuedConnection);
    }

  private:
    QMutex mutex_;
    Owner* journal_;
};
using answer_gate = gate_of<rg_run_journal>;

// A write as it was called, kept until the database takes it.
struct pending_write {
    enum class kind { begin, period, end } what = kind::period;
    quint64 serial = 0; // its place among the calls, from 1
    qint64 run_ref = 0; // begin: its ticket; else an id or a ticket
    rg_journal_run run;
    std::function<void(qint64)> started;
    rg_journal_period period;
    rg_run_end end = rg_run_end::unfinished;
};

// Filled on the UI thread, emptied in order on the journal's; the destructor
// may name what is left from its own thread.
class write_queue {
  public:
    // Its serial.
    quint64 push(pending_write write)
    {
        const QMutexLocker lock(&mutex_);
        write.serial = ++last_serial_;
        writes_.push_back(std::move(write));
        return last_serial_;
    }
    quint64 last_serial() const
    {
        const QMutexLocker lock(&mutex_);
        return last_serial_;
    }
    // The first write, if it is one of those up to `serial`.
    std::optional<pending_write> front(quint64 serial) const
    {
        const QMutexLocker lock(&mutex_);
        if (writes_.empty() || writes_.front().serial > serial)
            return std::nullopt;
        return writes_.front();
    }
    void pop()
    {
        const QMutexLocker lock(&mutex_);
        writes_.pop_front();
    }
    void clear()
    {
        const QMutexLocker lock(&mutex_);
        writes_.clear();
    }
    // The periods and ends queued up to `serial`, in order.
    std::vector<pending_write> outcomes(quint64 serial) const
    {
        const QMutexLocker lock(&mutex_);
        std::vector<pending_write> found;
        for (const pending_write& write : writes_)
            if (write.what != pending_write::kind::begin && write.serial <= serial)
                found.push_back(write);
        return found;
    }

    // One line at most, whichever thread comes first.
    void tell_unwritten(const std::function<qint64(qint64)>& id_of)
    {
        const QMutexLocker lock(&mutex_);
        if (writes_.empty() || std::exchange(told_, true))
            return;
        int begun = 0;
        int periods = 0;
        int ends = 0;
        std::set<qint64> ids;
        for (const pending_write& write : writes_) {
            if (write.what == pending_write::kind::begin) {
                ++begun;
                continue;
            }
            if (write.what == pending_write::kind::period)
                ++periods;
            else
                ++ends;
            if (const qint64 id = id_of(write.run_ref); id > 0)
                ids.insert(id);
        }
        QStringList names;
        for (const qint64 id : ids)
            names << QString::number(id);
        qCWarning(lc_journal).noquote()
            << QStringLiteral("run journal: not written at close: %1 new runs, %2 periods, %3 run "
                              "ends (of runs %4; the new ones have no id yet)")
                   .arg(begun)
                   .arg(periods)
                   .arg(ends)
                   .arg(names.isEmpty() ? QStringLiteral("none") : names.join(u' '));
    }

  private:
    mutable QMutex mutex_;
    std::deque<pending_write> writes_;
    quint64 last_serial_ = 0;
    bool told_ = false;
};

QAtomicInteger<quint64> connection_serial;

using run_and_periods = std::pair<std::optional<rg_journal_run>, QList<rg_journal_period>>;

// Lives on the journal's thread; every member runs there.
class journal_store : public QObject {
  public:
    journal_store(const QString& folder, std::shared_ptr<answer_gate> gate,
                  std::shared_ptr<write_queue> queue)
        : folder_(folder), gate_(std::move(gate)), queue_(std::move(queue)),
          connection_(QStringLiteral("vexmira-run-journal-%1").arg(++connection_serial))
    {
        retry_.setSingleShot(true);
        retry_.callOnTimeout(this, [this] { write_queued(); });
    }

    answer_gate& gate() { return *gate_; }
    // Set when the destructor gave up waiting: later jobs are not run.
    std::atomic<bool> abandoned{false};

    // A write's job has come: it and the writes before it may be written,
    // never one called after the job now carried out.
    void release(quint64 serial) { released_ = std::max(released_, serial); }
    // Writes what is released, unless a pause before the next try runs.
    void write_queued(bool at_close = false);
    void close();
    QList<rg_journal_run> read_runs();
    rg_journal_runs_page read_runs_page(qint64 older_than, qsizetype limit);
    QList<qint64> read_run_ids();
    run_and_periods read_run(qint64 run_id);
    run_and_periods take_unfinished_run();
    // What a run's ticket stands for: its id, 0 while it is not written.
    qint64 run_id_of(qint64 id_or_ticket) const
    {
        if (id_or_ticket >= 0)
            return id_or_ticket;
        const auto found = tickets_.find(id_or_ticket);
        return found == tickets_.end() ? 0 : found->second;
    }

  private:
    QString path() const { return folder_ + u'/' + database_file; }
    std::unique_ptr<QLockFile> run_lock(qint64 run_id) const
    {
        return std::make_unique<QLockFile>(path() + QStringLiteral(".run-%1.lock").arg(run_id));
    }
    bool usable() const { return db_.isOpen() && !failed_; }
    // Opened, or why not.
    outcome open();
    // Brings a journal of the first layout to this one, inside open's transaction.
    outcome upgrade();
    void drop_connection();
    void fail(const QString& reason);
    void wait_for_database(const QString& reason);
    // A read that failed: a passing fault answers this read empty only.
    void read_failed(const QSqlQuery& q);
    outcome run_statement(const QString& statement, const QString& doing);
    void restrict_modes() const;
    void remove_ended_locks();
    outcome write(const pending_write& write);
    outcome begin_run(const pending_write& write);
    outcome record_period(rg_journal_period period);
    outcome end_run(qint64 run_id, rg_run_end end);
    // The rebuilt list of a written run, none for one outside the lists.
    const QList<rg_period>* list_of(qint64 run_id);
    // The run's periods as written, and as queued after them.
    std::optional<QList<rg_journal_period>> periods_of(rg_journal_run& run, list_cache& lists);

    QString folder_;
    std::shared_ptr<answer_gate> gate_;
    std::shared_ptr<write_queue> queue_;
    QString connection_;
    QSqlDatabase db_;
    bool failed_ = false;
    bool waiting_ = false; // saving_stopped told, saving_resumed not yet
    int retry_ms_ = 0;
    quint64 released_ = 0;
    QTimer retry_{this};
    std::map<qint64, std::unique_ptr<QLockFile>> held_;
    std::map<qint64, qint64> tickets_;
    list_cache lists_;
};

// The pauses between tries: short at first, a lock is often let go soon.
constexpr int first_retry_ms = 250;
constexpr int longest_retry_ms = 10000;

void journal_store::fail(const QString& reason)
{
    queue_->clear();
    retry_.stop();
    if (failed_)
        return;
    failed_ = true;
    qCWarning(lc_journal).noquote() << "run journal off:" << reason;
    gate_->post_signal(&rg_run_journal::failed, reason);
}

void journal_store::wait_for_database(const QString& reason)
{
    retry_ms_ = retry_ms_ == 0 ? first_retry_ms : std::min(retry_ms_ * 2, longest_retry_ms);
    retry_.start(retry_ms_);
    if (std::exchange(waiting_, true))
        return;
    qCWarning(lc_journal).noquote() << "run journal: writes wait:" << reason;
    gate_->post_signal(&rg_run_journal::saving_stopped, reason);
}

void journal_store::read_failed(const QSqlQuery& q)
{
    const outcome why = fault_of(q.lastError(), QStringLiteral("read"));
    if (why->passing)
        qCWarning(lc_journal).noquote() << "run journal: a read answers empty:" << why->reason;
    else
        fail(why->reason);
}

outcome journal_store::run_statement(const QString& statement, const QString& doing)
{
    QSqlQuery q(db_);
    if (q.exec(statement))
        return std::nullopt;
    return fault_of(q.lastError(), doing);
}

void journal_store::restrict_modes() const
{
    // Companions left from before the database was owner-only.
    for (const char* suffix : companion_suffixes) {
        const QString companion = path() + QLatin1String(suffix);
        if (QFile::exists(companion))
            QFile::setPermissions(companion, owner_only);
    }
}

void journal_store::drop_connection()
{
    if (!db_.isValid())
        return;
    db_.close();
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(connection_);
}

outcome journal_store::open()
{
    if (!QSqlDatabase::isDriverAvailable(driver_name))
        return fault{QStringLiteral("Qt SQL has no SQLite driver")};
    // Owner-only before SQLite opens it, whatever the umask: its companions
    // take the database's mode.
    if (const QFileInfo info(path()); !info.exists()) {
        QFile file(path());
        // Another instance making it at the same moment made it for both.
        if (!file.open(QIODevice::ReadWrite | QIODevice::NewOnly, owner_only) &&
            !QFileInfo::exists(path()))
            return fault{
                QStringLiteral("%1 cannot be made: %2").arg(database_file, file.errorString()),
                file.error() == QFileDevice::ResourceError};
    } else if (info.isFile()) {
        QFile::setPermissions(path(), owner_only);
    }

    db_ = QSqlDatabase::addDatabase(driver_name, connection_);
    db_.setDatabaseName(path());
    db_.setConnectOptions(connect_options);
    if (!db_.open())
        return fault_of(db_.lastError(), QStringLiteral("opened"));
    // WAL with FULL: every committed period is on the disk before the next
    // query, so a power cut loses at most the one in flight.
    {
        QSqlQuery mode(db_);
        if (!mode.exec(QStringLiteral("PRAGMA journal_mode=WAL")))
            return fault_of(mode.lastError(), QStringLiteral("opened"));
        if (!mode.next() || !ascii_equal_ignoring_case(mode.value(0).toString(), u"wal"))
            return fault{QStringLiteral("%1 cannot be opened: no WAL mode").arg(database_file)};
    }
    if (outcome why =
            run_statement(QStringLiteral("PRAGMA synchronous=FULL"), QStringLiteral("opened")))
        return why;

    int found = 0;
    const auto version = [this, &found]() -> outcome {
        QSqlQuery q(db_);
        if (!q.exec(QStringLiteral("PRAGMA user_version")) || !q.next())
            return fault_of(q.lastError(), QStringLiteral("read"));
        found = q.value(0).toInt();
        return std::nullopt;
    };
    if (outcome why = version())
        return why;
    // A new file is laid out, one of the first layout brought up to date;
    // IMMEDIATE: two instances opening it at once do it once.
    if (found == 0 || found == 1) {
        const QString written = QStringLiteral("written");
        if (outcome why = run_statement(QStringLiteral("BEGIN IMMEDIATE"), written))
            return why;
        const int before = found;
        outcome why = version();
        if (!why && found == before) {
            if (found == 0) {
                for (const char* statement : schema)
                    if (!why)
                        why = run_statement(QLatin1String(statement), written);
            } else {
                why = upgrade();
            }
            if (!why)
                why = run_statement(QStringLiteral("PRAGMA user_version=%1").arg(schema_version),
                                    written);
            found = schema_version;
        }
        if (!why)
            why = run_statement(QStringLiteral("COMMIT"), written);
        if (why) {
            run_statement(QStringLiteral("ROLLBACK"), written);
            return why;
        }
        if (before == 1)
            qCInfo(lc_journal) << "run journal: brought up to layout" << schema_version;
    }
    if (found != schema_version)
        return fault{QStringLiteral("%1 has the unknown layout %2").arg(database_file).arg(found)};
    restrict_modes();
    remove_ended_locks();
    return std::nullopt;
}

outcome journal_store::upgrade()
{
    const QString written = QStringLiteral("written");
    for (const char* statement : upgrade_from_1)
        if (outcome why = run_statement(QLatin1String(statement), written))
            return why;
    if (outcome why = run_statement(recount_statement, written))
        return why;
    // Each row's value from its run's list, where its text is the list's at
    // its place; any other row keeps none and fails the checks as before.
    std::vector<rg_journal_run> runs;
    {
        QSqlQuery q(db_);
        q.setForwardOnly(true);
        if (!q.exec(run_columns))
            return fault_of(q.lastError(), written);
        while (q.next())
            runs.push_back(run_from(q, lists_));
    }
    QSqlQuery rows(db_);
    rows.setForwardOnly(true);
    rows.prepare(QStringLiteral("SELECT idx, period_text FROM periods WHERE run_id = ?"));
    QSqlQuery set(db_);
    set.prepare(QStringLiteral("UPDATE periods SET year = ?, month = ?, first_day = ?,"
                               " last_day = ? WHERE run_id = ? AND idx = ?"));
    for (const rg_journal_run& run : runs) {
        const QList<rg_period>* list = lists_.of(run);
        if (!list)
            continue;
        rows.bindValue(0, run.id);
        if (!rows.exec())
            return fault_of(rows.lastError(), written);
        std::vector<qint64> matching;
        while (rows.next()) {
            const std::optional<qint64> index = whole_in(rows.value(0), 0, list->size() - 1);
            if (index && rows.value(1).typeId() == QMetaType::QString &&
                rows.value(1).toString() == (*list)[*index].text)
                matching.push_back(*index);
        }
        rows.finish();
        for (const qint64 index : matching) {
            const rg_period& value = (*list)[index];
            set.bindValue(0, value.year);
            set.bindValue(1, value.month);
            set.bindValue(2, value.first_day);
            set.bindValue(3, value.last_day);
            set.bindValue(4, run.id);
            set.bindValue(5, index);
            if (!set.exec())
                return fault_of(set.lastError(), written);
        }
    }
    return std::nullopt;
}

void journal_store::remove_ended_locks()
{
    // Left behind by an instance that died after its run had ended.
    const QString prefix = database_file + QStringLiteral(".run-");
    const QStringList names =
        QDir(folder_).entryList({prefix + QStringLiteral("*.lock")}, QDir::Files | QDir::Hidden);
    if (names.isEmpty())
        return;
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT end_state FROM runs WHERE id = ?"));
    for (const QString& name : names) {
        bool ok = false;
        const qint64 id =
            QStringView(name).mid(prefix.size()).chopped(int(sizeof ".lock") - 1).toLongLong(&ok);
        if (!ok)
            continue;
        q.bindValue(0, id);
        const bool unfinished =
            q.exec() && q.next() && end_from_text(q.value(0).toString()) == rg_run_end::unfinished;
        q.finish();
        if (unfinished)
            continue;
        // Locked only when its owner is gone; unlocking removes the file.
        if (std::unique_ptr<QLockFile> lock = run_lock(id); lock->tryLock(0))
            lock->unlock();
    }
}

void journal_store::write_queued(bool at_close)
{
    if (failed_) {
        queue_->clear();
        return;
    }
    if (retry_.isActive() && !at_close)
        return;
    if (!db_.isOpen()) {
        if (outcome why = open()) {
            drop_connection();
            if (!why->passing)
                fail(why->reason);
            else if (!at_close)
                wait_for_database(why->reason);
            return;
        }
    }
    while (const std::optional<pending_write> next = queue_->front(released_)) {
        if (outcome why = write(*next)) {
            if (!why->passing)
                fail(why->reason);
            else if (!at_close)
                wait_for_database(why->reason);
            return;
        }
        queue_->pop();
    }
    retry_ms_ = 0;
    if (std::exchange(waiting_, false)) {
        qCInfo(lc_journal) << "run journal: the waiting writes are written";
        gate_->post_signal(&rg_run_journal::saving_resumed);
    }
}

void journal_store::close()
{
    retry_.stop();
    // Every write was called before the close.
    release(queue_->last_serial());
    if (!failed_ && queue_->front(released_)) {
        if (db_.isOpen())
            run_statement(QStringLiteral("PRAGMA busy_timeout=%1").arg(closing_busy_ms), QString());
        write_queued(true);
    }
    queue_->tell_unwritten([this](qint64 ref) { return run_id_of(ref); });
    for (auto& [id, lock] : held_)
        lock->unlock();
    held_.clear();
    drop_connection();
}

outcome journal_store::write(const pending_write& write)
{
    switch (write.what) {
    case pending_write::kind::begin:
        return begin_run(write);
    case pending_write::kind::period: {
        rg_journal_period period = write.period;
        period.run_id = run_id_of(write.run_ref);
        // 0: a run the journal never had.
        return period.run_id > 0 ? record_period(std::move(period)) : std::nullopt;
    }
    case pending_write::kind::end:
        if (const qint64 id = run_id_of(write.run_ref); id > 0)
            return end_run(id, write.end);
        return std::nullopt;
    }
    return std::nullopt;
}

outcome journal_store::begin_run(const pending_write& write)
{
    const QString written = QStringLiteral("written");
    if (outcome why = run_statement(QStringLiteral("BEGIN IMMEDIATE"), written))
        return why;
    const auto undo = [&](outcome why) {
        run_statement(QStringLiteral("ROLLBACK"), written);
        return why;
    };
    const rg_journal_run& run = write.run;
    QSqlQuery q(db_);
    q.prepare(QStringLiteral(
        "INSERT INTO runs (started_at, start_year, start_month, end_year, end_month,"
        " period_days, nd, period_count, end_state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    q.addBindValue(time_value(run.started_at));
    q.addBindValue(run.start_year);
    q.addBindValue(run.start_month);
    q.addBindValue(run.end_year);
    q.addBindValue(run.end_month);
    q.addBindValue(run.period_days);
    q.addBindValue(run.nd);
    q.addBindValue(qint64(run.period_count));
    q.addBindValue(end_text(run.end));
    if (!q.exec())
        return undo(fault_of(q.lastError(), written));
    const qint64 id = q.lastInsertId().toLongLong();
    q.finish();
    // Locked before the run is committed: no other instance ever sees it
    // unheld. A lock file that cannot be made now (a full disk) may be later.
    std::unique_ptr<QLockFile> lock = run_lock(id);
    if (!lock->tryLock(0))
        return undo(fault{
            QStringLiteral("a run cannot be held: lock error %1").arg(int(lock->error())), true});
    if (outcome why = run_statement(QStringLiteral("COMMIT"), written)) {
        lock->unlock();
        return undo(why);
    }
    held_[id] = std::move(lock);
    tickets_[write.run_ref] = id;
    if (write.started)
        gate_->post([started = write.started, id] { started(id); });
    return std::nullopt;
}

outcome journal_store::record_period(rg_journal_period period)
{
    const QString written = QStringLiteral("written");
    if (period.period_text.isEmpty())
        period.period_text = period.period.text;
    if (period.period.year == 0)
        give_value(period, list_of(period.run_id));
    if (period.start_value.isEmpty() && period.end_value.isEmpty()) {
        const rg_query_dates dates = period.period.year != 0
                                         ? query_date_values(period.period)
                                         : query_date_values(period.period_text);
        period.start_value = dates.start_value;
        period.end_value = dates.end_value;
    }
    // The row and its run's tallies in one transaction: a crash keeps both or neither.
    if (outcome why = run_statement(QStringLiteral("BEGIN IMMEDIATE"), written))
        return why;
    const auto undo = [&](outcome why) {
        run_statement(QStringLiteral("ROLLBACK"), written);
        return why;
    };
    QSqlQuery q(db_);
    q.prepare(QStringLiteral(
        "INSERT OR REPLACE INTO periods (run_id, idx, period_text, start_value, end_value,"
        " status_code, count, answered_at, year, month, first_day, last_day)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    q.addBindValue(period.run_id);
    q.addBindValue(qint64(period.index));
    q.addBindValue(period.period_text);
    q.addBindValue(period.start_value);
    q.addBindValue(period.end_value);
    q.addBindValue(period.status_code);
    q.addBindValue(period.count ? QVariant(*period.count) : QVariant());
    q.addBindValue(time_value(period.answered_at));
    const bool valued = period.period.year != 0;
    q.addBindValue(valued ? QVariant(period.period.year) : QVariant());
    q.addBindValue(valued ? QVariant(period.period.month) : QVariant());
    q.addBindValue(valued ? QVariant(period.period.first_day) : QVariant());
    q.addBindValue(valued ? QVariant(period.period.last_day) : QVariant());
    if (!q.exec())
        return undo(fault_of(q.lastError(), written));
    q.finish();
    // Counted again from the run's rows rather than adjusted: what a row
    // replaced needs no reading, and the tallies are always the rows'.
    QSqlQuery recount(db_);
    recount.prepare(recount_statement + QStringLiteral(" WHERE id = ?"));
    recount.addBindValue(period.run_id);
    if (!recount.exec())
        return undo(fault_of(recount.lastError(), written));
    recount.finish();
    if (outcome why = run_statement(QStringLiteral("COMMIT"), written))
        return undo(why);
    return std::nullopt;
}

const QList<rg_period>* journal_store::list_of(qint64 run_id)
{
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    q.prepare(run_columns + QStringLiteral("WHERE id = ?"));
    q.addBindValue(run_id);
    if (!q.exec() || !q.next())
        return nullptr;
    return lists_.of(run_from(q, lists_));
}

outcome journal_store::end_run(qint64 run_id, rg_run_end end)
{
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("UPDATE runs SET end_state = ? WHERE id = ?"));
    q.addBindValue(end_text(end));
    q.addBindValue(run_id);
    if (!q.exec())
        return fault_of(q.lastError(), QStringLiteral("written"));
    if (end != rg_run_end::unfinished) {
        if (const auto held = held_.find(run_id); held != held_.end()) {
            held->second->unlock();
            held_.erase(held);
        }
    }
    return std::nullopt;
}

QList<rg_journal_run> journal_store::read_runs()
{
    return read_runs_page(0, -1).runs;
}

rg_journal_runs_page journal_store::read_runs_page(qint64 older_than, qsizetype limit)
{
    if (!usable())
        return {};
    rg_journal_runs_page page;
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    if (older_than <= 0) {
        if (!q.exec(QStringLiteral("SELECT count(*), total(succeeded + failed) FROM runs")) ||
            !q.next()) {
            read_failed(q);
            return {};
        }
        page.run_total = q.value(0).toLongLong();
        page.period_total = qint64(q.value(1).toDouble());
        q.finish();
    }
    // One more than asked: whether older ones follow.
    q.prepare(run_columns + QStringLiteral("WHERE id < ? ORDER BY id DESC LIMIT ?"));
    q.addBindValue(older_than > 0 ? older_than : std::numeric_limits<qint64>::max());
    q.addBindValue(limit < 0 ? qint64(-1) : qint64(limit) + 1);
    if (!q.exec()) {
        read_failed(q);
        return {};
    }
    while (q.next()) {
        if (limit >= 0 && page.runs.size() == limit) {
            page.more = true;
            break;
        }
        page.runs.append(run_from(q, lists_));
    }
    return page;
}

QList<qint64> journal_store::read_run_ids()
{
    if (!usable())
        return {};
    QList<qint64> ids;
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("SELECT id FROM runs ORDER BY id DESC"))) {
        read_failed(q);
        return {};
    }
    while (q.next())
        ids.append(q.value(0).toLongLong());
    return ids;
}

std::optional<QList<rg_journal_period>> journal_store::periods_of(rg_journal_run& run,
                                                                  list_cache& lists)
{
    const QList<rg_period>* list = lists.of(run);
    std::map<qsizetype, rg_journal_period> periods;
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    q.prepare(period_columns + QStringLiteral("WHERE run_id = ? ORDER BY idx"));
    q.addBindValue(run.id);
    if (!q.exec()) {
        read_failed(q);
        return std::nullopt;
    }
    take_period_rows(q, run, list, periods);
    // What waits for the database counts as written.
    for (const pending_write& write : queue_->outcomes(released_)) {
        if (run_id_of(write.run_ref) != run.id)
            continue;
        if (write.what == pending_write::kind::end) {
            run.end = write.end;
            continue;
        }
        rg_journal_period period = write.period;
        period.run_id = run.id;
        if (period.period_text.isEmpty())
            period.period_text = period.period.text;
        give_value(period, list);
        if (place_in(period, list))
            periods[period.index] = std::move(period);
    }
    QList<rg_journal_period> in_order;
    in_order.reserve(qsizetype(periods.size()));
    for (auto& [index, period] : periods)
        in_order.append(std::move(period));
    return in_order;
}

run_and_periods journal_store::read_run(qint64 run_id)
{
    if (!usable())
        return {};
    list_cache lists;
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    q.prepare(run_columns + QStringLiteral("WHERE id = ?"));
    q.addBindValue(run_id);
    if (!q.exec()) {
        read_failed(q);
        return {};
    }
    if (!q.next())
        return {};
    rg_journal_run run = run_from(q, lists);
    q.finish();
    std::optional<QList<rg_journal_period>> periods = periods_of(run, lists);
    if (!periods)
        return {};
    tally(run, *periods);
    return {run, *periods};
}

run_and_periods journal_store::take_unfinished_run()
{
    if (!usable())
        return {};
    const QList<qint64> ids = read_run_ids();
    for (const qint64 id : ids) {
        if (held_.count(id))
            continue;
        // A lock whose owner is dead is taken over; a living owner's is not.
        std::unique_ptr<QLockFile> lock = run_lock(id);
        if (!lock->tryLock(0))
            continue;
        run_and_periods taken = read_run(id);
        if (!taken.first) {
            lock->unlock();
            return {};
        }
        const rg_journal_run& run = *taken.first;
        if (!run.readable) {
            lock->unlock();
            continue;
        }
        const bool complete =
            run.end == rg_run_end::finished || run.succeeded + run.failed >= run.period_count;
        if (complete) {
            lock->unlock();
            return {};
        }
        held_[id] = std::move(lock);
        return taken;
    }
    return {};
}

// Progress is told this often at most: the window's thread stays free.
constexpr int progress_every_ms = 100;

QAtomicInteger<quint64> export_serial;

// Where an export's rows go: the CSV as it is read, or the workbook.
class export_sink {
  public:
    explicit export_sink(rg_export_kind kind) : kind_(kind) {}
    bool open(const QString& path, QString* reason)
    {
        path_ = path;
        if (kind_ == rg_export_kind::workbook)
            return book_.open(reason);
        QString why;
        if (!csv_.open(path, rg_whole_file::new_file_mode::by_umask, &why) ||
            !csv_.write(journal_csv_head(), &why))
            return not_written(why, reason);
        return true;
    }
    bool add(const rg_journal_run& run, const QList<rg_journal_period>& periods, QString* reason)
    {
        if (kind_ == rg_export_kind::workbook) {
            if (book_.add_run(run, periods))
                return true;
            *reason = QStringLiteral("工作簿内容无法写入");
            return false;
        }
        QString why;
        return csv_.write(journal_csv_rows(run, periods), &why) || not_written(why, reason);
    }
    bool commit(QString* reason)
    {
        if (kind_ == rg_export_kind::workbook)
            return book_.finish(path_, reason);
        QString why;
        return csv_.commit(&why) || not_written(why, reason);
    }

  private:
    bool not_written(const QString& why, QString* reason)
    {
        *reason = QStringLiteral("无法写入 %1：%2").arg(QDir::toNativeSeparators(path_), why);
        return false;
    }
    rg_export_kind kind_;
    QString path_;
    rg_whole_file::writer csv_;
    rg_workbook_writer book_;
};

struct export_request {
    QString database;
    rg_export_kind kind = rg_export_kind::csv;
    QList<qint64> run_ids;
    QString path;
};

using export_progress = std::function<void(qint64 done, qint64 total)>;

rg_export_outcome write_export_from(QSqlDatabase& db, const export_request& request,
                                    const std::atomic<bool>& cancelled,
                                    const export_progress& progress)
{
    rg_export_outcome outcome;
    {
        const auto failed = [&outcome](const QSqlError& error) {
            outcome.how = rg_export_outcome::end::failed;
            outcome.reason = QStringLiteral("检索记录无法读取：") + error_text(error);
            qCWarning(lc_journal).noquote()
                << "export: runs.db cannot be read:" << error_text(error);
            return outcome;
        };
        if (!db.open())
            return failed(db.lastError());
        // One snapshot for the whole file: runs written meanwhile change nothing in it.
        QSqlQuery snapshot(db);
        if (!snapshot.exec(QStringLiteral("BEGIN")))
            return failed(snapshot.lastError());
        list_cache lists;
        QSqlQuery runs(db);
        runs.setForwardOnly(true);
        runs.prepare(run_columns + QStringLiteral("WHERE id = ?"));
        QSqlQuery periods(db);
        periods.setForwardOnly(true);
        periods.prepare(period_columns + QStringLiteral("WHERE run_id = ? ORDER BY idx"));

        // Every run's rows by its tallies, before anything is written.
        qint64 total = 0;
        for (const qint64 id : request.run_ids) {
            runs.bindValue(0, id);
            if (!runs.exec())
                return failed(runs.lastError());
            if (runs.next()) {
                const rg_journal_run run = run_from(runs, lists);
                total += run.succeeded + run.failed;
            }
            runs.finish();
        }
        if (request.kind == rg_export_kind::workbook && total > workbook_period_limit) {
            outcome.how = rg_export_outcome::end::too_many_rows;
            outcome.rows = total;
            return outcome;
        }

        export_sink sink(request.kind);
        if (!sink.open(request.path, &outcome.reason))
            return outcome;
        QElapsedTimer told;
        told.start();
        progress(0, total);
        for (const qint64 id : request.run_ids) {
            if (cancelled) {
                outcome.how = rg_export_outcome::end::cancelled;
                return outcome;
            }
            runs.bindValue(0, id);
            if (!runs.exec())
                return failed(runs.lastError());
            if (!runs.next())
                continue; // gone from the journal
            rg_journal_run run = run_from(runs, lists);
            runs.finish();
            std::map<qsizetype, rg_journal_period> rows;
            if (run.readable) {
                periods.bindValue(0, id);
                if (!periods.exec())
                    return failed(periods.lastError());
                take_period_rows(periods, run, lists.of(run), rows);
                periods.finish();
            }
            if (!run.readable) {
                outcome.unreadable.append(id);
                continue;
            }
            QList<rg_journal_period> in_order;
            in_order.reserve(qsizetype(rows.size()));
            for (auto& [index, period] : rows)
                in_order.append(std::move(period));
            tally(run, in_order);
            if (!sink.add(run, in_order, &outcome.reason))
                return outcome;
            outcome.rows += in_order.size();
            if (told.elapsed() >= progress_every_ms) {
                progress(outcome.rows, std::max(total, outcome.rows));
                told.restart();
            }
        }
        snapshot.exec(QStringLiteral("COMMIT"));
        if (!sink.commit(&outcome.reason))
            return outcome;
        progress(outcome.rows, std::max(total, outcome.rows));
        outcome.how = rg_export_outcome::end::written;
    }
    return outcome;
}

// On the export's thread, with a connection of its own.
rg_export_outcome write_export(const export_request& request, const std::atomic<bool>& cancelled,
                               const export_progress& progress)
{
    const QString name = QStringLiteral("vexmira-run-export-%1").arg(++export_serial);
    rg_export_outcome outcome;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(driver_name, name);
        db.setDatabaseName(request.database);
        db.setConnectOptions(connect_options);
        outcome = write_export_from(db, request, cancelled, progress);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return outcome;
}

} // namespace

struct rg_journal_export::job {
    std::atomic<bool> cancelled{false};
    std::shared_ptr<gate_of<rg_journal_export>> gate;
    std::unique_ptr<QThread> thread;
};

rg_journal_export::rg_journal_export(QObject* parent)
    : QObject(parent), job_(std::make_shared<job>())
{
    job_->gate = std::make_shared<gate_of<rg_journal_export>>(this);
}

rg_journal_export::~rg_journal_export()
{
    job_->cancelled = true;
    job_->gate->shut();
    // A run at most, and the file given up: soon.
    if (job_->thread)
        job_->thread->wait();
}

void rg_journal_export::cancel()
{
    job_->cancelled = true;
}

struct rg_run_journal::worker {
    QThread* thread = nullptr;
    journal_store* store = nullptr;
    std::shared_ptr<answer_gate> gate;
    std::shared_ptr<write_queue> queue;

    template <typename F> void run(F job)
    {
        journal_store* s = store;
        QMetaObject::invokeMethod(
            s,
            [s, job = std::move(job)]() mutable {
                if (s->abandoned)
                    return;
                // Earlier writes first, unless they wait for the database.
                s->write_queued();
                job(*s);
            },
            Qt::QueuedConnection);
    }

    void write(pending_write write)
    {
        run([serial = queue->push(std::move(write))](journal_store& store) {
            store.release(serial);
            store.write_queued();
        });
    }
};

rg_run_journal::rg_run_journal(const QString& folder, QObject* parent)
    : QObject(parent), worker_(std::make_unique<worker>()), folder_(QDir::cleanPath(folder))
{
    worker_->gate = std::make_shared<answer_gate>(this);
    worker_->queue = std::make_shared<write_queue>();
    worker_->thread = new QThread;
    worker_->thread->setObjectName(QStringLiteral("run journal"));
    worker_->store = new journal_store(QDir::cleanPath(folder), worker_->gate, worker_->queue);
    worker_->store->moveToThread(worker_->thread);
    // The store goes with its thread, also when the destructor stops waiting.
    connect(worker_->thread, &QThread::finished, worker_->store, &QObject::deleteLater);
    worker_->thread->start();
    worker_->run([](journal_store&) {});
}

rg_run_journal::~rg_run_journal()
{
    worker_->gate->shut();
    journal_store* store = worker_->store;
    QMetaObject::invokeMethod(
        store,
        [store] {
            store->close();
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    QThread* thread = worker_->thread;
    if (thread->wait(QDeadlineTimer(close_wait_ms))) {
        delete thread;
        return;
    }
    store->abandoned = true;
    // Tickets are the store's: the line names the runs by what it knows here.
    worker_->queue->tell_unwritten([](qint64 ref) { return ref; });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    if (thread->isFinished())
        delete thread;
}

qint64 rg_run_journal::begin_run(const rg_journal_run& run, std::function<void(qint64 id)> started)
{
    const qint64 ticket = --last_ticket_;
    // Written in order: the run before anything recorded under its ticket.
    pending_write write;
    write.what = pending_write::kind::begin;
    write.run_ref = ticket;
    write.run = run;
    write.started = std::move(started);
    worker_->write(std::move(write));
    return ticket;
}

void rg_run_journal::record_period(const rg_journal_period& period)
{
    pending_write write;
    write.run_ref = period.run_id;
    write.period = period;
    worker_->write(std::move(write));
}

void rg_run_journal::end_run(qint64 run_id, rg_run_end end)
{
    pending_write write;
    write.what = pending_write::kind::end;
    write.run_ref = run_id;
    write.end = end;
    worker_->write(std::move(write));
}

void rg_run_journal::read_runs(std::function<void(const QList<rg_journal_run>&)> answer)
{
    worker_->run([answer = std::move(answer)](journal_store& store) {
        QList<rg_journal_run> runs = store.read_runs();
        if (answer)
            store.gate().post([answer, runs = std::move(runs)] { answer(runs); });
    });
}

void rg_run_journal::read_runs_page(qint64 older_than, qsizetype limit,
                                    std::function<void(const rg_journal_runs_page&)> answer)
{
    worker_->run([older_than, limit, answer = std::move(answer)](journal_store& store) {
        rg_journal_runs_page page = store.read_runs_page(older_than, limit);
        if (answer)
            store.gate().post([answer, page = std::move(page)] { answer(page); });
    });
}

void rg_run_journal::read_run_ids(std::function<void(const QList<qint64>&)> answer)
{
    worker_->run([answer = std::move(answer)](journal_store& store) {
        QList<qint64> ids = store.read_run_ids();
        if (answer)
            store.gate().post([answer, ids = std::move(ids)] { answer(ids); });
    });
}

void rg_run_journal::read_run(qint64 run_id, run_answer answer)
{
    worker_->run([run_id, answer = std::move(answer)](journal_store& store) {
        auto [run, periods] = store.read_run(run_id);
        if (answer)
            store.gate().post([answer, run = std::move(run), periods = std::move(periods)] {
                answer(run, periods);
            });
    });
}

void rg_run_journal::take_unfinished_run(run_answer answer)
{
    worker_->run([answer = std::move(answer)](journal_store& store) {
        auto [run, periods] = store.take_unfinished_run();
        if (answer)
            store.gate().post([answer, run = std::move(run), periods = std::move(periods)] {
                answer(run, periods);
            });
    });
}

void rg_run_journal::flush(std::function<void()> done)
{
    worker_->run([done = std::move(done)](journal_store& store) {
        if (done)
            store.gate().post(done);
    });
}

rg_journal_export* rg_run_journal::export_runs(rg_export_kind kind, const QList<qint64>& run_ids,
                                               const QString& path, QObject* parent)
{
    auto* exporting = new rg_journal_export(parent);
    export_request request{QDir(folder_).filePath(database_file), kind, run_ids, path};
    std::weak_ptr<rg_journal_export::job> weak = exporting->job_;
    // Started once what was called before is carried out.
    flush([weak, request = std::move(request)] {
        const std::shared_ptr<rg_journal_export::job> job = weak.lock();
        if (!job || job->thread)
            return;
        auto gate = job->gate;
        const std::atomic<bool>* cancelled = &job->cancelled;
        job->thread.reset(QThread::create([request, gate, cancelled] {
            const rg_export_outcome outcome =
                write_export(request, *cancelled, [gate](qint64 done, qint64 total) {
                    gate->post_signal(&rg_journal_export::progress, done, total);
                });
            gate->post_signal(&rg_journal_export::finished, outcome);
        }));
        job->thread->setObjectName(QStringLiteral("run export"));
        job->thread->start();
    });
    return exporting;
}

QString journal_saving_stopped_line(const QString& reason)
{
    return QStringLiteral("> 检索记录无法保存（%1），检索照常进行").arg(reason);
}

QString journal_saving_resumed_line()
{
    return QStringLiteral("> 检索记录已恢复保存，此前未保存的周期均已写入");
}

QList<rg_month_total> month_totals(const QList<rg_journal_period>& periods)
{
    std::map<std::pair<int, int>, rg_month_total> months;
    for (const rg_journal_period& period : periods) {
        const rg_period& value = period.period;
        if (days_in_month(value.year, value.month) == 0)
            continue;
        rg_month_total& total = months[{value.year, value.month}];
        total.year = value.year;
        total.month = value.month;
        ++total.periods;
        if (period.count)
            total.count += *period.count;
        else
            ++total.failed;
    }
    QList<rg_month_total> totals;
    totals.reserve(qsizetype(months.size()));
    for (const auto& [key, total] : months)
        totals.append(total);
    return totals;
}
