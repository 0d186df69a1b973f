#include <QtTest>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QSerialPort>
#include <QTemporaryDir>

#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "link/LinkWorker.h"
#include "link/SerialLine.h"
#include "threading/ThreadHandover.h"
#include "sim/VirtualDevice.h"
#include "tests/link/RecordingListener.h"

namespace {

const QByteArray kAnnouncement = QByteArray::fromHex("FFFE010101000000");

QStringList Lines(std::initializer_list<const char *> lines)
{
    QStringList out;
    for (const char *line : lines)
        out << QString::fromUtf8(line);
    return out;
}

const QStringList kConnected = Lines({"CONNECT Start...... 5", "OpenPort Success! 4", "CONNECT Success! 4", "result 3 1"});

} // namespace

// The worker against the virtual device on a pseudo-terminal, through the
// real QSerialPort.
class TestLinkWorker : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void fullCycle();
    void writeAnswers_data();
    void writeAnswers();
    void staleBytesDrained();
    void announcementBeforeConnectUsed_data();
    void announcementBeforeConnectUsed();
    void portChecksLeaveUnitConnected();
    void disconnectWithoutAnswer();
    void stopConnectDuringAnnouncementWait();
    void stopBeforeQueuedRunBegins();
    void portCannotBeOpened_data();
    void portCannotBeOpened();
    void deviceVanishes_data();
    void deviceVanishes();
    void unknownCommandRunsNothing();
    void shutdownWhileResultBlocksOnGuiThread();
    void shutdownEndsWaitingRun();

private:
    // Runs one command to its end; false when it is still running after timeoutMs.
    bool Run(CommandCode command, int timeoutMs = 3000);
    bool Connect();
    // A device that answers but never announces itself.
    void MakeUnannounced();

    std::unique_ptr<VirtualDevice> m_device;
    std::unique_ptr<RecordingListener> m_listener;
    std::unique_ptr<LinkWorker> m_worker;
};

void TestLinkWorker::init()
{
    m_device = std::make_unique<VirtualDevice>();
    QString error;
    QVERIFY2(m_device->Start(&error), qPrintable(error));
    m_listener = std::make_unique<RecordingListener>();
    m_listener->SetPort(m_device->PortName());
    m_worker = std::make_unique<LinkWorker>(*m_listener, *m_listener);
}

void TestLinkWorker::cleanup()
{
    m_worker.reset();
    m_listener.reset();
    m_device.reset();
}

bool TestLinkWorker::Run(CommandCode command, int timeoutMs)
{
    return RunToEnd(*m_worker, *m_listener, command, timeoutMs);
}

bool TestLinkWorker::Connect()
{
    const bool ended = Run(kCommandConnect);
    const bool ok = ended && m_listener->Events() == kConnected;
    if (!ok)
        qWarning() << "connect run:" << m_listener->Events();
    m_listener->Clear();
    return ok;
}

void TestLinkWorker::MakeUnannounced()
{
    m_device->Stop();
    m_device->SetAnnounceIntervalMs(0);
    QVERIFY(m_device->Start());
    m_listener->SetPort(m_device->PortName());
}

