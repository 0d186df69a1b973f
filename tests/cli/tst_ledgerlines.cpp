// fusemark-cli stations drawing MAC addresses from one ledger, as a
// production line runs them: several processes at once, runs repeated, a
// run killed, ledgers that cannot serve. Each against virtual devices in
// production-line mode; what counts is what the units' OTP holds.

#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <csignal>
#include <sys/file.h>
#include <memory>
#include <optional>

#include "ledger/LedgerSpec.h"
#include "ledger/MacLedger.h"
#include "mac/DataPaths.h"
#include "mac/MacAddress.h"
#include "mac/MacRecordFile.h"
#include "tests/support/CliTestSupport.h"
#include "tests/support/PostgresServer.h"

namespace {

const QString kWorkbook = QStringLiteral(FUSEMARK_SOURCE_DIR "/examples/otp-map.xlsx");
const QString kRangeStart = QStringLiteral("02:00:00:00:01:00");
const QString kRangeEnd = QStringLiteral("02:00:00:00:01:ff");
// Where the example workbook puts ETH1_MAC_ADDR and ETH2_MAC_ADDR, lowest byte first.
const int kMacOffsets[] = {52, 58};

using Macs = QSet<uint64_t>;

// Every unit a device took a write for, as its OTP ends up: the OR of the writes.
QMap<int, QByteArray> UnitImages(const VirtualDevice &device)
{
    QMap<int, QByteArray> units;
    for (const VirtualDeviceWrite &write : device.AcceptedWrites()) {
        QByteArray &otp = units[write.unit];
        otp.resize(256, '\0');
        for (int i = 0; i < write.data.size() && write.first + i < 256; ++i)
            otp[write.first + i] = char(otp[write.first + i] | write.data[i]);
    }
    return units;
}

// The MAC addresses a unit holds; a blank field holds none.
QVector<uint64_t> UnitMacs(const QByteArray &otp)
{
    QVector<uint64_t> macs;
    for (const int offset : kMacOffsets) {
        uint64_t mac = 0;
        for (int i = 5; i >= 0; --i)
            mac = (mac << 8) | uint8_t(otp[offset + i]);
        if (mac != 0)
            macs << mac;
    }
    return macs;
}

QString Name(uint64_t mac)
{
    return MacEditText(mac).remove(QLatin1Char(' '));
}

} // namespace

