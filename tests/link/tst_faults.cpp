#include <QtTest>

#include <QDeadlineTimer>
#include <QElapsedTimer>

#include <memory>

#include "link/LinkWorker.h"
#include "sim/VirtualDevice.h"
#include "tests/link/RecordingListener.h"

namespace {

QStringList Lines(std::initializer_list<const char *> lines)
{
    QStringList out;
    for (const char *line : lines)
        out << QString::fromUtf8(line);
    return out;
}

const QStringList kConnected = Lines({"CONNECT Start...... 5", "OpenPort Success! 4", "CONNECT Success! 4", "result 3 1"});
const QStringList kWriteOk = Lines({"WRITE Start...... 5", "WRITE Success! 4", "result 1 1"});
const QStringList kWriteFail = Lines({"WRITE Start...... 5", "WRITE Fail! 2", "result 1 0"});
const QStringList kReadFail = Lines({"READ Start...... 5", "READ Fail! 2", "result 2 0"});
const QStringList kConnectFail = Lines({"CONNECT Start...... 5", "OpenPort Success! 4", "CONNECT Fail! 2", "result 3 0"});
const QStringList kDisconnectFail = Lines({"DISCONNECT Start...... 5", "Flatform Disconnect Fail! 2",
                                           "DISCONNECT Success! 4", "result 4 0"});

// A frame header whose length claims far more bytes than will ever come: it
// swallows the real answer that follows.
const QByteArray kFalseFrameStart = QByteArray::fromHex("FFFE0203F000");

} // namespace

// Faults of the device and the line, each against the real QSerialPort and
// the virtual device: every one ends in its command's verdict line and
// result, in bounded time, and leaves a link on which the next Connect works.
class TestFaults : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void faultEndsRun_data();
    void faultEndsRun();
    void lateFramesNeverDecide_data();
    void lateFramesNeverDecide();
    void readAnswerForAnotherRangeSkipped();

private:
    bool Run(CommandCode command, int timeoutMs);

    std::unique_ptr<VirtualDevice> m_device;
    std::unique_ptr<RecordingListener> m_listener;
    std::unique_ptr<LinkWorker> m_worker;
};

void TestFaults::init()
{
    m_device = std::make_unique<VirtualDevice>();
    m_device->SetAnnounceIntervalMs(20);
    QString error;
    QVERIFY2(m_device->Start(&error), qPrintable(error));
    m_listener = std::make_unique<RecordingListener>();
    m_listener->SetPort(m_device->PortName());
    m_listener->SetWriteData(QByteArray::fromHex("34003500AA55"));
    m_listener->SetReadRange(0, 127);
    m_worker = std::make_unique<LinkWorker>(*m_listener, *m_listener);
}

void TestFaults::cleanup()
{
    m_worker.reset();
    m_listener.reset();
    m_device.reset();
}

bool TestFaults::Run(CommandCode command, int timeoutMs)
{
    m_listener->Clear();
    return RunToEnd(*m_worker, *m_listener, command, timeoutMs);
}

void TestFaults::faultEndsRun_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("command");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("minMs");
    QTest::addColumn<int>("maxMs");

    // Power lost in the middle of an answer: the closed line ends the wait at once.
    QTest::newRow("hang-up mid connect answer") << "hangup" << int(kCommandConnect) << kConnectFail << 0 << 2000;
    QTest::newRow("hang-up mid write answer") << "hangup" << int(kCommandWrite) << kWriteFail << 0 << 2000;
    QTest::newRow("hang-up mid read answer") << "hangup" << int(kCommandRead) << kReadFail << 0 << 2000;
    // Noise without a sync byte is skipped and the answer behind it counts.
    QTest::newRow("noise burst before the answer") << "noise" << int(kCommandWrite) << kWriteOk << 0 << 2000;
    // Noise that looks like a frame start eats the answer: only the answer
    // window ends the wait, and the next transaction starts with a clean parser.
    QTest::newRow("false frame start swallows the answer")
        << "falsestart" << int(kCommandWrite) << kWriteFail << 5000 << 8000;
    // Draining gives up on a line that never falls quiet; the answer amid the
    // noise still counts.
    QTest::newRow("line never falls quiet") << "endless" << int(kCommandWrite) << kWriteOk << 0 << 2500;
    QTest::newRow("announcement storm while connecting") << "storm" << int(kCommandConnect) << kConnected << 0 << 2000;
    // While connected, announcements answer no write: they are skipped and
    // the write's own answer amid them decides.
    QTest::newRow("announcement storm during a write") << "storm" << int(kCommandWrite) << kWriteOk << 0 << 2500;
    QTest::newRow("read answer split at every byte")
        << "split" << int(kCommandRead)
        << Lines({"READ Start...... 5", "READ Success! 4", "data 0 127 128", "result 2 1"}) << 0 << 3000;
    QTest::newRow("wrong checksum on the read answer") << "checksum" << int(kCommandRead) << kReadFail << 0 << 2000;
    QTest::newRow("wrong checksum on the disconnect answer")
        << "checksum" << int(kCommandDisconnect) << kDisconnectFail << 0 << 2000;
    // An answer to another command is no answer to this one: only the
    // answer window ends the wait.
    QTest::newRow("read answered as another command") << "other" << int(kCommandRead) << kReadFail << 5000 << 8000;
    QTest::newRow("write answered as another command") << "other" << int(kCommandWrite) << kWriteFail << 5000 << 8000;
    QTest::newRow("connect answered as another command")
        << "other" << int(kCommandConnect) << kConnectFail << 5000 << 8000;
}

