#include "ledger/MacLedger.h"

#include "ledger/MacLedgerSql.h"
#include "mac/DataPaths.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUrl>
#include <QVariant>

#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

namespace {

// No ledger wait is without end: how long each may last is the settings'
// (see LedgerWaits), taken at every Open.
constexpr int kWriteAttempts = 5;
// A server that ended a statement at its time-out answers at once; one that
// has not answered this long after it is not answering at all.
constexpr int kAnswerGraceMs = 2000;
// After a Cancel, how long the server is given to end the statement before
// this station stops listening to it.
constexpr int kCancelGraceMs = 500;
// How long a ledger file without tables is given for the station that made
// it to make them, before it counts as emptied.
constexpr int kNewFileGraceMs = 1500;
// Taken addresses read per query while looking for free ones.
constexpr int kWalkBatch = 256;
// Entries read per query while walking the ledger for a report: few enough
// to keep a walk's memory small, enough that the queries cost little.
constexpr int kListPage = 4096;

constexpr int kSchemaVersion = 4;

// Every table the program keeps; version n's statements bring version n-1 to n.
// The types read the same in SQLite and PostgreSQL.
const char *const kVersion1[] = {
    "CREATE TABLE mac_ranges (first_mac BIGINT NOT NULL, last_mac BIGINT NOT NULL, low_water BIGINT NOT NULL,"
    " applied_at TEXT NOT NULL, applied_by TEXT NOT NULL, PRIMARY KEY (first_mac, last_mac))",
    "CREATE TABLE macs (mac BIGINT NOT NULL PRIMARY KEY,"
    " status TEXT NOT NULL CHECK (status IN ('reserved', 'written', 'uncertain', 'released')),"
    " station TEXT NOT NULL, port TEXT NOT NULL, reservation BIGINT NOT NULL,"
    " reserved_at TEXT NOT NULL, settled_at TEXT)",
    "CREATE INDEX macs_status ON macs (status)",
};
// The station's unit number of each address (see LedgerEntry::unit); NULL
// where it is not known, as in every row from before.
const char *const kVersion2[] = {
    "ALTER TABLE macs ADD COLUMN unit INTEGER",
};
// Leases: blocks of addresses the shared ledger holds for one running
// process of a station, which hands them to its units from a journal of its
// own. A leased address is a reserved row carrying the lease's number; NULL
// in every other row.
const char *const kVersion3[] = {
    "CREATE TABLE leases (lease BIGINT NOT NULL PRIMARY KEY, station TEXT NOT NULL, holder TEXT NOT NULL,"
    " first_mac BIGINT NOT NULL, last_mac BIGINT NOT NULL, taken_at TEXT NOT NULL, renewed_at TEXT NOT NULL,"
    " ended_at TEXT)",
    "ALTER TABLE macs ADD COLUMN lease BIGINT",
    "CREATE INDEX macs_lease ON macs (lease)",
};
// PostgreSQL numbers reservations and leases from sequences, so that
// stations reserving in different ranges never wait for one another; the
// numbers go on past the highest in use. SQLite's immediate transaction
// already lets one writer count at a time.
const char *const kVersion3Postgres[] = {
    "CREATE SEQUENCE macs_reservation_seq",
    "SELECT setval('macs_reservation_seq', (SELECT COALESCE(MAX(reservation), 0) + 1 FROM macs), false)",
    "CREATE SEQUENCE leases_lease_seq",
};
// Per-unit values (serial numbers, list lines) are kept in macs as addresses
// are, under keys above every MAC address: a pool's number (value_pools, one
// per counter or list) and the value's place in it. unit_history keeps one
// record per unit attempt; unit_history_keys finds it by each MAC, value or
// code it holds.
const char *const kVersion4[] = {
    "CREATE TABLE value_pools (pool INTEGER NOT NULL PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
    " created_at TEXT NOT NULL, created_by TEXT NOT NULL)",
    "CREATE TABLE unit_history (id BIGINT NOT NULL PRIMARY KEY, identity TEXT NOT NULL, station TEXT NOT NULL,"
    " port TEXT NOT NULL, unit INTEGER, operator TEXT NOT NULL, job TEXT NOT NULL, at TEXT NOT NULL,"
    " verdict TEXT NOT NULL, reason TEXT NOT NULL, macs TEXT NOT NULL, unit_values TEXT NOT NULL,"
    " written_sha256 TEXT NOT NULL, read_sha256 TEXT NOT NULL)",
    "CREATE TABLE unit_history_keys (key TEXT NOT NULL, id BIGINT NOT NULL, PRIMARY KEY (key, id))",
};
const char *const kVersion4Postgres[] = {
    "CREATE SEQUENCE unit_history_seq",
};
const char *const kReservationIndex = "CREATE INDEX macs_reservation ON macs (reservation)";
struct Migration
{
    const char *const *statements;
    int count;
};
const Migration kMigrations[] = {{kVersion1, int(sizeof kVersion1 / sizeof *kVersion1)},
                                  {kVersion2, int(sizeof kVersion2 / sizeof *kVersion2)},
                                  {kVersion3, int(sizeof kVersion3 / sizeof *kVersion3)},
                                  {kVersion4, int(sizeof kVersion4 / sizeof *kVersion4)}};
static_assert(sizeof kMigrations / sizeof *kMigrations == kSchemaVersion, "one migration per schema version");

// PostgreSQL: the codes of a transaction the server broke off and that may
// simply be tried again.
// A lock waited for past its time-out (55P03) is tried again too: under a
// busy line the queue for it may be long, and a station frozen inside its
// transaction has its session ended by the server meanwhile.
const QStringList kRetryCodes{QStringLiteral("40001"), QStringLiteral("40P01"), QStringLiteral("23505"),
                              QStringLiteral("55P03")};

// A key for the lock that keeps two stations from creating the tables at once.
constexpr qint64 kSchemaLockKey = 0x66757365'6d61726bLL;

const char *const kStatusNames[] = {"reserved", "written", "uncertain", "released"};

std::atomic<int> g_connectionNumber{0};

// The tables a ledger's database holds.
QString TablesQuery(bool sqlite)
{
    return sqlite ? QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'")
                  : QStringLiteral("SELECT table_name FROM information_schema.tables WHERE table_schema = "
                                   "current_schema()");
}

// A unit number as the ledger keeps it: NULL where not known.
QVariant Unit(int unit)
{
    return unit > 0 ? QVariant(unit) : QVariant(QMetaType(QMetaType::Int));
}

// The database's own words; Qt's generic half ("Unable to fetch row") adds nothing.
QString Reason(const QSqlError &error)
{
    const QString own = error.databaseText().simplified();
    return own.isEmpty() ? error.text().simplified() : own;
}

// SQLite's and PostgreSQL's codes for a wait that ran out, a lost server or
// a statement cut short; what the program says of each is CauseOf's.
const QString kSqliteBusy = QString::number(SQLITE_BUSY);
const QString kSqliteLocked = QString::number(SQLITE_LOCKED);
const QString kLockNotAvailable = QStringLiteral("55P03");
const QString kQueryCanceled = QStringLiteral("57014");
const QString kIdleInTransaction = QStringLiteral("25P03");

// A wait's length for a message: seconds, or below one, milliseconds.
QString Span(qint64 ms)
{
    return ms < 1000 ? QStringLiteral("%1 ms").arg(ms) : QStringLiteral("%1 s").arg((ms + 500) / 1000);
}

} // namespace

// What another thread reaches while the ledger's own waits: the handle that
// Cancel interrupts, and for PostgreSQL a thread of its own that watches the
// statement under way, so that a server that stopped answering (frozen,
// its machine asleep, its network cut, where the kernel still keeps the
// connection up) and a Cancel it cannot hear end the wait all the same: the
// connection is cut, and the statement fails at once.
struct MacLedger::Watch
{
    using Clock = std::chrono::steady_clock;

    ~Watch() { Stop(); }

    std::atomic<bool> cancelled{false};
    std::mutex lock;
    std::condition_variable changed;
    sqlite3 *sqlite = nullptr; // under lock
    // PostgreSQL, set before the thread starts and kept until it ended:
    // the connection's cancel key and address (read on the ledger's thread,
    // never while it uses the connection), and its socket.
    std::shared_ptr<PGcancel> cancel;
    int socket = -1;
    std::thread thread;
    // Cancel requests on their way to the server, each on a thread of its
    // own: the server's address may not answer at all (a cut network), and
    // neither the watch nor the ledger waits for that.
    std::shared_ptr<std::atomic<int>> inFlight = std::make_shared<std::atomic<int>>(0);
    // Under lock: the statement under way, and what became of it.
    bool ending = false;
    bool armed = false;
    Clock::time_point due;          // past this, the server is not answering
    bool cancelAsked = false;       // a Cancel the thread has yet to pass on
    Clock::time_point cancelledAt;  // when the statement under way was cancelled
    bool cancelledArmed = false;
    bool cut = false;               // the connection was cut
    bool gaveUp = false;            // ... for a server that did not answer in time
    // SQLite's busy wait, on the ledger's thread alone.
    int busyTimeoutMs = 5000;
    QElapsedTimer busySince;
    std::minstd_rand random{std::random_device{}()};

