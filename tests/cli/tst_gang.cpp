// fusemark-cli driving several ports at once: the real program against four
// virtual devices in production-line mode, each on its own pseudo-terminal,
// all drawing from one MAC range into one record file and one log.

#include "ledger/LedgerSpec.h"
#include "ledger/MacLedger.h"
#include "link/Frame.h"
#include "sim/VirtualDevice.h"
#include "tests/support/CliTestSupport.h"
#include "tests/support/LineTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <memory>
#include <vector>

namespace {

const QString kWorkbook = QStringLiteral(FUSEMARK_SOURCE_DIR "/examples/otp-map.xlsx");
constexpr int kDevices = 4;
// The example workbook's two MAC items: ETH1 at OTP bytes 52..57, ETH2 at
// 58..63, each lowest byte first.
constexpr int kMacOffsets[] = {52, 58};

// The lines of the output that start with the port's prefix, without it.
QStringList LinesOf(const QString &output, const QString &port)
{
    const QString prefix = QStringLiteral("[%1] ").arg(port);
    QStringList lines;
    for (const QString &line : output.split(u'\n', Qt::SkipEmptyParts)) {
        if (line.startsWith(prefix))
            lines << line.mid(prefix.size());
    }
    return lines;
}

QStringList Tail(const QStringList &lines, int count)
{
    return lines.mid(qMax(0, int(lines.size()) - count));
}

// Looks often: what follows must happen while the unit is still programming.
bool WaitForWrites(const VirtualDevice &device, int count)
{
    QElapsedTimer clock;
    clock.start();
    while (device.AcceptedWrites().size() < count) {
        if (clock.hasExpired(30000))
            return false;
        QThread::msleep(1);
    }
    return true;
}

} // namespace

