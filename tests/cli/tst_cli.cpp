// fusemark-cli as a production line runs it: the real program against the
// virtual device on a pseudo-terminal, with the example workbook.

#include "link/Frame.h"
#include "sim/VirtualDevice.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

const QString kWorkbook = QStringLiteral(FUSEMARK_SOURCE_DIR "/examples/otp-map.xlsx");
const QString kKey = QStringLiteral("00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0");

QString CliPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../fusemark-cli");
}

struct CliResult
{
    int exitCode = -1;
    QStringList out;
    QString err;
};

CliResult Finish(QProcess &cli, int timeoutMs = 30000)
{
    CliResult result;
    // Events handled while the test waited may already have seen the end.
    if (cli.state() != QProcess::NotRunning && !cli.waitForFinished(timeoutMs)) {
        cli.kill();
        cli.waitForFinished();
        return result;
    }
    result.exitCode = cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
    result.out = QString::fromUtf8(cli.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    result.err = QString::fromUtf8(cli.readAllStandardError());
    return result;
}

// A sanitizer reserves terabytes of address space for its shadow memory, so
// a program built with one cannot be held to a cap.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCanCapMemory = false;
#else
constexpr bool kCanCapMemory = true;
#endif

// memoryCap: the program's address space in bytes, as a production machine's
// memory would bound it; 0 for none.
CliResult RunCli(const QStringList &arguments, quint64 memoryCap = 0)
{
    QProcess cli;
    if (memoryCap != 0 && kCanCapMemory) {
        cli.setChildProcessModifier([memoryCap] {
            const rlimit cap{rlim_t(memoryCap), rlim_t(memoryCap)};
            setrlimit(RLIMIT_AS, &cap);
        });
    }
    cli.start(CliPath(), arguments);
    return Finish(cli);
}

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

// With announcements off, the test decides when the next unit is on the line.
bool Announce(VirtualDevice &device)
{
    const int before = device.RequestCount();
    for (int attempt = 0; attempt < 50; ++attempt) {
        device.Inject(BuildFrame(kKindAnnounce, kCmdConnect, QByteArray(1, '\0')));
        if (device.WaitForRequests(before + 1, 200))
            return true;
    }
    return false;
}

} // namespace

class TstCli : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_keyFile;

    QString Path(const char *name) const { return m_dir.filePath(QLatin1String(name)); }

private slots:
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
        const QStringList unitLines = UnitLines({"READ", "WRITE", "READ"});
        QCOMPARE(QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts), unitLines + unitLines + unitLines);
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
        QCOMPARE(read.out.mid(0, read.out.size() - 1), UnitLines({"READ"}));
        const QJsonArray rows = QJsonDocument::fromJson(read.out.constLast().toUtf8()).object().value("rows").toArray();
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
        // BOOT_MODE wants 0x2 at 263:260; bit 260 is already burnt, so it reads 0x3.
        QTest::newRow("verify finds a bit burnt earlier")
            << QStringList{"--tick", "BOOT_MODE", "--tick", "ETH1_MAC_ADDR", "--verify"} << false << 0x10 << 1
            << "Verify: BOOT_MODE 263:260: bits set that the item wants 0: 260\nVerify failed: BOOT_MODE"
            << UnitLines({"READ", "WRITE", "READ"}) << true;
    }

    void refusedWrites()
    {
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
        QTEST(result.exitCode, "exitCode");
        QFETCH(QString, message);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        QCOMPARE(result.out, debugLines);
        if (debugLines.isEmpty())
            QCOMPARE(device.RequestCount(), 0);
        // A verify failure is no write failure: the address went to the unit and is recorded.
        QTEST(QFile::exists(record), "recorded");
    }

    // Nothing is written: the dry run touches no port, the preview with a
    // port reads and tells bits to set, bits already set and conflicts apart.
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
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        QStringList table;
        for (const QString &line : result.out.mid(UnitLines({"READ"}).size()))
            table << line.simplified();
        QCOMPARE(table, QStringList({"Meaning Bit to set already set conflicts not verifiable",
                                     "SECURE_BOOT_EN 256 - 256 - -", "BOOT_MODE 263:260 261 - 260 -",
                                     "payload: 20 00 20 00 21"}));
        QVERIFY(result.err.contains(QStringLiteral("Conflict: BOOT_MODE wants bits 260 as 0")));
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
        QCOMPARE(result.exitCode, 2);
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
        QTest::newRow("record on a full disk") << "--record" << "/dev/full" << true
                                               << "Cannot write /dev/full: No space left on device";
        QTest::newRow("log on a full disk") << "--log" << "/dev/full" << true
                                            << "cannot write the log /dev/full: No space left on device; the run stops here";
        QTest::newRow("log is a folder") << "--log" << "folder" << false << "cannot open the log";
        QTest::newRow("log in a missing folder") << "--log" << "missing/log.jsonl" << false
                                                 << "No such file or directory";
    }

    void unwritableOutputFiles()
    {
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
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        if (option == QLatin1String("--record"))
            QVERIFY(result.out.contains(QStringLiteral("Open file fail ")));
        // The first unit ends the run; the second is never asked for.
        QCOMPARE(result.out.count(QStringLiteral("CONNECT Start......")), unitRuns ? 1 : 0);
        QVERIFY(!result.err.contains(QStringLiteral("Unit 2 of 2")));
        if (!unitRuns)
            QCOMPARE(device.RequestCount(), 0);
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
    }

    void badArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const CliResult result = RunCli(arguments);
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        QCOMPARE(result.out, QStringList());
    }

    void helpPerCommand()
    {
        for (const char *command : {"read", "write", "preview", "ports"}) {
            const CliResult result = RunCli({QLatin1String(command), "--help"});
            QCOMPARE(result.exitCode, 0);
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
        QProcess cli;
        cli.start(CliPath(), {"read", "--port", device.PortName(), "--workbook", kWorkbook});
        QVERIFY(cli.waitForStarted());
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += cli.readAllStandardOutput()).contains("OpenPort Success!\n"), 10000);
        ::kill(pid_t(cli.processId()), SIGINT);
        QVERIFY(cli.waitForFinished(15000));
        QCOMPARE(cli.exitCode(), 1);
        out += cli.readAllStandardOutput();
        QCOMPARE(QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                 QStringList({"CONNECT Start......", "OpenPort Success!", "CONNECT Fail!", "DISCONNECT Start......",
                              "Flatform Disconnect Fail!", "DISCONNECT Success!"}));
    }
};

QTEST_GUILESS_MAIN(TstCli)
#include "tst_cli.moc"