    // Another station's transaction on the file: waited for in short sleeps
    // of random length, shorter the longer this one has waited, so that of
    // many stations each gets the file in its turn rather than those that
    // happen to ask at the right moment; until the time-out or a Cancel.
    static int Busy(void *self, int count)
    {
        Watch &watch = *static_cast<Watch *>(self);
        if (count == 0)
            watch.busySince.start();
        const qint64 waited = watch.busySince.elapsed();
        if (watch.cancelled.load() || waited >= watch.busyTimeoutMs)
            return 0;
        const int longest = waited > 1000 ? 2 : waited > 100 ? 5 : 10;
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(500, longest * 1000)(watch.random)));
        return 1;
    }

    void Start(PGconn *opened)
    {
        cancel.reset(PQgetCancel(opened), PQfreeCancel);
        socket = PQsocket(opened);
        ending = false;
        cut = false;
        gaveUp = false;
        thread = std::thread([this] { Serve(); });
    }

    void Stop()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            ending = true;
            sqlite = nullptr;
        }
        changed.notify_all();
        if (thread.joinable())
            thread.join();
        cancel.reset();
        socket = -1;
    }

    // A statement starts that may take limitMs; within a watched stretch
    // (an open), the sooner of the two ends counts. Gives what was watched
    // before, for Disarm.
    std::pair<bool, Clock::time_point> Arm(int limitMs)
    {
        std::pair<bool, Clock::time_point> before;
        {
            std::lock_guard<std::mutex> guard(lock);
            before = {armed, due};
            const Clock::time_point end = Clock::now() + std::chrono::milliseconds(limitMs);
            due = armed ? std::min(due, end) : end;
            armed = true;
            gaveUp = false;
        }
        changed.notify_all();
        return before;
    }

    void Disarm(const std::pair<bool, Clock::time_point> &before)
    {
        std::lock_guard<std::mutex> guard(lock);
        armed = before.first;
        due = before.second;
        if (!armed)
            cancelledArmed = false;
    }

    bool GaveUp()
    {
        std::lock_guard<std::mutex> guard(lock);
        return gaveUp;
    }

    // The flag is set before the lock is taken, and a statement is armed
    // before it looks at the flag: either the statement sees the flag, or
    // this sees the statement and has the server cancel it.
    void Cancel()
    {
        cancelled = true;
        {
            std::lock_guard<std::mutex> guard(lock);
            // Safe from any thread while the connection is open, which the
            // lock keeps it.
            if (sqlite)
                sqlite3_interrupt(sqlite);
            if (armed)
                cancelAsked = true;
        }
        changed.notify_all();
    }

    // Statements run again. False when a cancel request may still reach the
    // server and end a later statement of this connection: it is to be
    // opened afresh.
    bool Resume()
    {
        const Clock::time_point given = Clock::now() + std::chrono::milliseconds(kCancelGraceMs);
        std::unique_lock<std::mutex> guard(lock);
        while (inFlight->load() > 0 && !cut && Clock::now() < given)
            changed.wait_for(guard, std::chrono::milliseconds(10));
        cancelAsked = false;
        cancelledArmed = false;
        cancelled = false;
        return inFlight->load() == 0 || cut;
    }

private:
    void Serve()
    {
        std::unique_lock<std::mutex> guard(lock);
        while (!ending) {
            if (cancelAsked) {
                cancelAsked = false;
                if (armed) {
                    cancelledArmed = true;
                    cancelledAt = Clock::now();
                }
                if (cancel) {
                    ++*inFlight;
                    std::thread([request = cancel, inFlight = inFlight] {
                        char error[256];
                        PQcancel(request.get(), error, int(sizeof error));
                        --*inFlight;
                    }).detach();
                }
                continue;
            }
            const Clock::time_point now = Clock::now();
            if (armed && !cut) {
                const bool late = now >= due;
                if (late || (cancelledArmed && now >= cancelledAt + std::chrono::milliseconds(kCancelGraceMs))) {
                    // The statement's recv returns at once, and the
                    // connection is opened afresh by the next operation.
                    gaveUp = late && !cancelledArmed;
                    cut = true;
                    ::shutdown(socket, SHUT_RDWR);
                    continue;
                }
                Clock::time_point wake = due;
                if (cancelledArmed)
                    wake = std::min(wake, cancelledAt + std::chrono::milliseconds(kCancelGraceMs));
                changed.wait_until(guard, wake);
            } else {
                changed.wait(guard);
            }
        }
    }
};

// A statement watched for as long as it runs.
class MacLedger::Armed
{
public:
    Armed(Watch &watch, int limitMs) : m_watch(watch), m_before(m_watch.Arm(limitMs)) {}
    ~Armed() { m_watch.Disarm(m_before); }
    Armed(const Armed &) = delete;
    Armed &operator=(const Armed &) = delete;

private:
    Watch &m_watch;
    const std::pair<bool, Watch::Clock::time_point> m_before;
};

QString MacStatusName(MacStatus status)
{
    return QString::fromLatin1(kStatusNames[int(status)]);
}

bool MacStatusFromName(const QString &name, MacStatus &status)
{
    for (int i = 0; i < 4; ++i) {
        if (name == QLatin1String(kStatusNames[i])) {
            status = MacStatus(i);
            return true;
        }
    }
    return false;
}

MacLedger::MacLedger(LedgerSpec spec, QString station)
    : m_spec(std::move(spec)), m_station(std::move(station)),
      m_connection(QStringLiteral("fusemark-ledger-%1").arg(++g_connectionNumber)), m_waits(CurrentLedgerWaits()),
      m_watch(std::make_unique<Watch>())
{
}

MacLedger::~MacLedger()
{
    Close();
}

void MacLedger::SetPassword(const QString &password)
{
    Close();
    if (m_journal && m_hooks.password)
        m_hooks.password(password);
    else
        m_spec.password = password;
}

bool MacLedger::IsOpen() const
{
    return m_db.isValid() && m_db.isOpen();
}

