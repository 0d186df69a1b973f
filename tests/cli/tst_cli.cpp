// fusemark-cli as a production line runs it: the real program against the
// virtual device on a pseudo-terminal, with the example workbook.

#include "ledger/LedgerSpec.h"
#include "ledger/MacLedger.h"
#include "link/Frame.h"
#include "sim/VirtualDevice.h"
#include "tests/support/CliTestSupport.h"
#include "tests/support/LedgerUriTestSupport.h"
#include "tests/support/LineTestSupport.h"
#include "tests/support/OtpTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSerialPort>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

const QString kWorkbook = QStringLiteral(FUSEMARK_SOURCE_DIR "/examples/otp-map.xlsx");
const QString kKey = QStringLiteral("00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0");

// The debug lines of one connect, the given middle commands and a disconnect.
QStringList UnitLines(const QStringList &middle)
{
    QStringList lines{"CONNECT Start......", "OpenPort Success!", "CONNECT Success!"};
    for (const QString &command : middle)
        lines << command + QStringLiteral(" Start......") << command + QStringLiteral(" Success!");
    return lines + QStringList{"DISCONNECT Start......", "Flatform Disconnect Success!", "DISCONNECT Success!"};
}

// The example workbook's ticked items, key and MAC addresses as OTP bytes.
QByteArray ExampleImage(uint8_t firstMacLowByte)
{
    QByteArray otp(256, '\0');
    otp.replace(0, 32, QByteArray::fromHex(kKey.toLatin1()));
    otp[32] = char(0x23); // SECURE_BOOT_EN, JTAG_DISABLE, BOOT_MODE 2 at 263:260
    otp[33] = char(0x01); // BOARD_REV
    otp.replace(34, 4, QByteArray::fromHex("2b1a010c")); // VENDOR_ID, PRODUCT_ID
    otp[44] = char(0x01); // SERIAL_NUMBER
    otp.replace(52, 6, QByteArray::fromHex("000000000002")); // ETH1, lowest byte first
    otp[52] = char(firstMacLowByte);
    otp.replace(58, 6, QByteArray::fromHex("000000000002")); // ETH2
    otp[58] = char(firstMacLowByte + 1);
    otp[127] = char(0x80); // OTP_WRITE_LOCK
    return otp;
}

} // namespace

class TstCli : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_keyFile;
    int m_tests = 0;

    QString Path(const char *name) const { return m_dir.filePath(QLatin1String(name)); }

    // A ledger of a million addresses from 02:00:00:00:00:00 up, made once:
    // all written, but for four uncertain ones (the 8th of each quarter
    // million) and one reserved by a station and at a port whose names hold
    // an escape sequence and a bell.
    QString m_bigLedger;
    static constexpr int kBigCount = 1000000;
    static constexpr uint64_t kBigFirst = 0x020000000000ull;
    static constexpr int kHostileRow = 123456;

    bool MakeBigLedger()
    {
        if (!m_bigLedger.isEmpty())
            return true;
        const QString path = Path("big-ledger.sqlite");
        LedgerSpec spec;
        QString error;
        if (!ParseLedgerSpec(path, spec, error))
            return false;
        {
            // The program makes its own tables; the test only fills them.
            MacLedger ledger(spec, QStringLiteral("line-a"));
            QVector<uint64_t> free;
            if (!ledger.ApplyRange(kBigFirst, kBigFirst + kBigCount - 1, 1, free))
                return false;
        }
        bool filled = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("big"));
            db.setDatabaseName(path);
            QSqlQuery query(db);
            filled = db.open() && db.transaction()
                     && query.exec(QStringLiteral(
                         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < %1)"
                         " INSERT INTO macs (mac, status, station, port, reservation, reserved_at, settled_at, unit)"
                         " SELECT %2 + i, CASE WHEN i % 250000 = 7 THEN 'uncertain' ELSE 'written' END,"
                         " 'line-a', '/dev/ttyUSB0', i / 2 + 100, '2026-12-15T04:00:00.000Z',"
                         " '2026-12-15T04:00:01.000Z', i / 2 + 1 FROM n")
                                       .arg(kBigCount - 1)
                                       .arg(kBigFirst))
                     && query.exec(QStringLiteral("UPDATE macs SET status = 'reserved', settled_at = NULL,"
                                                  " station = 'evil' || char(27) || '[2J', port = 'tty' || char(7)"
                                                  " WHERE mac = %1")
                                       .arg(kBigFirst + kHostileRow))
                     && db.commit();
            if (!filled)
                qWarning("%s", qPrintable(query.lastError().text()));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("big"));
        if (filled)
            m_bigLedger = path;
        return filled;
    }

