// The virtual unit, heard the way the tool hears it: through the slave side
// of its pseudo-terminal.

#include "link/Frame.h"
#include "sim/VirtualDevice.h"
#include "tests/support/ProcessTestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

Q_DECLARE_METATYPE(VirtualDeviceFaults)

namespace {

QByteArray Hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// The tool's end of the line, in plain POSIX terms.
class Line
{
public:
    explicit Line(const QString &path)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios tio;
        if (m_fd >= 0 && ::tcgetattr(m_fd, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(m_fd, TCSANOW, &tio);
        }
    }
    ~Line()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool IsOpen() const { return m_fd >= 0; }
    bool Write(const QByteArray &bytes) const
    {
        return ::write(m_fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }
    // Collects bytes until count have come or timeoutMs passes; failed tells
    // whether the line itself broke.
    QByteArray Read(int count, int timeoutMs, bool *failed = nullptr) const
    {
        QByteArray got;
        QElapsedTimer clock;
        clock.start();
        if (failed)
            *failed = false;
        while (got.size() < count) {
            const int left = timeoutMs - int(clock.elapsed());
            if (left <= 0)
                break;
            pollfd p = {m_fd, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0)
                continue;
            char buffer[512];
            const ssize_t n = ::read(m_fd, buffer, size_t(std::min<int>(int(sizeof buffer), count - int(got.size()))));
            if (n > 0) {
                got.append(buffer, int(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                if (failed)
                    *failed = true;
                break;
            }
        }
        return got;
    }

private:
    int m_fd = -1;
};

const QByteArray kAnnouncement = Hex("FFFE010101000000");
const QByteArray kConnect = Hex("FFFE020101000003");
const QByteArray kConnectAnswer = Hex("FFFE010101000000");
const QByteArray kDisconnect = Hex("FFFE010101000101");
const QByteArray kDisconnectAnswer = Hex("FFFE020101000102");
const QByteArray kWrite3435 = Hex("FFFE0103060034003500AA55FB");
const QByteArray kWriteOk = Hex("FFFE020301000001");
const QByteArray kWriteNo = Hex("FFFE020301000100");
const QByteArray kRead10to12 = Hex("FFFE01020400100012000" "4");
const QByteArray kRead10to12Answer = Hex("FFFE0202070010001200101112" "17");

// Polls until done() holds or timeoutMs passes; finer than QTRY_VERIFY, for
// tests that time when the device changed.
template <typename Done>
bool WaitUntil(Done done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QTest::qSleep(5);
    }
    return true;
}

// Reads what is on its way until the line has been quiet for a while.
void Drain(const Line &line)
{
    while (!line.Read(64, 100).isEmpty()) {
    }
}

QByteArray WriteRequest(int first, const QByteArray &data)
{
    QByteArray payload;
    const int last = first + int(data.size()) - 1;
    payload.append(char(first & 0xFF)).append(char(first >> 8));
    payload.append(char(last & 0xFF)).append(char(last >> 8));
    return BuildFrame(kKindToolRequest, kCmdWriteOtp, payload + data);
}

} // namespace

class TstVirtualDevice : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<VirtualDevice> m_device;

    // One request, its answer read back whole; the unit must have taken it.
    QByteArray Transact(const Line &line, const QByteArray &request, int answerSize)
    {
        const int before = m_device->RequestCount();
        if (!line.Write(request))
            return QByteArray("write failed");
        m_device->WaitForRequests(before + 1, 2000);
        return line.Read(answerSize, 2000);
    }

private slots:
    void init()
    {
        m_device = std::make_unique<VirtualDevice>();
        // Quiet unless a test wants announcements, so answers stay byte-exact.
        m_device->SetAnnounceIntervalMs(0);
        QString error;
        QVERIFY2(m_device->Start(&error), qPrintable(error));
    }
    void cleanup() { m_device.reset(); }

