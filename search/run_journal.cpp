#include "search/run_journal.h"

#include "platform/ascii_text.h"
#include "search/log_category.h"
#include "search/order_query.h"
#include "search/periods.h"

#include <QAtomicInteger>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMutex>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <atomic>
#include <map>
#include <utility>

namespace {

constexpr int schema_version = 1;
// The destructor waits this long for the queued writes; a database another
// instance keeps busy longer than that loses them rather than the window.
constexpr int close_wait_ms = 5000;

const QString database_file = QStringLiteral("runs.db");
const char* const companion_suffixes[] = {"-wal", "-shm", "-journal"};
constexpr QFileDevice::Permissions owner_only = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

const QString driver_name = QStringLiteral("QSQLITE");
// Busy waits happen here, on the journal's thread.
const QString connect_options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000");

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
    " end_state TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS periods ("
    " run_id INTEGER NOT NULL, idx INTEGER NOT NULL, period_text TEXT NOT NULL,"
    " start_value TEXT NOT NULL, end_value TEXT NOT NULL, status_code INTEGER NOT NULL,"
    " count INTEGER," // NULL: the period did not count
    " answered_at INTEGER,"
    " PRIMARY KEY (run_id, idx)) WITHOUT ROWID",
};

const QString run_columns = QStringLiteral(
    "SELECT r.id, r.started_at, r.start_year, r.start_month, r.end_year, r.end_month,"
    " r.period_days, r.nd, r.period_count, r.end_state,"
    " COUNT(p.count), COUNT(p.idx) - COUNT(p.count), COALESCE(SUM(p.count), 0)"
    " FROM runs r LEFT JOIN periods p ON p.run_id = r.id ");

rg_journal_run run_from(const QSqlQuery& q)
{
    rg_journal_run run;
    run.id = q.value(0).toLongLong();
    run.started_at = time_from(q.value(1));
    run.start_year = q.value(2).toInt();
    run.start_month = q.value(3).toInt();
    run.end_year = q.value(4).toInt();
    run.end_month = q.value(5).toInt();
    run.period_days = q.value(6).toInt();
    run.nd = q.value(7).toString();
    run.period_count = q.value(8).toLongLong();
    run.end = end_from_text(q.value(9).toString());
    run.succeeded = q.value(10).toLongLong();
    run.failed = q.value(11).toLongLong();
    run.order_sum = q.value(12).toLongLong();
    return run;
}

QString error_text(const QSqlError& error)
{
    return error.databaseText().isEmpty() ? error.driverText() : error.databaseText();
}

// Answers reach the UI thread only while the journal lives: the destructor
// shuts the gate before the journal's posted events are thrown away.
class answer_gate {
  public:
    explicit answer_gate(rg_run_journal* journal) : journal_(journal) {}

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

    void post_failed(const QString& reason)
    {
        const QMutexLocker lock(&mutex_);
        if (rg_run_journal* journal = journal_)
            QMetaObject::invokeMethod(
                journal, [journal, reason] { emit journal->failed(reason); }, Qt::QueuedConnection);
    }

  private:
    QMutex mutex_;
    rg_run_journal* journal_;
};

QAtomicInteger<quint64> connection_serial;

// Lives on the journal's thread; every member runs there.
class journal_store : public QObject {
  public:
    journal_store(const QString& folder, std::shared_ptr<answer_gate> gate)
        : folder_(folder), gate_(std::move(gate)),
          connection_(QStringLiteral("vexmira-run-journal-%1").arg(++connection_serial))
    {
    }

    answer_gate& gate() { return *gate_; }
    // Set when the destructor gave up waiting: what is still queued is dropped.
    std::atomic<bool> abandoned{false};

    void open();
    void close();
    qint64 begin_run(const rg_journal_run& run);
    // What a run's ticket stands for: its id, 0 when it was not written.
    void note_ticket(qint64 ticket, qint64 id) { tickets_[ticket] = id; }
    qint64 run_id_of(qint64 id_or_ticket) const
    {
        if (id_or_ticket >= 0)
            return id_or_ticket;
        const auto found = tickets_.find(id_or_ticket);
        return found == tickets_.end() ? 0 : found->second;
    }
    void record_period(rg_journal_period period);
    void end_run(qint64 run_id, rg_run_end end);
    QList<rg_journal_run> read_runs();
    std::pair<std::optional<rg_journal_run>, QList<rg_journal_period>> read_run(qint64 run_id);
    std::pair<std::optional<rg_journal_run>, QList<rg_journal_period>> take_unfinished_run();