void MacLedger::Close()
{
    m_prepared.clear();
    m_unprepared.clear();
    // Before the connection goes: nothing reaches it from another thread after.
    m_watch->Stop();
    if (m_db.isValid()) {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

bool MacLedger::Fail(const char *what, const QString &detail)
{
    // Without a data folder the default ledger has no path to show.
    const QString name = m_spec.kind == LedgerSpec::Sqlite && m_spec.path.isEmpty()
                             ? QStringLiteral("mac-ledger.sqlite (the default one, in the user's data folder)")
                             : m_spec.Display();
    QString text = QStringLiteral("MAC ledger %1: %2").arg(name, QLatin1String(what));
    // The driver's reason may echo what it was given.
    const QString cause = UnlessItHolds(detail.trimmed(), m_spec.password);
    if (!cause.isEmpty())
        text += QStringLiteral(": ") + cause;
    m_error = text;
    return false;
}

bool MacLedger::Exec(QSqlQuery &query, const char *what)
{
    // A statement that could not be prepared fails with the prepare's own reason.
    const bool unprepared = std::any_of(m_unprepared.cbegin(), m_unprepared.cend(),
                                        [&](const std::unique_ptr<QSqlQuery> &failed) { return failed.get() == &query; });
    if (!unprepared) {
        // Stopped: nothing more of the operation goes to the database.
        const Armed armed(*m_watch, m_waits.statementTimeoutMs + kAnswerGraceMs);
        if (m_watch->cancelled.load()) {
            m_retryable = false;
            m_broken = true;
            return Failed(what, QSqlError());
        }
        if (query.exec())
            return true;
    }
    const QSqlError error = query.lastError();
    m_broken = true;
    return Failed(what, error);
}

bool MacLedger::Failed(const char *what, const QSqlError &error)
{
    const QString cause = CauseOf(error);
    // A lock waited for past its time is asked for again while a frozen
    // holder's session may still be ended (see InWriteTransaction); a stop
    // or a server that no longer answers is not.
    m_retryable = m_spec.kind == LedgerSpec::Postgres && !m_stopped && kRetryCodes.contains(error.nativeErrorCode());
    return Fail(what, cause);
}

QString MacLedger::CauseOf(const QSqlError &error)
{
    m_stopped = m_watch->cancelled.load();
    m_lockWait = false;
    if (m_stopped)
        return QStringLiteral("stopped while it waited for the ledger (Stop or Ctrl-C); nothing of it was kept");
    const QString code = error.nativeErrorCode();
    const QString reason = Reason(error);
    if (m_spec.kind == LedgerSpec::Sqlite) {
        if (code == kSqliteBusy || code == kSqliteLocked)
            return QStringLiteral("another program holds the file locked for more than %1 (a station frozen "
                                  "inside its transaction, or a long report or import): try again, or find the "
                                  "program that holds it (fuser on the file)")
                .arg(Span(m_waits.busyTimeoutMs));
        return reason;
    }
    if (m_watch->GaveUp())
        return QStringLiteral("the server did not answer within %1 (the server or its machine is frozen, or the "
                              "network to it is cut off): try again once it answers")
            .arg(Span(m_waits.statementTimeoutMs + kAnswerGraceMs));
    if (code == kLockNotAvailable) {
        m_lockWait = true;
        return QStringLiteral("another station holds the ledger's lock for more than %1 (a station frozen inside "
                              "its transaction, or a long report): try again, or find the station in "
                              "pg_stat_activity")
            .arg(Span(std::max<qint64>(m_waits.lockTimeoutMs, m_waited.isValid() ? m_waited.elapsed() : 0)));
    }
    if (code == kQueryCanceled)
        return QStringLiteral("the server did not finish a statement within %1 (it is overloaded, or a long "
                              "report holds what this station needs): try again")
            .arg(Span(m_waits.statementTimeoutMs));
    if (code == kIdleInTransaction || reason.contains(QLatin1String("idle-in-transaction")))
        return QStringLiteral("the server ended this station's session: its transaction stood still for more than "
                              "%1 (this program was frozen, or its machine asleep): try again")
            .arg(Span(m_waits.idleInTransactionTimeoutMs));
    if (code.startsWith(QLatin1String("57P")))
        return QStringLiteral("the server is shutting down or starting, or an administrator ended this station's "
                              "session: try again once it is back");
    if (code.startsWith(QLatin1String("08")) || reason.contains(QLatin1String("server closed the connection"))
        || reason.contains(QLatin1String("no connection to the server"))
        || reason.contains(QLatin1String("could not receive data"))
        || reason.contains(QLatin1String("could not send data"))
        || reason.contains(QLatin1String("connection to server was lost")))
        return QStringLiteral("the connection to the server was lost (the server restarted, or the network to it "
                              "failed): try again once it can be reached");
    return reason;
}

void MacLedger::Cancel()
{
    m_watch->Cancel();
}

void MacLedger::Resume()
{
    if (!m_watch->Resume())
        Close();
}

bool MacLedger::SqliteHandle()
{
    const QVariant handle = m_db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return Fail("cannot be set up", QStringLiteral("Qt's SQLite driver gave no handle to its database"));
    sqlite3 *const database = *static_cast<sqlite3 *const *>(handle.constData());
    m_watch->busyTimeoutMs = m_waits.busyTimeoutMs;
    sqlite3_busy_handler(database, &Watch::Busy, m_watch.get());
    const std::lock_guard<std::mutex> guard(m_watch->lock);
    m_watch->sqlite = database;
    return true;
}

bool MacLedger::PostgresHandle()
{
    const QVariant handle = m_db.driver()->handle();
    // Qt names the type after libpq's struct.
    if (!handle.isValid() || (qstrcmp(handle.typeName(), "PGconn*") != 0 && qstrcmp(handle.typeName(), "pg_conn*") != 0))
        return Fail("cannot be set up", QStringLiteral("Qt's PostgreSQL driver gave no handle to its connection"));
    m_watch->Start(*static_cast<PGconn *const *>(handle.constData()));
    return true;
}

QSqlQuery &MacLedger::Prepared(const char *sql)
{
    std::unique_ptr<QSqlQuery> &query = m_prepared[sql];
    if (!query) {
        query = std::make_unique<QSqlQuery>(m_db);
        // Prepared once, executed for every unit.
        query->setForwardOnly(true);
        if (!query->prepare(QString::fromLatin1(sql))) {
            // Not kept: a statement the server could not prepare at this
            // moment (a lock wait it broke up, a transaction that had
            // failed) would fail every unit after. It fails at its exec with
            // the server's reason and is prepared afresh at its next use.
            m_unprepared.push_back(std::move(query));
            m_prepared.erase(sql);
            return *m_unprepared.back();
        }
    }
    return *query;
}

bool MacLedger::Open()
{
    if (m_shared == Shared::Refused) {
        m_error = m_sharedError;
        return false;
    }
    if (m_watch->cancelled.load())
        return Failed("cannot be opened", QSqlError());
    Close();
    m_error.clear();
    m_created = false;
    m_passwordRefused = false;
    m_waits = CurrentLedgerWaits();
    m_db = AddLedgerConnection(m_spec, m_connection);
    if (!m_db.isValid()) {
        Close();
        ++m_openFailures;
        return Fail("Qt's database driver for it is not installed",
                    m_spec.kind == LedgerSpec::Sqlite ? QStringLiteral("install libqt6sql6-sqlite")
                                                      : QStringLiteral("install libqt6sql6-psql"));
    }
    const bool sqlite = m_spec.kind == LedgerSpec::Sqlite;
    bool opened = false;
    {
        // libpq bounds the connect itself; the watch, from the connection
        // on, what follows it.
        const Armed armed(*m_watch, m_waits.connectTimeoutS * 1000 + m_waits.statementTimeoutMs + kAnswerGraceMs);
        opened = m_readOnly ? (sqlite ? OpenSqliteForReading() : OpenPostgres()) && CheckReadable()
                            : (sqlite ? OpenSqlite() : OpenPostgres()) && Migrate();
    }
    // A journal is asked for once as its shared ledger: a server that wants
    // a password the station does not have is told now, as it would be
    // without leases.
    if (opened && m_journal && !m_journalLocal)
        opened = SharedAnswers();
    if (!opened) {
        Close();
        ++m_openFailures;
    }
    return opened;
}

namespace {

// A link planted at the ledger's name in the data folder, or at one of the
// journals SQLite keeps beside it by their names, even when only reading.
bool RefuseSqliteLinks(const QString &path, QString &error)
{
    for (const char *companion : {"", "-wal", "-shm", "-journal"}) {
        if (!RefuseLinkInDataFolder(path + QLatin1String(companion), error))
            return false;
    }
    return true;
}

} // namespace

bool MacLedger::OpenSqlite()
{
    if (m_spec.path.isEmpty()) {
        QString reason;
        UserDataFolder(&reason);
        return Fail("cannot be created", reason + QStringLiteral(" Name a ledger file."));
    }
    QString planted;
    if (!RefuseSqliteLinks(m_spec.path, planted))
        return Fail("cannot be opened", planted);
    const QFileInfo file(m_spec.path);
    const QFileInfo folder(file.absolutePath());
    if (file.exists() && !file.isFile())
        return Fail("cannot be opened", QStringLiteral("it is a folder or a device, not a file"));
    if (!folder.isDir())
        return Fail("cannot be created", MissingFolderReason(folder.filePath()));
    m_fileExisted = file.exists();
    m_created = !m_fileExisted;
    MakePrivateFile(m_spec.path);
    if (!m_db.open())
        return Fail("cannot be opened", Reason(m_db.lastError()));
    if (!SqliteHandle())
        return false;
    // The write-ahead log lets readers go on while one station writes; with
    // synchronous FULL every commit is on the disk before it returns, so a
    // reservation survives a crash or a power cut that follows it.
    QSqlQuery pragma(m_db);
    // Making a new file write-ahead takes it for a moment alone, and SQLite
    // does not wait for that by itself: a station that opens the file while
    // another one makes it waits as it would for a transaction.
    QElapsedTimer waited;
    waited.start();
    bool walOn = false;
    while (!(walOn = pragma.exec(QStringLiteral("PRAGMA journal_mode=WAL")))
           && Reason(pragma.lastError()).contains(QLatin1String("database is locked"))
           && !waited.hasExpired(m_waits.busyTimeoutMs) && !m_watch->cancelled.load())
        QThread::msleep(5);
    if (!walOn) {
        const QString reason = Reason(pragma.lastError());
        if (reason.contains(QLatin1String("not a database")))
            return Fail("is not a MAC ledger", QStringLiteral("the file is not an SQLite database"));
        if (reason.contains(QLatin1String("unable to open")) || reason.contains(QLatin1String("readonly")))
            return Fail("cannot be opened for writing",
                        QStringLiteral("the file or its folder is read-only, or its file system cannot hold a "
                                       "database (%1)").arg(reason));
        return Fail("cannot be read", reason);
    }
    if (!pragma.exec(QStringLiteral("PRAGMA synchronous=FULL")))
        return Fail("cannot be set up", Reason(pragma.lastError()));
    // A damaged file could answer that an address is free when it is not.
    if (m_fileExisted) {
        if (!pragma.exec(QStringLiteral("PRAGMA quick_check")) || !pragma.next())
            return Fail("cannot be checked", Reason(pragma.lastError()));
        const QString verdict = pragma.value(0).toString();
        pragma.finish();
        if (verdict != QLatin1String("ok"))
            return Fail("is damaged", QStringLiteral("SQLite's check of the file says: %1; restore it from a backup")
                                          .arg(verdict.left(200)));
    }
    return true;
}

QString MacLedger::MissingFolderReason(const QString &folder) const
{
    // The program's own folder is made as needed, and what keeps it from
    // being made is the reason; a folder the operator named must exist, so
    // that a typing error does not start an empty ledger somewhere else.
    QString reason;
    if (InUserDataFolder(m_spec.path) && !MakePrivateFolder(folder, &reason))
        return reason;
    return QStringLiteral("the folder %1 does not exist").arg(QDir::toNativeSeparators(folder));
}

bool MacLedger::OpenSqliteForReading()
{
    if (m_spec.path.isEmpty())
        return OpenSqlite(); // says why there is no default file
    QString planted;
    if (!RefuseSqliteLinks(m_spec.path, planted))
        return Fail("cannot be opened", planted);
    const QFileInfo file(m_spec.path);
    if (!file.exists())
        return Fail("cannot be read", QStringLiteral("there is no such file; no address has been handed out "
                                                     "through it"));
    if (!file.isFile())
        return Fail("cannot be opened", QStringLiteral("it is a folder or a device, not a file"));
    m_db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    QString reason;
    if (m_db.open()) {
        if (!SqliteHandle())
            return false;
        QSqlQuery probe(m_db);
        if (probe.exec(TablesQuery(true)))
            return true;
        reason = Reason(probe.lastError());
    } else {
        reason = Reason(m_db.lastError());
    }
    // A write-ahead ledger in a folder this user cannot write: SQLite
    // cannot make the shared index beside it that readers use. With no log
    // waiting to be copied in, the file alone holds the whole ledger, and
    // is read as it lies.
    m_watch->Stop();
    m_db.close();
    const QFileInfo log(m_spec.path + QStringLiteral("-wal"));
    if (log.exists() && log.size() > 0)
        return Fail("cannot be read", QStringLiteral("%1; its write-ahead log %2 holds work not yet in the file, and "
                                                     "only a user who may write its folder can take it in")
                                          .arg(reason, QDir::toNativeSeparators(log.filePath())));
    QUrl url = QUrl::fromLocalFile(m_spec.path);
    url.setQuery(QStringLiteral("immutable=1"));
    m_db.setDatabaseName(url.toString(QUrl::FullyEncoded));
    m_db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"));
    if (!m_db.open())
        return Fail("cannot be read", Reason(m_db.lastError()));
    return SqliteHandle();
}

bool MacLedger::CheckReadable()
{
    const bool sqlite = m_spec.kind == LedgerSpec::Sqlite;
    QSqlQuery query(m_db);
    if (!query.exec(TablesQuery(sqlite)))
        return Fail("cannot be read", Reason(query.lastError()));
    QStringList tables;
    while (query.next())
        tables << query.value(0).toString();
    query.finish();
    if (!tables.contains(QLatin1String("ledger_schema"))) {
        if (tables.isEmpty())
            return Fail("is not a MAC ledger", QStringLiteral("it holds no ledger (it is empty)"));
        return Fail("is not a MAC ledger", QStringLiteral("the database holds other tables (%1)")
                                               .arg(tables.mid(0, 5).join(QStringLiteral(", "))));
    }
    if (!query.exec(QStringLiteral("SELECT version FROM ledger_schema")) || !query.next())
        return Fail("has no schema version", Reason(query.lastError()));
    const int version = query.value(0).toInt();
    query.finish();
    if (version > kSchemaVersion)
        return Fail("was made by a newer Fusemark",
                    QStringLiteral("its tables are version %1, this program knows up to %2").arg(version).arg(kSchemaVersion));
    if (version < 1 || !tables.contains(QLatin1String("macs")))
        return Fail("cannot be read", QStringLiteral("its tables are still being made"));
    // An older ledger that this station may only read is read as it is:
    // its addresses have no unit numbers.
    m_unitColumn = version >= 2;
    m_leaseTables = version >= 3;
    m_valueTables = version >= 4;
    return true;
}

bool MacLedger::OpenPostgres()
{
    // libpq takes the last value of a key, so the URI's own options win.
    // The keepalives find a silent server within about the network's
    // time-out: the first probe after half of it, then three more.
    const int network = m_waits.networkTimeoutMs;
    QStringList options{
        QStringLiteral("connect_timeout=%1").arg(m_waits.connectTimeoutS),
        QStringLiteral("keepalives=1"),
        QStringLiteral("keepalives_idle=%1").arg(std::max(1, network / 2000)),
        QStringLiteral("keepalives_interval=%1").arg(std::max(1, network / 5000)),
        QStringLiteral("keepalives_count=3"),
        QStringLiteral("tcp_user_timeout=%1").arg(network),
        QStringLiteral("application_name=fusemark"),
        QStringLiteral("options='-c lock_timeout=%1 -c statement_timeout=%2 -c idle_in_transaction_session_timeout=%3'")
            .arg(m_waits.lockTimeoutMs)
            .arg(m_waits.statementTimeoutMs)
            .arg(m_waits.idleInTransactionTimeoutMs),
    };
    options += m_spec.options;
    m_db.setConnectOptions(options.join(QLatin1Char(';')));
    if (m_db.open())
        return PostgresHandle();
    const QString reason = Reason(m_db.lastError());
    if (reason.contains(QLatin1String("timeout expired"))) {
        // The URI's own time-out, where it gives one, is the one libpq kept.
        int waited = m_waits.connectTimeoutS;
        for (const QString &option : m_spec.options)
            if (option.startsWith(QLatin1String("connect_timeout=")))
                waited = option.mid(16).toInt();
        return Fail("cannot connect", QStringLiteral("the server did not answer within %1 s (it is down, or the "
                                                     "network to it is cut off): try again once it answers")
                                          .arg(waited));
    }
    m_passwordRefused = reason.contains(QLatin1String("password authentication failed"))
                        || reason.contains(QLatin1String("no password supplied"));
    if (m_passwordRefused)
        return Fail("the server refused the user or password (give the password in PGPASSWORD or ~/.pgpass)",
                    reason);
    return Fail("cannot connect", reason);
}

bool MacLedger::Begin()
{
    const Armed armed(*m_watch, m_waits.statementTimeoutMs + kAnswerGraceMs);
    if (m_watch->cancelled.load()) {
        m_broken = true;
        return Failed("cannot start a transaction", QSqlError());
    }
    if (m_spec.kind == LedgerSpec::Sqlite) {
        // Immediate: the write lock is taken now, so two stations never
        // both read the same free address and then both try to take it.
        QSqlQuery begin(m_db);
        if (begin.exec(QStringLiteral("BEGIN IMMEDIATE")))
            return true;
        m_broken = true;
        return Failed("cannot start a transaction", begin.lastError());
    }
    if (!m_db.transaction()) {
        m_broken = true;
        return Failed("cannot start a transaction", m_db.lastError());
    }
    // No lock for the whole ledger: a reservation or a lease locks its
    // range's row (RegisterRange), and the addresses' key refuses the
    // loser of any race past that, which is then tried again.
    return true;
}

bool MacLedger::Commit()
{
    QSqlError error;
    {
        const Armed armed(*m_watch, m_waits.statementTimeoutMs + kAnswerGraceMs);
        if (m_db.commit())
            return true;
        error = m_db.lastError();
    }
    m_broken = true;
    Failed("cannot commit", error);
    Rollback();
    return false;
}

void MacLedger::Rollback()
{
    const Armed armed(*m_watch, m_waits.statementTimeoutMs + kAnswerGraceMs);
    if (IsOpen())
        m_db.rollback();
}

template <typename Body>
bool MacLedger::InWriteTransaction(const char *what, Body body)
{
    if (m_shared != Shared::No)
        return InSavepoint(what, body);
    m_waited.start();
    // A lock waited for past its time is asked for again only while the
    // server may yet end a frozen holder's session (its idle time-out has
    // not passed since this station first asked): past that the holder is
    // busy, not frozen, and the operator is told.
    const auto again = [&](int attempt) {
        return m_retryable
               && !(m_lockWait
                    && (attempt == kWriteAttempts || m_waited.elapsed() >= m_waits.idleInTransactionTimeoutMs));
    };
    for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
        m_retryable = false;
        m_broken = false;
        if (!Ensure())
            return false;
        if (!Begin()) {
            if (again(attempt) && attempt < kWriteAttempts)
                continue;
            Close();
            return false;
        }
        if (body() && Commit())
            return true;
        Rollback();
        if (again(attempt))
            continue;
        // A connection that failed mid-transaction is opened afresh next time.
        if (m_broken)
            Close();
        return false;
    }
    return Fail(what, QStringLiteral("the server broke the transaction off %1 times").arg(kWriteAttempts));
}

bool MacLedger::InWrite(const char *what, const std::function<bool()> &body)
{
    return InWriteTransaction(what, body);
}

bool MacLedger::Savepoint(const char *statement)
{
    QSqlQuery query(m_db);
    const Armed armed(*m_watch, m_waits.statementTimeoutMs + kAnswerGraceMs);
    if (query.exec(QString::fromLatin1(statement)))
        return true;
    m_broken = true;
    return Failed("cannot keep one unit's work apart from another's", query.lastError());
}

template <typename Body>
bool MacLedger::InSavepoint(const char *what, Body body)
{
    if (m_shared == Shared::Refused) {
        m_error = m_sharedError;
        return false;
    }
    // Once the shared transaction has failed nothing in it counts: the
    // calls run again, each alone.
    if (m_shared == Shared::Failed)
        return Fail(what, QStringLiteral("the shared transaction failed"));
    m_retryable = false;
    m_broken = false;
    if (!Savepoint("SAVEPOINT unit_work")) {
        m_shared = Shared::Failed;
        return false;
    }
    if (body()) {
        if (!Savepoint("RELEASE SAVEPOINT unit_work"))
            m_shared = Shared::Failed;
        return m_shared == Shared::Open;
    }
    // This call's work is undone; the others' stays. A server that asks
    // for the transaction again asks for all of it.
    const QString error = m_error;
    const bool retryable = m_retryable;
    m_sharedBroken = m_sharedBroken || m_broken;
    if (retryable || !Savepoint("ROLLBACK TO SAVEPOINT unit_work") || !Savepoint("RELEASE SAVEPOINT unit_work"))
        m_shared = Shared::Failed;
    m_error = error;
    return false;
}

void MacLedger::Together(const std::vector<std::function<void()>> &calls)
{
    if (calls.size() < 2) {
        for (const std::function<void()> &call : calls)
            call();
        return;
    }
    m_broken = false;
    m_retryable = false;
    m_stopped = false;
    m_waited.start();
    if (!Ensure() || !Begin()) {
        Close();
        // A wait stopped for some of the calls (see SharedLedger::Interrupt):
        // each runs alone, and those not stopped wait in their turn.
        if (m_stopped) {
            for (const std::function<void()> &call : calls)
                call();
            return;
        }
        // The ledger cannot be used at the moment: each call is told why,
        // rather than each waiting out the same time-out again.
        Refusing(m_error, calls);
        return;
    }
    m_shared = Shared::Open;
    m_sharedBroken = false;
    for (const std::function<void()> &call : calls) {
        call();
        if (m_shared == Shared::Failed)
            break;
    }
    const bool failed = m_shared == Shared::Failed;
    m_shared = Shared::No;
    if (!failed && Commit()) {
        // A statement the database refused leaves a connection that is
        // opened afresh, as after a transaction of its own.
        if (m_sharedBroken)
            Close();
        return;
    }
    Rollback();
    Close();
    for (const std::function<void()> &call : calls)
        call();
}

void MacLedger::Refusing(const QString &reason, const std::vector<std::function<void()>> &calls)
{
    const Shared before = m_shared;
    const QString beforeReason = m_sharedError;
    m_sharedError = reason;
    m_shared = Shared::Refused;
    for (const std::function<void()> &call : calls)
        call();
    m_shared = before;
    m_sharedError = beforeReason;
}

bool MacLedger::Ensure()
{
    return (IsOpen() && m_shared != Shared::Refused) || Open();
}

bool MacLedger::Migrate()
{
    const bool sqlite = m_spec.kind == LedgerSpec::Sqlite;
    QSqlQuery query(m_db);
    if (sqlite ? !query.exec(QStringLiteral("BEGIN IMMEDIATE")) : !m_db.transaction())
        return Failed("cannot start a transaction", sqlite ? query.lastError() : m_db.lastError());
    const auto fail = [&](const char *what) {
        const QString reason = Reason(query.lastError());
        Rollback();
        return Fail(what, reason);
    };
    // Two stations opening a new shared ledger at once: one makes the tables.
    if (!sqlite && !query.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kSchemaLockKey)))
        return fail("cannot lock the ledger");

    const QString tablesQuery = TablesQuery(sqlite);
    if (!query.exec(tablesQuery))
        return fail("cannot be read");
    QStringList tables;
    while (query.next())
        tables << query.value(0).toString();
    query.finish();
    // A file that was there but holds no tables was emptied (a bad copy, a
    // full disk, a sync tool), or another station made it a moment ago and
    // is making its tables now. Taken as new, it would hand out every
    // address of the range again; so its maker is given a moment, then it
    // is refused.
    if (sqlite && m_fileExisted && tables.isEmpty()) {
        QElapsedTimer waited;
        waited.start();
        while (tables.isEmpty() && !waited.hasExpired(kNewFileGraceMs)) {
            Rollback();
            QThread::msleep(20);
            if (!query.exec(QStringLiteral("BEGIN IMMEDIATE")))
                return Failed("cannot start a transaction", query.lastError());
            if (!query.exec(tablesQuery))
                return fail("cannot be read");
            while (query.next())
                tables << query.value(0).toString();
            query.finish();
        }
        if (tables.isEmpty()) {
            Rollback();
            return Fail("is not a MAC ledger",
                        QStringLiteral("the file %1 exists but holds no ledger (it is empty, or was emptied). A new "
                                       "ledger is made only where no file is: restore the file from a backup, or "
                                       "move it away to start a new one")
                            .arg(QDir::toNativeSeparators(m_spec.path)));
        }
    }
    int version = 0;
    if (tables.contains(QLatin1String("ledger_schema"))) {
        // PostgreSQL: a station of an older version locks this row for
        // every write, so bringing the tables up to date waits for its
        // transaction and it for ours.
        if (!query.exec(sqlite ? QStringLiteral("SELECT version FROM ledger_schema")
                               : QStringLiteral("SELECT version FROM ledger_schema FOR UPDATE"))
            || !query.next())
            return fail("has no schema version");
        version = query.value(0).toInt();
        query.finish();
    } else if (!tables.isEmpty()) {
        // Tables of some other program: ours must not be mixed into them.
        Rollback();
        return Fail("is not a MAC ledger", QStringLiteral("the database holds other tables (%1); give a file or a "
                                                          "database of its own")
                                               .arg(tables.mid(0, 5).join(QStringLiteral(", "))));
    } else {
        if (!query.exec(QStringLiteral("CREATE TABLE ledger_schema (version INTEGER NOT NULL)"))
            || !query.exec(QStringLiteral("INSERT INTO ledger_schema (version) VALUES (0)")))
            return fail("cannot be created");
        m_created = true;
    }
    if (version > kSchemaVersion) {
        Rollback();
        return Fail("was made by a newer Fusemark",
                    QStringLiteral("its tables are version %1, this program knows up to %2").arg(version).arg(kSchemaVersion));
    }
    for (int next = version + 1; next <= kSchemaVersion; ++next) {
        const Migration &migration = kMigrations[next - 1];
        for (int i = 0; i < migration.count; ++i) {
            if (!query.exec(QString::fromLatin1(migration.statements[i])))
                return fail("cannot be brought up to date");
        }
        if (next == 3 && !sqlite) {
            for (const char *statement : kVersion3Postgres) {
                if (!query.exec(QString::fromLatin1(statement)))
                    return fail("cannot be brought up to date");
            }
        }
        if (next == 4 && !sqlite) {
            for (const char *statement : kVersion4Postgres) {
                if (!query.exec(QString::fromLatin1(statement)))
                    return fail("cannot be brought up to date");
            }
        }
    }
    // Each reservation numbers itself after the highest number given; without
    // this index that is a walk over every address ever handed out, which
    // after a year of a line takes longer than a unit. An index changes no
    // answer, so a ledger of this version gets it without a new version that
    // older stations sharing the ledger would refuse.
    if (!query.exec(sqlite ? QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' AND name = "
                                            "'macs_reservation'")
                           : QStringLiteral("SELECT indexname FROM pg_indexes WHERE schemaname = current_schema()"
                                            " AND indexname = 'macs_reservation'")))
        return fail("cannot be read");
    const bool indexed = query.next();
    query.finish();
    if (!indexed && !query.exec(QString::fromLatin1(kReservationIndex)))
        return fail("cannot be brought up to date");
    if (m_journal && !MigrateJournal(query))
        return fail("cannot be brought up to date");
    // Also a write when nothing changed: a ledger this station cannot write
    // is refused now, not when a unit waits for its address.
    query.prepare(QStringLiteral("UPDATE ledger_schema SET version = ?"));
    query.addBindValue(kSchemaVersion);
    if (!query.exec())
        return fail("cannot be written");
    if (!m_db.commit()) {
        const QString reason = Reason(m_db.lastError());
        Rollback();
        return Fail("cannot be written", reason);
    }
    m_unitColumn = true;
    m_leaseTables = true;
    m_valueTables = true;
    return true;
}