void TestLinkWorker::fullCycle()
{
    QByteArray otp(256, '\0');
    for (int i = 0; i < otp.size(); ++i)
        otp[i] = char(i * 7);
    m_device->SetOtp(otp);

    QVERIFY(Connect());
    QVERIFY(m_device->IsConnected());
    QCOMPARE(m_device->LastRequest().toHex(' '), QByteArray("ff fe 02 01 01 00 00 03"));

    // A maximal write: range 0..255 and 256 image bytes.
    QByteArray image(256, '\0');
    image[0x34] = char(0x80);
    image[255] = char(0x01);
    m_listener->SetWriteData(QByteArray::fromHex("0000FF00") + image);
    QVERIFY(Run(kCommandWrite));
    QCOMPARE(m_listener->Events(), Lines({"WRITE Start...... 5", "WRITE Success! 4", "result 1 1"}));
    QCOMPARE(m_device->LastRequest(), BuildFrame(0x01, 0x03, QByteArray::fromHex("0000FF00") + image));
    // Handed to the driver whole: a tool killed while sending leaves all of
    // the frame or none of it, never a head for the next tool's bytes.
    QCOMPARE(m_device->LastRequestReads(), 1);
    otp[0x34] = char(otp[0x34] | 0x80);
    otp[255] = char(otp[255] | 0x01);
    QCOMPARE(m_device->Otp().toHex(), otp.toHex());

    m_listener->Clear();
    m_listener->SetReadRange(0x10, 0x8F);
    QVERIFY(Run(kCommandRead));
    QCOMPARE(m_device->LastRequest().toHex(' '), QByteArray("ff fe 01 02 04 00 10 00 8f 00 99"));
    QCOMPARE(m_listener->Events(), Lines({"READ Start...... 5", "READ Success! 4", "data 16 143 128", "result 2 1"}));
    // The device's four leading bytes are not part of the data.
    QCOMPARE(m_listener->ReadData().toHex(), otp.mid(0x10, 128).toHex());

    // A short reply hands over only what came.
    m_listener->Clear();
    VirtualDeviceFaults faults;
    faults.shortReadBytes = 3;
    m_device->SetFaults(faults);
    QVERIFY(Run(kCommandRead));
    QCOMPARE(m_listener->Events(), Lines({"READ Start...... 5", "READ Success! 4", "data 16 143 3", "result 2 1"}));
    QCOMPARE(m_listener->ReadData().toHex(), otp.mid(0x10, 3).toHex());

    m_listener->Clear();
    QVERIFY(Run(kCommandDisconnect));
    QCOMPARE(m_listener->Events(), Lines({"DISCONNECT Start...... 5", "Flatform Disconnect Success! 4",
                                          "DISCONNECT Success! 4", "result 4 1"}));
    QVERIFY(!m_device->IsConnected());
    // The port was given back: it opens again at once.
    m_listener->Clear();
    QVERIFY(Connect());
}

void TestLinkWorker::writeAnswers_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("success");

    QTest::newRow("accepted") << "none" << true;
    QTest::newRow("noise before the answer") << "noise" << true;
    QTest::newRow("refused") << "refuse" << false;
    QTest::newRow("bad checksum") << "checksum" << false;
    // A well-formed answer to another command is skipped; the right answer
    // behind it, in the same read, decides.
    QTest::newRow("unrelated frame first") << "unrelated" << true;
}

void TestLinkWorker::writeAnswers()
{
    QFETCH(QString, fault);
    QFETCH(bool, success);

    QVERIFY(Connect());
    VirtualDeviceFaults faults;
    faults.noiseBytes = fault == "noise" ? 40 : 0;
    faults.refuseWrites = fault == "refuse";
    faults.badChecksum = fault == "checksum";
    faults.unrelatedFrameFirst = fault == "unrelated";
    m_device->SetFaults(faults);

    m_listener->SetWriteData(QByteArray::fromHex("34003500AA55"));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(Run(kCommandWrite));
    // Every verdict comes from the first complete frame, never from waiting out the window.
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    if (success)
        QCOMPARE(m_listener->Events(), Lines({"WRITE Start...... 5", "WRITE Success! 4", "result 1 1"}));
    else
        QCOMPARE(m_listener->Events(), Lines({"WRITE Start...... 5", "WRITE Fail! 2", "result 1 0"}));
    QCOMPARE(uint8_t(m_device->Otp()[0x34]), uint8_t(success ? 0xAA : (fault == "refuse" ? 0x00 : 0xAA)));
}

void TestLinkWorker::staleBytesDrained()
{
    QVERIFY(Connect());
    // A success answer and a read reply lying on the line before the
    // requests must not be taken for their answers.
    VirtualDeviceFaults faults;
    faults.refuseWrites = true;
    m_device->SetFaults(faults);
    m_device->Inject(QByteArray::fromHex("FFFE020301000001"));
    m_listener->SetWriteData(QByteArray::fromHex("00000000FF"));
    QVERIFY(Run(kCommandWrite));
    QCOMPARE(m_listener->Events(), Lines({"WRITE Start...... 5", "WRITE Fail! 2", "result 1 0"}));

    m_listener->Clear();
    m_device->Inject(BuildFrame(0x02, 0x02, QByteArray::fromHex("00000000EEEE")));
    m_listener->SetReadRange(0, 1);
    QVERIFY(Run(kCommandRead));
    QCOMPARE(m_listener->ReadData().toHex(), QByteArray("0000"));
}

