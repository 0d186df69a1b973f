// No wait on the MAC ledger is without end: a lock another station holds, a
// server frozen mid-answer, a Stop or Ctrl-C each end it, with the ledger and
// the cause named. Real SQLite files, the real PostgreSQL server of the test
// support (its processes stopped with SIGSTOP as a frozen server would be),
// and the real fusemark-cli against the virtual device.

#include <QtTest>

#include <QElapsedTimer>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <csignal>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "ledger/LedgerSpec.h"
#include "ledger/LedgerWaits.h"
#include "ledger/MacLedger.h"
#include "ledger/SharedLedger.h"
#include "tests/support/CliTestSupport.h"
#include "tests/support/PostgresServer.h"

namespace {

constexpr uint64_t kStart = 0x020000000100ull;
constexpr uint64_t kEnd = 0x0200000001ffull;
const QString kWorkbook = QStringLiteral(FUSEMARK_SOURCE_DIR "/examples/otp-map.xlsx");

// Bounds far below the waits a test sets, far above what an end that works
// takes on a slow machine: a wait that is not ended runs into them.
constexpr int kPromptMs = 4000;
constexpr int kLongWaitMs = 15000;

// What a reservation came to, and its message.
struct Reservation
{
    MacLedger::ReserveOutcome outcome = MacLedger::ReserveOutcome::Failed;
    QString error;
};

Reservation Reserve(MacLedger &ledger, const QString &port)
{
    QVector<uint64_t> macs;
    Reservation result;
    result.outcome = ledger.Reserve(kStart, kEnd, 2, port, macs);
    result.error = ledger.Error();
    return result;
}

// Waits so long that only an interrupt ends them.
LedgerWaits LongWaits()
{
    LedgerWaits waits;
    waits.busyTimeoutMs = kLongWaitMs;
    waits.lockTimeoutMs = kLongWaitMs;
    waits.statementTimeoutMs = kLongWaitMs;
    waits.idleInTransactionTimeoutMs = kLongWaitMs;
    return waits;
}

// Another station's connection holding what a reservation must take: the
// SQLite file's write lock, or the range's row in PostgreSQL.
class LockHolder
{
public:
    explicit LockHolder(const LedgerSpec &spec) : m_name(QStringLiteral("holder-%1").arg(++s_holders))
    {
        QSqlDatabase db = AddLedgerConnection(spec, m_name);
        // It takes the lock between the station's transactions.
        if (spec.kind == LedgerSpec::Sqlite)
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        if (!db.open()) {
            m_error = db.lastError().text();
            return;
        }
        QSqlQuery query(db);
        const bool held = spec.kind == LedgerSpec::Sqlite
                              ? query.exec(QStringLiteral("BEGIN IMMEDIATE"))
                              : query.exec(QStringLiteral("BEGIN"))
                                    && query.exec(QStringLiteral("SELECT low_water FROM mac_ranges FOR UPDATE"));
        if (!held)
            m_error = query.lastError().text();
    }
    ~LockHolder() { Release(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    const QString &Error() const { return m_error; }
    void Release()
    {
        if (m_released)
            return;
        m_released = true;
        {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            if (db.isOpen()) {
                QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
                db.close();
            }
        }
        QSqlDatabase::removeDatabase(m_name);
    }

private:
    static int s_holders;
    QString m_name;
    QString m_error;
    bool m_released = false;
};
int LockHolder::s_holders = 0;

} // namespace

class TstWaits : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    PostgresServer m_server;
    bool m_postgres = false;
    int m_ledgers = 0;
    LedgerSpec m_spec; // the running row's ledger, used once already

    // A ledger of the row's back-end that has handed out addresses, so its
    // range's row is there to be held.
    bool FreshLedger(const QString &backend, LedgerSpec &spec, QString &error)
    {
        const QString name = QStringLiteral("waits%1").arg(++m_ledgers);
        if (backend == QLatin1String("sqlite")) {
            spec = LedgerSpec();
            spec.path = m_dir.filePath(name + QStringLiteral(".sqlite"));
        } else if (!m_server.CreateDatabase(name, error) || !ParseLedgerSpec(m_server.Uri(name), spec, error)) {
            return false;
        }
        MacLedger first(spec, QStringLiteral("first"));
        const Reservation made = Reserve(first, QStringLiteral("first-port"));
        error = made.error;
        return made.outcome == MacLedger::ReserveOutcome::Reserved;
    }

    // The server process that serves the station's connection (the only one
    // the program names as itself on that database).
    qint64 StationBackend(const LedgerSpec &spec)
    {
        const QString name = QStringLiteral("finder");
        qint64 pid = 0;
        {
            QSqlDatabase db = AddLedgerConnection(spec, name);
            QSqlQuery query(db);
            if (db.open()
                && query.exec(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
                                             " AND application_name = 'fusemark' AND pid <> pg_backend_pid()"))
                && query.next())
                pid = query.value(0).toLongLong();
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return pid;
    }