bool MacLedger::FindFree(uint64_t from, uint64_t last, int count, QVector<uint64_t> &free)
{
    if (m_journal)
        return FindLeasedFree(from, last, count, free);
    free.clear();
    QSqlQuery &taken = Prepared("SELECT mac FROM macs WHERE mac >= ? AND mac <= ? AND status <> 'released'"
                                " ORDER BY mac LIMIT 256");
    static_assert(kWalkBatch == 256, "the walk's batch is the query's limit");
    uint64_t candidate = from;
    while (free.size() < count && candidate <= last) {
        Bind(taken, {Mac(candidate), Mac(last)});
        if (!Exec(taken, "cannot be read"))
            return false;
        int rows = 0;
        while (free.size() < count && taken.next()) {
            ++rows;
            const uint64_t mac = uint64_t(taken.value(0).toLongLong());
            while (candidate < mac && free.size() < count)
                free << candidate++;
            if (candidate == mac)
                ++candidate;
        }
        taken.finish();
        if (rows < kWalkBatch) {
            while (candidate <= last && free.size() < count)
                free << candidate++;
            break;
        }
    }
    return true;
}

bool MacLedger::RegisterRange(uint64_t first, uint64_t last, uint64_t &lowWater)
{
    // PostgreSQL: the rows of the ranges that share addresses with this one
    // are the lock that stations taking from them queue on, taken in one
    // order by all; stations of other ranges go on meanwhile. (Locking this
    // range's row alone, stations of two overlapping ranges would keep
    // reaching for the same lowest address, and all but one try again.)
    QSqlQuery &select =
        m_spec.kind == LedgerSpec::Postgres
            ? Prepared("SELECT first_mac, last_mac, low_water FROM mac_ranges WHERE first_mac <= ? AND last_mac >= ?"
                       " ORDER BY first_mac, last_mac FOR UPDATE")
            : Prepared("SELECT first_mac, last_mac, low_water FROM mac_ranges WHERE first_mac <= ? AND last_mac >= ?");
    for (int pass = 0; pass < 2; ++pass) {
        Bind(select, {Mac(last), Mac(first)});
        if (!Exec(select, "cannot lock the range"))
            return false;
        bool found = false;
        while (select.next()) {
            if (uint64_t(select.value(0).toLongLong()) == first && uint64_t(select.value(1).toLongLong()) == last) {
                // Below the low water mark every address of the range is taken.
                lowWater = qMax(first, uint64_t(select.value(2).toLongLong()));
                found = true;
            }
        }
        select.finish();
        if (found)
            return true;
        if (pass == 1)
            break;
        // Two stations applying a new range at once: one row is made, and
        // both then lock it.
        QSqlQuery &insert = Prepared("INSERT INTO mac_ranges (first_mac, last_mac, low_water, applied_at, applied_by)"
                                     " VALUES (?, ?, ?, ?, ?) ON CONFLICT (first_mac, last_mac) DO NOTHING");
        Bind(insert, {Mac(first), Mac(last), Mac(first), Now(), m_station});
        if (!Exec(insert, "cannot record the range"))
            return false;
    }
    return Fail("cannot record the range", QStringLiteral("its row is not there after it was made"));
}