class TstGang : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::vector<std::unique_ptr<VirtualDevice>> m_devices;

    // Four production lines; announceMs 0: the test says when a unit is there.
    bool StartDevices(int announceMs)
    {
        m_devices.clear();
        for (int i = 0; i < kDevices; ++i) {
            m_devices.push_back(std::make_unique<VirtualDevice>());
            m_devices.back()->SetProductionLine(true);
            m_devices.back()->SetAnnounceIntervalMs(announceMs);
            if (!m_devices.back()->Start())
                return false;
        }
        return true;
    }

    QStringList WriteArguments(int units, const QString &name, const QString &macEnd)
    {
        QStringList arguments{"write", "--workbook", kWorkbook, "--tick", "ETH1_MAC_ADDR", "--tick", "ETH2_MAC_ADDR",
                              "--mac-start", "02:00:00:00:01:00", "--mac-end", macEnd, "--units",
                              QString::number(units), "--record", m_dir.filePath(name + ".txt"), "--log",
                              m_dir.filePath(name + ".jsonl"), "--ledger", m_dir.filePath(name + ".sqlite")};
        for (const auto &device : m_devices)
            arguments << "--port" << device->PortName();
        return arguments;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QFile::exists(CliPath()), "fusemark-cli is not built");
        QVERIFY(m_dir.isValid());
    }

    // 4 x 25 units from a range of exactly 200 addresses: every unit's two
    // addresses, as its OTP holds them, are distinct from every other's, each
    // is recorded once, and each port's log lines and output are its own.
    void fourPortsShareOneRange()
    {
        QVERIFY(StartDevices(20));
        const ProcessRun run =
            RunProcess(CliPath(), WriteArguments(25, "share", "02:00:00:00:01:c7") << "--verify",
                       QProcessEnvironment::systemEnvironment(), 120000);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err.right(3000)));

        QSet<uint64_t> burnt;
        QMap<QString, QVector<uint64_t>> burntOn;
        for (const auto &device : m_devices) {
            const QVector<QByteArray> units = UnitOtps(*device);
            QCOMPARE(units.size(), 25);
            for (const QByteArray &otp : units) {
                for (int offset : kMacOffsets) {
                    const uint64_t mac = MacAt(otp, offset);
                    QVERIFY2(mac >= 0x020000000100 && mac <= 0x0200000001c7, qPrintable(QString::number(mac, 16)));
                    burnt << mac;
                    burntOn[device->PortName()] << mac;
                }
            }
            // Debug lines of a port are that port's whole runs, each unit in order.
            const QStringList lines = LinesOf(run.out, device->PortName());
            QCOMPARE(lines.count("CONNECT Start......"), 25);
            QCOMPARE(lines.count("DISCONNECT Success!"), 25);
            QCOMPARE(lines.constFirst(), QStringLiteral("CONNECT Start......"));
            QCOMPARE(lines.constLast(), QStringLiteral("DISCONNECT Success!"));
            QVERIFY(LinesOf(run.err, device->PortName()).contains("Unit 25 of 25: done"));
        }
        QCOMPARE(burnt.size(), 200);
        QCOMPARE(run.out.count(u'\n'), run.out.count(QStringLiteral("] ")));
        QCOMPARE(run.err.count(QStringLiteral("The MAC range is used up")), 1);

        QVector<uint64_t> recorded;
        QVERIFY(RecordedMacs(m_dir.filePath("share.txt"), recorded));
        QCOMPARE(recorded.size(), 200);
        QCOMPARE(QSet<uint64_t>(recorded.begin(), recorded.end()), burnt);

        QVector<QJsonObject> log;
        QVERIFY(LogLines(m_dir.filePath("share.jsonl"), log));
        QCOMPARE(log.size(), 100);
        QMap<QString, QVector<uint64_t>> loggedOn;
        for (const QJsonObject &line : log) {
            QCOMPARE(line.value("outcome").toString(), QStringLiteral("ok"));
            for (const QJsonValue &mac : line.value("mac").toArray())
                loggedOn[line.value("port").toString()] << mac.toString().remove(u':').toULongLong(nullptr, 16);
        }
        QCOMPARE(loggedOn, burntOn);
    }

    // A device that stops answering in the middle of its third unit fails
    // that unit and ends its own line; the other three run to their end.
    void silentDeviceFailsOnlyItsLine()
    {
        QVERIFY(StartDevices(20));
        VirtualDevice &quiet = *m_devices[1];
        VirtualDeviceFaults slow;
        slow.writeTakesMs = 400;
        quiet.SetFaults(slow);
        QProcess cli;
        cli.start(CliPath(), WriteArguments(8, "silent", "02:00:00:00:01:ff"));
        QVERIFY(cli.waitForStarted());
        // While its third write is being programmed: the answer to that
        // write still comes, nothing after it does.
        QVERIFY(WaitForWrites(quiet, 3));
        VirtualDeviceFaults silent;
        silent.silent = true;
        quiet.SetFaults(silent);
        const ProcessRun run = FinishProcess(cli, 60000);
        QVERIFY2(run.exitCode == 1, qPrintable(run.err.right(3000)));

        const QStringList quietErr = LinesOf(run.err, quiet.PortName());
        QVERIFY2(quietErr.contains("Unit 3 of 8: failed"), qPrintable(quietErr.join(u'\n')));
        QVERIFY(!quietErr.contains("Unit 4 of 8: waiting for the device on " + quiet.PortName()));
        QCOMPARE(Tail(LinesOf(run.out, quiet.PortName()), 3),
                 QStringList({"DISCONNECT Start......", "Flatform Disconnect Fail!", "DISCONNECT Success!"}));
        QCOMPARE(quiet.AcceptedWrites().size(), 3);
        for (const auto &device : m_devices) {
            if (device.get() == &quiet)
                continue;
            QCOMPARE(device->AcceptedWrites().size(), 8);
            QVERIFY(LinesOf(run.err, device->PortName()).contains("Unit 8 of 8: done"));
        }
        QVector<QJsonObject> log;
        QVERIFY(LogLines(m_dir.filePath("silent.jsonl"), log));
        QCOMPARE(log.size(), 3 * 8 + 3);
        for (const QJsonObject &line : log) {
            const bool failed = line.value("port").toString() == quiet.PortName() && line.value("unit").toInt() == 3;
            QCOMPARE(line.value("outcome").toString(), failed ? QStringLiteral("failed") : QStringLiteral("ok"));
        }
        // Its third unit took its write: its addresses are recorded with the rest.
        QVector<uint64_t> recorded;
        QVERIFY(RecordedMacs(m_dir.filePath("silent.txt"), recorded));
        QCOMPARE(recorded.size(), 2 * (3 * 8 + 3));
        QCOMPARE(QSet<uint64_t>(recorded.begin(), recorded.end()).size(), recorded.size());
    }

    // Ctrl-C with three lines waiting for their next unit and one waiting
    // for the answer to a write: every line gives up its waiting step and
    // lets its unit go, and the files hold whole lines only.
    void interruptStopsEveryLine()
    {
        QVERIFY(StartDevices(0));
        QProcess cli;
        cli.start(CliPath(), WriteArguments(25, "stop", "02:00:00:00:01:ff"));
        QVERIFY(cli.waitForStarted());
        QString out;
        const auto unitsDone = [&](const VirtualDevice &device) {
            out += QString::fromUtf8(cli.readAllStandardOutput());
            return LinesOf(out, device.PortName()).count("DISCONNECT Success!");
        };
        for (int unit = 1; unit <= 2; ++unit) {
            for (const auto &device : m_devices) {
                QVERIFY(Announce(*device));
                QTRY_COMPARE_WITH_TIMEOUT(unitsDone(*device), unit, 15000);
            }
        }
        VirtualDevice &writing = *m_devices[3];
        VirtualDeviceFaults slow;
        slow.writeTakesMs = 3000;
        writing.SetFaults(slow);
        QVERIFY(Announce(writing));
        QVERIFY(WaitForWrites(writing, 3));
        QVERIFY(SignalProcess(cli, SIGINT));
        const ProcessRun run = FinishProcess(cli, 30000);
        out += run.out;
        QVERIFY2(run.exitCode == 1, qPrintable(run.err.right(3000)));
        QCOMPARE(run.err.count(QStringLiteral("fusemark-cli: stopping")), 1);

        for (const auto &device : m_devices) {
            const QStringList lines = LinesOf(out, device->PortName());
            QCOMPARE(lines.constLast(), QStringLiteral("DISCONNECT Success!"));
            QVERIFY(!device->IsConnected());
            if (device.get() != &writing)
                QCOMPARE(Tail(lines, 4), QStringList({"CONNECT Fail!", "DISCONNECT Start......",
                                                     "Flatform Disconnect Success!", "DISCONNECT Success!"}));
        }
        QVERIFY(LinesOf(out, writing.PortName()).contains("WRITE Fail!"));
        QVector<QJsonObject> log;
        QVERIFY(LogLines(m_dir.filePath("stop.jsonl"), log));
        QCOMPARE(log.size(), kDevices * 3);
        QStringList outcomes;
        for (const QJsonObject &line : log) {
            if (line.value("unit").toInt() == 3)
                outcomes << line.value("port").toString() + QLatin1Char(' ') + line.value("outcome").toString();
        }
        outcomes.sort();
        QStringList expected;
        for (const auto &device : m_devices)
            expected << device->PortName() + (device.get() == &writing ? " uncertain" : " stopped");
        expected.sort();
        QCOMPARE(outcomes, expected);
        // Two whole units on each port, and nothing of the write whose answer never came.
        QVector<uint64_t> recorded;
        QVERIFY(RecordedMacs(m_dir.filePath("stop.txt"), recorded));
        QCOMPARE(recorded.size(), kDevices * 2 * 2);
        // Each waiting line had its next unit's addresses reserved: free
        // again now. The unit whose answer never came holds its own as
        // uncertain.
        LedgerSpec spec;
        QString error;
        QVERIFY(ParseLedgerSpec(m_dir.filePath("stop.sqlite"), spec, error));
        MacLedger ledger(spec, QStringLiteral("test"));
        QVector<LedgerEntry> open;
        QVERIFY2(ledger.List({MacStatus::Reserved, MacStatus::Uncertain}, open), qPrintable(ledger.Error()));
        QCOMPARE(open.size(), 2);
        for (const LedgerEntry &entry : open) {
            QCOMPARE(entry.status, MacStatus::Uncertain);
            QCOMPARE(entry.port, writing.PortName());
        }
    }

    // A port given twice, by its name or through a link to it, is refused
    // before any port is opened.
    void portGivenTwiceIsRefused_data()
    {
        QTest::addColumn<bool>("throughLink");
        QTest::newRow("same name") << false;
        QTest::newRow("a link to it") << true;
    }

    void portGivenTwiceIsRefused()
    {
        QFETCH(bool, throughLink);
        QVERIFY(StartDevices(20));
        const QString port = m_devices[0]->PortName();
        QString second = port;
        if (throughLink) {
            second = m_dir.filePath("ttyFixture");
            QFile::remove(second);
            QVERIFY(QFile::link(port, second));
        }
        const ProcessRun run = RunProcess(CliPath(), {"write", "--workbook", kWorkbook, "--tick", "BOARD_REV",
                                                      "--port", port, "--port", m_devices[1]->PortName(),
                                                      "--port", second});
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(throughLink ? "are one port, " + port : "the port " + port + " is given twice"),
                 qPrintable(run.err));
        QCOMPARE(run.out, QString());
        for (const auto &device : m_devices)
            QCOMPARE(device->RequestCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TstGang)
#include "tst_gang.moc"
