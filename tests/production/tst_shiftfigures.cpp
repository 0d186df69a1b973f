// The panel's shift figures read back from real session-log files: only
// the job's units since the shift began, across midnight, and none once a
// new shift begins; kept up to date from what the logs gain, a line being
// appended counting once it is whole.

#include <QtTest>

#include <QJsonDocument>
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

    void watchReadsWhatTheLogsGain()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const SessionLog log(dir.path());
        const QDate today = QDate::currentDate();
        const QDateTime yesterdayNoon(today.addDays(-1), QTime(12, 0));
        const QDateTime now(today, QTime(12, 0));
        const auto line = [](const QDateTime &time, const char *outcome) {
            return QJsonObject{{QStringLiteral("time"), time.toString(Qt::ISODateWithMs)},
                               {QStringLiteral("port"), QStringLiteral("/dev/ttyUSB0")},
                               {QStringLiteral("outcome"), QString::fromLatin1(outcome)}};
        };
        QString error;
        QVERIFY(log.Append(line(yesterdayNoon.addSecs(3600), "ok"), error, today.addDays(-1)));
        ShiftWatch watch(dir.path(), QString(), yesterdayNoon);
        watch.Refresh(now);
        QCOMPARE(watch.Figures(now).tally.pass, 1);
        // Today's file, begun after the first look; its last line half written.
        QVERIFY(log.Append(line(now.addSecs(-60), "failed"), error, today));
        QFile file(log.PathFor(today));
        QVERIFY(file.open(QIODevice::Append));
        const QByteArray next = QJsonDocument(line(now.addSecs(-30), "ok")).toJson(QJsonDocument::Compact) + '\n';
        file.write(next.left(20));
        file.flush();
        watch.Refresh(now);
        QCOMPARE(watch.Figures(now).tally.fail, 1);
        QCOMPARE(watch.Figures(now).tally.pass, 1);
        file.write(next.mid(20));
        file.close();
        watch.Refresh(now);
        watch.Refresh(now);
        const ShiftFigures figures = watch.Figures(now);
        QCOMPARE(figures.tally.pass, 2);
        QCOMPARE(figures.tally.fail, 1);
        // The same as a fresh read of the whole logs.
        QCOMPARE(ShiftFigures::Read(dir.path(), QString(), yesterdayNoon, now).tally.Units(), 3);
    }
};

QTEST_GUILESS_MAIN(TstShiftFigures)
#include "tst_shiftfigures.moc"