private slots:
    // Every test starts with a user data folder, and so a MAC ledger, of its own.
    void init()
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("data-%1").arg(++m_tests))));
    }

    void initTestCase()
    {
        QVERIFY2(QFile::exists(CliPath()), "fusemark-cli is not built");
        QVERIFY(QFile::exists(kWorkbook));
        QVERIFY(m_dir.isValid());
        m_keyFile = Path("key.hex");
        QFile key(m_keyFile);
        QVERIFY(key.open(QIODevice::WriteOnly));
        key.write(kKey.toLatin1() + "\r\n");
    }

    // Three units one after another, each a fresh device: every unit's OTP,
    // the record file, the log and the debug lines; then a read of the last one.
    void writesThreeUnitsThenReadsBack()
    {
        VirtualDevice device;
        device.SetAnnounceIntervalMs(0);
        QVERIFY(device.Start());
        const QString record = Path("units-record.txt");
        const QString log = Path("units-log.jsonl");
        QProcess cli;
        cli.start(CliPath(), {"write", "--port", device.PortName(), "--workbook", kWorkbook, "--tick-all",
                              "--key", m_keyFile, "--mac-start", "02:00:00:00:00:10", "--mac-end",
                              "02 : 00 : 00 : 00 : 00 : 15", "--units", "3", "--verify", "--log", log,
                              "--record", record});
        QVERIFY(cli.waitForStarted());
        QByteArray out;
        for (int unit = 0; unit < 3; ++unit) {
            QVERIFY2(Announce(device), qPrintable(QStringLiteral("unit %1 never connected").arg(unit + 1)));
            // The unit is done once the program has its disconnect answer;
            // only then may the next unit announce itself.
            QTRY_VERIFY_WITH_TIMEOUT((out += cli.readAllStandardOutput()).count("DISCONNECT Success!") == unit + 1, 10000);
            QCOMPARE(device.Otp().toHex(' '), ExampleImage(uint8_t(0x10 + 2 * unit)).toHex(' '));
            if (unit < 2)
                device.SetOtp(QByteArray(256, '\0'));
        }
        QVERIFY(cli.state() == QProcess::NotRunning || cli.waitForFinished(30000));
        out += cli.readAllStandardOutput();
        const QString err = QString::fromUtf8(cli.readAllStandardError());
        QVERIFY2(cli.exitCode() == 0, qPrintable(err));
        // The unit check's read before the write also serves the verify.
        const QStringList unitLines = UnitLines({"WRITE", "READ"});
        QCOMPARE(OutputLines(QString::fromUtf8(out)), unitLines + unitLines + unitLines);
        QVERIFY(err.contains(QStringLiteral("Unit 3 of 3: done")));
        QVERIFY(!err.contains(QStringLiteral("Verify failed")));
        // The range held exactly the run's addresses: said once, as news.
        QCOMPARE(err.count(QStringLiteral("The MAC range is used up: its last address went into unit 3.")), 1);
        QVERIFY2(!err.contains(QStringLiteral("out of range")), qPrintable(err));

        QFile recordFile(record);
        QVERIFY(recordFile.open(QIODevice::ReadOnly));
        QByteArray expectedRecord;
        for (int low = 0x10; low <= 0x15; ++low)
            expectedRecord += QByteArray::number(low, 16) + " : 00 : 00 : 00 : 00 : 02\r\n";
        QCOMPARE(recordFile.readAll(), expectedRecord);

        QFile logFile(log);
        QVERIFY(logFile.open(QIODevice::ReadOnly));
        const QList<QByteArray> logLines = logFile.readAll().split('\n');
        QCOMPARE(logLines.size(), 4); // three lines, each ending in a line feed
        for (int unit = 0; unit < 3; ++unit) {
            const QJsonObject line = QJsonDocument::fromJson(logLines.at(unit)).object();
            QCOMPARE(line.value("unit").toInt(), unit + 1);
            QCOMPARE(line.value("port").toString(), device.PortName());
            QCOMPARE(line.value("outcome").toString(), QStringLiteral("ok"));
            QCOMPARE(line.value("verify").toString(), QStringLiteral("ok"));
            const QString low = QString::number(0x10 + 2 * unit, 16);
            QCOMPARE(line.value("mac").toArray().toVariantList(),
                     QVariantList({"02:00:00:00:00:" + low, "02:00:00:00:00:" + QString::number(0x11 + 2 * unit, 16)}));
        }

        QProcess reader;
        reader.start(CliPath(), {"read", "--port", device.PortName(), "--workbook", kWorkbook, "--json"});
        QVERIFY(reader.waitForStarted());
        QVERIFY(Announce(device));
        const CliResult read = Finish(reader);
        QVERIFY2(read.exitCode == 0, qPrintable(read.err));
        // Standard output is the document alone; the debug lines went to standard error.
        QCOMPARE(read.out.size(), 1);
        QJsonParseError parsed;
        const QJsonDocument document = QJsonDocument::fromJson(read.out.constFirst().toUtf8(), &parsed);
        QCOMPARE(parsed.error, QJsonParseError::NoError);
        QCOMPARE(OutputLines(read.err), UnitLines({"READ"}));
        const QJsonArray rows = document.object().value("rows").toArray();
        QCOMPARE(rows.size(), 13);
        const auto rowOf = [&](const char *meaning) {
            for (const QJsonValue &row : rows)
                if (row.toObject().value("meaning").toString() == QLatin1String(meaning))
                    return row.toObject();
            return QJsonObject();
        };
        QCOMPARE(rows.first().toObject().value("meaning").toString(), QStringLiteral("OTP_SECURE_PUBKEY"));
        QCOMPARE(rowOf("ETH1_MAC_ADDR").value("read").toString(), QStringLiteral("0x020000000014"));
        QCOMPARE(rowOf("ETH2_MAC_ADDR").value("write").toString(), QStringLiteral("0x001122334456"));
        QCOMPARE(rowOf("BOOT_MODE").value("read").toString(), QStringLiteral("0x02"));
        QCOMPARE(rowOf("UART_DOWNLOAD_DIS").value("read").toString(), QStringLiteral("0x0"));
        QCOMPARE(rowOf("OTP_WRITE_LOCK").value("bit").toString(), QStringLiteral("1023"));
        QCOMPARE(rowOf("OTP_WRITE_LOCK").value("read").toString(), QStringLiteral("0x1"));
    }

    // Writes stopped by the table's checks touch no port; writes the device
    // refuses or that read back wrong fail the unit and record nothing.
    void refusedWrites_data()
    {
        QTest::addColumn<QStringList>("selection");
        QTest::addColumn<bool>("deviceRefuses");
        QTest::addColumn<int>("presetByte32");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("debugLines");
        QTest::addColumn<bool>("recorded");
        QTest::newRow("nothing ticked") << QStringList{} << false << 0 << 2
                                        << "Please select the items you want to write!" << QStringList{} << false;
        QTest::newRow("key row without a key") << QStringList{"--tick-all"} << false << 0 << 2
                                               << "Write Data is empty!" << QStringList{} << false;
        QTest::newRow("device refuses") << QStringList{"--tick", "ETH1_MAC_ADDR"} << true << 0 << 1
                                        << "Unit 1 of 1: failed"
                                        << QStringList{"CONNECT Start......", "OpenPort Success!", "CONNECT Success!",
                                                       "WRITE Start......", "WRITE Fail!", "DISCONNECT Start......",
                                                       "Flatform Disconnect Success!", "DISCONNECT Success!"}
                                        << false;
        // BOOT_MODE wants 0x2 at 263:260; bit 260 is already burnt, so it
        // can never read 0x2: the unit is refused before anything is burnt.
        QTest::newRow("a bit burnt earlier where 0 is wanted")
            << QStringList{"--tick", "BOOT_MODE", "--tick", "ETH1_MAC_ADDR", "--verify"} << false << 0x10 << 1
            << "BOOT_MODE 263:260: unit 0x01, wanted 0x02 (bit 260 is 1 where 0 is wanted"
            << QStringList{"CONNECT Start......", "OpenPort Success!", "CONNECT Success!", "WRITE Start......",
                           "Unit Check Fail!", "WRITE Fail!", "DISCONNECT Start......",
                           "Flatform Disconnect Success!", "DISCONNECT Success!"}
            << false;
        // --force burns all the same; the verify then finds the bit.
        QTest::newRow("forced over a bit burnt earlier: verify finds it")
            << QStringList{"--tick", "BOOT_MODE", "--tick", "ETH1_MAC_ADDR", "--verify", "--force"} << false << 0x10 << 1
            << "Verify: BOOT_MODE 263:260: bits set that the item wants 0: 260\nVerify failed: BOOT_MODE"
            << UnitLines({"READ", "WRITE", "READ", "READ"}) << true; // a failed verify is read once more
    }

    void refusedWrites()
    {
        QFETCH(int, exitCode);
        QFETCH(QStringList, selection);
        QFETCH(bool, deviceRefuses);
        QFETCH(int, presetByte32);
        QFETCH(QStringList, debugLines);
        VirtualDevice device;
        VirtualDeviceFaults faults;
        faults.refuseWrites = deviceRefuses;
        device.SetFaults(faults);
        QByteArray otp(256, '\0');
        otp[32] = char(presetByte32);
        device.SetOtp(otp);
        QVERIFY(device.Start());
        const QString record = Path("refused-record.txt");
        QFile::remove(record);

        const CliResult result = RunCli(QStringList{"write", "--port", device.PortName(), "--workbook", kWorkbook,
                                                    "--record", record} + selection);
        COMPARE_EXIT(result, exitCode);
        if (!selection.contains("--force"))
            QCOMPARE(device.Otp(), otp);
        QFETCH(QString, message);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        QCOMPARE(result.out, debugLines);
        if (debugLines.isEmpty())
            QCOMPARE(device.RequestCount(), 0);
        // A verify failure is no write failure: the address went to the unit and is recorded.
        QTEST(QFile::exists(record), "recorded");
    }

    // Nothing is written: the dry run touches no port, the preview with a
    // port reads and tells bits to set, bits already set and conflicts apart,
    // and fails when the write would be refused.
    void previewWritesNothing()
    {
        const QStringList selection{"--workbook", kWorkbook, "--tick", "SECURE_BOOT_EN", "--tick", "BOOT_MODE"};
        const CliResult dry = RunCli(QStringList{"preview"} + selection);
        QCOMPARE(dry.exitCode, 0);
        QCOMPARE(dry.out, QStringList{"payload: 20 00 20 00 21"});

        VirtualDevice device;
        QByteArray otp(256, '\0');
        otp[32] = char(0x11); // bits 256 and 260
        device.SetOtp(otp);
        QVERIFY(device.Start());
        const CliResult result = RunCli(QStringList{"preview", "--port", device.PortName()} + selection);
        QVERIFY2(result.exitCode == 1, qPrintable(result.err));
        QStringList table;
        for (const QString &line : result.out.mid(UnitLines({"READ"}).size()))
            table << line.simplified();
        QCOMPARE(table, QStringList({"Meaning Bit verdict unit wanted to set already set conflicts not verifiable",
                                     "SECURE_BOOT_EN 256 equal 0x1 0x1 - 256 - -",
                                     "BOOT_MODE 263:260 conflict 0x01 0x02 261 - 260 -", "payload: 20 00 20 00 21",
                                     "to burn: nothing, the write would be refused"}));
        QVERIFY(result.err.contains(QStringLiteral("BOOT_MODE 263:260: unit 0x01, wanted 0x02 (bit 260 is 1")));

        // A unit that holds part of it: the preview shows what is left to burn.
        otp[32] = char(0x01);
        device.SetOtp(otp);
        const CliResult json = RunCli(QStringList{"preview", "--port", device.PortName(), "--json"} + selection);
        QVERIFY2(json.exitCode == 0, qPrintable(json.err));
        QCOMPARE(json.out.size(), 1);
        QJsonParseError parsed;
        const QJsonObject document = QJsonDocument::fromJson(json.out.constFirst().toUtf8(), &parsed).object();
        QCOMPARE(parsed.error, QJsonParseError::NoError);
        QCOMPARE(document.value("payload").toString(), QStringLiteral("20 00 20 00 21"));
        QCOMPARE(document.value("toBurn").toString(), QStringLiteral("20 00 20 00 20"));
        QCOMPARE(document.value("refused").toBool(), false);
        const QJsonArray rows = document.value("rows").toArray();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(1).toObject().value("verdict").toString(), QStringLiteral("blank"));
        QCOMPARE(rows.at(1).toObject().value("toSet").toArray(), QJsonArray{261});
        QCOMPARE(OutputLines(json.err), UnitLines({"READ"}));
        QCOMPARE(device.Otp(), otp);
    }

    // Files that must never reach a unit nor hold the program: each is
    // refused before the port is touched, with a message that says why.
    void hostileInputFiles_data()
    {
        QTest::addColumn<QString>("option");  // --key or --workbook
        QTest::addColumn<QString>("kind");    // content, pipe, zero, folder or huge
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("message");
        const QString badKey = QStringLiteral("OTP_SECURE_PUBKEY Error!");
        const QByteArray hex62 = kKey.toLatin1().mid(2);
        QTest::newRow("key with 9g") << "--key" << "content" << "9g" + hex62 + "\n" << badKey;
        QTest::newRow("key with zz") << "--key" << "content" << hex62.left(30) + "zz" + hex62.mid(30) + "\n" << badKey;
        QTest::newRow("key with a blank inside") << "--key" << "content" << hex62.left(31) + " " + hex62.mid(30) + "\n" << badKey;
        QTest::newRow("key with 0x in front") << "--key" << "content" << "0x" + hex62 + "\r\n" << badKey;
        QTest::newRow("key with a minus in front") << "--key" << "content" << "-" + hex62 + "f\n" << badKey;
        QTest::newRow("key of one 1 GiB line") << "--key" << "huge" << QByteArray() << badKey;
        QTest::newRow("key from a pipe") << "--key" << "pipe" << QByteArray() << "it is a pipe (FIFO), not a file";
        QTest::newRow("key linked to /dev/zero") << "--key" << "zero" << QByteArray() << "it is a device, not a file";
        QTest::newRow("key is a folder") << "--key" << "folder" << QByteArray() << "it is a folder, not a file";
        QTest::newRow("workbook from a pipe") << "--workbook" << "pipe" << QByteArray() << "it is a pipe (FIFO), not a file";
        QTest::newRow("workbook linked to /dev/zero") << "--workbook" << "zero" << QByteArray() << "it is a device, not a file";
        QTest::newRow("workbook is a folder") << "--workbook" << "folder" << QByteArray() << "it is a folder, not a file";
    }

    void hostileInputFiles()
    {
        QFETCH(QString, option);
        QFETCH(QString, kind);
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("input"));
        if (kind == QLatin1String("pipe")) {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (kind == QLatin1String("zero")) {
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkdir(path));
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(content), content.size());
            // A key and a hole up to 1 GiB without a line feed: one line.
            if (kind == QLatin1String("huge"))
                QVERIFY(file.write(kKey.toLatin1()) == 64 && file.resize(1ll << 30));
        }
        VirtualDevice device;
        QVERIFY(device.Start());
        QStringList arguments{"write", "--port", device.PortName(), "--tick-all", "--workbook", kWorkbook, "--key", m_keyFile};
        arguments[arguments.indexOf(option) + 1] = path;

        // Half a GiB is far more than a key or a map needs, and far less than
        // reading a device or a huge line whole would take.
        const CliResult result = RunCli(arguments, 512ull << 20);
        COMPARE_EXIT(result, 2);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        if (kind != QLatin1String("content") && kind != QLatin1String("huge"))
            QVERIFY2(result.err.contains(path), qPrintable(result.err));
        QCOMPARE(result.out, QStringList());
        QCOMPARE(device.RequestCount(), 0);
    }

    // A record or a log that cannot be written fails the run with the
    // file's name and the system's reason; a log that cannot even be opened
    // does so before the first unit.
    void unwritableOutputFiles_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("unitRuns");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("exitCode");
        // A record that fails is the record file unavailable (3), a log the run's own failure (1).
        QTest::newRow("record on a full disk") << "--record" << "/dev/full" << true
                                               << "Cannot write /dev/full: No space left on device" << 3;
        QTest::newRow("log on a full disk") << "--log" << "/dev/full" << true
                                            << "cannot write the log /dev/full: No space left on device; the run stops here"
                                            << 1;
        QTest::newRow("log is a folder") << "--log" << "folder" << false << "cannot open the log" << 1;
        QTest::newRow("log in a missing folder") << "--log" << "missing/log.jsonl" << false
                                                 << "No such file or directory" << 1;
    }

    void unwritableOutputFiles()
    {
        QFETCH(int, exitCode);
        QFETCH(QString, option);
        QFETCH(QString, file);
        QFETCH(bool, unitRuns);
        QFETCH(QString, message);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
        const QString path = file.startsWith(u'/') ? file : dir.filePath(file);
        VirtualDevice device;
        QVERIFY(device.Start());
        QStringList arguments{"write", "--port", device.PortName(), "--workbook", kWorkbook, "--tick", "ETH1_MAC_ADDR",
                              "--mac-start", "02:00:00:00:00:01", "--mac-end", "02:00:00:00:00:09", "--units", "2",
                              option, path};
        if (option != QLatin1String("--record"))
            arguments << "--record" << dir.filePath("record.txt");

        const CliResult result = RunCli(arguments);
        COMPARE_EXIT(result, exitCode);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        if (option == QLatin1String("--record"))
            QVERIFY(result.out.contains(QStringLiteral("Open file fail ")));
        // The first unit ends the run; the second is never asked for.
        QCOMPARE(result.out.count(QStringLiteral("CONNECT Start......")), unitRuns ? 1 : 0);
        QVERIFY(!result.err.contains(QStringLiteral("Unit 2 of 2")));
        if (!unitRuns)
            QCOMPARE(device.RequestCount(), 0);
    }

    // Each pre-burn case as a production run meets it: the unit as it comes,
    // the verdict, what was burnt and what was recorded.
    void preBurnCases_data()
    {
        QTest::addColumn<QString>("unit");      // "byte:hex ..." on the unit before the run
        QTest::addColumn<QStringList>("extra"); // further write options
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("written");      // the unit took a write frame
        QTest::addColumn<QString>("burnt");     // "byte:hex ...": what that frame set
        QTest::addColumn<QString>("message");   // on standard error
        QTest::addColumn<QString>("check");     // the log line's verdict

        // Ticked: JTAG_DISABLE wants bit 257 set, UART_DOWNLOAD_DIS bit 258
        // clear, ETH1_MAC_ADDR 02:00:00:00:00:10 at bytes 52..57.
        const QString all = QStringLiteral("32:02 52:100000000002");
        QTest::newRow("blank unit") << "" << QStringList{} << 0 << true << all << "" << "ok";
        QTest::newRow("holding every value: nothing more is burnt")
            << all << QStringList{} << 0 << true << "" << "" << "ok";
        QTest::newRow("holding the address: only the rest")
            << "52:100000000002" << QStringList{} << 0 << true << "32:02" << "" << "ok";
        // The verify's earlier look at the unit is the check's own read: it
        // still tells the bits burnt before this write apart.
        QTest::newRow("holding the address, verified")
            << "52:100000000002" << QStringList{"--verify"} << 0 << true << "32:02"
            << "Verify: ETH1_MAC_ADDR 463:416: bits already set before this write: " << "ok";
        QTest::newRow("a 1 where 0 is wanted")
            << "32:04" << QStringList{} << 1 << false << ""
            << "UART_DOWNLOAD_DIS 258: unit 0x1, wanted 0x0 (bit 258 is 1 where 0 is wanted" << "conflict";
        QTest::newRow("stamped with another MAC address")
            << "52:080000000002" << QStringList{} << 1 << false << ""
            << "ETH1_MAC_ADDR 463:416: unit 0x020000000008, wanted 0x020000000010 (already stamped" << "conflict";
        QTest::newRow("forced over a stamp") << "52:080000000002" << QStringList{"--force"} << 0 << true << all << ""
                                             << "skipped";
    }

    void preBurnCases()
    {
        QFETCH(int, exitCode);
        QFETCH(QString, unit);
        QFETCH(QStringList, extra);
        QFETCH(bool, written);
        QFETCH(QString, burnt);
        QFETCH(QString, message);
        QFETCH(QString, check);
        VirtualDevice device;
        const QByteArray otp = OtpFromSpec(unit);
        device.SetOtp(otp);
        QVERIFY(device.Start());
        const QString record = Path("preburn-record.txt");
        const QString log = Path("preburn-log.jsonl");
        QFile::remove(record);
        QFile::remove(log);

        const CliResult result = RunCli(QStringList{"write", "--port", device.PortName(), "--workbook", kWorkbook,
                                                    "--tick", "JTAG_DISABLE", "--tick", "UART_DOWNLOAD_DIS", "--tick",
                                                    "ETH1_MAC_ADDR", "--mac-start", "02:00:00:00:00:10", "--mac-end",
                                                    "02:00:00:00:00:20", "--record", record, "--log", log}
                                        + extra);
        COMPARE_EXIT(result, exitCode);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        const QVector<VirtualDeviceWrite> writes = device.AcceptedWrites();
        QCOMPARE(writes.size(), written ? 1 : 0);
        if (written) {
            // The frame carries the smallest run of bytes holding its bits.
            const QByteArray image = OtpFromSpec(burnt);
            int first = 0;
            while (first < 255 && image[first] == 0)
                ++first;
            int last = 255;
            while (last > first && image[last] == 0)
                --last;
            if (burnt.isEmpty())
                first = last = 0;
            QCOMPARE(writes.at(0).first, first);
            QCOMPARE(writes.at(0).data.toHex(' '), image.mid(first, last - first + 1).toHex(' '));
        } else {
            QCOMPARE(device.Otp(), otp);
        }
        QFile recordFile(record);
        QCOMPARE(recordFile.open(QIODevice::ReadOnly) ? recordFile.readAll() : QByteArray(),
                 result.exitCode == 0 ? QByteArray("10 : 00 : 00 : 00 : 00 : 02\r\n") : QByteArray());
        QFile logFile(log);
        QVERIFY(logFile.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(logFile.readLine()).object().value("check").toString(), check);
    }

    // A unit let go that stays in the fixture and answers again is not the
    // line's next unit: it is said once, neither burnt, counted nor logged,
    // and the line takes the unit that comes once it has been silent for
    // --settle-ms. A new run of the program tries the unit in the fixture
    // on purpose: stamped by the run before, it is refused before anything
    // is burnt, and its log line lists no address, since none went out.
    void unitStillInTheFixture()
    {
        VirtualDevice device;
        device.SetProductionLine(true);
        device.SetAnnounceIntervalMs(100);
        // Stays long enough to be connected again, then leaves for longer
        // than the line's settle time before the next unit comes.
        device.SetManualLine(700, 900);
        QVERIFY(device.Start());
        const QString record = Path("fixture-record.txt");
        const QString log = Path("fixture-log.jsonl");
        const QStringList common{"--port", device.PortName(), "--workbook", kWorkbook, "--tick", "ETH1_MAC_ADDR",
                                 "--mac-start", "02:00:00:00:00:10", "--mac-end", "02:00:00:00:00:20",
                                 "--record", record, "--log", log};
        const CliResult line = RunCli(QStringList{"write", "--units", "2", "--settle-ms", "300"} + common);
        QVERIFY2(line.exitCode == 0, qPrintable(line.err));
        QCOMPARE(line.err.count(QStringLiteral("Unit 2 of 2: the last unit is still in the fixture: remove it")), 1);
        QCOMPARE(line.err.count(QStringLiteral("still in the fixture")), 1);
        // Connected twice as unit 2: once as the unit still there, once as the next.
        QCOMPARE(line.out.count(QStringLiteral("CONNECT Success!")), 3);
        const QVector<VirtualDeviceWrite> writes = device.AcceptedWrites();
        QCOMPARE(writes.size(), 2);
        QCOMPARE(writes.at(0).unit, 1);
        QCOMPARE(writes.at(1).unit, 2);
        QFile recordFile(record);
        QVERIFY(recordFile.open(QIODevice::ReadOnly));
        QCOMPARE(recordFile.readAll(), QByteArray("10 : 00 : 00 : 00 : 00 : 02\r\n11 : 00 : 00 : 00 : 00 : 02\r\n"));
        QVector<QJsonObject> lines;
        QVERIFY(LogLines(log, lines));
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(1).value("unit").toInt(), 2);
        QCOMPARE(lines.at(1).value("mac").toArray(), QJsonArray({"02:00:00:00:00:11"}));

        // The unit just written stays; a new run tries it all the same.
        device.SetManualLine(60000, 0);
        const CliResult again = RunCli(QStringList{"write"} + common);
        QCOMPARE(again.exitCode, 1);
        QVERIFY2(again.err.contains("unit 0x020000000011, wanted 0x020000000012 (already stamped"),
                 qPrintable(again.err));
        QVERIFY2(!again.err.contains("still in the fixture"), qPrintable(again.err));
        QCOMPARE(device.AcceptedWrites().size(), 2);
        lines.clear();
        QVERIFY(LogLines(log, lines));
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.at(2).value("check").toString(), QStringLiteral("conflict"));
        QCOMPARE(lines.at(2).value("mac").toArray(), QJsonArray());
    }

    // Ctrl-C while the line waits for the unit just done to leave ends the
    // run at once: nothing more is burnt or logged.
    void interruptWhileTheUnitStays()
    {
        VirtualDevice device;
        device.SetProductionLine(true);
        device.SetAnnounceIntervalMs(100);
        device.SetManualLine(60000, 0);
        QVERIFY(device.Start());
        const QString log = Path("stays-log.jsonl");
        QProcess cli;
        cli.start(CliPath(), {"write", "--port", device.PortName(), "--workbook", kWorkbook, "--tick",
                              "ETH1_MAC_ADDR", "--mac-start", "02:00:00:00:00:10", "--mac-end", "02:00:00:00:00:20",
                              "--units", "3", "--record", Path("stays-record.txt"), "--log", log});
        QVERIFY(cli.waitForStarted());
        QByteArray err;
        QTRY_VERIFY2_WITH_TIMEOUT((err += cli.readAllStandardError()).contains("still in the fixture"), err.constData(), 10000);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(SignalProcess(cli, SIGINT));
        const CliResult stopped = Finish(cli, 15000);
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(stopped.exitCode, 1);
        QVERIFY(stopped.err.contains("stopping"));
        QCOMPARE(device.AcceptedWrites().size(), 1);
        QVector<QJsonObject> lines;
        QVERIFY(LogLines(log, lines));
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.at(0).value("outcome").toString(), QStringLiteral("ok"));
        QVERIFY(!device.IsConnected());
    }

    // Devices that answer as real ones do: a repeated connect answer before
    // a slow write, and a write answer that comes after the window. The
    // verdict follows what the device did, and a programmed unit ends up
    // recorded: the late one on the retry, which finds its address in place
    // and burns nothing more.
    void deviceBehaviours_data()
    {
        QTest::addColumn<QString>("behaviour");
        QTest::newRow("connect answer repeated 5, 30, 90 ms later, write of 100 ms") << "repeats";
        QTest::newRow("write answer after the window, then a retry") << "late";
    }

    void deviceBehaviours()
    {
        QFETCH(QString, behaviour);
        VirtualDevice device;
        VirtualDeviceFaults faults;
        if (behaviour == "repeats") {
            faults.connectAnswerRepeatsMs = {5, 30, 90};
            faults.writeTakesMs = 100;
        } else {
            faults.writeTakesMs = 5600;
        }
        device.SetFaults(faults);
        device.SetAnnounceIntervalMs(20);
        QVERIFY(device.Start());
        const QString record = Path("behaviour-record.txt");
        QFile::remove(record);
        const QStringList write{"write", "--port", device.PortName(), "--workbook", kWorkbook, "--tick",
                                "ETH1_MAC_ADDR", "--mac-start", "02:00:00:00:00:10", "--mac-end",
                                "02:00:00:00:00:20", "--record", record};
        CliResult result = RunCli(write);
        if (behaviour == "late") {
            COMPARE_EXIT(result, 1);
            QVERIFY(result.out.contains("WRITE Fail!"));
            QVERIFY2(result.out.contains("Flatform Disconnect Success!"), qPrintable(result.out.join(u'|')));
            QVERIFY(!QFile::exists(record));
            device.SetFaults(VirtualDeviceFaults());
            result = RunCli(write);
        }
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        QCOMPARE(result.out.count("WRITE Success!"), 1);
        QCOMPARE(device.AcceptedWrites().size(), behaviour == "late" ? 2 : 1);
        QCOMPARE(device.Otp().mid(52, 6).toHex(), QByteArray("100000000002"));
        if (behaviour == "late") // the retry's write carried nothing
            QCOMPARE(device.AcceptedWrites().at(1).data.toHex(), QByteArray("00"));
        QFile recordFile(record);
        QVERIFY(recordFile.open(QIODevice::ReadOnly));
        QCOMPARE(recordFile.readAll(), QByteArray("10 : 00 : 00 : 00 : 00 : 02\r\n"));
    }

    // "OpenPort Fail!" keeps its line; standard error says why.
    void portFailures_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("cause");
        QTest::newRow("no such port") << "missing" << "no such port";
        QTest::newRow("a directory") << "directory" << "not a serial port (a directory)";
        QTest::newRow("busy") << "busy" << "busy; another program has it open";
        QTest::newRow("permission denied") << "permission" << "permission denied; the port belongs to the group";
        // Only serial devices: the program is given a terminal of its own,
        // which it must neither take nor switch to raw bytes.
        QTest::newRow("/dev/tty") << "/dev/tty"
                                  << "not a serial port (/dev/tty stands for the terminal this program runs in)";
        QTest::newRow("its own terminal") << "own terminal" << "not a serial port (it is the terminal this program runs in)";
        QTest::newRow("/dev/null") << "/dev/null" << "not a serial port (a device that is no terminal line)";
        QTest::newRow("a regular file") << "file" << "not a serial port (a regular file)";
    }

    void portFailures()
    {
        QFETCH(QString, which);
        QFETCH(QString, cause);
        QProcess cli;
        VirtualDevice device;
        QVERIFY(device.Start());
        QSerialPort holder;
        QString port = device.PortName();
        QString program = CliPath();
        QString workbook = kWorkbook;
        QStringList runAs;
        QTemporaryDir shared;
        const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(terminal >= 0 && ::grantpt(terminal) == 0 && ::unlockpt(terminal) == 0);
        const QString terminalName = QString::fromLocal8Bit(::ptsname(terminal));
        const auto closeTerminal = qScopeGuard([terminal] { ::close(terminal); });
        termios found = {};
        QCOMPARE(::tcgetattr(terminal, &found), 0);
        if (which == "missing") {
            port = Path("ttyGone");
        } else if (which == "/dev/tty" || which == "own terminal" || which == "/dev/null") {
            port = which == "own terminal" ? terminalName : which;
            // A session of its own, whose terminal is the pseudo-terminal.
            const QByteArray name = QFile::encodeName(terminalName);
            cli.setChildProcessModifier([name] {
                ::setsid();
                const int fd = ::open(name.constData(), O_RDWR);
                ::ioctl(fd, TIOCSCTTY, 0);
            });
        } else if (which == "file") {
            port = Path("ttyFile");
            QFile file(port);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (which == "directory") {
            port = m_dir.path();
        } else if (which == "busy") {
            holder.setPortName(port);
            QVERIFY(holder.open(QIODevice::ReadWrite));
        } else {
            QVERIFY(QFile::setPermissions(port, QFileDevice::Permissions()));
            if (::geteuid() == 0) {
                // Root may open anything: the program runs as nobody, from a
                // folder nobody may read, whatever holds the build.
                const QFileDevice::Permissions open = QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                      | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                      | QFileDevice::ExeOther;
                QVERIFY(QFile::setPermissions(shared.path(), open));
                program = shared.filePath(QStringLiteral("fusemark-cli"));
                workbook = shared.filePath(QStringLiteral("otp-map.xlsx"));
                QVERIFY(QFile::copy(CliPath(), program) && QFile::setPermissions(program, open));
                QVERIFY(QFile::copy(kWorkbook, workbook) && QFile::setPermissions(workbook, open));
                runAs = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", program};
            }
        }
        const QStringList arguments{"read", "--port", port, "--workbook", workbook};
        if (runAs.isEmpty()) {
            cli.start(program, arguments);
        } else {
            // A sanitizer's files may lie where nobody can read them.
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
            environment.remove(QStringLiteral("LSAN_OPTIONS"));
            environment.remove(QStringLiteral("UBSAN_OPTIONS"));
            environment.insert(QStringLiteral("HOME"), shared.path());
            cli.setProcessEnvironment(environment);
            cli.start(QStringLiteral("setpriv"), runAs + arguments);
        }
        const CliResult result = Finish(cli);
        COMPARE_EXIT(result, 1);
        QCOMPARE(result.out, QStringList({"CONNECT Start......", "OpenPort Fail!"}));
        const QString said = QStringLiteral("fusemark-cli: cannot open %1: %2").arg(port, cause);
        QVERIFY2(result.err.contains(said), qPrintable(result.err));
        if (which == "permission")
            QVERIFY(result.err.contains("sudo usermod -aG"));
        termios after = {};
        QCOMPARE(::tcgetattr(terminal, &after), 0);
        QCOMPARE(after.c_lflag, found.c_lflag);
        QCOMPARE(after.c_cflag, found.c_cflag);
    }

    // At one baud two characters take twenty seconds; draining still ends
    // at once, and Ctrl-C ends the run.
    void lowBaudRate()
    {
        VirtualDevice device;
        device.SetAnnounceIntervalMs(20);
        QVERIFY(device.Start());
        QElapsedTimer clock;
        clock.start();
        const CliResult read = RunCli({"read", "--port", device.PortName(), "--workbook", kWorkbook, "--baud", "1"});
        QVERIFY2(read.exitCode == 0, qPrintable(read.err));
        QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));

        device.Stop();
        device.SetAnnounceIntervalMs(0);
        QVERIFY(device.Start());
        QProcess cli;
        cli.start(CliPath(), {"read", "--port", device.PortName(), "--workbook", kWorkbook, "--baud", "1"});
        QVERIFY(cli.waitForStarted());
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += cli.readAllStandardOutput()).contains("OpenPort Success!\n"), 10000);
        clock.restart();
        QVERIFY(SignalProcess(cli, SIGINT));
        const CliResult stopped = Finish(cli, 15000);
        QCOMPARE(stopped.exitCode, 1);
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(OutputLines(QString::fromUtf8(out)) + stopped.out,
                 QStringList({"CONNECT Start......", "OpenPort Success!", "CONNECT Fail!", "DISCONNECT Start......",
                              "Flatform Disconnect Success!", "DISCONNECT Success!"}));
    }

    void badArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        const QString port = QStringLiteral("/nonexistent/ttyX");
        const QStringList write{"write", "--port", port, "--workbook", kWorkbook, "--tick-all", "--key", m_keyFile};
        QTest::newRow("no command") << QStringList{} << "no command given";
        QTest::newRow("unknown command") << QStringList{"burn"} << "unknown command \"burn\"";
        QTest::newRow("unknown option") << QStringList{"read", "--port", port, "--workbook", kWorkbook, "--fast"}
                                        << "Unknown option 'fast'";
        QTest::newRow("write without port") << QStringList{"write", "--workbook", kWorkbook, "--tick-all"} << "--port is required";
        QTest::newRow("units not a number") << write + QStringList{"--units", "two"} << "--units wants";
        QTest::newRow("baud zero") << write + QStringList{"--baud", "0"} << "--baud wants";
        QTest::newRow("missing workbook") << QStringList{"read", "--port", port, "--workbook", "/nonexistent.xlsx"}
                                          << "no workbook at /nonexistent.xlsx";
        QTest::newRow("unknown item") << QStringList{"preview", "--workbook", kWorkbook, "--tick", "SECURE_BOOT"}
                                      << "no item named \"SECURE_BOOT\"";
        QTest::newRow("half a range") << write + QStringList{"--mac-start", "02:00:00:00:00:10"} << "go together";
        QTest::newRow("short address") << write + QStringList{"--mac-start", "02:00:00:00:10", "--mac-end", "02:00:00:00:00:20"}
                                       << "--mac-start wants a MAC address";
        QTest::newRow("range backwards") << write + QStringList{"--mac-start", "02:00:00:00:00:20", "--mac-end", "02:00:00:00:00:10"}
                                         << "Error!!Mac Address Start < End!";
        QTest::newRow("range too small for the units")
            << write + QStringList{"--mac-start", "02:00:00:00:00:10", "--mac-end", "02:00:00:00:00:14", "--units", "3"}
            << "the MAC range holds 5 addresses; 3 units with 2 MAC items need 6";
        QTest::newRow("units without a range") << write + QStringList{"--units", "2"}
                                               << "2 units would all get the same MAC addresses";
        QTest::newRow("settle time zero") << write + QStringList{"--settle-ms", "0"} << "--settle-ms wants";
        QTest::newRow("counter backwards") << write + QStringList{"--counter", "SERIAL_NUMBER=10:1"}
                                           << "the end must not be below the start";
        QTest::newRow("counter without an end") << write + QStringList{"--counter", "SERIAL_NUMBER=10"}
                                                << "give ROW=START:END[:STEP][:bcd]";
        QTest::newRow("counter too wide for its row") << write + QStringList{"--counter", "SERIAL_NUMBER=1:0x100000000"}
                                                      << "does not fit the 32 bits of SERIAL_NUMBER";
        QTest::newRow("counter on no ticked row") << write + QStringList{"--counter", "SERIAL=1:9"}
                                                  << "no ticked row is named SERIAL";
        QTest::newRow("counter on a MAC row") << write + QStringList{"--counter", "ETH1_MAC_ADDR=1:9"}
                                              << "is a MAC row";
        QTest::newRow("two sources for a row")
            << write + QStringList{"--counter", "SERIAL_NUMBER=1:9", "--counter", "SERIAL_NUMBER=10:19"}
            << "is given two per-unit sources";
        QTest::newRow("list not there") << write + QStringList{"--values", "SERIAL_NUMBER=/nonexistent/list.txt"}
                                        << "cannot read the value list /nonexistent/list.txt";
    }

    void badArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const CliResult result = RunCli(arguments);
        COMPARE_EXIT(result, 2);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        QCOMPARE(result.out, QStringList());
    }

    // A ledger URI an operator mistyped or an attacker wrote: refused, or
    // tried and failed, without any part of its password on either output.
    void hostileLedgerUris_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<bool>("parses");
        for (const HostileLedgerUri &uri : HostileLedgerUris())
            QTest::newRow(uri.name) << uri.text << uri.secret << uri.parses;
    }

    void hostileLedgerUris()
    {
        QFETCH(QString, text);
        QFETCH(QString, secret);
        QFETCH(bool, parses);
        const CliResult result = RunCli({"ledger", "summary", "--ledger", text});
        QVERIFY2(result.exitCode > 0, qPrintable(result.Why()));
        QVERIFY2(result.err.contains(QLatin1String(parses ? "cannot connect" : "fusemark-cli: ")), qPrintable(result.err));
        if (!parses)
            COMPARE_EXIT(result, 2);
        const QString said = result.out.join(u'\n') + u'\n' + result.err;
        QVERIFY2(ShownPartOf(said, secret).isEmpty(), qPrintable(said));
    }

    // A ledger of a million addresses is listed and exported within a cap on
    // the program's memory far below what holding it would take, every row
    // there, lowest first; a filter the database applies finds the few rows
    // among the million; names with control characters reach the terminal
    // escaped, and the export keeps them as they are.
    void largeLedgerReports_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("lines");     // of standard output
        QTest::addColumn<QString>("first"); // the first line after a header
        QTest::addColumn<QString>("hostile");
        QTest::newRow("list") << QStringList{"list"} << 1 + kBigCount
                              << "02:00:00:00:00:00  written    line-a       /dev/ttyUSB0  1       "
                                 "2026-12-15T04:00:00.000Z  2026-12-15T04:00:01.000Z"
                              << "02:00:00:01:e2:40  reserved   evil\\x1b[2J  tty\\x07       61729   "
                                 "2026-12-15T04:00:00.000Z";
        QTest::newRow("json") << QStringList{"list", "--json"} << 1 << QString() << "\"station\":\"evil\\u001b[2J\"";
        QTest::newRow("csv") << QStringList{"export", "--csv", "-"} << 1 + kBigCount
                             << "02:00:00:00:00:00,written,line-a,/dev/ttyUSB0,1,2026-12-15T04:00:00.000Z,"
                                "2026-12-15T04:00:01.000Z\r"
                             << "02:00:00:01:e2:40,reserved,evil\x1b[2J,tty\x07,61729,2026-12-15T04:00:00.000Z,\r";
    }

    void largeLedgerReports()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, lines);
        QFETCH(QString, first);
        QFETCH(QString, hostile);
        if (!kCanCapMemory)
            QSKIP("a sanitizer's build cannot be held to a memory cap, and takes minutes over a million rows");
        QVERIFY(MakeBigLedger());
        // Far less than the rows would take in memory (the list of them
        // whole took over 800 MB), room enough for the program itself.
        const CliResult result = RunCli(QStringList{"ledger"} + arguments + QStringList{"--ledger", m_bigLedger},
                                        100ull << 20);
        QVERIFY2(result.exitCode == 0, qPrintable(result.Why()));
        QCOMPARE(result.out.size(), lines);
        if (lines == 1) {
            // One document on one line, an object for each address.
            const QString &json = result.out.front();
            QVERIFY(json.startsWith(QStringLiteral("{\"ledger\":\"%1\",\"macs\":[{\"mac\":\"02:00:00:00:00:00\",")
                                        .arg(m_bigLedger)));
            QVERIFY(json.endsWith(QStringLiteral("}]}")));
            QCOMPARE(json.count(QStringLiteral("{\"mac\":")), kBigCount);
        } else {
            QCOMPARE(result.out.value(1), first);
            QCOMPARE(result.out.value(1 + kHostileRow), hostile);
            QVERIFY(result.out.last().startsWith(QStringLiteral("02:00:00:0f:42:3f")));
        }
        QVERIFY2(result.out.join(u'\n').contains(hostile), qPrintable(hostile));
        // Only the export, a file for programs, keeps the names as they are.
        if (arguments.front() == QLatin1String("list"))
            QVERIFY(!std::any_of(result.out.cbegin(), result.out.cend(), [](const QString &line) {
                return line.contains(QChar(0x1b)) || line.contains(QChar(0x07));
            }));
    }

    // A filter finds the few among a million in the database, not in the
    // program, and keeps their order; a file export is put in place whole.
    void largeLedgerFilterAndFile()
    {
        if (!kCanCapMemory)
            QSKIP("a sanitizer's build cannot be held to a memory cap, and takes minutes over a million rows");
        QVERIFY(MakeBigLedger());
        const CliResult uncertain = RunCli({"ledger", "list", "--status", "uncertain,reserved", "--json", "--ledger",
                                            m_bigLedger},
                                           100ull << 20);
        QVERIFY2(uncertain.exitCode == 0, qPrintable(uncertain.Why()));
        QCOMPARE(uncertain.out.size(), 1);
        const QJsonArray macs = QJsonDocument::fromJson(uncertain.out.front().toUtf8()).object().value("macs").toArray();
        QStringList found;
        for (const QJsonValue &mac : macs)
            found << mac.toObject().value("mac").toString() + u' ' + mac.toObject().value("status").toString();
        QCOMPARE(found, QStringList({"02:00:00:00:00:07 uncertain", "02:00:00:01:e2:40 reserved",
                                     "02:00:00:03:d0:97 uncertain", "02:00:00:07:a1:27 uncertain",
                                     "02:00:00:0b:71:b7 uncertain"}));
        QCOMPARE(macs.at(1).toObject().value("station").toString(), QStringLiteral("evil\x1b[2J"));

        const QString csv = Path("big-export.csv");
        const CliResult exported = RunCli({"ledger", "export", "--csv", csv, "--ledger", m_bigLedger}, 100ull << 20);
        QVERIFY2(exported.exitCode == 0, qPrintable(exported.Why()));
        QVERIFY2(exported.err.contains(QStringLiteral("%1 addresses written to %2").arg(kBigCount).arg(csv)),
                 qPrintable(exported.err));
        QFile file(csv);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QCOMPARE(bytes.count('\n'), 1 + kBigCount);
        QVERIFY(bytes.startsWith("mac,status,station,port,unit,reserved_at,settled_at\r\n02:00:00:00:00:00,written,"));
        // No part-written file is left beside it.
        QCOMPARE(QDir(m_dir.path()).entryList({"big-export.csv*"}, QDir::Files), QStringList{"big-export.csv"});
    }

    // The open leases of a ledger, names escaped as the list shows them (and
    // as they are in JSON); an engineer's release of a station that will
    // not come back asks first, refuses without --yes when nobody can
    // answer, then makes what it held uncertain and says so.
    void leasesAndReleaseLease()
    {
        const QString path = Path("leased.sqlite");
        const QString hostile = QStringLiteral("bench\x1b[2J");
        {
            LedgerSpec spec;
            QString error;
            QVERIFY(ParseLedgerSpec(path, spec, error));
            MacLedger bench(spec, hostile);
            MacLedger line(spec, QStringLiteral("line-b"));
            qint64 lease = 0;
            QVector<uint64_t> macs;
            QCOMPARE(bench.TakeLease(0x020000000010ull, 0x02000000001full, 5, hostile + QStringLiteral("#1"), lease, macs),
                     MacLedger::ReserveOutcome::Reserved);
            LedgerEntry written;
            written.mac = macs.first();
            written.status = MacStatus::Written;
            written.station = hostile;
            written.port = QStringLiteral("/dev/ttyA");
            written.reservedAt = written.settledAt = QStringLiteral("2026-12-15T08:00:00.000Z");
            QVERIFY2(bench.SettleLeased({written}), qPrintable(bench.Error()));
            QCOMPARE(line.TakeLease(0x020000000010ull, 0x02000000001full, 2, QStringLiteral("line-b#2"), lease, macs),
                     MacLedger::ReserveOutcome::Reserved);
        }
        const CliResult table = RunCli({"ledger", "leases", "--ledger", path});
        QVERIFY2(table.exitCode == 0, qPrintable(table.Why()));
        QCOMPARE(table.out.size(), 4);
        QVERIFY(!table.out.join(u'\n').contains(QChar(0x1b)));
        QVERIFY2(table.out[2].contains(QStringLiteral("bench\\x1b[2J#1")), qPrintable(table.out[2]));
        QVERIFY2(table.out[3].contains(QStringLiteral("line-b#2")), qPrintable(table.out[3]));

        const CliResult json = RunCli({"ledger", "leases", "--json", "--ledger", path});
        QVERIFY2(json.exitCode == 0, qPrintable(json.Why()));
        QCOMPARE(json.out.size(), 1);
        QVERIFY(!json.out[0].contains(QChar(0x1b)));
        const QJsonArray leases = QJsonDocument::fromJson(json.out[0].toUtf8())[QStringLiteral("leases")].toArray();
        QCOMPARE(leases.size(), 2);
        QCOMPARE(leases[0][QStringLiteral("station")].toString(), hostile);
        QCOMPARE(leases[0][QStringLiteral("first")].toString(), QStringLiteral("02:00:00:00:00:10"));
        QCOMPARE(leases[0][QStringLiteral("held")].toInt(), 4);
        QCOMPARE(leases[1][QStringLiteral("held")].toInt(), 2);

        const QStringList release{"ledger", "release-lease", "--station", hostile, "--ledger", path};
        // Standard input is no terminal here: nothing without --yes.
        const CliResult refused = RunCli(release);
        QCOMPARE(refused.exitCode, 2);
        QVERIFY2(refused.err.contains(QLatin1String("--yes")), qPrintable(refused.err));
        QCOMPARE(RunCli({"ledger", "leases", "--json", "--ledger", path}).out, json.out);

        // On a terminal it asks; anything but yes changes nothing.
        const auto answered = [&](const QByteArray &answer) {
            const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
            const auto closeTerminal = qScopeGuard([terminal] { ::close(terminal); });
            if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0)
                return CliResult();
            const QByteArray name(::ptsname(terminal));
            // Typed ahead: the terminal holds the line until the program reads it.
            if (::write(terminal, answer.constData(), size_t(answer.size())) != answer.size())
                return CliResult();
            QProcess cli;
            cli.setChildProcessModifier([name] { ::dup2(::open(name.constData(), O_RDWR | O_NOCTTY), STDIN_FILENO); });
            cli.start(CliPath(), release);
            return Finish(cli);
        };
        const CliResult no = answered("n\n");
        QCOMPARE(no.exitCode, 2);
        QVERIFY2(no.err.contains(QLatin1String("End the 1 open leases of station bench\\x1b[2J")) && no.err.contains("[y/N]"),
                 qPrintable(no.err));
        QCOMPARE(RunCli({"ledger", "leases", "--json", "--ledger", path}).out, json.out);

        const CliResult released = answered("y\n");
        QVERIFY2(released.exitCode == 0, qPrintable(released.Why()));
        QCOMPARE(released.out.value(0), QStringLiteral("Station bench\\x1b[2J: 1 leases ended, 4 addresses became "
                                                       "uncertain. \"fusemark-cli ledger resolve\" on a unit settles "
                                                       "those found on it."));
        const CliResult after = RunCli({"ledger", "leases", "--ledger", path});
        QCOMPARE(after.out.size(), 3);
        QVERIFY(after.out[2].contains(QStringLiteral("line-b#2")));
        const CliResult uncertain = RunCli({"ledger", "list", "--status", "uncertain", "--json", "--ledger", path});
        QCOMPARE(QJsonDocument::fromJson(uncertain.out.value(0).toUtf8())[QStringLiteral("macs")].toArray().size(), 4);
        // A script says yes beforehand.
        const CliResult scripted =
            RunCli({"ledger", "release-lease", "--yes", "--station", "line-b", "--ledger", path});
        QCOMPARE(scripted.out.value(0), QStringLiteral("Station line-b: 1 leases ended, 2 addresses became uncertain. "
                                                       "\"fusemark-cli ledger resolve\" on a unit settles those found "
                                                       "on it."));
    }

    // A ledger this user may only read (its file, or its folder) still
    // serves summary, list and export; a command that would write it says
    // which file it cannot write. Run as nobody when the test runs as root,
    // whom no mode keeps out.
    void readOnlyLedger_data()
    {
        QTest::addColumn<bool>("folderReadOnly"); // else the file alone
        QTest::newRow("read-only file") << false;
        QTest::newRow("read-only folder") << true;
    }

    void readOnlyLedger()
    {
        QFETCH(bool, folderReadOnly);
        QTemporaryDir shared;
        const auto open = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                          | QFileDevice::ReadOther | QFileDevice::ExeOther;
        QVERIFY(QFile::setPermissions(shared.path(), open));
        const QString folder = shared.filePath(QStringLiteral("ledger"));
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QStringLiteral("/macs.sqlite");
        {
            LedgerSpec spec;
            QString error;
            QVERIFY(ParseLedgerSpec(path, spec, error));
            MacLedger ledger(spec, QStringLiteral("station"));
            QVector<uint64_t> free;
            QVERIFY2(ledger.ApplyRange(0x020000000010ull, 0x02000000001full, 2, free), qPrintable(ledger.Error()));
            QVector<uint64_t> macs;
            QCOMPARE(ledger.Reserve(0x020000000010ull, 0x02000000001full, 3, QStringLiteral("p"), macs),
                     MacLedger::ReserveOutcome::Reserved);
            QVERIFY(ledger.Settle(macs, MacStatus::Written));
        }
        const auto readOnly = QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
        QVERIFY(QFile::setPermissions(path, readOnly));
        if (folderReadOnly)
            QVERIFY(QFile::setPermissions(folder, readOnly | QFileDevice::ExeOwner | QFileDevice::ExeOther));
        else if (::geteuid() == 0)
            QCOMPARE(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
        else
            QVERIFY(QFile::setPermissions(folder, open | QFileDevice::WriteOther));

        QString program = CliPath();
        QStringList runAs;
        if (::geteuid() == 0) {
            program = shared.filePath(QStringLiteral("fusemark-cli"));
            QVERIFY(QFile::copy(CliPath(), program) && QFile::setPermissions(program, open));
            runAs = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", program};
        }
        const auto run = [&](const QStringList &arguments) {
            QProcess cli;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("HOME"), shared.path());
            environment.insert(QStringLiteral("XDG_DATA_HOME"), shared.filePath(QStringLiteral("data")));
            environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
            cli.setProcessEnvironment(environment);
            if (runAs.isEmpty())
                cli.start(program, arguments);
            else
                cli.start(QStringLiteral("setpriv"), runAs + arguments);
            return Finish(cli);
        };
        const CliResult summary = run({"ledger", "summary", "--ledger", path});
        QVERIFY2(summary.exitCode == 0, qPrintable(summary.Why()));
        QCOMPARE(summary.out.value(0), QStringLiteral("MAC ledger ") + path);
        QVERIFY2(summary.out.value(2).contains(QRegularExpression(QStringLiteral("^02:00:00:00:00:10 - "
                                                                                "02:00:00:00:00:1f +3 +3 "))),
                 qPrintable(summary.out.join(u'|')));
        const CliResult list = run({"ledger", "list", "--ledger", path, "--status", "written", "--json"});
        QVERIFY2(list.exitCode == 0, qPrintable(list.Why()));
        QCOMPARE(QJsonDocument::fromJson(list.out.value(0).toUtf8()).object().value("macs").toArray().size(), 3);
        const CliResult exported = run({"ledger", "export", "--ledger", path, "--csv", "-"});
        QVERIFY2(exported.exitCode == 0, qPrintable(exported.Why()));
        QCOMPARE(exported.out.size(), 1 + 3);

        const CliResult preview = run({"preview", "--workbook", kWorkbook, "--tick-all", "--mac-start",
                                       "02:00:00:00:00:10", "--mac-end", "02:00:00:00:00:1f", "--ledger", path});
        QVERIFY(preview.exitCode > 0);
        QVERIFY2(preview.err.contains(QStringLiteral("MAC ledger %1: cannot be").arg(path)), qPrintable(preview.err));
        // Reading left nothing behind in a folder it could not write.
        if (folderReadOnly)
            QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{QStringLiteral("macs.sqlite")});
    }

    void helpPerCommand()
    {
        for (const char *command : {"read", "write", "preview", "ports"}) {
            const CliResult result = RunCli({QLatin1String(command), "--help"});
            COMPARE_EXIT(result, 0);
            QCOMPARE(result.out.value(0), QStringLiteral("Usage: fusemark-cli %1 [options]").arg(QLatin1String(command)));
        }
    }

    // Ctrl-C while the device stays silent acts as Stop Connect: the connect
    // gives up and a disconnect run follows, which waits out its answer.
    void interruptDuringSilentConnect()
    {
        VirtualDevice device;
        VirtualDeviceFaults faults;
        faults.silent = true;
        device.SetFaults(faults);
        QVERIFY(device.Start());
        // The line state another program left, there again after Ctrl-C.
        const int observer = ::open(QFile::encodeName(device.PortName()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(observer >= 0);
        const auto closeObserver = qScopeGuard([observer] { ::close(observer); });
        termios cooked = {};
        QCOMPARE(::tcgetattr(observer, &cooked), 0);
        cooked.c_lflag |= ICANON | ECHO | ISIG;
        cooked.c_iflag |= ICRNL;
        ::cfsetspeed(&cooked, B9600);
        QCOMPARE(::tcsetattr(observer, TCSANOW, &cooked), 0);
        QProcess cli;
        cli.start(CliPath(), {"read", "--port", device.PortName(), "--workbook", kWorkbook});
        QVERIFY(cli.waitForStarted());
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += cli.readAllStandardOutput()).contains("OpenPort Success!\n"), 10000);
        termios raw = {};
        QCOMPARE(::tcgetattr(observer, &raw), 0);
        QCOMPARE(raw.c_lflag & ICANON, tcflag_t(0));
        QVERIFY(SignalProcess(cli, SIGINT));
        QVERIFY(cli.waitForFinished(15000));
        termios after = {};
        QCOMPARE(::tcgetattr(observer, &after), 0);
        QCOMPARE(after.c_lflag, cooked.c_lflag);
        QCOMPARE(after.c_iflag, cooked.c_iflag);
        QCOMPARE(::cfgetospeed(&after), speed_t(B9600));
        QCOMPARE(cli.exitCode(), 1);
        out += cli.readAllStandardOutput();
        QCOMPARE(OutputLines(QString::fromUtf8(out)),
                 QStringList({"CONNECT Start......", "OpenPort Success!", "CONNECT Fail!", "DISCONNECT Start......",
                              "Flatform Disconnect Fail!", "DISCONNECT Success!"}));
    }
};

QTEST_GUILESS_MAIN(TstCli)
#include "tst_cli.moc"