    // The port the tool uses opens on the device and hears it announce until
    // the connect request, and no more after it.
    void announcesUntilConnected()
    {
        m_device->SetAnnounceIntervalMs(20);
        QSerialPort port(m_device->PortName());
        port.setBaudRate(115200);
        QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
        QByteArray heard;
        for (int i = 0; i < 20 && heard.size() < 2 * kAnnouncement.size(); ++i)
            if (port.waitForReadyRead(200))
                heard += port.readAll();
        QVERIFY(heard.size() >= 2 * kAnnouncement.size());
        QCOMPARE(heard.left(2 * kAnnouncement.size()), kAnnouncement + kAnnouncement);

        port.write(kConnect);
        QVERIFY(port.waitForBytesWritten(1000));
        QVERIFY(m_device->WaitForRequests(1, 2000));
        QVERIFY(m_device->IsConnected());
        // Announcements already on their way may still arrive; after a quiet
        // spell the answer must be the last thing on the line.
        QTest::qWait(100);
        heard = port.readAll();
        while (port.waitForReadyRead(100))
            heard += port.readAll();
        QVERIFY(heard.endsWith(kConnectAnswer));
        QVERIFY(!port.waitForReadyRead(150));
    }

    void answers_data()
    {
        QTest::addColumn<VirtualDeviceFaults>("faults");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("noise");
        QTest::addColumn<QByteArray>("expected");

        const VirtualDeviceFaults plain;
        VirtualDeviceFaults refusing;
        refusing.refuseWrites = true;
        VirtualDeviceFaults shortRead;
        shortRead.shortReadBytes = 1;
        VirtualDeviceFaults badSum;
        badSum.badChecksum = true;
        VirtualDeviceFaults unrelated;
        unrelated.unrelatedFrameFirst = true;
        VirtualDeviceFaults noisy;
        noisy.noiseBytes = 5;
        VirtualDeviceFaults silent;
        silent.silent = true;

        const QByteArray &read10to12 = kRead10to12;
        QTest::newRow("connect") << plain << kConnect << 0 << kConnectAnswer;
        QTest::newRow("disconnect") << plain << kDisconnect << 0 << kDisconnectAnswer;
        QTest::newRow("write") << plain << kWrite3435 << 0 << kWriteOk;
        QTest::newRow("write refused") << refusing << kWrite3435 << 0 << kWriteNo;
        QTest::newRow("write range longer than its bytes") << plain << Hex("FFFE0103060034003600AA55F8") << 0 << kWriteNo;
        QTest::newRow("read") << plain << read10to12 << 0 << Hex("FFFE0202070010001200101112" "17");
        QTest::newRow("read past the end") << plain << Hex("FFFE01020400FE000501FC") << 0 << Hex("FFFE02020600FE000501FEFFFC");
        QTest::newRow("short read") << shortRead << read10to12 << 0 << Hex("FFFE020205001000120010" "16");
        QTest::newRow("two requests in one burst") << plain << kConnect + read10to12 << 0
                                                   << kConnectAnswer + Hex("FFFE0202070010001200101112" "17");
        QTest::newRow("request with a wrong checksum") << plain << Hex("FFFE0103060034003500AA55FA") << 0 << QByteArray();
        QTest::newRow("bad checksum") << badSum << kWrite3435 << 0 << Hex("FFFE0203010000FE");
        QTest::newRow("unrelated frame first") << unrelated << kWrite3435 << 0 << kDisconnectAnswer + kWriteOk;
        QTest::newRow("unrelated frame before a disconnect answer") << unrelated << kDisconnect << 0
                                                                   << kWriteOk + kDisconnectAnswer;
        QTest::newRow("noise") << noisy << kWrite3435 << 5 << kWriteOk;
        QTest::newRow("silent") << silent << kConnect << 0 << QByteArray();
    }

    void answers()
    {
        QFETCH(VirtualDeviceFaults, faults);
        QFETCH(QByteArray, request);
        QFETCH(int, noise);
        QFETCH(QByteArray, expected);

        QByteArray otp(256, '\0');
        for (int i = 0; i < otp.size(); ++i)
            otp[i] = char(i);
        m_device->SetOtp(otp);
        m_device->SetFaults(faults);
        Line line(m_device->PortName());
        QVERIFY(line.IsOpen());

        QVERIFY(line.Write(request));
        QVERIFY(m_device->WaitForRequests(1, 2000));
        const QByteArray got = line.Read(noise + int(expected.size()), 2000);
        QCOMPARE(got.mid(noise), expected);
        QVERIFY(!got.left(noise).contains(char(0xFF)));
        // Past the expected bytes, anything more would be a fault too.
        QCOMPARE(line.Read(1, expected.isEmpty() ? 200 : 50), QByteArray());
    }

