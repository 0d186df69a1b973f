// Rows that take a value of their own per unit (--counter, --values), drawn
// from the ledger by fusemark-cli stations against virtual devices on a
// production line: what counts is what the units' OTP holds.

#include <QtTest>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

#include <memory>

#include "ledger/LedgerSpec.h"
#include "mac/DataPaths.h"
#include "tests/support/CliTestSupport.h"
#include "tests/support/LineTestSupport.h"
#include "tests/support/PostgresServer.h"

namespace {

const QString kWorkbook = QStringLiteral(FUSEMARK_SOURCE_DIR "/examples/otp-map.xlsx");
// SERIAL_NUMBER is bits 383:352 of the example workbook: bytes 44 to 47,
// lowest first.
constexpr int kSerialByte = 44;

uint32_t Serial(const QByteArray &otp)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | uint8_t(otp[kSerialByte + i]);
    return value;
}

QVector<uint32_t> Serials(const VirtualDevice &device)
{
    QVector<uint32_t> serials;
    for (const QByteArray &otp : UnitOtps(device))
        serials << Serial(otp);
    return serials;
}

std::unique_ptr<VirtualDevice> LineDevice()
{
    return StartedLineDevice(100);
}

} // namespace

class TstPerUnit : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    PostgresServer m_server;
    bool m_postgres = false;
    int m_ledgers = 0;
    QString m_ledger;

    QStringList Write(const VirtualDevice &device, int units, const QStringList &more,
                      const QString &station = QStringLiteral("st1")) const
    {
        return QStringList{"write",    "--port",    device.PortName(), "--workbook", kWorkbook, "--tick",
                           "SERIAL_NUMBER", "--units", QString::number(units), "--ledger",  m_ledger, "--station",
                           station,   "--settle-ms", "100"}
               + more;
    }

    QString ListFile(const QString &name, const QByteArray &content) const
    {
        QFile file(m_dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return QString();
        return file.fileName();
    }

    static void AddBackends()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
    }

