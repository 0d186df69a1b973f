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

class TstSimProgram : public QObject
{
    Q_OBJECT

private slots:
    void servesUntilTerminated()
    {
        const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/../fusemark-sim");
        if (!QFile::exists(program))
            QSKIP("fusemark-sim is not built");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString otpFile = dir.filePath(QStringLiteral("otp.bin"));

        QProcess sim;
        sim.start(program, {QStringLiteral("--otp-file"), otpFile, QStringLiteral("--announce-ms"), QStringLiteral("0")});
        QVERIFY(sim.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(sim.canReadLine(), 5000);
        const QString first = QString::fromLocal8Bit(sim.readLine()).trimmed();
        QVERIFY2(first.startsWith(QStringLiteral("port /dev/")), qPrintable(first));

        QSerialPort port(first.mid(5));
        QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
        port.write(QByteArray::fromHex("FFFE0103060034003500AA55FB"));
        QByteArray answer;
        while (answer.size() < 8 && port.waitForReadyRead(2000))
            answer += port.readAll();
        QCOMPARE(answer, QByteArray::fromHex("FFFE020301000001"));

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
};

QTEST_GUILESS_MAIN(TstSimProgram)
#include "tst_simprogram.moc"