bool MacLedger::LowerLowWater(uint64_t mac)
{
    QSqlQuery &lower = Prepared("UPDATE mac_ranges SET low_water = ? WHERE first_mac <= ? AND last_mac >= ?"
                                " AND low_water > ?");
    Bind(lower, {Mac(mac), Mac(mac), Mac(mac), Mac(mac)});
    return Exec(lower, "cannot record the range");
}

bool MacLedger::ApplyRange(uint64_t first, uint64_t last, int count, QVector<uint64_t> &free)
{
    if (m_journal && !m_journalLocal)
        return FreeAfterLease(first, last, count, true, free);
    return InWriteTransaction("cannot record the range", [&] {
        uint64_t lowWater = first;
        return RegisterRange(first, last, lowWater) && FindFree(lowWater, last, count, free);
    });
}

bool MacLedger::FreeAddresses(uint64_t from, uint64_t last, int count, QVector<uint64_t> &free)
{
    if (m_journal && !m_journalLocal)
        return FreeAfterLease(from, last, count, false, free);
    if (!Ensure())
        return false;
    uint64_t start = from;
    QSqlQuery &select = Prepared("SELECT low_water FROM mac_ranges WHERE first_mac = ? AND last_mac = ?");
    Bind(select, {Mac(from), Mac(last)});
    if (!Exec(select, "cannot be read")) {
        Close();
        return false;
    }
    if (select.next())
        start = qMax(from, uint64_t(select.value(0).toLongLong()));
    select.finish();
    if (!FindFree(start, last, count, free)) {
        Close();
        return false;
    }
    return true;
}