void TestLinkWorker::announcementBeforeConnectUsed_data()
{
    QTest::addColumn<QByteArray>("behind"); // on the line after the announcement

    QTest::newRow("the announcement alone") << QByteArray();
    // Answers a process that died had asked for: a connect answer, byte for
    // byte the one the connect request waits for, and a read answer. Taken,
    // the first would make a connect succeed that the unit never saw.
    QTest::newRow("stale answers behind it")
        << kAnnouncement + BuildFrame(0x02, 0x02, QByteArray::fromHex("00000300EEEEEEEE"));
}

void TestLinkWorker::announcementBeforeConnectUsed()
{
    QFETCH(QByteArray, behind);
    MakeUnannounced();
    // The unit's own answer comes this late, so one taken sooner is stale.
    VirtualDeviceFaults faults;
    faults.answerDelayMs = 300;
    m_device->SetFaults(faults);
    // The only announcement there will ever be, sent before the port is opened.
    m_device->Inject(kAnnouncement + behind);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(Connect());
    QVERIFY2(clock.elapsed() >= 300, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(m_device->IsConnected());
    QCOMPARE(m_device->RequestCount(), 1);
}

// Another open of the port while the link holds it (a port check, a look
// for a free port) closes again without the unit taking it for the tool's
// going; closed without a disconnect, the port lets the unit announce again
// to the next connect.
void TestLinkWorker::portChecksLeaveUnitConnected()
{
    QVERIFY(Connect());
    const QByteArray port = QFile::encodeName(m_device->PortName());
    SerialLine::CanOpen(m_device->PortName());
    // Two looks at once, let go one after the other: the kernel tells the
    // unit of alike opens and closes merged when several come unread.
    const int first = ::open(port.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    const int second = ::open(port.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (first >= 0)
        ::close(first);
    QTest::qWait(50);
    if (second >= 0)
        ::close(second);
    QTest::qWait(200);
    QVERIFY(m_device->IsConnected());
    m_listener->SetReadRange(0, 3);
    QVERIFY(Run(kCommandRead));
    QCOMPARE(m_listener->Events(), Lines({"READ Start...... 5", "READ Success! 4", "data 0 3 4", "result 2 1"}));

    // The window closed without a disconnect: no unit is let go, none is left connected.
    m_worker.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!m_device->IsConnected(), 2000);
    QCOMPARE(m_device->UnitNumber(), 1);
    m_listener->Clear();
    m_worker = std::make_unique<LinkWorker>(*m_listener, *m_listener);
    QVERIFY(Connect());
}

void TestLinkWorker::disconnectWithoutAnswer()
{
    QVERIFY(Connect());
    VirtualDeviceFaults faults;
    faults.silent = true;
    m_device->SetFaults(faults);

    QElapsedTimer clock;
    clock.start();
    QVERIFY(Run(kCommandDisconnect, 8000));
    QVERIFY2(clock.elapsed() >= 5000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(m_listener->Events(), Lines({"DISCONNECT Start...... 5", "Flatform Disconnect Fail! 2",
                                          "DISCONNECT Success! 4", "result 4 0"}));
    // Closed whatever the outcome: another program can have the port now.
    QSerialPort port;
    port.setPortName(m_device->PortName());
    QVERIFY(port.open(QIODevice::ReadWrite));
}

void TestLinkWorker::stopConnectDuringAnnouncementWait()
{
    MakeUnannounced();

    m_listener->command = kCommandConnect;
    QVERIFY(m_worker->Start());
    QTRY_VERIFY(m_listener->Events().contains("OpenPort Success! 4"));
    QTest::qWait(300); // the wait for the announcement has no end of its own
    QVERIFY(m_worker->IsRunning());

    // Stop Connect: the command changes, the stop is raised and a disconnect
    // run is queued behind the ending connect.
    m_listener->command = kCommandDisconnect;
    QElapsedTimer clock;
    clock.start();
    m_worker->RequestStop();
    QVERIFY(m_worker->Start());
    QTRY_VERIFY(!m_worker->IsRunning());
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
    // The disconnect got its answer, so the stopped connect left the port open.
    QCOMPARE(m_listener->Events(),
             Lines({"CONNECT Start...... 5", "OpenPort Success! 4", "CONNECT Fail! 2", "result 4 0",
                    "DISCONNECT Start...... 5", "Flatform Disconnect Success! 4", "DISCONNECT Success! 4",
                    "result 4 1"}));
}

// A continuous run queues its next step from the last one's result; Stop
// then flags that queued run, which has not begun, and queues a disconnect.
// The queued run must spend nothing: the disconnect alone reaches the unit.
void TestLinkWorker::stopBeforeQueuedRunBegins()
{
    QVERIFY(Connect());
    QSemaphore gate;
    std::atomic<bool> held{false};
    m_listener->onResult = [&] {
        if (!held.exchange(true))
            gate.acquire();
    };
    m_listener->SetReadRange(0, 3);
    m_listener->command = kCommandRead;
    QVERIFY(m_worker->Start());
    QTRY_VERIFY(held.load());
    m_listener->command = kCommandWrite;
    QVERIFY(m_worker->Start());
    const int requestsBefore = m_device->RequestCount();

    m_listener->command = kCommandDisconnect;
    m_worker->RequestStop();
    QVERIFY(m_worker->Start());
    gate.release();
    QTRY_VERIFY_WITH_TIMEOUT(!m_worker->IsRunning(), 8000);
    QCOMPARE(m_listener->Events(),
             Lines({"READ Start...... 5", "READ Success! 4", "data 0 3 4", "result 2 1", "result 4 0",
                    "DISCONNECT Start...... 5", "Flatform Disconnect Success! 4", "DISCONNECT Success! 4",
                    "result 4 1"}));
    QCOMPARE(m_device->RequestCount() - requestsBefore, 1);
    QVERIFY(!m_device->IsConnected());
}

void TestLinkWorker::portCannotBeOpened_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("reason"); // %1: the port's path
    QTest::newRow("no such device") << "missing" << "cannot open %1: no such port";
    QTest::newRow("no port chosen") << "empty" << "cannot open a port: no port chosen";
    QTest::newRow("held by another program") << "busy" << "cannot open %1: busy; another program has it open";
    QTest::newRow("a directory") << "directory" << "cannot open %1: not a serial port (a directory)";
    QTest::newRow("a regular file") << "file" << "cannot open %1: not a serial port (a regular file)";
    QTest::newRow("a device that is no serial line") << "null" << "cannot open %1: not a serial port (";
    QTest::newRow("byte size 9") << "bytesize" << "cannot set up %1 for 115200 baud, 9 data bits";
    QTest::newRow("parity code 5") << "parity" << "cannot set up %1 for 115200 baud, 8 data bits, parity code 5";
}

void TestLinkWorker::portCannotBeOpened()
{
    QFETCH(QString, which);
    QFETCH(QString, reason);

    const QString good = m_device->PortName();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("not-a-port"));
    {
        QFile plain(file);
        QVERIFY(plain.open(QIODevice::WriteOnly));
    }
    LineSettings line;
    QSerialPort holder;
    QString port = good;
    if (which == "missing")
        port = QStringLiteral("/dev/fusemark-no-such-port");
    else if (which == "empty")
        port = QString();
    else if (which == "directory")
        port = dir.path();
    else if (which == "file")
        port = file;
    else if (which == "null")
        port = QStringLiteral("/dev/null");
    else if (which == "busy") {
        holder.setPortName(good);
        QVERIFY(holder.open(QIODevice::ReadWrite));
    } else if (which == "bytesize") {
        line.byteSize = 9;
    } else {
        line.parity = 5;
    }
    m_listener->SetPort(port, line);

    QVERIFY(Run(kCommandConnect));
    // The pane's line stays as it was; the cause travels beside it.
    QCOMPARE(m_listener->Events(), Lines({"CONNECT Start...... 5", "OpenPort Fail! 2", "result 3 0"}));
    const QStringList reasons = m_listener->PortReasons();
    QCOMPARE(reasons.size(), 1);
    const QString expected = reason.contains(QLatin1String("%1")) ? reason.arg(port) : reason;
    QVERIFY2(reasons.at(0).startsWith(expected), qPrintable(reasons.at(0)));
    m_listener->Clear();

    // The worker goes on, and a port it failed to configure was let go.
    holder.close();
    m_listener->SetPort(good);
    QVERIFY(Connect());
}

void TestLinkWorker::deviceVanishes_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("waiting for the announcement")
        << int(kCommandConnect)
        << Lines({"CONNECT Start...... 5", "OpenPort Success! 4", "CONNECT Fail! 2", "result 3 0"});
    QTest::newRow("waiting for the read answer")
        << int(kCommandRead) << Lines({"READ Start...... 5", "READ Fail! 2", "result 2 0"});
}

