// fusemark-sim as a user runs it: the port on the first line, commands on
// standard input, a clean end on SIGTERM.

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include "tests/support/ProcessTestSupport.h"

namespace {

QString SimProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../fusemark-sim");
}

// Starts fusemark-sim and returns the port it names on its first line.
QString StartSim(QProcess &sim, const QStringList &arguments)
{
    sim.start(SimProgram(), arguments);
    if (!sim.waitForStarted())
        return QString();
    for (int i = 0; i < 50 && !sim.canReadLine(); ++i)
        sim.waitForReadyRead(100);
    const QString first = QString::fromLocal8Bit(sim.readLine()).trimmed();
    return first.startsWith(QStringLiteral("port /dev/")) ? first.mid(5) : QString();
}

// The answer to one request, collected until size bytes came or the line stayed quiet.
QByteArray Ask(QSerialPort &port, const char *hexRequest, int size, int quietMs)
{
    port.write(QByteArray::fromHex(hexRequest));
    QByteArray answer;
    while (answer.size() < size && port.waitForReadyRead(quietMs))
        answer += port.readAll();
    return answer;
}

} // namespace

class TstSimProgram : public QObject
{
    Q_OBJECT

private slots:
    void servesUntilTerminated()
    {
        if (!QFile::exists(SimProgram()))
            QSKIP("fusemark-sim is not built");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString otpFile = dir.filePath(QStringLiteral("otp.bin"));

        QProcess sim;
        const QString portName = StartSim(sim, {QStringLiteral("--otp-file"), otpFile, QStringLiteral("--announce-ms"), QStringLiteral("0")});
        QVERIFY2(!portName.isEmpty(), qPrintable(QString::fromLocal8Bit(sim.readAllStandardError())));

        QSerialPort port(portName);
        QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
        QCOMPARE(Ask(port, "FFFE0103060034003500AA55FB", 8, 2000), QByteArray::fromHex("FFFE020301000001"));

        sim.write("dump\n");
        QStringList dump;
        while (dump.size() < 16 && sim.waitForReadyRead(2000))
            while (sim.canReadLine())
                dump << QString::fromLocal8Bit(sim.readLine()).trimmed();
        QCOMPARE(dump.size(), 16);
        QCOMPARE(dump.at(3), QStringLiteral("00000030  00 00 00 00 aa 55 00 00 00 00 00 00 00 00 00 00"));

        QVERIFY(SignalProcess(sim, SIGTERM));
        QVERIFY(sim.waitForFinished(5000));
        QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
        QCOMPARE(sim.exitCode(), 0);
        QFile stored(otpFile);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll().mid(0x34, 2), QByteArray::fromHex("AA55"));
    }

    // A gap given alone makes a production line whose unit, let go, is gone:
    // neither the bench's unit nor an instant next unit answers.
    void goneUnitIsSilent()
    {
        if (!QFile::exists(SimProgram()))
            QSKIP("fusemark-sim is not built");
        QProcess sim;
        const QString portName = StartSim(sim, {QStringLiteral("--gone-ms"), QStringLiteral("60000"),
                                                QStringLiteral("--announce-ms"), QStringLiteral("0")});
        QVERIFY2(!portName.isEmpty(), qPrintable(QString::fromLocal8Bit(sim.readAllStandardError())));
        QSerialPort port(portName);
        QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
        QCOMPARE(Ask(port, "FFFE020101000003", 8, 2000), QByteArray::fromHex("FFFE010101000000"));
        QCOMPARE(Ask(port, "FFFE010101000101", 8, 2000), QByteArray::fromHex("FFFE020101000102"));
        QCOMPARE(Ask(port, "FFFE020101000003", 8, 500), QByteArray());
        QVERIFY(SignalProcess(sim, SIGTERM));
        QVERIFY(sim.waitForFinished(5000));
    }
};

QTEST_GUILESS_MAIN(TstSimProgram)
#include "tst_simprogram.moc"