bool MacLedger::CountFree(uint64_t first, uint64_t last, uint64_t &free)
{
    if (m_journal)
        return CountFreeWithShared(first, last, free);
    free = 0;
    if (!Ensure())
        return false;
    QSqlQuery &taken = Prepared("SELECT COUNT(*) FROM macs WHERE mac >= ? AND mac <= ? AND status <> 'released'");
    Bind(taken, {Mac(first), Mac(last)});
    if (!Exec(taken, "cannot be read") || !taken.next()) {
        Close();
        return false;
    }
    const uint64_t handedOut = uint64_t(taken.value(0).toLongLong());
    taken.finish();
    const uint64_t size = last - first + 1;
    free = handedOut < size ? size - handedOut : 0;
    return true;
}

MacLedger::ReserveOutcome MacLedger::Reserve(uint64_t first, uint64_t last, int count, const QString &port,
                                             QVector<uint64_t> &macs, int unit)
{
    return SettleThenReserve({}, MacStatus::Released, first, last, count, port, macs, unit);
}

MacLedger::ReserveOutcome MacLedger::SettleThenReserve(const QVector<uint64_t> &settle, MacStatus to, uint64_t first,
                                                       uint64_t last, int count, const QString &port,
                                                       QVector<uint64_t> &macs, int unit)
{
    macs.clear();
    m_orphans = 0;
    if (count <= 0)
        return Settle(settle, to) ? ReserveOutcome::Reserved : ReserveOutcome::Failed;
    bool usedUp = false;
    const bool done = InWriteTransaction("cannot reserve addresses", [&] {
        usedUp = false;
        return SettleIn(settle, to) && ReserveIn(first, last, count, port, macs, usedUp, unit);
    });
    if (done)
        return ReserveOutcome::Reserved;
    macs.clear();
    if (usedUp) {
        // Nothing is wrong with the ledger; the transaction only ended
        // empty, and the settle is made on its own.
        if (!Settle(settle, to))
            return ReserveOutcome::Failed;
        if (m_journal && !m_journalLocal)
            return ReserveAfterLease(first, last, count, port, macs, unit);
        m_error = QStringLiteral("MAC ledger %1: fewer than %2 addresses are left in the range").arg(m_spec.Display()).arg(count);
        return ReserveOutcome::RangeUsedUp;
    }
    return ReserveOutcome::Failed;
}