private slots:
    void init()
    {
        if (QTest::currentDataTag() == QLatin1String("postgresql") && !m_postgres)
            QSKIP("PostgreSQL is not installed");
    }

    void initTestCase()
    {
        QVERIFY2(QFile::exists(CliPath()), "fusemark-cli is not built");
        QVERIFY(m_dir.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("data"))));
        qputenv("PGPASSFILE", QFile::encodeName(m_dir.filePath(QStringLiteral("no-pgpass"))));
        qputenv("PGPASSWORD", PostgresServer::kPassword);
        if (PostgresServer::BinDir().isEmpty())
            return;
        QString error;
        m_postgres = m_server.Start(error);
        QVERIFY2(m_postgres, qPrintable(error));
    }

    // A ledger nobody has used (PostgreSQL with the station's leases, as a
    // factory runs it); false when the row is to be skipped.
    bool FreshLedger(const QString &backend)
    {
        const QString name = QStringLiteral("values%1").arg(++m_ledgers);
        if (backend == QLatin1String("sqlite")) {
            m_ledger = m_dir.filePath(name + QStringLiteral(".sqlite"));
            return true;
        }
        QString error;
        if (!m_postgres || !m_server.CreateDatabase(name, error))
            return false;
        m_ledger = m_server.Uri(name, QString());
        return true;
    }

    // Two stations at once and one of them again: every unit has a serial
    // number of its own, from the counter, never twice.
    void counterAcrossStationsAndRestart_data() { AddBackends(); }
    void counterAcrossStationsAndRestart()
    {
        QFETCH(QString, backend);
        QVERIFY(FreshLedger(backend));
        const QStringList counter{"--counter", "SERIAL_NUMBER=1:100000"};
        auto first = LineDevice();
        auto second = LineDevice();
        QVERIFY(first && second);
        QProcess a;
        QProcess b;
        a.start(CliPath(), Write(*first, 6, counter, QStringLiteral("st1")));
        b.start(CliPath(), Write(*second, 6, counter, QStringLiteral("st2")));
        const CliResult ra = Finish(a, 120000);
        const CliResult rb = Finish(b, 120000);
        QVERIFY2(ra.exitCode == 0, qPrintable(ra.Why()));
        QVERIFY2(rb.exitCode == 0, qPrintable(rb.Why()));
        const CliResult again = RunCli(Write(*first, 3, counter, QStringLiteral("st1")));
        QVERIFY2(again.exitCode == 0, qPrintable(again.Why()));

        const QVector<uint32_t> serials = Serials(*first) + Serials(*second);
        QCOMPARE(serials.size(), 15);
        const QSet<uint32_t> distinct(serials.cbegin(), serials.cend());
        QCOMPARE(distinct.size(), serials.size());
        for (const uint32_t serial : serials)
            QVERIFY(serial >= 1 && serial <= 100000);
        // One station alone hands out in order, and a restart goes on from there.
        if (QTest::currentDataTag() == QLatin1String("sqlite")) {
            const QVector<uint32_t> mine = Serials(*first);
            for (int i = 1; i < mine.size(); ++i)
                QVERIFY(mine.at(i) > mine.at(i - 1));
        }
    }

    // Decimal digits four bits each, the lowest digit in the field's lowest
    // bits, as the row's Bit text (383:352) places a number; a step counts
    // on in it.
    void bcdCounterPlacesDigitsInBitOrder()
    {
        QVERIFY(FreshLedger(QStringLiteral("sqlite")));
        auto device = LineDevice();
        QVERIFY(device);
        const CliResult result = RunCli(Write(*device, 2, {"--counter", "SERIAL_NUMBER=12345678:12345699:10:bcd"}));
        QVERIFY2(result.exitCode == 0, qPrintable(result.Why()));
        const QVector<QByteArray> units = UnitOtps(*device);
        QCOMPARE(units.size(), 2);
        QCOMPARE(units.at(0).mid(kSerialByte, 4), QByteArray::fromHex("78563412"));
        QCOMPARE(units.at(1).mid(kSerialByte, 4), QByteArray::fromHex("88563412"));
        // A counter's end must fit the row's digits.
        const CliResult wide = RunCli(Write(*device, 1, {"--counter", "SERIAL_NUMBER=1:123456789:bcd"}));
        QCOMPARE(wide.exitCode, 2);
        QVERIFY2(wide.err.contains(QLatin1String("needs 9 BCD digits")), qPrintable(wide.err));
    }

    // A list of five values serves five units in its order and then stops
    // with the list used up, before anything more is burnt; a run after it
    // (another station, a restart) finds it used up too.
    void listServesItsValuesThenStops_data() { AddBackends(); }
    void listServesItsValuesThenStops()
    {
        QFETCH(QString, backend);
        QVERIFY(FreshLedger(backend));
        const QString list = ListFile(QStringLiteral("serials-%1.txt").arg(m_ledgers), "0x1001\n0x1002\n4099\n0x1004\r\n0x1005\n");
        QVERIFY(!list.isEmpty());
        auto device = LineDevice();
        QVERIFY(device);
        const QStringList values{"--values", "SERIAL_NUMBER=" + list, "--keep-going"};
        const CliResult result = RunCli(Write(*device, 7, values));
        COMPARE_EXIT(result, 1);
        QVERIFY2(result.err.contains(QLatin1String("list used up")), qPrintable(result.err));
        QCOMPARE(Serials(*device), QVector<uint32_t>({0x1001, 0x1002, 0x1003, 0x1004, 0x1005}));
        const CliResult later = RunCli(Write(*device, 1, {"--values", "SERIAL_NUMBER=" + list}, QStringLiteral("st2")));
        QCOMPARE(later.exitCode, 1);
        QVERIFY2(later.err.contains(QLatin1String("list used up")), qPrintable(later.err));
        QCOMPARE(UnitOtps(*device).size(), 5);
    }

    // A line that does not fit the row, or is no number, is refused as the
    // list is loaded, naming the line; nothing is burnt.
    void badListLineRefusedAtLoad_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("named");
        QTest::newRow("too wide") << QByteArray("0x1\n0x1ffffffff\n") << QStringLiteral("line 2, does not fit the 32 bits");
        QTest::newRow("no number") << QByteArray("7\n8\nSN-9\n") << QStringLiteral("line 3, is not a number");
        QTest::newRow("empty line") << QByteArray("7\n\n9\n") << QStringLiteral("line 2, is not a number");
        QTest::newRow("a value twice") << QByteArray("0x10\n17\n16\n") << QStringLiteral("holds 0x10 twice, on lines 1 and 3");
    }
    void badListLineRefusedAtLoad()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, named);
        QVERIFY(FreshLedger(QStringLiteral("sqlite")));
        const QString list = ListFile(QStringLiteral("bad-%1.txt").arg(QTest::currentDataTag()), content);
        auto device = LineDevice();
        QVERIFY(device);
        const CliResult result = RunCli(Write(*device, 1, {"--values", "SERIAL_NUMBER=" + list}));
        COMPARE_EXIT(result, 2);
        QVERIFY2(result.err.contains(named), qPrintable(result.err));
        QVERIFY(device->AcceptedWrites().isEmpty());
    }

    // The ledger's history answers which unit holds a MAC address, a serial
    // number or a list value, and keeps what exactly went into the unit and
    // what the read back found there.
    void historyFindsUnits_data() { AddBackends(); }
    void historyFindsUnits()
    {
        QFETCH(QString, backend);
        QVERIFY(FreshLedger(backend));
        auto device = LineDevice();
        QVERIFY(device);
        const QString record = m_dir.filePath(QStringLiteral("history-%1.txt").arg(m_ledgers));
        const CliResult result = RunCli(Write(*device, 2,
                                              {"--tick", "ETH1_MAC_ADDR", "--mac-start", "02:00:00:00:07:00",
                                               "--mac-end", "02:00:00:00:07:ff", "--record", record, "--verify",
                                               "--counter", "SERIAL_NUMBER=4711:4800"}));
        QVERIFY2(result.exitCode == 0, qPrintable(result.Why()));
        const QVector<VirtualDeviceWrite> writes = device->AcceptedWrites();
        QCOMPARE(writes.size(), 2);
        const QByteArray second = UnitOtps(*device).at(1);

        const auto find = [this](const QString &value) {
            const CliResult found = RunCli({"ledger", "find", value, "--ledger", m_ledger, "--json"});
            const QJsonArray units =
                QJsonDocument::fromJson(found.out.join(QLatin1Char('\n')).toUtf8()).object().value(QStringLiteral("units")).toArray();
            return units.size() == 1 ? units.at(0).toObject() : QJsonObject();
        };
        // The second unit, by its address as the range edits spell it, by its
        // serial number and by its row's value.
        for (const QString &value : {QStringLiteral("02 : 00 : 00 : 00 : 07 : 01"), QStringLiteral("4712"),
                                     QStringLiteral("0x00001268")}) {
            const QJsonObject unit = find(value);
            QVERIFY2(!unit.isEmpty(), qPrintable(value));
            QCOMPARE(unit.value(QStringLiteral("identity")).toString(), QStringLiteral("4712"));
            QCOMPARE(unit.value(QStringLiteral("verdict")).toString(), QStringLiteral("ok"));
            QCOMPARE(unit.value(QStringLiteral("station")).toString(), QStringLiteral("st1"));
            QCOMPARE(unit.value(QStringLiteral("macs")).toArray(), QJsonArray({QStringLiteral("02:00:00:00:07:01")}));
            QCOMPARE(unit.value(QStringLiteral("values")).toObject().value(QStringLiteral("SERIAL_NUMBER")).toString(),
                     QStringLiteral("0x00001268"));
            QCOMPARE(unit.value(QStringLiteral("written_sha256")).toString(),
                     QString::fromLatin1(QCryptographicHash::hash(writes.at(1).data, QCryptographicHash::Sha256).toHex()));
            QCOMPARE(unit.value(QStringLiteral("read_sha256")).toString(),
                     QString::fromLatin1(QCryptographicHash::hash(second.left(128), QCryptographicHash::Sha256).toHex()));
        }
        const CliResult shown = RunCli({"ledger", "unit", "4711", "--ledger", m_ledger});
        QVERIFY2(shown.exitCode == 0, qPrintable(shown.Why()));
        QVERIFY2(shown.out.contains(QStringLiteral("  MACs:      02:00:00:00:07:00")), qPrintable(shown.out.join('\n')));
        QVERIFY2(shown.out.contains(QStringLiteral("  values:    SERIAL_NUMBER=0x00001267")), qPrintable(shown.out.join('\n')));
        // The export has a line per attempt.
        const CliResult exported = RunCli({"ledger", "export", "--history", "--csv", "-", "--ledger", m_ledger});
        QVERIFY2(exported.exitCode == 0, qPrintable(exported.Why()));
        QCOMPARE(exported.out.size(), 3);
        QVERIFY(exported.out.at(0).startsWith(QLatin1String("id,identity,station,port,unit,")));
        QVERIFY2(exported.out.at(2).contains(QLatin1String(",4712,st1,")), qPrintable(exported.out.at(2)));
        QVERIFY2(exported.out.at(2).contains(QLatin1String(",02:00:00:00:07:01,SERIAL_NUMBER=0x00001268,")),
                 qPrintable(exported.out.at(2)));
        const CliResult none = RunCli({"ledger", "find", "4999", "--ledger", m_ledger});
        QCOMPARE(none.exitCode, 1);
        QVERIFY2(none.err.contains(QLatin1String("no unit in the ledger")), qPrintable(none.err));
    }

    // Codes read from standard input, one per unit: a code the pattern does
    // not take is read again, one already on a unit is refused before
    // anything is burnt naming that unit, and the code is the unit's
    // identity in the history.
    void scannedCodes_data() { AddBackends(); }
    void scannedCodes()
    {
        QFETCH(QString, backend);
        QVERIFY(FreshLedger(backend));
        auto device = LineDevice();
        QVERIFY(device);
        QProcess cli;
        cli.start(CliPath(), Write(*device, 5, {"--scan", "SERIAL_NUMBER", "--scan-pattern", "SN[0-9]{2}|[0-9]+",
                                                "--keep-going", "--log", m_dir.filePath(QStringLiteral("scan-%1.jsonl").arg(m_ledgers))}));
        QVERIFY(cli.waitForStarted());
        cli.write("SN01\nSN 2\n4711\nSN01\n04711\n");
        cli.closeWriteChannel();
        const CliResult result = Finish(cli, 60000);
        COMPARE_EXIT(result, 1);
        QVERIFY2(result.err.contains(QLatin1String("the code SN 2 does not match the pattern")), qPrintable(result.err));
        QVERIFY2(result.err.contains(QLatin1String("the code SN01 scanned for SERIAL_NUMBER is already on unit 1, station st1")),
                 qPrintable(result.err));
        // The same number however it is written: its value goes into the unit, and would go twice.
        QVERIFY2(result.err.contains(QLatin1String("the code 04711 scanned for SERIAL_NUMBER is already on unit 2")),
                 qPrintable(result.err));
        QVERIFY2(result.err.contains(QLatin1String("Unit 5 of 5: scan the code")), qPrintable(result.err));
        const QVector<QByteArray> units = UnitOtps(*device);
        QCOMPARE(units.size(), 2);
        QCOMPARE(units.at(0).mid(kSerialByte, 4), QByteArray("10NS")); // "SN01", its first character highest
        QCOMPARE(Serial(units.at(1)), uint32_t(4711));
        const CliResult found = RunCli({"ledger", "unit", "SN01", "--ledger", m_ledger, "--json"});
        QVERIFY2(found.exitCode == 0, qPrintable(found.Why()));
        const QJsonArray attempts =
            QJsonDocument::fromJson(found.out.join(QLatin1Char('\n')).toUtf8()).object().value(QStringLiteral("units")).toArray();
        QCOMPARE(attempts.size(), 1);
        QCOMPARE(attempts.at(0).toObject().value(QStringLiteral("verdict")).toString(), QStringLiteral("ok"));
    }

    // A unit whose write got no answer may hold its serial number: the next
    // unit gets the one after, and so does a later run.
    void uncertainValueIsNeverReused()
    {
        QVERIFY(FreshLedger(QStringLiteral("sqlite")));
        const QString log = m_dir.filePath(QStringLiteral("uncertain.jsonl"));
        auto device = LineDevice();
        QVERIFY(device);
        VirtualDeviceFaults slow;
        slow.writeTakesMs = 6000; // past the answer's time: the unit took the write, the tool never heard
        device->SetFaults(slow);
        const QStringList counter{"--counter", "SERIAL_NUMBER=1:100", "--log", log};
        const CliResult lost = RunCli(Write(*device, 1, counter));
        QCOMPARE(lost.exitCode, 1);
        device->SetFaults(VirtualDeviceFaults());
        const CliResult next = RunCli(Write(*device, 2, counter));
        QVERIFY2(next.exitCode == 0, qPrintable(next.Why()));
        QCOMPARE(Serials(*device), QVector<uint32_t>({1, 2, 3}));
        // The log tells each unit's value; the uncertain one's too.
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QStringList logged;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.isEmpty())
                continue;
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            logged << object.value(QStringLiteral("outcome")).toString() + QLatin1Char(' ')
                          + object.value(QStringLiteral("values")).toObject().value(QStringLiteral("SERIAL_NUMBER")).toString();
        }
        QCOMPARE(logged, QStringList({"uncertain 0x00000001", "ok 0x00000002", "ok 0x00000003"}));
    }

    // ledger resolve reads a unit whose write got no answer and settles its
    // value with its addresses: the value is written from then on.
    void resolveSettlesAUnitsValue()
    {
        QVERIFY(FreshLedger(QStringLiteral("sqlite")));
        auto device = std::make_unique<VirtualDevice>(); // one unit, which stays in the fixture
        device->SetAnnounceIntervalMs(100);
        QVERIFY(device->Start());
        VirtualDeviceFaults slow;
        slow.writeTakesMs = 6000;
        device->SetFaults(slow);
        const QStringList counter{"--counter", "SERIAL_NUMBER=1:100"};
        QCOMPARE(RunCli(Write(*device, 1, counter)).exitCode, 1);
        device->SetFaults(VirtualDeviceFaults());
        const QStringList resolve{"ledger", "resolve", "--port", device->PortName(), "--workbook", kWorkbook,
                                  "--ledger", m_ledger, "--record", m_dir.filePath(QStringLiteral("resolve.txt"))};
        const CliResult settled = RunCli(resolve + counter);
        QVERIFY2(settled.exitCode == 0, qPrintable(settled.Why()));
        QVERIFY2(settled.out.contains(QStringLiteral("written now: SERIAL_NUMBER=0x00000001")), qPrintable(settled.out.join('\n')));
        const CliResult again = RunCli(resolve + counter);
        QVERIFY2(again.out.contains(QStringLiteral("already written: SERIAL_NUMBER=0x00000001")), qPrintable(again.out.join('\n')));
    }
};

QTEST_GUILESS_MAIN(TstPerUnit)
#include "tst_perunit.moc"