class TstLedgerLines : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    PostgresServer m_server;
    bool m_postgres = false;
    int m_ledgers = 0;
    QString m_ledger; // the running test's
    // The running test row's number: its record file is its own, since a
    // ledger takes in what the record file shows.
    int m_rows = 0;

    // A ledger nobody has used, as --ledger takes it. The PostgreSQL password
    // travels in PGPASSWORD, as a station should keep it.
    bool FreshLedger(const QString &backend, QString &ledger)
    {
        const QString name = QStringLiteral("line%1").arg(++m_ledgers);
        if (backend == QLatin1String("sqlite")) {
            ledger = m_dir.filePath(name + QStringLiteral(".sqlite"));
            return true;
        }
        QString error;
        if (!m_postgres || !m_server.CreateDatabase(name, error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        ledger = m_server.Uri(name, QString());
        return true;
    }

    QStringList WriteArguments(const VirtualDevice &device, const QString &ledger, int units, const QString &tag) const
    {
        return {"write", "--port", device.PortName(), "--workbook", kWorkbook, "--tick", "ETH1_MAC_ADDR", "--tick",
                "ETH2_MAC_ADDR", "--mac-start", kRangeStart, "--mac-end", kRangeEnd, "--units", QString::number(units),
                "--ledger", ledger, "--record", m_dir.filePath(QStringLiteral("%1-%2-record.txt").arg(tag).arg(m_rows))};
    }

    // announceMs 0: the test says when a unit is on the line (Announce).
    static std::unique_ptr<VirtualDevice> LineDevice(int announceMs = 100)
    {
        auto device = std::make_unique<VirtualDevice>();
        device->SetProductionLine(true);
        // A unit announces as soon as it is on the line; the period only
        // matters to a tool that missed that, so it can be long.
        device->SetAnnounceIntervalMs(announceMs);
        return device->Start() ? std::move(device) : nullptr;
    }

    // The addresses of the device's units, unit after unit, each unit's in
    // its MAC rows' order.
    static QVector<uint64_t> MacsInUnitOrder(const VirtualDevice &device)
    {
        QVector<uint64_t> macs;
        for (const QByteArray &otp : UnitImages(device))
            macs << UnitMacs(otp);
        return macs;
    }

    static QVector<uint64_t> RangeFromStart(int count)
    {
        QVector<uint64_t> macs;
        for (int i = 0; i < count; ++i)
            macs << MacFromEditText(kRangeStart) + uint64_t(i);
        return macs;
    }

    // What the ledger says of each address.
    static QMap<uint64_t, MacStatus> LedgerStatuses(const QString &ledgerText)
    {
        LedgerSpec spec;
        QString error;
        QMap<uint64_t, MacStatus> statuses;
        if (!ParseLedgerSpec(ledgerText, spec, error))
            return statuses;
        MacLedger ledger(spec, QStringLiteral("test"));
        QVector<LedgerEntry> entries;
        if (!ledger.List({}, entries))
            qWarning("%s", qPrintable(ledger.Error()));
        for (const LedgerEntry &entry : entries)
            statuses.insert(entry.mac, entry.status);
        return statuses;
    }

    // Every address in every unit, each in one unit only.
    static bool CollectUnitMacs(const QVector<VirtualDevice *> &devices, Macs &all, QString &fault)
    {
        for (const VirtualDevice *device : devices) {
            const QMap<int, QByteArray> units = UnitImages(*device);
            for (auto unit = units.cbegin(); unit != units.cend(); ++unit) {
                for (const uint64_t mac : UnitMacs(unit.value())) {
                    if (all.contains(mac)) {
                        fault = QStringLiteral("%1 is in two units").arg(Name(mac));
                        return false;
                    }
                    all.insert(mac);
                }
            }
        }
        return true;
    }

    // A ledger holding each address with its status, for one unit each; each
    // at a port of its own, since a station's new reservation at a port
    // turns what it still held reserved there uncertain.
    static bool FillLedger(const QString &text, const QString &station,
                           const QVector<QPair<uint64_t, MacStatus>> &macs, QString &error)
    {
        LedgerSpec spec;
        if (!ParseLedgerSpec(text, spec, error))
            return false;
        MacLedger ledger(spec, station);
        QVector<uint64_t> free;
        bool ok = ledger.ApplyRange(MacFromEditText(kRangeStart), MacFromEditText(kRangeEnd), 1, free);
        for (const auto &[mac, status] : macs) {
            QVector<uint64_t> got;
            ok = ok && ledger.Reserve(mac, mac, 1, QStringLiteral("port ") + Name(mac), got)
                           == MacLedger::ReserveOutcome::Reserved;
            ok = ok && (status == MacStatus::Reserved || ledger.Settle(got, status));
        }
        error = ledger.Error();
        return ok;
    }

    static QVector<LedgerEntry> LedgerEntries(const QString &ledgerText)
    {
        LedgerSpec spec;
        QString error;
        QVector<LedgerEntry> entries;
        if (!ParseLedgerSpec(ledgerText, spec, error))
            return entries;
        MacLedger ledger(spec, QStringLiteral("test"));
        ledger.SetReadOnly(true);
        if (!ledger.List({}, entries))
            qWarning("%s", qPrintable(ledger.Error()));
        return entries;
    }

    // What an entry says, but for its unit number, which is each ledger's own.
    static QString Shown(const LedgerEntry &entry)
    {
        return QStringList{Name(entry.mac), MacStatusName(entry.status), entry.station, entry.port, entry.reservedAt,
                           entry.settledAt}
            .join(u'|');
    }

    void AddBackends()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QFile::exists(CliPath()), "fusemark-cli is not built");
        QVERIFY(m_dir.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("data"))));
        qputenv("PGPASSFILE", QFile::encodeName(m_dir.filePath(QStringLiteral("no-pgpass"))));
        qputenv("PGPASSWORD", PostgresServer::kPassword);
        // The stations as they run without leases, on PostgreSQL too: each
        // address in the ledger is one a unit took (the leases' journal has
        // tests of its own, tst_journal).
        std::unique_ptr<QSettings> settings = OpenUserSettings();
        settings->setValue(QStringLiteral("ledger/leases"), QStringLiteral("off"));
        settings->sync();
        if (PostgresServer::BinDir().isEmpty())
            return;
        QString error;
        m_postgres = m_server.Start(error);
        QVERIFY2(m_postgres, qPrintable(error));
    }

    // Each test's ledger is new; the PostgreSQL rows are skipped only where
    // PostgreSQL is not installed.
    void init()
    {
        QFETCH(QString, backend);
        if (backend == QLatin1String("postgresql") && PostgresServer::BinDir().isEmpty())
            QSKIP("PostgreSQL is not installed");
        ++m_rows;
        QVERIFY(FreshLedger(backend, m_ledger));
    }

    // Four stations at once, one range, one ledger: a hundred units, two
    // hundred addresses, none twice, each written in the ledger.
    void fourStationsOneRange_data() { AddBackends(); }
    void fourStationsOneRange()
    {
        const QString &ledger = m_ledger;
        constexpr int kStations = 4;
        constexpr int kUnits = 25;
        std::vector<std::unique_ptr<VirtualDevice>> devices;
        std::vector<std::unique_ptr<QProcess>> stations;
        for (int s = 0; s < kStations; ++s) {
            devices.push_back(LineDevice());
            QVERIFY(devices.back());
            stations.push_back(std::make_unique<QProcess>());
            stations.back()->start(CliPath(), WriteArguments(*devices.back(), ledger, kUnits, QStringLiteral("s%1").arg(s)));
        }
        for (auto &station : stations) {
            const CliResult result = Finish(*station, 120000);
            QVERIFY2(result.exitCode == 0, qPrintable(result.Why()));
        }
        Macs all;
        QString fault;
        QVector<VirtualDevice *> lines;
        for (auto &device : devices) {
            lines << device.get();
            QCOMPARE(UnitImages(*device).size(), kUnits);
        }
        QVERIFY2(CollectUnitMacs(lines, all, fault), qPrintable(fault));
        QCOMPARE(all.size(), kStations * kUnits * 2);
        const QMap<uint64_t, MacStatus> statuses = LedgerStatuses(ledger);
        QCOMPARE(statuses.size(), all.size());
        for (const uint64_t mac : all)
            QVERIFY2(statuses.value(mac, MacStatus::Released) == MacStatus::Written, qPrintable(Name(mac)));
    }

    // The same command again: it goes on after the last address handed out,
    // and a summary tells the range's account. Its units are numbered on
    // from the log's lines of the port of the day (not another port's, not
    // the day before's), and the ledger lists each address with the number
    // of the log line that carried it.
    void sameCommandTwice_data() { AddBackends(); }
    void sameCommandTwice()
    {
        const QString &ledger = m_ledger;
        auto device = LineDevice();
        QVERIFY(device);
        const QString log = m_dir.filePath(QStringLiteral("twice-%1-log.jsonl").arg(m_rows));
        {
            QFile earlier(log);
            QVERIFY(earlier.open(QIODevice::WriteOnly));
            const QDateTime now = QDateTime::currentDateTimeUtc();
            for (const auto &[time, port] : {std::pair(now.addDays(-1), device->PortName()),
                                             std::pair(now, QStringLiteral("/dev/another"))})
                earlier.write(QJsonDocument(QJsonObject{{"time", time.toString(Qt::ISODateWithMs)},
                                                        {"port", port},
                                                        {"unit", 40},
                                                        {"outcome", "ok"}})
                                  .toJson(QJsonDocument::Compact)
                              + '\n');
        }
        for (int run = 0; run < 2; ++run) {
            const CliResult result =
                RunCli(WriteArguments(*device, ledger, 3, QStringLiteral("twice")) + QStringList{"--log", log});
            QVERIFY2(result.exitCode == 0, qPrintable(result.Why()));
            QVERIFY2(result.err.contains("Unit 3 of 3: done"), qPrintable(result.err));
        }
        Macs all;
        QString fault;
        QVERIFY2(CollectUnitMacs({device.get()}, all, fault), qPrintable(fault));
        QCOMPARE(all.size(), 12);
        QCOMPARE(*std::max_element(all.cbegin(), all.cend()), 0x02000000010bull);

        QFile logFile(log);
        QVERIFY(logFile.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = logFile.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 8);
        QMap<QString, int> unitOf; // the log's unit of each address
        for (int i = 2; i < lines.size(); ++i) {
            const QJsonObject line = QJsonDocument::fromJson(lines[i]).object();
            QCOMPARE(line.value("unit").toInt(), i - 1);
            for (const QJsonValue mac : line.value("mac").toArray())
                unitOf.insert(mac.toString().toLower(), i - 1);
        }
        QCOMPARE(unitOf.size(), 12);
        const CliResult list = RunCli({"ledger", "list", "--ledger", ledger, "--json"});
        QVERIFY2(list.exitCode == 0, qPrintable(list.err));
        const QJsonArray listed = QJsonDocument::fromJson(list.out.join('\n').toUtf8()).object().value("macs").toArray();
        QCOMPARE(listed.size(), 12);
        for (const QJsonValue entry : listed)
            QCOMPARE(entry.toObject().value("unit").toInt(),
                     unitOf.value(entry.toObject().value("mac").toString().toLower()));

        // A preview shows the next free addresses and keeps no range.
        const CliResult preview = RunCli({"preview", "--workbook", kWorkbook, "--tick", "ETH1_MAC_ADDR", "--mac-start",
                                          "02:00:00:00:02:00", "--mac-end", "02:00:00:00:02:ff", "--ledger", ledger});
        QVERIFY2(preview.exitCode == 0, qPrintable(preview.err));

        const CliResult summary = RunCli({"ledger", "summary", "--ledger", ledger, "--json"});
        QVERIFY2(summary.exitCode == 0, qPrintable(summary.err));
        const QJsonArray ranges = QJsonDocument::fromJson(summary.out.value(0).toUtf8()).object().value("ranges").toArray();
        QCOMPARE(ranges.size(), 1);
        const QJsonObject range = ranges.first().toObject();
        QCOMPARE(range.value("first").toString(), kRangeStart);
        QCOMPARE(range.value("written").toInt(), 12);
        QCOMPARE(range.value("handed_out").toInt(), 12);
        QCOMPARE(range.value("left").toInt(), 256 - 12);
    }

    // A station killed while its unit is being written: once the unit has
    // been read back and the line goes on, every address in any unit is
    // written or uncertain in the ledger, none is in two units, and none that
    // the killed station held is handed out again.
    void killedMidRun_data() { AddBackends(); }
    void killedMidRun()
    {
        const QString &ledger = m_ledger;
        auto device = LineDevice();
        QVERIFY(device);
        // Each write's answer takes long enough for the kill to find the
        // station inside one, however fast the units before it went.
        VirtualDeviceFaults slow;
        slow.writeTakesMs = 250;
        device->SetFaults(slow);
        QProcess station;
        station.start(CliPath(), WriteArguments(*device, ledger, 25, QStringLiteral("killed")));
        QByteArray out;
        // Killed as its sixth unit's write begins: reserved, frame on its way.
        QTRY_VERIFY_WITH_TIMEOUT((out += station.readAllStandardOutput()).count("WRITE Start......") >= 6, 60000);
        QVERIFY(SignalProcess(station, SIGKILL));
        QVERIFY(station.waitForFinished(10000));

        // The operator powers the unit off and on (a half-sent frame dies
        // with it), settles it against the ledger, and the line goes on.
        // It announces once the reader listens, so no announcement of its
        // own crosses the reader's connect request.
        device->Stop();
        device->SetAnnounceIntervalMs(0);
        QVERIFY(device->Start());
        QProcess resolve;
        const QString record = m_dir.filePath(QStringLiteral("killed-%1-record.txt").arg(m_rows));
        resolve.start(CliPath(), {"ledger", "resolve", "--port", device->PortName(), "--workbook", kWorkbook,
                                  "--ledger", ledger, "--record", record});
        QVERIFY(Announce(*device));
        const CliResult resolved = Finish(resolve);
        QVERIFY2(resolved.exitCode == 0, qPrintable(resolved.out.join(QLatin1Char('\n')) + resolved.err));
        device->SetAnnounceIntervalMs(100);
        const CliResult restarted = RunCli(WriteArguments(*device, ledger, 3, QStringLiteral("killed")));
        QVERIFY2(restarted.exitCode == 0, qPrintable(restarted.Why()));

        Macs all;
        QString fault;
        QVERIFY2(CollectUnitMacs({device.get()}, all, fault), qPrintable(fault));
        QVERIFY(all.size() >= 2 * (5 + 3));
        // Every address in a unit is in the record file, the killed unit's
        // too (resolve appends what its record lacks).
        QVector<uint64_t> recorded;
        QString error;
        QVERIFY2(RecordedMacs(record, 0, 0xFFFFFFFFFFFFull, recorded, error), qPrintable(error));
        for (const uint64_t mac : all)
            QVERIFY2(recorded.contains(mac), qPrintable(Name(mac) + QStringLiteral(" is in a unit, not in the record")));
        const QMap<uint64_t, MacStatus> statuses = LedgerStatuses(ledger);
        for (const uint64_t mac : all) {
            const MacStatus status = statuses.value(mac, MacStatus::Released);
            QVERIFY2(status == MacStatus::Written || status == MacStatus::Uncertain, qPrintable(Name(mac)));
        }
        // The killed unit's addresses, when its frame did not land, or else
        // the next unit's, when they were reserved ahead, are in no unit and
        // stay out of use.
        int open = 0;
        for (auto it = statuses.cbegin(); it != statuses.cend(); ++it) {
            if (all.contains(it.key()))
                continue;
            QVERIFY2(it.value() == MacStatus::Reserved || it.value() == MacStatus::Uncertain, qPrintable(Name(it.key())));
            ++open;
        }
        QVERIFY2(open == 0 || open == 2, qPrintable(QString::number(open)));
    }

    // A line reserves each next unit's addresses while the unit before is
    // read back and let go. Stopped (Ctrl-C) while it waits for its third
    // unit, it frees what it reserved for that unit, and the next run takes
    // those: the units of both runs hold one unbroken run of addresses, in
    // their order, each written once and nothing else held.
    void stoppedBetweenUnitsFreesWhatItReservedAhead_data() { AddBackends(); }
    void stoppedBetweenUnitsFreesWhatItReservedAhead()
    {
        auto device = LineDevice(0);
        QVERIFY(device);
        QProcess station;
        station.start(CliPath(), WriteArguments(*device, m_ledger, 5, QStringLiteral("stopped")));
        QVERIFY(station.waitForStarted());
        QString err;
        for (int unit = 1; unit <= 2; ++unit) {
            QVERIFY(Announce(*device));
            const QString done = QStringLiteral("Unit %1 of 5: done").arg(unit);
            QTRY_VERIFY_WITH_TIMEOUT((err += QString::fromUtf8(station.readAllStandardError())).contains(done), 15000);
        }
        QTRY_VERIFY_WITH_TIMEOUT((err += QString::fromUtf8(station.readAllStandardError())).contains("Unit 3 of 5: waiting"),
                                 15000);
        QVERIFY(SignalProcess(station, SIGINT));
        const CliResult stopped = Finish(station);
        QVERIFY2(stopped.exitCode == 1, qPrintable(stopped.err));
        QMap<uint64_t, MacStatus> statuses = LedgerStatuses(m_ledger);
        QCOMPARE(MacsInUnitOrder(*device), RangeFromStart(4));
        for (auto it = statuses.cbegin(); it != statuses.cend(); ++it) {
            const bool burnt = it.key() < MacFromEditText(kRangeStart) + 4;
            QVERIFY2(it.value() == (burnt ? MacStatus::Written : MacStatus::Released), qPrintable(Name(it.key())));
        }

        device->SetAnnounceIntervalMs(100);
        const CliResult again = RunCli(WriteArguments(*device, m_ledger, 2, QStringLiteral("stopped")));
        QVERIFY2(again.exitCode == 0, qPrintable(again.Why()));
        QCOMPARE(MacsInUnitOrder(*device), RangeFromStart(8));
        statuses = LedgerStatuses(m_ledger);
        QCOMPARE(statuses.keys().toVector(), RangeFromStart(8));
        for (const MacStatus status : statuses)
            QCOMPARE(status, MacStatus::Written);
    }

    // A unit its check refuses (one of its MAC fields holds an address from
    // elsewhere) is not burnt and uses up no address: the next unit gets
    // the addresses reserved for the refused one.
    void refusedUnitLeavesItsAddressesToTheNext_data() { AddBackends(); }
    void refusedUnitLeavesItsAddressesToTheNext()
    {
        auto device = LineDevice(0);
        QVERIFY(device);
        QProcess station;
        station.start(CliPath(), WriteArguments(*device, m_ledger, 3, QStringLiteral("refused")) << "--keep-going");
        QVERIFY(station.waitForStarted());
        QVERIFY(Announce(*device));
        QTRY_COMPARE_WITH_TIMEOUT(device->UnitNumber(), 2, 15000);
        const uint64_t foreign = 0x0200000009aaull;
        QByteArray stamped(256, '\0');
        for (int i = 0; i < 6; ++i)
            stamped[kMacOffsets[0] + i] = char(foreign >> (8 * i));
        device->SetOtp(stamped);
        QVERIFY(Announce(*device));
        QTRY_COMPARE_WITH_TIMEOUT(device->UnitNumber(), 3, 15000);
        QVERIFY(Announce(*device));
        const CliResult result = Finish(station);
        QVERIFY2(result.exitCode == 1, qPrintable(result.err));
        QVERIFY2(result.err.contains(QLatin1String("Unit 2 of 3: failed")), qPrintable(result.err));

        for (const VirtualDeviceWrite &write : device->AcceptedWrites())
            QVERIFY(write.unit != 2);
        QCOMPARE(MacsInUnitOrder(*device), RangeFromStart(4));
        const QMap<uint64_t, MacStatus> statuses = LedgerStatuses(m_ledger);
        QCOMPARE(statuses.keys().toVector(), RangeFromStart(4));
        for (const MacStatus status : statuses)
            QCOMPARE(status, MacStatus::Written);
    }

    // A ledger that refuses to mark a burnt unit's addresses written: the
    // unit fails, the operator reads which addresses stay reserved and why,
    // the record file still has them, and no further unit is burnt.
    void refusedSettleIsToldAndKeepsTheAddresses_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
    }
    void refusedSettleIsToldAndKeepsTheAddresses()
    {
        const QString &ledger = m_ledger;
        LedgerStatuses(ledger); // makes the ledger's tables
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("trigger"));
            db.setDatabaseName(ledger);
            QVERIFY(db.open());
            QSqlQuery refuse(db);
            QVERIFY2(refuse.exec(QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON macs WHEN NEW.status = "
                                                "'written' BEGIN SELECT RAISE(ABORT, 'written refused here'); END")),
                     qPrintable(refuse.lastError().text()));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("trigger"));
        auto device = LineDevice();
        QVERIFY(device);
        const CliResult result = RunCli(WriteArguments(*device, ledger, 2, QStringLiteral("refused-settle")));
        // The ledger could not serve: the run says so in its exit code.
        QVERIFY2(result.exitCode == 3, qPrintable(result.Why()));
        QVERIFY2(result.err.contains(QLatin1String("MAC addresses 02:00:00:00:01:00, 02:00:00:00:01:01 stay reserved, "
                                                   "not marked written: no other unit gets them")),
                 qPrintable(result.Why()));
        QVERIFY2(result.err.contains(QLatin1String("written refused here")), qPrintable(result.Why()));
        QVERIFY2(result.err.contains(QLatin1String("Unit 1 of 2: failed")), qPrintable(result.Why()));

        QCOMPARE(MacsInUnitOrder(*device), RangeFromStart(2));
        QFile record(m_dir.filePath(QStringLiteral("refused-settle-%1-record.txt").arg(m_rows)));
        QVERIFY(record.open(QIODevice::ReadOnly));
        // The record file's own way of writing an address: lowest byte first.
        QCOMPARE(record.readAll(), QByteArray("00 : 01 : 00 : 00 : 00 : 02\r\n01 : 01 : 00 : 00 : 00 : 02\r\n"));
        const QMap<uint64_t, MacStatus> statuses = LedgerStatuses(ledger);
        QCOMPARE(statuses.value(RangeFromStart(2).at(0)), MacStatus::Reserved);
        QCOMPARE(statuses.value(RangeFromStart(2).at(1)), MacStatus::Reserved);
    }

    // Answers that come late or twice never turn a good unit into a failed
    // one: the console, the log line and the exit code agree on PASS.
    void goodUnitsWithStrayAnswers_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<int>("readRepeatMs");
        QTest::addColumn<int>("answerDelayMs");
        QTest::addColumn<int>("disconnectDelayMs");
        QTest::addColumn<QString>("note");
        // The pre-burn read's answer comes again just after the verify's
        // request, before its own answer (read at 0, answered at 300 and
        // again at 750; the verify asks at about 600 and is answered at 900).
        QTest::newRow("read answer repeated into the verify") << "sqlite" << 450 << 300 << 0 << QString();
        QTest::newRow("disconnect answered after its window")
            << "sqlite" << 0 << 0 << 5500 << "The unit did not confirm the disconnect";
    }
    void goodUnitsWithStrayAnswers()
    {
        QFETCH(int, readRepeatMs);
        QFETCH(int, answerDelayMs);
        QFETCH(int, disconnectDelayMs);
        QFETCH(QString, note);
        const auto device = LineDevice();
        QVERIFY(device);
        VirtualDeviceFaults faults;
        faults.repeatReadAnswerAfterMs = readRepeatMs;
        faults.answerDelayMs = answerDelayMs;
        faults.disconnectAnswerDelayMs = disconnectDelayMs;
        device->SetFaults(faults);
        const QString log = m_dir.filePath(QStringLiteral("stray-%1.jsonl").arg(m_rows));
        const CliResult result = RunCli(WriteArguments(*device, m_ledger, 2, QStringLiteral("stray"))
                                        << "--verify" << "--log" << log);
        QVERIFY2(result.exitCode == 0, qPrintable(result.Why()));
        QVERIFY2(result.err.contains(QLatin1String("Unit 2 of 2: done")), qPrintable(result.Why()));
        QCOMPARE(MacsInUnitOrder(*device), RangeFromStart(4));
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        for (const QByteArray &line : lines) {
            const QJsonObject unit = QJsonDocument::fromJson(line).object();
            QCOMPARE(unit.value("outcome").toString(), QStringLiteral("ok"));
            QCOMPARE(unit.value("verify").toString(), QStringLiteral("ok"));
            QCOMPARE(unit.value("ledger").toString(), QStringLiteral("ok"));
            QVERIFY2(unit.value("reason").toString().contains(note), line.constData());
        }
    }

    // Addresses typed into the table (no range) go through the ledger: the
    // unit that gets them has them written there, a second blank unit is
    // refused them before anything is burnt (unless --force), and a range
    // over them later hands them out to nobody.
    void typedAddressesGoThroughTheLedger_data() { AddBackends(); }
    void typedAddressesGoThroughTheLedger()
    {
        const auto device = LineDevice();
        QVERIFY(device);
        const uint64_t eth1 = 0x001122334455ull, eth2 = 0x001122334456ull; // the example workbook's
        const auto typed = [&] {
            QStringList arguments = WriteArguments(*device, m_ledger, 1, QStringLiteral("typed"));
            const int range = int(arguments.indexOf(QStringLiteral("--mac-start")));
            arguments.remove(range, 4);
            arguments.removeAll(QStringLiteral("--units"));
            arguments.removeAll(QStringLiteral("1"));
            return arguments;
        };
        const CliResult first = RunCli(typed());
        QVERIFY2(first.exitCode == 0, qPrintable(first.Why()));
        QCOMPARE(MacsInUnitOrder(*device), (QVector<uint64_t>{eth1, eth2}));
        QCOMPARE(LedgerStatuses(m_ledger).value(eth1), MacStatus::Written);
        QCOMPARE(LedgerStatuses(m_ledger).value(eth2), MacStatus::Written);

        const CliResult second = RunCli(typed());
        QCOMPARE(second.exitCode, 1);
        QVERIFY2(second.err.contains(QLatin1String("on another unit already")), qPrintable(second.Why()));
        QVERIFY2(second.err.contains(QLatin1String("00:11:22:33:44:55 is written")), qPrintable(second.Why()));
        QCOMPARE(device->AcceptedWrites().size(), 1);

        const CliResult forced = RunCli(typed() << QStringLiteral("--force"));
        QVERIFY2(forced.exitCode == 0, qPrintable(forced.Why()));
        QVERIFY2(forced.err.contains(QLatin1String("Burnt all the same")), qPrintable(forced.Why()));
        QCOMPARE(device->AcceptedWrites().size(), 2);

        QStringList ranged = WriteArguments(*device, m_ledger, 1, QStringLiteral("typed"));
        ranged[ranged.indexOf(QStringLiteral("--mac-start")) + 1] = QStringLiteral("00:11:22:33:44:55");
        ranged[ranged.indexOf(QStringLiteral("--mac-end")) + 1] = QStringLiteral("00:11:22:33:44:60");
        const CliResult range = RunCli(ranged);
        QVERIFY2(range.exitCode == 0, qPrintable(range.Why()));
        QCOMPARE(MacsInUnitOrder(*device).mid(4), (QVector<uint64_t>{eth2 + 1, eth2 + 2}));
    }

    // A ledger that lost what it handed out never hands it out again: a file
    // emptied under it is refused, never taken as new, and a new ledger for
    // the range first takes in what the record file shows in units.
    void ledgerThatLostItsAddresses_data() { AddBackends(); }
    void ledgerThatLostItsAddresses()
    {
        QFETCH(QString, backend);
        const auto device = LineDevice();
        QVERIFY(device);
        const CliResult first = RunCli(WriteArguments(*device, m_ledger, 2, QStringLiteral("lost")));
        QVERIFY2(first.exitCode == 0, qPrintable(first.err));
        if (backend == QLatin1String("sqlite")) {
            QVERIFY(QFile::resize(m_ledger, 0));
            const CliResult refused = RunCli(WriteArguments(*device, m_ledger, 1, QStringLiteral("lost")));
            QCOMPARE(refused.exitCode, 3);
            QVERIFY2(refused.err.contains(QLatin1String("exists but holds no ledger")), qPrintable(refused.err));
            QVERIFY2(refused.err.contains(m_ledger), qPrintable(refused.err));
            QCOMPARE(UnitImages(*device).size(), 2);
        }
        QString fresh;
        QVERIFY(FreshLedger(backend, fresh));
        const CliResult next = RunCli(WriteArguments(*device, fresh, 2, QStringLiteral("lost")));
        QVERIFY2(next.exitCode == 0, qPrintable(next.err));
        QVERIFY2(next.err.contains(QLatin1String("did not hold 4 addresses")), qPrintable(next.err));
        Macs all;
        QString fault;
        QVERIFY2(CollectUnitMacs({device.get()}, all, fault), qPrintable(fault));
        QCOMPARE(all.size(), 8);
        const QMap<uint64_t, MacStatus> statuses = LedgerStatuses(fresh);
        for (const uint64_t mac : RangeFromStart(8))
            QCOMPARE(statuses.value(mac, MacStatus::Released), MacStatus::Written);
        // Taken in once: the next run has nothing more to take in.
        const CliResult again = RunCli(WriteArguments(*device, fresh, 1, QStringLiteral("lost")));
        QVERIFY2(again.exitCode == 0, qPrintable(again.err));
        QVERIFY2(!again.err.contains(QLatin1String("did not hold")), qPrintable(again.err));
    }

    // A record file another program holds locked would refuse the unit's
    // lines after its burn: the unit is not started, and is burnt once the
    // file is free.
    void recordFileHeldByAnotherProgram_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
    }
    void recordFileHeldByAnotherProgram()
    {
        const auto device = LineDevice();
        QVERIFY(device);
        QFile record(m_dir.filePath(QStringLiteral("held-%1-record.txt").arg(m_rows)));
        QVERIFY(record.open(QIODevice::WriteOnly));
        QCOMPARE(::flock(record.handle(), LOCK_EX), 0);
        const CliResult held = RunCli(WriteArguments(*device, m_ledger, 1, QStringLiteral("held")));
        QCOMPARE(held.exitCode, 3);
        QVERIFY2(held.err.contains(QLatin1String("locked")), qPrintable(held.err));
        QVERIFY(device->AcceptedWrites().isEmpty());
        QCOMPARE(::flock(record.handle(), LOCK_UN), 0);
        const CliResult free = RunCli(WriteArguments(*device, m_ledger, 1, QStringLiteral("held")));
        QVERIFY2(free.exitCode == 0, qPrintable(free.err));
        QCOMPARE(device->AcceptedWrites().size(), 1);
        // The unit refused before gave its addresses back: the one burnt has the range's first.
        QCOMPARE(MacsInUnitOrder(*device), RangeFromStart(2));

        // Taken by another program while the unit is being burnt: the
        // station waits for it, says so, and records the unit once it is free.
        VirtualDeviceFaults slow;
        slow.writeTakesMs = 1000;
        device->SetFaults(slow);
        QProcess station;
        station.start(CliPath(), WriteArguments(*device, m_ledger, 1, QStringLiteral("held")));
        QVERIFY(station.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(device->AcceptedWrites().size() == 2, 20000);
        QCOMPARE(::flock(record.handle(), LOCK_EX), 0);
        QTest::qWait(2500);
        QCOMPARE(::flock(record.handle(), LOCK_UN), 0);
        const CliResult waited = Finish(station);
        QVERIFY2(waited.exitCode == 0, qPrintable(waited.Why()));
        QVERIFY2(waited.err.contains(QLatin1String("Waiting for the record file")), qPrintable(waited.Why()));
        QFile lines(record.fileName());
        QVERIFY(lines.open(QIODevice::ReadOnly));
        QCOMPARE(lines.readAll().count('\n'), 4);
    }

    // Ledgers that cannot serve stop the run before any unit is touched,
    // with a message that says what is wrong and never the password.
    // A log that could not take the unit's line is found out before the
    // unit is burnt, as the record file is.
    void logHeldByAnotherProgramBurnsNothing_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
    }
    void logHeldByAnotherProgramBurnsNothing()
    {
        const auto device = LineDevice();
        QVERIFY(device);
        QFile log(m_dir.filePath(QStringLiteral("held-%1.jsonl").arg(m_rows)));
        QVERIFY(log.open(QIODevice::WriteOnly));
        QCOMPARE(::flock(log.handle(), LOCK_EX), 0);
        const CliResult held = RunCli(WriteArguments(*device, m_ledger, 1, QStringLiteral("log-held"))
                                      << QStringLiteral("--log") << log.fileName());
        // A log that cannot be written ends the run as its own failure.
        QCOMPARE(held.exitCode, 1);
        QVERIFY2(held.err.contains(QLatin1String("its log line could not be kept")), qPrintable(held.Why()));
        QVERIFY(device->AcceptedWrites().isEmpty());
    }

    // Another ledger (on either engine) taken into a new SQLite ledger and
    // into one that holds some of the same addresses: every pair of statuses
    // ends as the one that has the address furthest handed out, and a second
    // run changes nothing.
    void importLedger_data() { AddBackends(); }
    void importLedger()
    {
        struct Pair
        {
            MacStatus theirs;
            std::optional<MacStatus> ours; // none: this ledger does not hold the address
            MacStatus merged;
            bool asTheirs; // the other ledger's entry wins, station and times too
        };
        using S = MacStatus;
        const Pair pairs[] = {
            {S::Released, std::nullopt, S::Released, true},  {S::Released, S::Released, S::Released, false},
            {S::Released, S::Reserved, S::Reserved, false},  {S::Released, S::Uncertain, S::Uncertain, false},
            {S::Released, S::Written, S::Written, false},    {S::Reserved, std::nullopt, S::Reserved, true},
            {S::Reserved, S::Released, S::Reserved, true},   {S::Reserved, S::Reserved, S::Reserved, false},
            {S::Reserved, S::Uncertain, S::Uncertain, false}, {S::Reserved, S::Written, S::Written, false},
            {S::Uncertain, std::nullopt, S::Uncertain, true}, {S::Uncertain, S::Released, S::Uncertain, true},
            {S::Uncertain, S::Reserved, S::Uncertain, true},  {S::Uncertain, S::Uncertain, S::Uncertain, false},
            {S::Uncertain, S::Written, S::Written, false},    {S::Written, std::nullopt, S::Written, true},
            {S::Written, S::Released, S::Written, true},      {S::Written, S::Reserved, S::Written, true},
            {S::Written, S::Uncertain, S::Written, true},     {S::Written, S::Written, S::Written, false},
        };
        const QVector<uint64_t> macs = RangeFromStart(int(std::size(pairs)));
        QVector<QPair<uint64_t, MacStatus>> theirs;
        QVector<QPair<uint64_t, MacStatus>> ours;
        for (int i = 0; i < macs.size(); ++i) {
            theirs.append({macs[i], pairs[i].theirs});
            if (pairs[i].ours)
                ours.append({macs[i], *pairs[i].ours});
        }
        QString error;
        QVERIFY2(FillLedger(m_ledger, QStringLiteral("there"), theirs, error), qPrintable(error));
        const QString target = m_dir.filePath(QStringLiteral("import-%1.sqlite").arg(m_rows));
        QVERIFY2(FillLedger(target, QStringLiteral("here"), ours, error), qPrintable(error));
        const QVector<LedgerEntry> source = LedgerEntries(m_ledger);
        const QVector<LedgerEntry> before = LedgerEntries(target);
        QCOMPARE(source.size(), macs.size());

        // Into a new ledger: all of it, as it was, with its range.
        const QString fresh = m_dir.filePath(QStringLiteral("import-new-%1.sqlite").arg(m_rows));
        const CliResult into = RunCli({"ledger", "import", m_ledger, "--ledger", fresh});
        QVERIFY2(into.exitCode == 0, qPrintable(into.Why()));
        QVERIFY2(into.out.join(u'\n').contains(QLatin1String("20 addresses taken in, 0 kept as they were")),
                 qPrintable(into.out.join(u'\n')));
        const QVector<LedgerEntry> copied = LedgerEntries(fresh);
        QCOMPARE(copied.size(), source.size());
        for (int i = 0; i < source.size(); ++i)
            QCOMPARE(Shown(copied[i]), Shown(source[i]));
        const CliResult summary = RunCli({"ledger", "summary", "--ledger", fresh});
        QVERIFY2(summary.out.join(u'\n').contains(MacRangeText(MacFromEditText(kRangeStart), MacFromEditText(kRangeEnd))),
                 qPrintable(summary.out.join(u'\n')));

        // Into one that overlaps it. Each address was reserved through a
        // range of its own: the four only the other ledger held bring theirs.
        const CliResult merged = RunCli({"ledger", "import", m_ledger, "--ledger", target});
        QVERIFY2(merged.exitCode == 0, qPrintable(merged.Why()));
        QVERIFY2(merged.out.join(u'\n').contains(
                     QLatin1String("10 addresses taken in, 10 kept as they were (as far handed out here already), "
                                   "4 ranges taken in")),
                 qPrintable(merged.out.join(u'\n')));
        const QVector<LedgerEntry> after = LedgerEntries(target);
        QCOMPARE(after.size(), macs.size());
        QSet<qint64> units;
        for (int i = 0; i < macs.size(); ++i) {
            const Pair &pair = pairs[i];
            const LedgerEntry &entry = after[i];
            QCOMPARE(entry.mac, macs[i]);
            const QString row = QStringLiteral("%1 there, %2 here")
                                    .arg(MacStatusName(pair.theirs),
                                         pair.ours ? MacStatusName(*pair.ours) : QStringLiteral("nothing"));
            QVERIFY2(entry.status == pair.merged, qPrintable(row + QStringLiteral(": ") + MacStatusName(entry.status)));
            QVERIFY2(entry.station == (pair.asTheirs ? QLatin1String("there") : QLatin1String("here")), qPrintable(row));
            const auto from = std::find_if(source.cbegin(), source.cend(),
                                           [&](const LedgerEntry &e) { return e.mac == entry.mac; });
            if (pair.asTheirs)
                QCOMPARE(Shown(entry), Shown(*from));
            // Each address was handed to a unit of its own, in either ledger.
            QVERIFY2(!units.contains(entry.reservation), qPrintable(row));
            units.insert(entry.reservation);
        }
        for (const LedgerEntry &entry : before) {
            if (entry.status != MacStatus::Released)
                QVERIFY(after[macs.indexOf(entry.mac)].status != MacStatus::Released);
        }

        // Again: nothing left to change, and the other ledger was only read.
        const CliResult again = RunCli({"ledger", "import", m_ledger, "--ledger", target});
        QVERIFY2(again.exitCode == 0, qPrintable(again.Why()));
        QVERIFY2(again.out.join(u'\n').contains(QLatin1String("0 addresses taken in, 20 kept")),
                 qPrintable(again.out.join(u'\n')));
        const QVector<LedgerEntry> twice = LedgerEntries(target);
        for (int i = 0; i < after.size(); ++i) {
            QCOMPARE(Shown(twice[i]), Shown(after[i]));
            QCOMPARE(twice[i].reservation, after[i].reservation);
        }
        const QVector<LedgerEntry> sourceAfter = LedgerEntries(m_ledger);
        QCOMPARE(sourceAfter.size(), source.size());
        for (int i = 0; i < source.size(); ++i)
            QCOMPARE(Shown(sourceAfter[i]), Shown(source[i]));
    }

    // More addresses than are read or written at once, on both sides, and
    // the ledger taken into holding many of them where the other holds few:
    // the two are walked side by side batch by batch, and none is lost or
    // taken twice.
    void importManyAddresses_data() { AddBackends(); }
    void importManyAddresses()
    {
        const uint64_t base = 0x020000100000ull;
        QVector<uint64_t> theirs;
        QVector<uint64_t> ours;
        for (uint64_t i = 0; i < 30000; i += 3)
            theirs << base + i;
        for (uint64_t i = 0; i < 12000; ++i)
            ours << base + i;
        const QString source = m_dir.filePath(QStringLiteral("import-many-%1.sqlite").arg(m_rows));
        for (const auto &[text, macs] : {std::pair{source, theirs}, std::pair{m_ledger, ours}}) {
            LedgerSpec spec;
            QString error;
            QVERIFY2(ParseLedgerSpec(text, spec, error), qPrintable(error));
            MacLedger ledger(spec, QStringLiteral("station"));
            int taken = 0;
            QVERIFY2(ledger.TakeInRecorded(macs, taken), qPrintable(ledger.Error()));
        }
        const CliResult result = RunCli({"ledger", "import", source, "--ledger", m_ledger});
        QVERIFY2(result.exitCode == 0, qPrintable(result.Why()));
        QVERIFY2(result.out.join(u'\n').contains(QLatin1String("6000 addresses taken in, 4000 kept")),
                 qPrintable(result.out.join(u'\n')));
        QSet<uint64_t> expected(ours.cbegin(), ours.cend());
        expected.unite(QSet<uint64_t>(theirs.cbegin(), theirs.cend()));
        const QMap<uint64_t, MacStatus> statuses = LedgerStatuses(m_ledger);
        QCOMPARE(statuses.size(), expected.size());
        for (const uint64_t mac : expected)
            QVERIFY2(statuses.value(mac, MacStatus::Released) == MacStatus::Written, qPrintable(Name(mac)));
    }

    // A record file's addresses become written unless handed out already.
    void importRecordFile_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
    }
    void importRecordFile()
    {
        const QVector<uint64_t> macs = RangeFromStart(5);
        QString error;
        QVERIFY2(FillLedger(m_ledger, QStringLiteral("here"),
                            {{macs[0], MacStatus::Released},
                             {macs[1], MacStatus::Reserved},
                             {macs[2], MacStatus::Uncertain},
                             {macs[3], MacStatus::Written}},
                            error),
                 qPrintable(error));
        const QString record = m_dir.filePath(QStringLiteral("import-%1-record.txt").arg(m_rows));
        int appended = 0;
        QVERIFY2(AppendMissingRecordLines(macs, record, appended, error), qPrintable(error));
        const CliResult result = RunCli({"ledger", "import", "--record", record, "--ledger", m_ledger});
        QVERIFY2(result.exitCode == 0, qPrintable(result.Why()));
        QVERIFY2(result.out.join(u'\n').contains(QLatin1String("2 addresses marked written, 3 kept as they were")),
                 qPrintable(result.out.join(u'\n')));
        const QMap<uint64_t, MacStatus> statuses = LedgerStatuses(m_ledger);
        const MacStatus expected[] = {MacStatus::Written, MacStatus::Reserved, MacStatus::Uncertain, MacStatus::Written,
                                      MacStatus::Written};
        for (int i = 0; i < macs.size(); ++i)
            QCOMPARE(statuses.value(macs[i], MacStatus::Released), expected[i]);
    }

    // What cannot be taken in is refused, and the ledger stays as it was.
    void importRefused_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QStringList>("arguments"); // {ledger} stands for the ledger taken into
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        const QString notes = m_dir.filePath(QStringLiteral("import-notes.txt"));
        QFile file(notes);
        if (file.open(QIODevice::WriteOnly))
            file.write("production notes, not a database\n");
        const QString other = m_dir.filePath(QStringLiteral("import-other.sqlite"));
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("import-other"));
            db.setDatabaseName(other);
            if (db.open())
                QSqlQuery(db).exec(QStringLiteral("CREATE TABLE parts (name TEXT)"));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("import-other"));
        const QString missing = m_dir.filePath(QStringLiteral("import-missing.sqlite"));
        QTest::newRow("not a database") << "sqlite" << QStringList{notes} << 3 << "import-notes.txt: cannot be read";
        QTest::newRow("other tables") << "sqlite" << QStringList{other} << 3 << "is not a MAC ledger";
        QTest::newRow("no such file") << "sqlite" << QStringList{missing} << 3 << missing;
        QTest::newRow("itself") << "sqlite" << QStringList{"{ledger}"} << 2 << "is the ledger to take it into";
        QTest::newRow("nothing to take in") << "sqlite" << QStringList{} << 2 << "import wants";
        QTest::newRow("two ledgers") << "sqlite" << QStringList{notes, other} << 2 << "unexpected argument";
        QTest::newRow("no record file") << "sqlite" << QStringList{"--record", missing} << 3 << "no such file";
        QTest::newRow("server unreachable")
            << "sqlite" << QStringList{"postgresql://fusemark@127.0.0.1:1/macs"} << 3 << "cannot connect";
    }
    void importRefused()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QString error;
        QVERIFY2(FillLedger(m_ledger, QStringLiteral("here"), {{RangeFromStart(1)[0], MacStatus::Written}}, error),
                 qPrintable(error));
        const QVector<LedgerEntry> before = LedgerEntries(m_ledger);
        arguments.replaceInStrings(QStringLiteral("{ledger}"), m_ledger);
        const CliResult result = RunCli(QStringList{"ledger", "import", "--ledger", m_ledger} + arguments);
        COMPARE_EXIT(result, exitCode);
        QVERIFY2(result.err.contains(message), qPrintable(result.Why()));
        const QVector<LedgerEntry> after = LedgerEntries(m_ledger);
        QCOMPARE(after.size(), before.size());
        QCOMPARE(Shown(after.value(0)), Shown(before.value(0)));
        // Only read, so not made.
        QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("import-missing.sqlite"))));
    }

    void unusableLedgerBurnsNothing_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("ledger");
        QTest::addColumn<QString>("message");
        const QString notes = m_dir.filePath(QStringLiteral("notes.txt"));
        QFile file(notes);
        if (file.open(QIODevice::WriteOnly))
            file.write("production notes, not a database\n");
        QTest::newRow("not writable") << "sqlite" << "/proc/version" << "cannot be opened for writing";
        QTest::newRow("not a database") << "sqlite" << notes << "is not a MAC ledger";
        QTest::newRow("folder missing") << "sqlite" << m_dir.filePath(QStringLiteral("typo/ledger.sqlite"))
                                        << "does not exist";
        QTest::newRow("server unreachable") << "postgresql" << "postgresql://fusemark@127.0.0.1:1/macs"
                                            << "cannot connect";
        QTest::newRow("wrong password")
            << "postgresql" << m_server.Uri(QStringLiteral("postgres"), QStringLiteral("Wr0ng-Secret"))
            << "the server refused the user or password";
    }

    void unusableLedgerBurnsNothing()
    {
        QFETCH(QString, ledger);
        QFETCH(QString, message);
        VirtualDevice device;
        QVERIFY(device.Start());
        // The password in PGPASSWORD is right: the one in the URI wins.
        const CliResult result = RunCli({"write", "--port", device.PortName(), "--workbook", kWorkbook, "--tick",
                                         "ETH1_MAC_ADDR", "--mac-start", kRangeStart, "--mac-end", kRangeEnd,
                                         "--ledger", ledger, "--record", m_dir.filePath(QStringLiteral("bad-record.txt"))});
        // Nothing wrong with what was asked: the ledger is unavailable.
        COMPARE_EXIT(result, 3);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        QVERIFY(!result.err.contains(QLatin1String("Wr0ng-Secret")));
        QVERIFY(result.out.isEmpty());
        QCOMPARE(device.RequestCount(), 0);
        QVERIFY(device.AcceptedWrites().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TstLedgerLines)
#include "tst_ledgerlines.moc"