bool MacLedger::ReserveIn(uint64_t first, uint64_t last, int count, const QString &port, QVector<uint64_t> &macs,
                          bool &usedUp, int unit)
{
    usedUp = false;
    if (!SettleOrphans(port, first))
        return false;
    uint64_t lowWater = first;
    QVector<uint64_t> free;
    if (!RegisterRange(first, last, lowWater) || !FindFree(lowWater, last, count, free))
        return false;
    if (free.size() < count) {
        usedUp = true;
        return false;
    }
    qint64 reservation = 0;
    if (!NextReservation(reservation))
        return false;
    const QString now = Now();
    // The key refuses an address taken meanwhile by a station that
    // applied another range; only a released one is taken over.
    QSqlQuery &take = Prepared(
        "INSERT INTO macs (mac, status, station, port, reservation, reserved_at, settled_at, unit)"
        " VALUES (?, 'reserved', ?, ?, ?, ?, NULL, ?)"
        " ON CONFLICT (mac) DO UPDATE SET status = 'reserved', station = excluded.station,"
        " port = excluded.port, reservation = excluded.reservation, reserved_at = excluded.reserved_at,"
        " settled_at = NULL, unit = excluded.unit WHERE macs.status = 'released'");
    for (const uint64_t mac : free) {
        Bind(take, {Mac(mac), m_station, port, reservation, now, Unit(unit)});
        if (!Exec(take, "cannot reserve addresses"))
            return false;
        if (take.numRowsAffected() != 1) {
            m_retryable = true;
            return Fail("cannot reserve addresses", QStringLiteral("another station took them first"));
        }
    }
    QVector<uint64_t> after;
    if (!FindFree(lowWater, last, 1, after))
        return false;
    QSqlQuery &raise = Prepared("UPDATE mac_ranges SET low_water = ? WHERE first_mac = ? AND last_mac = ?");
    Bind(raise, {Mac(after.isEmpty() ? last + 1 : after.first()), Mac(first), Mac(last)});
    if (!Exec(raise, "cannot reserve addresses"))
        return false;
    macs = free;
    return true;
}

bool MacLedger::NextReservation(qint64 &reservation)
{
    // SQLite: inside the write transaction only one station counts at a time.
    QSqlQuery &next = m_spec.kind == LedgerSpec::Postgres ? Prepared("SELECT nextval('macs_reservation_seq')")
                                                          : Prepared("SELECT COALESCE(MAX(reservation), 0) + 1 FROM macs");
    if (!Exec(next, "cannot reserve addresses") || !next.next())
        return false;
    reservation = next.value(0).toLongLong();
    next.finish();
    return true;
}

bool MacLedger::Adopt(const QVector<uint64_t> &held, const QString &port, bool &adopted, int unit)
{
    adopted = false;
    if (held.isEmpty())
        return true;
    if (m_journal && !m_journalLocal)
        return SharedAdopt(held, port, adopted, unit);
    return InWriteTransaction("cannot reserve addresses", [&] {
        adopted = false;
        QVector<LedgerEntry> known;
        if (!LookupOpen(held, known))
            return false;
        if (known.size() != held.size())
            return true;
        for (const LedgerEntry &entry : known) {
            if (entry.status != MacStatus::Uncertain && entry.status != MacStatus::Reserved)
                return true;
        }
        qint64 reservation = 0;
        if (!NextReservation(reservation))
            return false;
        QSqlQuery &take = Prepared("UPDATE macs SET status = 'reserved', station = ?, port = ?, reservation = ?,"
                                   " reserved_at = ?, settled_at = NULL, unit = ? WHERE mac = ?");
        const QString now = Now();
        for (const uint64_t mac : held) {
            Bind(take, {m_station, port, reservation, now, Unit(unit), Mac(mac)});
            if (!Exec(take, "cannot reserve addresses"))
                return false;
        }
        adopted = true;
        return true;
    });
}

bool MacLedger::NumberUnit(const QVector<uint64_t> &macs, int unit)
{
    if (macs.isEmpty() || unit <= 0)
        return true;
    return InWriteTransaction("cannot number the unit's addresses", [&] {
        QSqlQuery &number = Prepared("UPDATE macs SET unit = ? WHERE mac = ? AND status = 'reserved'");
        for (const uint64_t mac : macs) {
            Bind(number, {Unit(unit), Mac(mac)});
            if (!Exec(number, "cannot number the unit's addresses"))
                return false;
        }
        return true;
    });
}

bool MacLedger::SettleOrphans(const QString &port, uint64_t inPoolOf)
{
    // This station's reservations at this port were made by a run that
    // ended before it could settle them: only one program at a time holds a
    // port, and it settles a unit's addresses before it reserves again.
    // Their frames may have gone out. A unit holds one reservation of each
    // pool (its MAC addresses, each per-unit value), so only the pool
    // reserved from now is looked at.
    const uint64_t low = inPoolOf & ~kValueIndexMask;
    QSqlQuery &orphans = Prepared("UPDATE macs SET status = 'uncertain', settled_at = ?"
                                  " WHERE status = 'reserved' AND station = ? AND port = ? AND mac >= ? AND mac <= ?");
    Bind(orphans, {Now(), m_station, port, Mac(low), Mac(low | kValueIndexMask)});
    if (!Exec(orphans, "cannot settle addresses"))
        return false;
    m_orphans = orphans.numRowsAffected();
    return true;
}

bool MacLedger::Settle(const QVector<uint64_t> &macs, MacStatus to)
{
    if (macs.isEmpty())
        return true;
    return InWriteTransaction("cannot settle addresses", [&] { return SettleIn(macs, to); });
}

bool MacLedger::SettleIn(const QVector<uint64_t> &macs, MacStatus to)
{
    // An acknowledgement also settles an address that was made uncertain
    // meanwhile; nothing else changes an address no longer reserved.
    QSqlQuery &settle = to == MacStatus::Written
                            ? Prepared("UPDATE macs SET status = ?, settled_at = ? WHERE mac = ?"
                                       " AND status IN ('reserved', 'uncertain')")
                            : Prepared("UPDATE macs SET status = ?, settled_at = ? WHERE mac = ? AND status = 'reserved'");
    const QString now = Now();
    for (const uint64_t mac : macs) {
        Bind(settle, {MacStatusName(to), now, Mac(mac)});
        if (!Exec(settle, "cannot settle addresses"))
            return false;
        if (to == MacStatus::Released && settle.numRowsAffected() == 1 && !LowerLowWater(mac))
            return false;
    }
    return true;
}

bool MacLedger::Resolve(const QVector<uint64_t> &foundOnUnit, const QString &port, ResolveReport &report)
{
    if (m_journal && !m_journalLocal)
        return SharedResolve(foundOnUnit, port, report);
    m_orphans = 0;
    return InWriteTransaction("cannot settle addresses", [&] {
        report = ResolveReport();
        QVector<LedgerEntry> known;
        if (!LookupOpen(foundOnUnit, known))
            return false;
        const QString now = Now();
        QSqlQuery &written = Prepared("UPDATE macs SET status = 'written', settled_at = ? WHERE mac = ?");
        QSqlQuery &take = Prepared(
            "INSERT INTO macs (mac, status, station, port, reservation, reserved_at, settled_at)"
            " VALUES (?, 'written', ?, ?, 0, ?, ?)");
        for (const uint64_t mac : foundOnUnit) {
            const auto entry = std::find_if(known.cbegin(), known.cend(), [mac](const LedgerEntry &e) { return e.mac == mac; });
            if (entry != known.cend() && entry->status == MacStatus::Written) {
                report.alreadyWritten << mac;
                continue;
            }
            if (entry == known.cend()) {
                Bind(take, {Mac(mac), m_station, port, now, now});
                if (!Exec(take, "cannot settle addresses"))
                    return false;
            } else {
                Bind(written, {now, Mac(mac)});
                if (!Exec(written, "cannot settle addresses"))
                    return false;
            }
            (entry == known.cend()                      ? report.unknown
             : entry->status == MacStatus::Released ? report.released
                                                    : report.settled)
                << mac;
        }
        if (!SettleOrphans(port, 0))
            return false;
        QSqlQuery &open = Prepared(FUSEMARK_SELECT_ENTRIES(" WHERE status = 'uncertain' AND station = ? AND port = ?"
                                                           " AND mac <= 281474976710655 ORDER BY mac"));
        Bind(open, {m_station, port});
        return Exec(open, "cannot be read") && ReadEntries(open, report.stillOpen);
    });
}

bool MacLedger::TakeGiven(const QVector<uint64_t> &given, const QVector<uint64_t> &held, const QString &port,
                          bool force, QVector<uint64_t> &taken, QVector<LedgerEntry> &conflicts, int unit)
{
    if (m_journal && !m_journalLocal)
        return SharedTakeGiven(given, held, port, force, taken, conflicts, unit);
    return InWriteTransaction("cannot reserve addresses", [&] {
        taken.clear();
        conflicts.clear();
        QVector<LedgerEntry> known;
        if (!LookupOpen(given, known))
            return false;
        QVector<uint64_t> free;
        for (const uint64_t mac : given) {
            // A blank field burns no address.
            if (mac == 0 || held.contains(mac) || taken.contains(mac) || free.contains(mac))
                continue;
            const auto entry =
                std::find_if(known.cbegin(), known.cend(), [mac](const LedgerEntry &e) { return e.mac == mac; });
            if (entry == known.cend() || entry->status == MacStatus::Released)
                free << mac;
            else
                conflicts << *entry;
        }
        if (!conflicts.isEmpty() && !force)
            return true;
        qint64 reservation = 0;
        if (!free.isEmpty() && !NextReservation(reservation))
            return false;
        const QString now = Now();
        QSqlQuery &insert = Prepared("INSERT INTO macs (mac, status, station, port, reservation, reserved_at, unit)"
                                     " VALUES (?, 'reserved', ?, ?, ?, ?, ?)");
        QSqlQuery &again = Prepared("UPDATE macs SET status = 'reserved', station = ?, port = ?, reservation = ?,"
                                    " reserved_at = ?, settled_at = NULL, unit = ? WHERE mac = ? AND status = 'released'");
        for (const uint64_t mac : free) {
            const bool released = std::any_of(known.cbegin(), known.cend(), [mac](const LedgerEntry &e) {
                return e.mac == mac && e.status == MacStatus::Released;
            });
            if (released)
                Bind(again, {m_station, port, reservation, now, Unit(unit), Mac(mac)});
            else
                Bind(insert, {Mac(mac), m_station, port, reservation, now, Unit(unit)});
            if (!Exec(released ? again : insert, "cannot reserve addresses"))
                return false;
            taken << mac;
        }
        return true;
    });
}

