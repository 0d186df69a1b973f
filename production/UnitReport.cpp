#include "production/UnitReport.h"

#include <QJsonArray>

UnitVerdictKind UnitReport::Verdict() const
{
    if (uncertain)
        return UnitVerdictKind::Uncertain;
    if (stopped)
        // Stopped before the unit took a write, the attempt changed nothing;
        // after it, the unit is burnt but not seen through, and counts as failed.
        return write == kStepOk ? UnitVerdictKind::Fail : UnitVerdictKind::Stopped;
    // Steps an attempt did not take (the window's Write has no connect or
    // disconnect of its own) do not count against it.
    // The disconnect only lets the unit go: one not confirmed after a write
    // that was acknowledged, recorded and read back right leaves a good
    // unit. Without the read back, a unit that fell silent after its write
    // is not known to hold it.
    const bool letGo = disconnect != kStepFailed || verify == kStepOk;
    const bool done = write == kStepOk && record != kStepFailed && verify != kStepFailed && ledger != kStepFailed && letGo;
    return done ? UnitVerdictKind::Pass : UnitVerdictKind::Fail;
}

void UnitReport::NoteDisconnect(bool ok)
{
    disconnect = ok ? kStepOk : kStepFailed;
    if (ok)
        return;
    if (Passed()) {
        const QString note = QStringLiteral("The unit did not confirm the disconnect; it was written, recorded and "
                                            "verified.");
        reason = reason.isEmpty() ? note : reason + QLatin1Char('\n') + note;
    } else if (reason.isEmpty()) {
        reason = QStringLiteral("Disconnect: the unit did not answer.");
    }
}

QString OutcomeName(UnitVerdictKind verdict)
{
    switch (verdict) {
    case UnitVerdictKind::Pass:
        return kStepOk;
    case UnitVerdictKind::Uncertain:
        return QStringLiteral("uncertain");
    case UnitVerdictKind::Stopped:
        return QStringLiteral("stopped");
    case UnitVerdictKind::Fail:
        break;
    }
    return kStepFailed;
}

QJsonObject UnitLogLine(const QString &port, int unit, const UnitReport &report, const QDateTime &time)
{
    QJsonObject line{
        {QStringLiteral("time"), time.toUTC().toString(Qt::ISODateWithMs)},
        {QStringLiteral("port"), port},
        {QStringLiteral("unit"), unit},
        {QStringLiteral("mac"), QJsonArray::fromStringList(report.macs)},
        {QStringLiteral("connect"), report.connect},
        {QStringLiteral("check"), report.check},
        {QStringLiteral("write"), report.write},
        {QStringLiteral("record"), report.record},
        {QStringLiteral("verify"), report.verify},
        {QStringLiteral("disconnect"), report.disconnect},
        {QStringLiteral("ledger"), report.ledger},
        {QStringLiteral("outcome"), OutcomeName(report.Verdict())},
    };
    if (!report.reason.isEmpty())
        line.insert(QStringLiteral("reason"), report.reason);
    if (!report.values.isEmpty()) {
        QJsonObject values;
        for (const QString &value : report.values) {
            const int equals = int(value.indexOf(QLatin1Char('=')));
            values.insert(value.left(equals), value.mid(equals + 1));
        }
        line.insert(QStringLiteral("values"), values);
    }
    if (!report.writtenSha256.isEmpty())
        line.insert(QStringLiteral("written_sha256"), report.writtenSha256);
    if (!report.readSha256.isEmpty())
        line.insert(QStringLiteral("read_sha256"), report.readSha256);
    return line;
}

void AddRunBy(QJsonObject &line, const QString &job, const QString &operatorId)
{
    if (!job.isEmpty())
        line.insert(QStringLiteral("job"), job);
    if (!operatorId.isEmpty())
        line.insert(QStringLiteral("operator"), operatorId);
}