  private:
    QString path() const { return folder_ + u'/' + database_file; }
    std::unique_ptr<QLockFile> run_lock(qint64 run_id) const
    {
        return std::make_unique<QLockFile>(path() + QStringLiteral(".run-%1.lock").arg(run_id));
    }
    bool usable() const { return db_.isOpen() && !failed_; }
    void fail(const QString& reason);
    bool run_statement(const QString& statement, const QString& doing);
    void restrict_modes() const;
    void remove_ended_locks();

    QString folder_;
    std::shared_ptr<answer_gate> gate_;
    QString connection_;
    QSqlDatabase db_;
    bool failed_ = false;
    std::map<qint64, std::unique_ptr<QLockFile>> held_;
    std::map<qint64, qint64> tickets_;
};

void journal_store::fail(const QString& reason)
{
    if (failed_)
        return;
    failed_ = true;
    qCWarning(lc_search).noquote() << "run journal off:" << reason;
    gate_->post_failed(reason);
}

bool journal_store::run_statement(const QString& statement, const QString& doing)
{
    QSqlQuery q(db_);
    if (q.exec(statement))
        return true;
    fail(
        QStringLiteral("%1 cannot be %2: %3").arg(database_file, doing, error_text(q.lastError())));
    return false;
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

void journal_store::open()
{
    if (!QSqlDatabase::isDriverAvailable(driver_name)) {
        fail(QStringLiteral("Qt SQL has no SQLite driver"));
        return;
    }
    // Owner-only before SQLite opens it, whatever the umask: its companions
    // take the database's mode.
    if (const QFileInfo info(path()); !info.exists()) {
        QFile file(path());
        if (!file.open(QIODevice::ReadWrite | QIODevice::NewOnly, owner_only)) {
            fail(QStringLiteral("%1 cannot be made: %2").arg(database_file, file.errorString()));
            return;
        }
    } else if (info.isFile()) {
        QFile::setPermissions(path(), owner_only);
    }

    db_ = QSqlDatabase::addDatabase(driver_name, connection_);
    db_.setDatabaseName(path());
    db_.setConnectOptions(connect_options);
    if (!db_.open()) {
        fail(QStringLiteral("%1 cannot be opened: %2")
                 .arg(database_file, error_text(db_.lastError())));
        return;
    }
    // WAL with FULL: every committed period is on the disk before the next
    // query, so a power cut loses at most the one in flight.
    QSqlQuery mode(db_);
    if (!mode.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !mode.next() ||
        !ascii_equal_ignoring_case(mode.value(0).toString(), u"wal")) {
        fail(QStringLiteral("%1 cannot be opened: %2")
                 .arg(database_file, mode.lastError().isValid() ? error_text(mode.lastError())
                                                                : QStringLiteral("no WAL mode")));
        return;
    }
    mode.finish();
    if (!run_statement(QStringLiteral("PRAGMA synchronous=FULL"), QStringLiteral("opened")))
        return;

    const auto version = [this]() -> std::optional<int> {
        QSqlQuery q(db_);
        if (!q.exec(QStringLiteral("PRAGMA user_version")) || !q.next()) {
            fail(QStringLiteral("%1 cannot be read: %2")
                     .arg(database_file, error_text(q.lastError())));
            return std::nullopt;
        }
        return q.value(0).toInt();
    };
    std::optional<int> found = version();
    if (!found)
        return;
    if (*found == 0) {
        // IMMEDIATE: two instances opening a new file at once make it once.
        if (!run_statement(QStringLiteral("BEGIN IMMEDIATE"), QStringLiteral("written")))
            return;
        found = version();
        if (!found)
            return;
        if (*found == 0) {
            for (const char* statement : schema)
                if (!run_statement(QLatin1String(statement), QStringLiteral("written")))
                    return;
            if (!run_statement(QStringLiteral("PRAGMA user_version=%1").arg(schema_version),
                               QStringLiteral("written")))
                return;
            found = schema_version;
        }
        if (!run_statement(QStringLiteral("COMMIT"), QStringLiteral("written")))
            return;
    }
    if (*found != schema_version) {
        fail(QStringLiteral("%1 has the unknown layout %2").arg(database_file).arg(*found));
        return;
    }
    restrict_modes();
    remove_ended_locks();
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

void journal_store::close()
{
    for (auto& [id, lock] : held_)
        lock->unlock();
    held_.clear();
    if (db_.isValid()) {
        db_.close();
        db_ = QSqlDatabase();
        QSqlDatabase::removeDatabase(connection_);
    }
}

qint64 journal_store::begin_run(const rg_journal_run& run)
{
    if (!usable())
        return 0;
    if (!db_.transaction()) {
        fail(QStringLiteral("%1 cannot be written: %2")
                 .arg(database_file, error_text(db_.lastError())));
        return 0;
    }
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
    if (!q.exec()) {
        const QString reason = error_text(q.lastError());
        db_.rollback();
        fail(QStringLiteral("%1 cannot be written: %2").arg(database_file, reason));
        return 0;
    }
    const qint64 id = q.lastInsertId().toLongLong();
    // Locked before the run is committed: no other instance ever sees it unheld.
    std::unique_ptr<QLockFile> lock = run_lock(id);
    if (!lock->tryLock(0)) {
        db_.rollback();
        fail(QStringLiteral("a run cannot be held: lock error %1").arg(int(lock->error())));
        return 0;
    }
    if (!db_.commit()) {
        const QString reason = error_text(db_.lastError());
        db_.rollback();
        lock->unlock();
        fail(QStringLiteral("%1 cannot be written: %2").arg(database_file, reason));
        return 0;
    }
    held_[id] = std::move(lock);
    return id;
}

void journal_store::record_period(rg_journal_period period)
{
    if (!usable())
        return;
    if (period.start_value.isEmpty() && period.end_value.isEmpty()) {
        const rg_query_dates dates = query_date_values(period.period_text);
        period.start_value = dates.start_value;
        period.end_value = dates.end_value;
    }
    if (!db_.transaction()) {
        fail(QStringLiteral("%1 cannot be written: %2")
                 .arg(database_file, error_text(db_.lastError())));
        return;
    }
    QSqlQuery q(db_);
    q.prepare(QStringLiteral(
        "INSERT OR REPLACE INTO periods (run_id, idx, period_text, start_value, end_value,"
        " status_code, count, answered_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
    q.addBindValue(period.run_id);
    q.addBindValue(qint64(period.index));
    q.addBindValue(period.period_text);
    q.addBindValue(period.start_value);
    q.addBindValue(period.end_value);
    q.addBindValue(period.status_code);
    q.addBindValue(period.count ? QVariant(*period.count) : QVariant());
    q.addBindValue(time_value(period.answered_at));
    if (!q.exec() || !db_.commit()) {
        const QString reason =
            error_text(q.lastError().isValid() ? q.lastError() : db_.lastError());
        db_.rollback();
        fail(QStringLiteral("%1 cannot be written: %2").arg(database_file, reason));
    }
}

void journal_store::end_run(qint64 run_id, rg_run_end end)
{
    if (!usable())
        return;
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("UPDATE runs SET end_state = ? WHERE id = ?"));
    q.addBindValue(end_text(end));
    q.addBindValue(run_id);
    if (!q.exec()) {
        fail(QStringLiteral("%1 cannot be written: %2")
                 .arg(database_file, error_text(q.lastError())));
        return;
    }
    if (end != rg_run_end::unfinished) {
        if (const auto held = held_.find(run_id); held != held_.end()) {
            held->second->unlock();
            held_.erase(held);
        }
    }
}

QList<rg_journal_run> journal_store::read_runs()
{
    QList<rg_journal_run> runs;
    if (!usable())
        return runs;
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    if (!q.exec(run_columns + QStringLiteral("GROUP BY r.id ORDER BY r.id DESC"))) {
        fail(QStringLiteral("%1 cannot be read: %2").arg(database_file, error_text(q.lastError())));
        return {};
    }
    while (q.next())
        runs.append(run_from(q));
    return runs;
}

std::pair<std::optional<rg_journal_run>, QList<rg_journal_period>>
journal_store::read_run(qint64 run_id)
{
    if (!usable())
        return {};
    const auto read_failed = [this](const QSqlQuery& q) {
        fail(QStringLiteral("%1 cannot be read: %2").arg(database_file, error_text(q.lastError())));
    };
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    q.prepare(run_columns + QStringLiteral("WHERE r.id = ? GROUP BY r.id"));
    q.addBindValue(run_id);
    if (!q.exec()) {
        read_failed(q);
        return {};
    }
    if (!q.next())
        return {};
    const rg_journal_run run = run_from(q);
    q.finish();

    QList<rg_journal_period> periods;
    q.prepare(QStringLiteral(
        "SELECT idx, period_text, start_value, end_value, status_code, count, answered_at"
        " FROM periods WHERE run_id = ? ORDER BY idx"));
    q.addBindValue(run_id);
    if (!q.exec()) {
        read_failed(q);
        return {};
    }
    while (q.next()) {
        rg_journal_period period;
        period.run_id = run_id;
        period.index = q.value(0).toLongLong();
        period.period_text = q.value(1).toString();
        period.start_value = q.value(2).toString();
        period.end_value = q.value(3).toString();
        period.status_code = q.value(4).toInt();
        if (!q.value(5).isNull())
            period.count = q.value(5).toInt();
        period.answered_at = time_from(q.value(6));
        periods.append(period);
    }
    return {run, periods};
}

std::pair<std::optional<rg_journal_run>, QList<rg_journal_period>>
journal_store::take_unfinished_run()
{
    if (!usable())
        return {};
    QList<qint64> ids;
    {
        QSqlQuery q(db_);
        q.setForwardOnly(true);
        q.prepare(QStringLiteral("SELECT id FROM runs WHERE end_state = ? ORDER BY id DESC"));
        q.addBindValue(end_text(rg_run_end::unfinished));
        if (!q.exec()) {
            fail(QStringLiteral("%1 cannot be read: %2")
                     .arg(database_file, error_text(q.lastError())));
            return {};
        }
        while (q.next())
            ids.append(q.value(0).toLongLong());
    }
    for (const qint64 id : ids) {
        if (held_.count(id))
            continue;
        // A lock whose owner is dead is taken over; a living owner's is not.
        std::unique_ptr<QLockFile> lock = run_lock(id);
        if (!lock->tryLock(0))
            continue;
        auto taken = read_run(id);
        if (!taken.first) {
            lock->unlock();
            return {};
        }
        held_[id] = std::move(lock);
        return taken;
    }
    return {};
}

} // namespace

struct rg_run_journal::worker {
    QThread* thread = nullptr;
    journal_store* store = nullptr;
    std::shared_ptr<answer_gate> gate;

    template <typename F> void run(F job)
    {
        journal_store* s = store;
        QMetaObject::invokeMethod(
            s,
            [s, job = std::move(job)]() mutable {
                if (!s->abandoned)
                    job(*s);
            },
            Qt::QueuedConnection);
    }
};

rg_run_journal::rg_run_journal(const QString& folder, QObject* parent)
    : QObject(parent), worker_(std::make_unique<worker>())
{
    worker_->gate = std::make_shared<answer_gate>(this);
    worker_->thread = new QThread;
    worker_->thread->setObjectName(QStringLiteral("run journal"));
    worker_->store = new journal_store(QDir::cleanPath(folder), worker_->gate);
    worker_->store->moveToThread(worker_->thread);
    // The store goes with its thread, also when the destructor stops waiting.
    connect(worker_->thread, &QThread::finished, worker_->store, &QObject::deleteLater);
    worker_->thread->start();
    worker_->run([](journal_store& store) { store.open(); });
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
    qCWarning(lc_search) << "run journal: closed with writes still waiting for the database";
    store->abandoned = true;
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    if (thread->isFinished())
        delete thread;
}

qint64 rg_run_journal::begin_run(const rg_journal_run& run, std::function<void(qint64 id)> started)
{
    const qint64 ticket = --last_ticket_;
    // The journal's thread takes its jobs in order: the run is written
    // before anything recorded under its ticket.
    worker_->run([run, ticket, started = std::move(started)](journal_store& store) {
        const qint64 id = store.begin_run(run);
        store.note_ticket(ticket, id);
        if (id > 0 && started)
            store.gate().post([started, id] { started(id); });
    });
    return ticket;
}

void rg_run_journal::record_period(const rg_journal_period& period)
{
    worker_->run([period](journal_store& store) {
        rg_journal_period written = period;
        written.run_id = store.run_id_of(period.run_id);
        if (written.run_id > 0)
            store.record_period(written);
    });
}

void rg_run_journal::end_run(qint64 run_id, rg_run_end end)
{
    worker_->run([run_id, end](journal_store& store) {
        if (const qint64 id = store.run_id_of(run_id); id > 0)
            store.end_run(id, end);
    });
}

void rg_run_journal::read_runs(std::function<void(const QList<rg_journal_run>&)> answer)
{
    worker_->run([answer = std::move(answer)](journal_store& store) {
        QList<rg_journal_run> runs = store.read_runs();
        if (answer)
            store.gate().post([answer, runs = std::move(runs)] { answer(runs); });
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

namespace {

std::optional<std::pair<int, int>> year_and_month(const QString& date_text)
{
    const qsizetype year_end = date_text.indexOf(u'年');
    const qsizetype month_end = date_text.indexOf(u'月', year_end + 1);
    if (year_end < 0 || month_end < 0)
        return std::nullopt;
    bool year_ok = false;
    bool month_ok = false;
    const int year = QStringView(date_text).left(year_end).toInt(&year_ok);
    const int month =
        QStringView(date_text).mid(year_end + 1, month_end - year_end - 1).toInt(&month_ok);
    if (!year_ok || !month_ok)
        return std::nullopt;
    return std::pair{year, month};
}

} // namespace

QList<rg_month_total> month_totals(const QList<rg_journal_period>& periods)
{
    std::map<std::pair<int, int>, rg_month_total> months;
    for (const rg_journal_period& period : periods) {
        const auto month = year_and_month(split_period(period.period_text).start_date_text);
        if (!month)
            continue;
        rg_month_total& total = months[*month];
        total.year = month->first;
        total.month = month->second;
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