bool MacLedger::TakeInRecorded(const QVector<uint64_t> &recorded, int &taken)
{
    if (m_journal)
        return SharedTakeInRecorded(recorded, taken);
    taken = 0;
    if (recorded.isEmpty())
        return true;
    return InWriteTransaction("cannot take in the record file's addresses", [&] {
        taken = 0;
        // One read of what the ledger holds over the record's span, not one
        // per address: a record of a year's units is read at every run.
        QSqlQuery &held = Prepared("SELECT mac, status FROM macs WHERE mac >= ? AND mac <= ? ORDER BY mac");
        Bind(held, {Mac(recorded.first()), Mac(recorded.last())});
        if (!Exec(held, "cannot be read"))
            return false;
        std::vector<std::pair<uint64_t, bool>> known; // address, released
        while (held.next())
            known.emplace_back(uint64_t(held.value(0).toLongLong()),
                               held.value(1).toString() == QLatin1String("released"));
        held.finish();
        const QString now = Now();
        const QString from = QStringLiteral("record file");
        QSqlQuery &written = Prepared("UPDATE macs SET status = 'written', settled_at = ? WHERE mac = ?");
        QSqlQuery &take = Prepared(
            "INSERT INTO macs (mac, status, station, port, reservation, reserved_at, settled_at)"
            " VALUES (?, 'written', ?, ?, 0, ?, ?)");
        auto next = known.cbegin();
        for (const uint64_t mac : recorded) {
            while (next != known.cend() && next->first < mac)
                ++next;
            const bool held = next != known.cend() && next->first == mac;
            if (held && !next->second)
                continue;
            QSqlQuery &statement = held ? written : take;
            if (held)
                Bind(written, {now, Mac(mac)});
            else
                Bind(take, {Mac(mac), m_station, from, now, now});
            if (!Exec(statement, "cannot take in the record file's addresses"))
                return false;
            ++taken;
        }
        return true;
    });
}

bool MacLedger::ReadEntries(QSqlQuery &query, QVector<LedgerEntry> &entries)
{
    while (query.next()) {
        LedgerEntry entry;
        entry.mac = uint64_t(query.value(0).toLongLong());
        if (!MacStatusFromName(query.value(1).toString(), entry.status)) {
            query.finish();
            return Fail("holds an unknown status", query.value(1).toString());
        }
        entry.station = query.value(2).toString();
        entry.port = query.value(3).toString();
        entry.reservation = query.value(4).toLongLong();
        entry.reservedAt = query.value(5).toString();
        entry.settledAt = query.value(6).toString();
        entry.unit = query.value(7).isNull() ? 0 : query.value(7).toInt();
        entries << entry;
    }
    query.finish();
    return true;
}

bool MacLedger::Summary(QVector<LedgerRange> &ranges)
{
    if (m_journal)
        return SharedSummary(ranges);
    ranges.clear();
    if (!Ensure())
        return false;
    QSqlQuery &list = Prepared("SELECT first_mac, last_mac, applied_at, applied_by FROM mac_ranges"
                               " WHERE last_mac <= 281474976710655 ORDER BY first_mac, last_mac");
    if (!Exec(list, "cannot be read")) {
        Close();
        return false;
    }
    while (list.next()) {
        LedgerRange range;
        range.first = uint64_t(list.value(0).toLongLong());
        range.last = uint64_t(list.value(1).toLongLong());
        range.appliedAt = list.value(2).toString();
        range.appliedBy = list.value(3).toString();
        ranges << range;
    }
    list.finish();
    QSqlQuery &counts = Prepared("SELECT status, COUNT(*) FROM macs WHERE mac >= ? AND mac <= ? GROUP BY status");
    for (LedgerRange &range : ranges) {
        Bind(counts, {Mac(range.first), Mac(range.last)});
        if (!Exec(counts, "cannot be read")) {
            Close();
            return false;
        }
        while (counts.next()) {
            MacStatus status = MacStatus::Reserved;
            if (!MacStatusFromName(counts.value(0).toString(), status))
                continue;
            const qint64 n = counts.value(1).toLongLong();
            switch (status) {
            case MacStatus::Reserved: range.reserved = n; break;
            case MacStatus::Written: range.written = n; break;
            case MacStatus::Uncertain: range.uncertain = n; break;
            case MacStatus::Released: range.released = n; break;
            }
        }
        counts.finish();
        range.left = range.last - range.first + 1 - uint64_t(range.handedOut());
    }
    return true;
}

bool MacLedger::List(const QVector<MacStatus> &statuses, QVector<LedgerEntry> &entries)
{
    entries.clear();
    return ForEachEntry(statuses, [&](const LedgerEntry &entry) {
        entries << entry;
        return true;
    });
}

bool MacLedger::ForEachEntry(const QVector<MacStatus> &statuses, const std::function<bool(const LedgerEntry &)> &visit)
{
    if (m_journal)
        return SharedForEachEntry(statuses, visit);
    if (!Ensure())
        return false;
    // The four places take the wanted statuses, the first repeated where
    // fewer are wanted: one statement serves every filter, and the database
    // filters rather than this program.
    QVector<MacStatus> wanted;
    for (const MacStatus status : {MacStatus::Reserved, MacStatus::Written, MacStatus::Uncertain, MacStatus::Released})
        if (statuses.isEmpty() || statuses.contains(status))
            wanted << status;
    // The status is matched as an expression, not a column: given its index,
    // SQLite gathers and sorts every entry of a status for each page, which
    // makes a walk of a large ledger take minutes; walking the key, a walk
    // reads each entry once, whatever the filter.
    QSqlQuery &page = Prepared(FUSEMARK_SELECT_ENTRIES(" WHERE mac > ? AND status || '' IN (?, ?, ?, ?) ORDER BY mac LIMIT ?"));
    // Below every address, which are never negative.
    qint64 after = -1;
    QVector<LedgerEntry> entries;
    entries.reserve(kListPage);
    for (;;) {
        page.bindValue(0, after);
        for (int i = 0; i < 4; ++i)
            page.bindValue(1 + i, MacStatusName(wanted.value(i, wanted.front())));
        page.bindValue(5, kListPage);
        entries.clear();
        if (!Exec(page, "cannot be read") || !ReadEntries(page, entries)) {
            Close();
            return false;
        }
        for (const LedgerEntry &entry : entries) {
            // Per-unit values come after every address, and are no address.
            if (IsValueKey(entry.mac) || !visit(entry))
                return true;
        }
        if (entries.size() < kListPage)
            return true;
        after = qint64(entries.back().mac);
    }
}

bool MacLedger::Lookup(const QVector<uint64_t> &macs, QVector<LedgerEntry> &entries)
{
    if (m_journal)
        return SharedLookup(macs, entries);
    if (Ensure() && LookupOpen(macs, entries))
        return true;
    Close();
    return false;
}

bool MacLedger::LookupOpen(const QVector<uint64_t> &macs, QVector<LedgerEntry> &entries)
{
    entries.clear();
    QSqlQuery &one = Prepared(FUSEMARK_SELECT_ENTRIES(" WHERE mac = ?"));
    for (const uint64_t mac : macs) {
        one.bindValue(0, Mac(mac));
        if (!Exec(one, "cannot be read") || !ReadEntries(one, entries))
            return false;
    }
    return true;
}

// Here because InWriteTransaction is made in this file only.
bool MacLedger::ImportFrom(MacLedger &source, ImportReport &report)
{
    if (m_journal)
        return SharedImportFrom(source, report);
    report = ImportReport();
    if (!source.Ensure()) {
        m_error = source.Error();
        return false;
    }
    return InWriteTransaction("cannot take in the other ledger", [&] {
        report = ImportReport();
        return ImportRangesIn(source, report.ranges) && ImportAddressesIn(source, report);
    });
}