    // Fuses only blow: a write sets bits and never clears one, and a refused
    // write changes nothing.
    void otpOnlyGainsBits()
    {
        Line line(m_device->PortName());
        QCOMPARE(Transact(line, WriteRequest(0x10, Hex("0F")), 8), kWriteOk);
        QCOMPARE(Transact(line, WriteRequest(0x10, Hex("F1")), 8), kWriteOk);
        QCOMPARE(Transact(line, WriteRequest(0x10, Hex("00")), 8), kWriteOk);
        QCOMPARE(m_device->Otp().at(0x10), char(0xFF));
        QCOMPARE(m_device->Otp().count(char(0)), 255);

        VirtualDeviceFaults refusing;
        refusing.refuseWrites = true;
        m_device->SetFaults(refusing);
        QCOMPARE(Transact(line, WriteRequest(0x20, Hex("01")), 8), kWriteNo);
        QCOMPARE(m_device->Otp().at(0x20), char(0));

        QCOMPARE(m_device->HexDump().split(QLatin1Char('\n')).at(1),
                 QStringLiteral("00000010  ff 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
    }

    // After a disconnect the unit announces again; on a production line it is
    // the next, blank unit.
    void disconnectStartsOver_data()
    {
        QTest::addColumn<bool>("production");
        QTest::addColumn<int>("unit");
        QTest::addColumn<char>("byte0");
        QTest::newRow("bench") << false << 1 << char(0x01);
        QTest::newRow("production line") << true << 2 << char(0x00);
    }
    void disconnectStartsOver()
    {
        QFETCH(bool, production);
        QFETCH(int, unit);
        QFETCH(char, byte0);

        m_device->SetProductionLine(production);
        Line line(m_device->PortName());
        QCOMPARE(Transact(line, kConnect, 8), kConnectAnswer);
        QCOMPARE(Transact(line, WriteRequest(0, Hex("01")), 8), kWriteOk);
        m_device->SetAnnounceIntervalMs(20);
        QCOMPARE(Transact(line, kDisconnect, 8), kDisconnectAnswer);
        QVERIFY(!m_device->IsConnected());
        QCOMPARE(m_device->UnitNumber(), unit);
        QCOMPARE(m_device->Otp().at(0), byte0);
        QCOMPARE(line.Read(8, 1000), kAnnouncement);
    }

    // A manual line: the unit let go stays in the fixture as itself, then is
    // gone and silent, then the next blank unit comes; once, whatever a tool
    // does to the unit while it stays. The times leave a loaded machine
    // several hundred milliseconds either side.
    void manualLine_data()
    {
        QTest::addColumn<int>("stayMs");
        QTest::addColumn<int>("goneMs");
        QTest::newRow("stays, then gone") << 1500 << 1200;
        QTest::newRow("gone at once") << 0 << 1200;
        QTest::newRow("the next straight after the stay") << 1500 << 0;
    }
    void manualLine()
    {
        QFETCH(int, stayMs);
        QFETCH(int, goneMs);

        m_device->SetProductionLine(true);
        m_device->SetManualLine(stayMs, goneMs);
        Line line(m_device->PortName());
        QCOMPARE(Transact(line, kConnect, 8), kConnectAnswer);
        QCOMPARE(Transact(line, WriteRequest(0x10, Hex("5A")), 8), kWriteOk);
        const QByteArray written = m_device->Otp();
        m_device->SetAnnounceIntervalMs(20);
        QElapsedTimer sinceRelease;
        sinceRelease.start();
        QCOMPARE(Transact(line, kDisconnect, 8), kDisconnectAnswer);
        QVERIFY(!m_device->IsConnected());
        QCOMPARE(m_device->UnitNumber(), 1);
        QCOMPARE(m_device->UnitPresent(), stayMs > 0);

        QElapsedTimer sinceSecondRelease;
        if (stayMs > 0) {
            // Still there as itself: it announces, and a tool that connects
            // again finds it with its OTP. Its disconnect half-way through the
            // stay brings no other unit and does not lengthen the stay.
            QCOMPARE(line.Read(8, 1000), kAnnouncement);
            m_device->SetAnnounceIntervalMs(0);
            Drain(line);
            QCOMPARE(Transact(line, kConnect, 8), kConnectAnswer);
            const QByteArray readAnswer = BuildFrame(kKindReply, kCmdReadOtp, Hex("100012005A0000"));
            QCOMPARE(Transact(line, kRead10to12, int(readAnswer.size())), readAnswer);
            QTest::qWait(stayMs / 3);
            sinceSecondRelease.start();
            QCOMPARE(Transact(line, kDisconnect, 8), kDisconnectAnswer);
            QCOMPARE(m_device->UnitNumber(), 1);
            QCOMPARE(m_device->Otp(), written);
            QVERIFY(m_device->UnitPresent());
            m_device->SetAnnounceIntervalMs(20);
        }

        QVERIFY(WaitUntil([&] { return !m_device->UnitPresent() || m_device->UnitNumber() == 2; }, stayMs + 10000));
        QVERIFY2(sinceRelease.elapsed() >= stayMs, qPrintable(QString::number(sinceRelease.elapsed())));
        if (stayMs > 0)
            QVERIFY2(sinceSecondRelease.elapsed() < stayMs, qPrintable(QString::number(sinceSecondRelease.elapsed())));

        if (goneMs > 0) {
            // Gone: no announcement, no answer.
            QCOMPARE(m_device->UnitNumber(), 1);
            Drain(line);
            const int before = m_device->RequestCount();
            QVERIFY(line.Write(kConnect));
            QVERIFY(m_device->WaitForRequests(before + 1, 2000));
            QCOMPARE(line.Read(1, 200), QByteArray());
            QVERIFY(!m_device->IsConnected());
            QVERIFY(!m_device->UnitPresent());
        }

        QVERIFY(WaitUntil([&] { return m_device->UnitNumber() == 2; }, goneMs + 10000));
        QVERIFY2(sinceRelease.elapsed() >= stayMs + goneMs, qPrintable(QString::number(sinceRelease.elapsed())));
        QVERIFY(m_device->UnitPresent());
        QCOMPARE(m_device->Otp(), QByteArray(256, '\0'));
        QCOMPARE(line.Read(8, 1000), kAnnouncement);
        m_device->SetAnnounceIntervalMs(0);
        Drain(line);
        QCOMPARE(Transact(line, kConnect, 8), kConnectAnswer);
        QVERIFY(m_device->IsConnected());

        // The next unit is let go in its turn.
        QCOMPARE(Transact(line, kDisconnect, 8), kDisconnectAnswer);
        QCOMPARE(m_device->UnitNumber(), 2);
        QCOMPARE(m_device->UnitPresent(), stayMs > 0);
    }

    void otpFilePersists()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("otp.bin"));
        QString error;
        QVERIFY2(m_device->SetOtpFile(path, &error), qPrintable(error));
        {
            Line line(m_device->PortName());
            QCOMPARE(Transact(line, kWrite3435, 8), kWriteOk);
        }
        m_device.reset();

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.size(), 256);
        file.close();

