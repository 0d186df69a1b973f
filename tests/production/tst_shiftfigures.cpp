// The panel's shift figures read back from real session-log files: only
// the job's units since the shift began, across midnight, and none once a
// new shift begins.

#include <QtTest>

#include <QJsonObject>
#include <QTemporaryDir>

#include "production/SessionLog.h"
#include "production/ShiftReport.h"

class TstShiftFigures : public QObject
{
    Q_OBJECT

private slots:
    void figuresOfTheShift()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const SessionLog log(dir.path());
        const QDateTime now = QDateTime::currentDateTime();
        const QDateTime start = now.addSecs(-4 * 3600); // may fall on the day before
        const QString job = QStringLiteral("line-a 9214c819");
        struct Line
        {
            qint64 secsAgo;
            const char *outcome;
            QString job;
        };
        const Line lines[] = {
            {5 * 3600, "ok", job},               // before the shift
            {3 * 3600, "ok", job},
            {2 * 3600, "failed", job},
            {2 * 3600, "ok", QStringLiteral("line-b 1111aaaa")}, // another job's
            {1 * 3600, "uncertain", job},
            {600, "ok", job},
            {300, "ok", QString()},              // no job
        };
        for (const Line &line : lines) {
            const QDateTime time = now.addSecs(-line.secsAgo);
            QJsonObject object{{QStringLiteral("time"), time.toUTC().toString(Qt::ISODateWithMs)},
                               {QStringLiteral("port"), QStringLiteral("/dev/ttyUSB0")},
                               {QStringLiteral("unit"), 1},
                               {QStringLiteral("outcome"), QString::fromLatin1(line.outcome)}};
            if (!line.job.isEmpty())
                object.insert(QStringLiteral("job"), line.job);
            QString error;
            QVERIFY2(log.Append(object, error, SessionLog::DayOf(time)), qPrintable(error));
        }
        // Read again as after a restart: the same figures.
        for (int read = 0; read < 2; ++read) {
            const ShiftFigures figures = ShiftFigures::Read(dir.path(), job, start, now);
            QCOMPARE(figures.tally.pass, 2);
            QCOMPARE(figures.tally.fail, 1);
            QCOMPARE(figures.tally.uncertain, 1);
            QCOMPARE(figures.tally.Units(), 4);
            QVERIFY(qAbs(figures.unitsPerHour - 1.0) < 0.01); // four units in four hours
        }
        QCOMPARE(ShiftFigures::Read(dir.path(), QString(), start, now).tally.Units(), 1);
        // A new shift begins now: nothing of it yet.
        QCOMPARE(ShiftFigures::Read(dir.path(), job, now, now).tally.Units(), 0);
    }
};

QTEST_GUILESS_MAIN(TstShiftFigures)
#include "tst_shiftfigures.moc"