void TestFaults::faultEndsRun()
{
    QFETCH(QString, fault);
    QFETCH(int, command);
    QFETCH(QStringList, lines);
    QFETCH(int, minMs);
    QFETCH(int, maxMs);

    QByteArray otp(256, '\0');
    for (int i = 0; i < otp.size(); ++i)
        otp[i] = char(i * 3);
    m_device->SetOtp(otp);
    if (command != kCommandConnect) {
        QVERIFY(Run(kCommandConnect, 3000));
        QCOMPARE(m_listener->Events(), kConnected);
    }

    VirtualDeviceFaults faults;
    faults.hangUpMidAnswer = fault == "hangup";
    faults.noiseBytes = fault == "noise" ? 3000 : 0;
    faults.answerDelayMs = fault == "falsestart" ? 300 : (fault == "storm" && command != kCommandConnect ? 20 : 0);
    faults.endlessNoise = fault == "endless";
    faults.announceStorm = fault == "storm";
    faults.replyByteGapMs = fault == "split" ? 1 : 0;
    faults.badChecksum = fault == "checksum";
    faults.answerForOtherCommand = fault == "other";
    m_device->SetFaults(faults);
    const int requests = m_device->RequestCount();
    const int writesBefore = m_device->AcceptedWrites().size();

    QElapsedTimer clock;
    clock.start();
    m_listener->Clear();
    m_listener->command = command;
    QVERIFY(m_worker->Start());
    if (fault == "falsestart") {
        // Lands after the request, ahead of the delayed answer.
        QVERIFY(m_device->WaitForRequests(requests + 1, 3000));
        m_device->Inject(kFalseFrameStart);
    }
    QDeadlineTimer deadline(maxMs);
    while (m_worker->IsRunning() && !deadline.hasExpired())
        QTest::qWait(2);
    QVERIFY2(!m_worker->IsRunning(), "the run did not end");
    QVERIFY2(clock.elapsed() >= minMs && clock.elapsed() <= maxMs, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(m_listener->Events(), lines);
    if (command == kCommandRead && lines.contains("READ Success! 4"))
        QCOMPARE(m_listener->ReadData().toHex(), otp.left(128).toHex());
    if (command == kCommandWrite) {
        // The unit took every write that reached it, whatever became of its
        // answer: a failed write is no proof that nothing was programmed.
        QCOMPARE(m_device->AcceptedWrites().size(), writesBefore + 1);
        QCOMPARE(uint8_t(m_device->Otp()[0x34]), uint8_t(otp[0x34] | 0xAA));
    }

    // Recovery as an operator would do it: a unit that lost power is plugged
    // in again, the link is let go, and Connect works.
    m_device->SetFaults(VirtualDeviceFaults());
    const bool portHeld = !(command == kCommandConnect && lines == kConnectFail);
    if (fault == "hangup" || !portHeld) {
        m_device->Stop();
        QVERIFY(m_device->Start());
        m_listener->SetPort(m_device->PortName());
    }
    if (portHeld && command != kCommandDisconnect)
        QVERIFY(Run(kCommandDisconnect, 7000));
    QVERIFY(Run(kCommandConnect, 3000));
    QCOMPARE(m_listener->Events(), kConnected);
    QVERIFY(Run(kCommandWrite, 3000));
    QCOMPARE(m_listener->Events(), kWriteOk);
}

// Frames that answer an earlier command, arriving while a later one waits:
// each is skipped (a level-5 line) and the verdict is the one the device
// gave for the command at hand, so a unit it programmed is not reported failed.
void TestFaults::lateFramesNeverDecide_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QList<int>>("commands");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("minStale");

    // An announcement crossed the connect request: the device's real answer
    // follows the one taken, into the write that comes next.
    QTest::newRow("connect answer repeated 5, 30 and 90 ms later, then a write of 100 ms")
        << "repeats" << QList<int>{kCommandConnect, kCommandWrite} << kConnected + kWriteOk << 2;
    // The unit programmed, but answered after the window: the write cannot
    // know, and says so as no answer; the disconnect is not failed by it.
    QTest::newRow("write answer after its window, then the disconnect")
        << "late" << QList<int>{kCommandWrite, kCommandDisconnect}
        << kWriteFail
               + Lines({"DISCONNECT Start...... 5", "Flatform Disconnect Success! 4", "DISCONNECT Success! 4",
                        "result 4 1"})
        << 1;
}