        VirtualDevice second;
        QVERIFY2(second.SetOtpFile(path, &error), qPrintable(error));
        QCOMPARE(second.Otp().mid(0x33, 4), Hex("00AA5500"));

        QFile damaged(dir.filePath(QStringLiteral("short.bin")));
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        damaged.write(QByteArray(100, '\x01'));
        damaged.close();
        error.clear();
        QVERIFY(!second.SetOtpFile(damaged.fileName(), &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(second.Otp().mid(0x33, 4), Hex("00AA5500"));
    }

    // At 9600 baud a maximal frame needs 267 * 10 / 9600 s = 278 ms of wire
    // time in either direction; only a loose lower bound is asserted.
    void pacing_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("answerStart");
        QTest::addColumn<int>("answerSize");
        QTest::newRow("maximal request") << WriteRequest(0, QByteArray(256, '\x01')) << kWriteOk << 8;
        QTest::newRow("maximal reply") << Hex("FFFE01020400" "0000FF00" "F9") << Hex("FFFE02020401") << 267;
    }
    void pacing()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, answerStart);
        QFETCH(int, answerSize);
        VirtualDeviceFaults paced;
        paced.paceAtBaud = true;
        paced.baudRate = 9600;
        m_device->SetFaults(paced);
        Line line(m_device->PortName());

