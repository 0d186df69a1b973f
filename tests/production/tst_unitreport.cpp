// The one verdict and log line of a unit attempt that the window, the
// production panel and the command line share, and the daily session log.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include "production/SessionLog.h"
#include "production/UnitReport.h"

class TestUnitReport : public QObject
{
    Q_OBJECT

private slots:
    void verdicts_data();
    void verdicts();
    void logLineFields();
    void disconnectNotConfirmed();
    void sessionLogOneFilePerDay();
    void sessionLogThatCannotBeWritten();
};

void TestUnitReport::verdicts_data()
{
    // Steps as connect, write, record, verify, disconnect and, when given, the
    // ledger's settle: o ok, f failed, - skipped.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<bool>("uncertain");
    QTest::addColumn<QString>("outcome");

    QTest::newRow("whole unit") << "ooooo" << false << false << "ok";
    QTest::newRow("window's Write alone") << "-oo--" << false << false << "ok";
    QTest::newRow("nothing to record, no verify") << "oo--o" << false << false << "ok";
    QTest::newRow("connect failed") << "f----" << false << false << "failed";
    QTest::newRow("refused before the burn") << "of--o" << false << false << "failed";
    QTest::newRow("record failed") << "oofoo" << false << false << "failed";
    QTest::newRow("verify failed") << "oooFo" << false << false << "failed";
    // Letting the unit go is not part of what it holds: a good unit stays good.
    QTest::newRow("disconnect not confirmed after a verify") << "ooooF" << false << false << "ok";
    // Silent after its write and never read back: not known to hold it.
    QTest::newRow("disconnect not confirmed, no verify") << "ooo-F" << false << false << "failed";
    QTest::newRow("disconnect not confirmed, verify failed") << "oooFF" << false << false << "failed";
    QTest::newRow("ledger refused the settle") << "oooooF" << false << false << "failed";
    QTest::newRow("ledger took the settle") << "oooooo" << false << false << "ok";
    QTest::newRow("no answer to the write") << "of--o" << false << true << "uncertain";
    QTest::newRow("stopped before the write") << "f----" << true << false << "stopped";
    QTest::newRow("stopped while writing, no answer") << "of--o" << true << true << "uncertain";
    // The unit took the write but was never seen through.
    QTest::newRow("stopped while verifying") << "ooofo" << true << false << "failed";
}

void TestUnitReport::verdicts()
{
    QFETCH(QString, steps);
    QFETCH(bool, stopped);
    QFETCH(bool, uncertain);
    QFETCH(QString, outcome);

    const auto step = [&](int i) {
        const QChar c = steps.at(i).toLower();
        return c == u'o' ? kStepOk : c == u'f' ? kStepFailed : kStepSkipped;
    };
    UnitReport report;
    report.connect = step(0);
    report.write = step(1);
    report.record = step(2);
    report.verify = step(3);
    report.disconnect = step(4);
    if (steps.size() > 5)
        report.ledger = step(5);
    report.stopped = stopped;
    report.uncertain = uncertain;
    QCOMPARE(OutcomeName(report.Verdict()), outcome);
    QCOMPARE(UnitLogLine(QStringLiteral("/dev/ttyUSB0"), 1, report).value("outcome").toString(), outcome);
}

void TestUnitReport::logLineFields()
{
    UnitReport report;
    report.macs = QStringList{"02:00:00:00:00:01", "02:00:00:00:00:02"};
    report.connect = report.write = report.record = report.disconnect = kStepOk;
    const QDateTime time(QDate(2026, 3, 4), QTime(5, 6, 7, 89), Qt::UTC);
    const QJsonObject line = UnitLogLine(QStringLiteral("/dev/ttyUSB0"), 7, report, time);
    // The fields and words of fusemark-cli write --log; no reason for a pass.
    QCOMPARE(QJsonDocument(line).toJson(QJsonDocument::Compact),
             QByteArray(R"({"check":"skipped","connect":"ok","disconnect":"ok","ledger":"skipped","mac":["02:00:00:00:00:01","02:00:00:00:00:02"],)"
                        R"("outcome":"ok","port":"/dev/ttyUSB0","record":"ok","time":"2026-03-04T05:06:07.089Z",)"
                        R"("unit":7,"verify":"skipped","write":"ok"})"));
    report.write = kStepFailed;
    report.reason = QStringLiteral("Write: the unit refused it.");
    QCOMPARE(UnitLogLine(QString(), 1, report).value("reason").toString(), report.reason);
}

void TestUnitReport::disconnectNotConfirmed()
{
    // A good unit passes with a note; a failed one keeps its own reason.
    UnitReport good;
    good.connect = good.write = good.record = good.verify = kStepOk;
    good.NoteDisconnect(false);
    QCOMPARE(OutcomeName(good.Verdict()), QStringLiteral("ok"));
    QVERIFY2(good.reason.contains(QStringLiteral("did not confirm the disconnect")), qPrintable(good.reason));
    QCOMPARE(UnitLogLine(QString(), 1, good).value("disconnect").toString(), kStepFailed);

    UnitReport bad = good;
    bad.reason = QStringLiteral("Verify failed: ETH1_MAC_ADDR");
    bad.verify = kStepFailed;
    bad.NoteDisconnect(false);
    QCOMPARE(OutcomeName(bad.Verdict()), QStringLiteral("failed"));
    QCOMPARE(bad.reason, QStringLiteral("Verify failed: ETH1_MAC_ADDR"));
}

void TestUnitReport::sessionLogOneFilePerDay()
{
    QTemporaryDir dir;
    const SessionLog log(dir.filePath(QStringLiteral("logs/deeper")));
    QString error;
    const QDate monday(2026, 3, 2), tuesday(2026, 3, 3);
    QVERIFY2(log.Append(QJsonObject{{"unit", 1}}, error, monday), qPrintable(error));
    QVERIFY2(log.Append(QJsonObject{{"unit", 2}}, error, monday), qPrintable(error));
    QVERIFY2(log.Append(QJsonObject{{"unit", 3}}, error, tuesday), qPrintable(error));

    QCOMPARE(log.PathFor(monday), dir.filePath(QStringLiteral("logs/deeper/fusemark-2026-03-02.jsonl")));
    QFile first(log.PathFor(monday));
    QVERIFY(first.open(QIODevice::ReadOnly));
    QCOMPARE(first.readAll(), QByteArray("{\"unit\":1}\n{\"unit\":2}\n"));
    QFile second(log.PathFor(tuesday));
    QVERIFY(second.open(QIODevice::ReadOnly));
    QCOMPARE(second.readAll(), QByteArray("{\"unit\":3}\n"));
}

void TestUnitReport::sessionLogThatCannotBeWritten()
{
    QTemporaryDir dir;
    // A file where the folder should be: no permission can get around that,
    // also not root's.
    QFile blocker(dir.filePath(QStringLiteral("logs")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const SessionLog log(blocker.fileName());
    QString error;
    QVERIFY(!log.Append(QJsonObject{{"unit", 1}}, error));
    QVERIFY2(error.contains(blocker.fileName()), qPrintable(error));

    // The day's file is a folder: named with the reason.
    const SessionLog other(dir.filePath(QStringLiteral("other")));
    QVERIFY(QDir().mkpath(other.PathFor(QDate::currentDate())));
    QVERIFY(!other.Append(QJsonObject{{"unit", 1}}, error));
    QVERIFY2(error.contains(other.PathFor(QDate::currentDate())), qPrintable(error));
}

QTEST_MAIN(TestUnitReport)
#include "tst_unitreport.moc"