void TestFaults::lateFramesNeverDecide()
{
    QFETCH(QString, fault);
    QFETCH(QList<int>, commands);

    VirtualDeviceFaults faults;
    if (fault == "repeats") {
        faults.connectAnswerRepeatsMs = {5, 30, 90};
        faults.writeTakesMs = 100;
        m_device->SetFaults(faults);
    } else {
        QVERIFY(Run(kCommandConnect, 3000));
        faults.writeTakesMs = 5600;
        m_device->SetFaults(faults);
    }
    m_listener->Clear();
    for (int command : commands) {
        m_listener->command = command;
        QVERIFY(m_worker->Start());
        QDeadlineTimer deadline(10000);
        while (m_worker->IsRunning() && !deadline.hasExpired())
            QTest::qWait(2);
        QVERIFY2(!m_worker->IsRunning(), "the run did not end");
    }
    QTEST(m_listener->Events(), "lines");
    QFETCH(int, minStale);
    const QStringList stale = m_listener->StaleFrames();
    QVERIFY2(stale.size() >= minStale, qPrintable(stale.join(u'|')));
    for (const QString &line : stale)
        QVERIFY2(line.endsWith(QLatin1String(" 5")), qPrintable(line));
    // The unit took the write in both cases.
    QCOMPARE(m_device->AcceptedWrites().size(), 1);
    QCOMPARE(uint8_t(m_device->Otp()[0x34]), uint8_t(0xAA));
}

// A read answer repeated late lands in the next read's wait. It names the
// range it answers, not the one now asked for: skipped as stale, it never
// hands over the other range's bytes, and the read's own answer decides.
void TestFaults::readAnswerForAnotherRangeSkipped()
{
    QByteArray otp(256, '\0');
    for (int i = 0; i < otp.size(); ++i)
        otp[i] = char(i * 5 + 1);
    m_device->SetOtp(otp);
    QVERIFY(Run(kCommandConnect, 3000));
    // Each answer 600 ms after its request, and again 300 ms after that:
    // the first read's repeat comes half-way through the second read's wait.
    VirtualDeviceFaults faults;
    faults.answerDelayMs = 600;
    faults.repeatReadAnswerAfterMs = 300;
    m_device->SetFaults(faults);

    m_listener->SetReadRange(0, 127);
    QVERIFY(Run(kCommandRead, 3000));
    QCOMPARE(m_listener->ReadData().toHex(), otp.left(128).toHex());
    m_listener->SetReadRange(128, 255);
    QVERIFY(Run(kCommandRead, 3000));
    QCOMPARE(m_listener->Events(), Lines({"READ Start...... 5", "READ Success! 4", "data 128 255 128", "result 2 1"}));
    QCOMPARE(m_listener->ReadData().toHex(), otp.mid(128).toHex());
    const QStringList stale = m_listener->StaleFrames();
    QCOMPARE(stale.size(), 1);
    QVERIFY2(stale.at(0).contains(QLatin1String("FF FE 02 02 84 00 00 00 7F 00")), qPrintable(stale.at(0)));
}

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