        QElapsedTimer clock;
        clock.start();
        QVERIFY(line.Write(request));
        const QByteArray answer = line.Read(answerSize, 3000);
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(answer.size(), answerSize);
        QVERIFY(answer.startsWith(answerStart));
        QVERIFY2(elapsed >= 250, qPrintable(QStringLiteral("took %1 ms").arg(elapsed)));
    }

    // Answers that come late, twice or never, as a unit's can: each fault
    // touches its own answer alone, and the unit has acted on the request
    // before its answer is due.
    void lateRepeatedAndMissingAnswers_data()
    {
        QTest::addColumn<VirtualDeviceFaults>("faults");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<int>("minMs"); // from the request to the last expected byte

        VirtualDeviceFaults repeated;
        repeated.repeatReadAnswerAfterMs = 150;
        VirtualDeviceFaults late;
        late.disconnectAnswerDelayMs = 300;
        VirtualDeviceFaults dropped;
        dropped.dropDisconnectAnswer = true;
        QTest::newRow("read answer repeated 150 ms later")
            << repeated << kRead10to12 << kRead10to12Answer + kRead10to12Answer << 150;
        QTest::newRow("disconnect answer 300 ms late") << late << kDisconnect << kDisconnectAnswer << 300;
        QTest::newRow("disconnect answer never sent") << dropped << kDisconnect << QByteArray() << 0;
        // The faults leave other answers alone.
        QTest::newRow("read with the disconnect faults") << late << kRead10to12 << kRead10to12Answer << 0;
        QTest::newRow("disconnect with the read fault") << repeated << kDisconnect << kDisconnectAnswer << 0;
    }
    void lateRepeatedAndMissingAnswers()
    {
        QFETCH(VirtualDeviceFaults, faults);
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, expected);
        QFETCH(int, minMs);

        QByteArray otp(256, '\0');
        for (int i = 0; i < otp.size(); ++i)
            otp[i] = char(i);
        m_device->SetOtp(otp);
        m_device->SetProductionLine(true);
        Line line(m_device->PortName());
        QCOMPARE(Transact(line, kConnect, 8), kConnectAnswer);
        m_device->SetFaults(faults);

        QElapsedTimer clock;
        clock.start();
        QVERIFY(line.Write(request));
        QVERIFY(m_device->WaitForRequests(2, 2000));
        if (request == kDisconnect) {
            // Let go before any answer: the next unit already stands there.
            QVERIFY(!m_device->IsConnected());
            QCOMPARE(m_device->UnitNumber(), 2);
        }
        QCOMPARE(line.Read(int(expected.size()), 2000), expected);
        QVERIFY2(clock.elapsed() >= minMs, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(line.Read(1, expected.isEmpty() ? 500 : 250), QByteArray());
    }

    // A request whose bytes stop coming is dropped once the line has been
    // quiet for the gap, as a unit's receiver times out: a tool that died
    // half-way through a frame leaves no head for the next tool's bytes to
    // complete into a frame of their making.
    void partialFrameDropped_data()
    {
        QTest::addColumn<int>("gapMs"); // the device's gap; -1: its default
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("pauseMs");
        QTest::addColumn<QByteArray>("then");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<QByteArray>("otp34"); // bytes 0x34 and 0x35 afterwards

        const QByteArray write5566 = WriteRequest(0x34, Hex("5566"));
        QTest::newRow("head dropped, the connect behind it answered")
            << -1 << kWrite3435.left(7) << 300 << kConnect << kConnectAnswer << Hex("0000");
        // Kept, the head would take the next frame's first bytes as its own
        // and fail its sum, and that whole write would be lost with it.
        QTest::newRow("head dropped, the next write stands alone")
            << -1 << kWrite3435.left(9) << 300 << write5566 << kWriteOk << Hex("5566");
        QTest::newRow("a frame in pieces inside the gap is one frame")
            << 3000 << kWrite3435.left(7) << 20 << kWrite3435.mid(7) << kWriteOk << Hex("AA55");
        QTest::newRow("no gap: the head waits for its rest")
            << 0 << kWrite3435.left(7) << 300 << kWrite3435.mid(7) << kWriteOk << Hex("AA55");
    }
    void partialFrameDropped()
    {
        QFETCH(int, gapMs);
        QFETCH(QByteArray, head);
        QFETCH(int, pauseMs);
        QFETCH(QByteArray, then);
        QFETCH(QByteArray, expected);

        if (gapMs >= 0) {
            VirtualDeviceFaults faults;
            faults.frameGapMs = gapMs;
            m_device->SetFaults(faults);
        }
        Line line(m_device->PortName());
        QVERIFY(line.Write(head));
        QTest::qWait(pauseMs);
        QVERIFY(line.Write(then));
        QVERIFY(m_device->WaitForRequests(1, 2000));
        QCOMPARE(line.Read(int(expected.size()), 2000), expected);
        QCOMPARE(m_device->RequestCount(), 1);
        QTEST(m_device->Otp().mid(0x34, 2), "otp34");
    }

    // fusemark-cli killed while it holds the unit connected: the unit sees
    // its port let go, is no longer connected and announces again. It is
    // the same unit with the same OTP, even on a production line: nobody
    // let it go.
    void toolKilledWhileConnected()
    {
        const QString cli = QCoreApplication::applicationDirPath() + QStringLiteral("/../fusemark-cli");
        if (!QFile::exists(cli))
            QSKIP("fusemark-cli is not built");
        QByteArray otp(256, '\0');
        otp[0x10] = char(0x5A);
        m_device->SetOtp(otp);
        m_device->SetProductionLine(true);
        m_device->SetAnnounceIntervalMs(20);
        // The connect answer comes late enough for the read behind it to be
        // left unanswered.
        VirtualDeviceFaults slowConnect;
        slowConnect.answerDelayMs = 300;
        m_device->SetFaults(slowConnect);

        QProcess tool;
        tool.start(cli, {QStringLiteral("read"), QStringLiteral("--port"), m_device->PortName(),
                         QStringLiteral("--workbook"), QStringLiteral(FUSEMARK_SOURCE_DIR "/examples/otp-map.xlsx")});
        QVERIFY(tool.waitForStarted());
        QVERIFY(m_device->WaitForRequests(1, 20000));
        VirtualDeviceFaults silent;
        silent.silent = true;
        m_device->SetFaults(silent);
        QVERIFY2(m_device->WaitForRequests(2, 5000), qPrintable(QString::fromUtf8(tool.readAllStandardError())));
        QVERIFY(m_device->IsConnected());

        QVERIFY(SignalProcess(tool, SIGKILL));
        QVERIFY(tool.waitForFinished(5000));
        m_device->SetFaults(VirtualDeviceFaults());
        QTRY_VERIFY_WITH_TIMEOUT(!m_device->IsConnected(), 2000);
        Line line(m_device->PortName());
        QCOMPARE(line.Read(8, 1000), kAnnouncement);
        QCOMPARE(m_device->UnitNumber(), 1);
        QCOMPARE(m_device->Otp(), otp);
        QCOMPARE(Transact(line, kConnect, 8), kConnectAnswer);
        QVERIFY(m_device->IsConnected());
    }

    // Injected bytes go out as they are; a vanished unit breaks the tool's
    // reads, and a restart gives a fresh line that works.
    void injectAndVanish()
    {
        Line line(m_device->PortName());
        m_device->Inject(Hex("00FF12FE"));
        QCOMPARE(line.Read(4, 1000), Hex("00FF12FE"));

        m_device->Vanish();
        bool failed = false;
        line.Read(1, 1000, &failed);
        QVERIFY(failed);

        QString error;
        QVERIFY2(m_device->Start(&error), qPrintable(error));
        Line again(m_device->PortName());
        QCOMPARE(Transact(again, kConnect, 8), kConnectAnswer);
    }
};

QTEST_GUILESS_MAIN(TstVirtualDevice)
#include "tst_virtualdevice.moc"