void TestLinkWorker::deviceVanishes()
{
    QFETCH(int, command);
    QFETCH(QStringList, lines);

    if (command == kCommandConnect) {
        MakeUnannounced();
    } else {
        QVERIFY(Connect());
        VirtualDeviceFaults faults;
        faults.silent = true;
        m_device->SetFaults(faults);
    }
    const int requests = m_device->RequestCount();

    m_listener->command = command;
    QVERIFY(m_worker->Start());
    if (command == kCommandConnect)
        QTRY_VERIFY(m_listener->Events().contains("OpenPort Success! 4"));
    else
        QVERIFY(m_device->WaitForRequests(requests + 1, 2000));
    QTest::qWait(50);

    QElapsedTimer clock;
    clock.start();
    m_device->Vanish();
    QTRY_VERIFY_WITH_TIMEOUT(!m_worker->IsRunning(), 4000);
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(m_listener->Events(), lines);
}

void TestLinkWorker::unknownCommandRunsNothing()
{
    const CommandCode commands[] = {kCommandNone, 5, -1};
    for (CommandCode command : commands) {
        m_listener->Clear();
        QVERIFY(Run(command));
        QCOMPARE(m_listener->Events(), QStringList{QStringLiteral("result %1 0").arg(command)});
    }
    QCOMPARE(m_device->RequestCount(), 0);
}