    // The station's settings, as the window and fusemark-cli read them:
    // leases off, so that the lines wait for the shared ledger itself (a
    // lease keeper's own wait is its tests'), and the waits long or as
    // they come by default.
    void StationSettings(bool longWaits)
    {
        QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("config/fusemark"))));
        QSettings settings(m_dir.filePath(QStringLiteral("config/fusemark/fusemark.conf")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("ledger/leases"), QStringLiteral("off"));
        for (const char *key : {"busyTimeoutMs", "lockTimeoutMs", "statementTimeoutMs", "idleInTransactionTimeoutMs"}) {
            if (longWaits)
                settings.setValue(QStringLiteral("ledger/") + QLatin1String(key), kLongWaitMs);
            else
                settings.remove(QStringLiteral("ledger/") + QLatin1String(key));
        }
    }

    static void AddRows(bool withStoppedServer)
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<bool>("stoppedServer");
        QTest::newRow("sqlite, a held lock") << QStringLiteral("sqlite") << false;
        QTest::newRow("postgresql, a held lock") << QStringLiteral("postgresql") << false;
        if (withStoppedServer)
            QTest::newRow("postgresql, a stopped server") << QStringLiteral("postgresql") << true;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("config"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("data"))));
        qputenv("PGPASSFILE", QFile::encodeName(m_dir.filePath(QStringLiteral("no-pgpass"))));
        qputenv("PGPASSWORD", PostgresServer::kPassword);
        StationSettings(false);
        if (PostgresServer::BinDir().isEmpty())
            return;
        QString error;
        m_postgres = m_server.Start(error);
        QVERIFY2(m_postgres, qPrintable(error));
    }

    void init()
    {
        SetLedgerWaits(LedgerWaits());
        if (!QTest::currentDataTag() || !QByteArray(QTest::currentDataTag()).startsWith("postgresql"))
            return;
        if (PostgresServer::BinDir().isEmpty())
            QSKIP("PostgreSQL is not installed");
        QVERIFY(m_postgres);
    }

    void cleanup() { SetLedgerWaits(LedgerWaits()); }

    // The waits come from the settings under ledger/; one that is missing,
    // not a number, or would make a wait endless or too short keeps its
    // default.
    void waitsFromSettings_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("taken");
        const LedgerWaits defaults;
        QTest::newRow("lock") << "lockTimeoutMs" << QVariant(2500) << 2500;
        QTest::newRow("busy") << "busyTimeoutMs" << QVariant(20000) << 20000;
        QTest::newRow("statement") << "statementTimeoutMs" << QVariant("30000") << 30000;
        QTest::newRow("no end") << "lockTimeoutMs" << QVariant(0) << defaults.lockTimeoutMs;
        QTest::newRow("negative") << "busyTimeoutMs" << QVariant(-1) << defaults.busyTimeoutMs;
        QTest::newRow("not a number") << "statementTimeoutMs" << QVariant("soon") << defaults.statementTimeoutMs;
        QTest::newRow("past an hour") << "idleInTransactionTimeoutMs" << QVariant(7200000)
                                      << defaults.idleInTransactionTimeoutMs;
        QTest::newRow("connect") << "connectTimeoutS" << QVariant(10) << 10;
        QTest::newRow("network") << "networkTimeoutMs" << QVariant(30000) << 30000;
    }
    void waitsFromSettings()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(int, taken);
        QSettings settings(m_dir.filePath(QStringLiteral("%1.conf").arg(QTest::currentDataTag())), QSettings::IniFormat);
        settings.setValue(QStringLiteral("ledger/") + key, value);
        const LedgerWaits waits = ReadLedgerWaits(settings);
        const std::map<QString, int> read{
            {QStringLiteral("lockTimeoutMs"), waits.lockTimeoutMs},
            {QStringLiteral("busyTimeoutMs"), waits.busyTimeoutMs},
            {QStringLiteral("statementTimeoutMs"), waits.statementTimeoutMs},
            {QStringLiteral("idleInTransactionTimeoutMs"), waits.idleInTransactionTimeoutMs},
            {QStringLiteral("connectTimeoutS"), waits.connectTimeoutS},
            {QStringLiteral("networkTimeoutMs"), waits.networkTimeoutMs},
        };
        QCOMPARE(read.at(key), taken);
    }

    // Another station holds what the reservation needs, or the server that
    // serves this station stops answering: the reservation gives up within
    // its waits (short here), naming the ledger and the cause, and nothing
    // is reserved; once the holder lets go the ledger serves again.
    void waitEndsWithinItsTime_data() { AddRows(true); }
    void waitEndsWithinItsTime()
    {
        QFETCH(QString, backend);
        QFETCH(bool, stoppedServer);
        LedgerSpec spec;
        QString error;
        QVERIFY2(FreshLedger(backend, spec, error), qPrintable(error));
        LedgerWaits waits;
        waits.busyTimeoutMs = 400;
        waits.lockTimeoutMs = 300;
        waits.idleInTransactionTimeoutMs = 1000;
        waits.statementTimeoutMs = 500;
        SetLedgerWaits(waits);

        MacLedger station(spec, QStringLiteral("station"));
        std::unique_ptr<LockHolder> holder;
        qint64 backendPid = 0;
        if (stoppedServer) {
            QVERIFY2(Reserve(station, QStringLiteral("p0")).outcome == MacLedger::ReserveOutcome::Reserved,
                     qPrintable(station.Error()));
            backendPid = StationBackend(spec);
            QVERIFY(backendPid > 0);
            QCOMPARE(::kill(pid_t(backendPid), SIGSTOP), 0);
        } else {
            holder = std::make_unique<LockHolder>(spec);
            QVERIFY2(holder->Error().isEmpty(), qPrintable(holder->Error()));
        }
        const auto resume = qScopeGuard([&] {
            if (backendPid > 0)
                ::kill(pid_t(backendPid), SIGCONT);
        });
        QElapsedTimer waited;
        waited.start();
        const Reservation refused = Reserve(station, QStringLiteral("p1"));
        const qint64 took = waited.elapsed();
        QCOMPARE(refused.outcome, MacLedger::ReserveOutcome::Failed);
        QVERIFY2(took < kPromptMs, qPrintable(QString::number(took)));
        QVERIFY2(refused.error.startsWith(QStringLiteral("MAC ledger %1: ").arg(spec.Display())), qPrintable(refused.error));
        const char *cause = stoppedServer                  ? "the server did not answer within"
                            : backend == QLatin1String("sqlite") ? "another program holds the file locked for more than"
                                                           : "another station holds the ledger's lock for more than";
        QVERIFY2(refused.error.contains(QLatin1String(cause)), qPrintable(refused.error));
        QVERIFY(!refused.error.contains(QLatin1String(PostgresServer::kPassword)));

        if (stoppedServer)
            ::kill(pid_t(std::exchange(backendPid, 0)), SIGCONT);
        else
            holder->Release();
        const Reservation again = Reserve(station, QStringLiteral("p1"));
        QVERIFY2(again.outcome == MacLedger::ReserveOutcome::Reserved, qPrintable(again.error));
    }

    // While two lines' work waits for the ledger, one line's Stop ends its
    // own wait within a moment, whatever ends the wait otherwise (a lock
    // held, a server that stopped answering), with "stopped" in its message;
    // the other line's work goes on waiting and is done once the ledger
    // serves, and work given after the stop is served as usual.
    void interruptEndsOneLinesWait_data() { AddRows(true); }
    void interruptEndsOneLinesWait()
    {
        QFETCH(QString, backend);
        QFETCH(bool, stoppedServer);
        LedgerSpec spec;
        QString error;
        QVERIFY2(FreshLedger(backend, spec, error), qPrintable(error));
        SetLedgerWaits(LongWaits());
        SharedLedger shared(spec, QStringLiteral("station"));
        const auto reserve = [](const QString &port) {
            return [port](MacLedger &ledger) { return Reserve(ledger, port); };
        };
        QVERIFY(shared.Call(reserve(QStringLiteral("p0")), true).outcome == MacLedger::ReserveOutcome::Reserved);

        std::unique_ptr<LockHolder> holder;
        qint64 backendPid = 0;
        if (stoppedServer) {
            backendPid = StationBackend(spec);
            QVERIFY(backendPid > 0);
            QCOMPARE(::kill(pid_t(backendPid), SIGSTOP), 0);
        } else {
            holder = std::make_unique<LockHolder>(spec);
            QVERIFY2(holder->Error().isEmpty(), qPrintable(holder->Error()));
        }
        const auto resume = qScopeGuard([&] {
            if (backendPid > 0)
                ::kill(pid_t(backendPid), SIGCONT);
        });
        const int lineA = 0;
        const int lineB = 0;
        std::future<Reservation> a =
            std::async(std::launch::async, [&] { return shared.Call(reserve(QStringLiteral("pA")), true, &lineA); });
        QCOMPARE(a.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
        // The other line's work comes while the first one's waits.
        std::future<Reservation> b =
            std::async(std::launch::async, [&] { return shared.Call(reserve(QStringLiteral("pB")), true, &lineB); });
        QCOMPARE(b.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        QElapsedTimer waited;
        waited.start();
        shared.Interrupt(&lineA);
        QVERIFY(a.wait_for(std::chrono::milliseconds(kPromptMs)) == std::future_status::ready);
        const Reservation stopped = a.get();
        QCOMPARE(stopped.outcome, MacLedger::ReserveOutcome::Failed);
        QVERIFY2(stopped.error.startsWith(QStringLiteral("MAC ledger %1: ").arg(spec.Display()))
                     && stopped.error.contains(QLatin1String("stopped")),
                 qPrintable(stopped.error));
        // Not the other line's. A held lock: it waits on until the holder
        // lets go. A stopped server: the connection to it was cut, and the
        // other line is served on a new one.
        if (!stoppedServer) {
            QCOMPARE(b.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
            holder->Release();
        }
        QVERIFY(b.wait_for(std::chrono::milliseconds(kPromptMs)) == std::future_status::ready);
        const Reservation served = b.get();
        QVERIFY2(served.outcome == MacLedger::ReserveOutcome::Reserved, qPrintable(served.error));
        const Reservation after = shared.Call(reserve(QStringLiteral("pA")), true, &lineA);
        QVERIFY2(after.outcome == MacLedger::ReserveOutcome::Reserved, qPrintable(after.error));
    }

    // Many stations writing to one SQLite file at once: each gets the file
    // in its turn, none gives up while others go on (with the default waits).
    void manyWritersOnOneFileAllProgress()
    {
        LedgerSpec spec;
        QString error;
        QVERIFY2(FreshLedger(QStringLiteral("sqlite"), spec, error), qPrintable(error));
        constexpr int kWriters = 25;
        constexpr int kUnitsEach = 4;
        std::vector<std::future<QStringList>> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.push_back(std::async(std::launch::async, [spec, w] {
                QStringList failures;
                MacLedger ledger(spec, QStringLiteral("station-%1").arg(w));
                for (int unit = 0; unit < kUnitsEach; ++unit) {
                    const Reservation made = Reserve(ledger, QStringLiteral("port-%1").arg(unit));
                    if (made.outcome != MacLedger::ReserveOutcome::Reserved)
                        failures << made.error;
                }
                return failures;
            }));
        }
        QStringList failures;
        for (std::future<QStringList> &writer : writers)
            failures += writer.get();
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
    }

    // fusemark-cli write waiting for a lock another station holds ends
    // within a moment of Ctrl-C, stopped (exit 1), rather than after the
    // ledger's waits (the settings make them a minute here).
    void cliStopsWhileItWaitsForTheLedger_data() { AddRows(false); }
    void cliStopsWhileItWaitsForTheLedger()
    {
        QFETCH(QString, backend);
        QVERIFY2(QFile::exists(CliPath()), "fusemark-cli is not built");
        LedgerSpec spec;
        QString error;
        QVERIFY2(FreshLedger(backend, spec, error), qPrintable(error));
        StationSettings(true);
        const auto forget = qScopeGuard([this] { StationSettings(false); });
        auto device = std::make_unique<VirtualDevice>();
        device->SetProductionLine(true);
        device->SetAnnounceIntervalMs(0);
        QVERIFY(device->Start());
        QProcess cli;
        cli.start(CliPath(), {"write", "--port", device->PortName(), "--workbook", kWorkbook, "--tick",
                              "ETH1_MAC_ADDR", "--tick", "ETH2_MAC_ADDR", "--mac-start", "02:00:00:00:01:00",
                              "--mac-end", "02:00:00:00:01:ff", "--units", "2", "--ledger",
                              spec.kind == LedgerSpec::Sqlite ? spec.path : m_server.Uri(spec.database, QString()),
                              "--record", m_dir.filePath(QStringLiteral("record-%1.txt").arg(backend))});
        QVERIFY(cli.waitForStarted());
        QString err;
        QTRY_VERIFY_WITH_TIMEOUT((err += QString::fromUtf8(cli.readAllStandardError())).contains("Unit 1 of 2: waiting"),
                                 15000);
        LockHolder holder(spec);
        QVERIFY2(holder.Error().isEmpty(), qPrintable(holder.Error()));
        // The unit comes; the line waits for the ledger (its addresses, or
        // the next unit's reserved ahead while this one is read back).
        QVERIFY(Announce(*device));
        QTest::qWait(1500);
        QCOMPARE(cli.state(), QProcess::Running);
        QElapsedTimer waited;
        waited.start();
        QVERIFY(SignalProcess(cli, SIGINT));
        const CliResult stopped = Finish(cli, kLongWaitMs);
        const qint64 took = waited.elapsed();
        QVERIFY2(took < kPromptMs, qPrintable(QStringLiteral("%1 ms; %2").arg(took).arg(stopped.Why())));
        QVERIFY2(stopped.exitCode == 1, qPrintable(stopped.Why()));
    }
};

QTEST_GUILESS_MAIN(TstWaits)
#include "tst_waits.moc"