void TestLinkWorker::shutdownWhileResultBlocksOnGuiThread()
{
    // The window's result handler reaches its widgets through a blocking call
    // to the GUI thread; closing the window meanwhile must not deadlock.
    std::atomic<bool> entered{false};
    std::atomic<bool> guiCallDone{false};
    m_listener->onResult = [&] {
        if (entered.exchange(true))
            return;
        RunBlockingOn(QCoreApplication::instance(), [&] { guiCallDone = true; });
    };
    m_listener->command = kCommandConnect;
    QVERIFY(m_worker->Start());
    QVERIFY(m_worker->Start()); // queued behind; must never reach the listener
    // Without handling events, so the blocking call stays pending.
    QDeadlineTimer deadline(3000);
    while (!entered && !deadline.hasExpired())
        QThread::msleep(1);
    QVERIFY(entered);

    m_worker->Shutdown();
    QVERIFY(guiCallDone);
    QVERIFY(!m_worker->IsRunning());
    QCOMPARE(m_listener->Events(), kConnected);
    QVERIFY(!m_worker->Start());
    m_worker->Shutdown();

    // The port was closed on the way out: another program can have it now.
    QSerialPort port;
    port.setPortName(m_device->PortName());
    QVERIFY(port.open(QIODevice::ReadWrite));
}

void TestLinkWorker::shutdownEndsWaitingRun()
{
    MakeUnannounced();
    m_listener->command = kCommandConnect;
    QVERIFY(m_worker->Start());
    QTRY_VERIFY(m_listener->Events().contains("OpenPort Success! 4"));

    QElapsedTimer clock;
    clock.start();
    m_worker->Shutdown();
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(m_listener->Events(), Lines({"CONNECT Start...... 5", "OpenPort Success! 4"}));
}

QTEST_GUILESS_MAIN(TestLinkWorker)
#include "tst_linkworker.moc"
