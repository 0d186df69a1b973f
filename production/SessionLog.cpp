/*
 * Keeps unit attempts as JSON lines in one file per day and counts them back per port. Append and
 * DayCounts both get the file from PathFor, so they agree on the name. Nothing is cached: each
 * count reads the file again.
 */
#include "production/SessionLog.h"

#include <QFile>
#include <QJsonDocument>

#include <unistd.h>

#include "items/FileAccess.h"
#include "mac/DataPaths.h"
#include "production/UnitReport.h"

SessionLog::SessionLog(const QString &folder) : m_folder(folder.isEmpty() ? DefaultFolder() : folder) {}

QString SessionLog::DefaultFolder()
{
    return UserDataFolderPath() + QStringLiteral("/logs");
}

QString SessionLog::PathFor(const QDate &day) const
{
    return m_folder + QStringLiteral("/fusemark-%1.jsonl").arg(day.toString(Qt::ISODate));
}

bool SessionLog::Append(const QJsonObject &line, QString &error, const QDate &day) const
{
    const QString path = PathFor(day);
    if (!MakePrivateFolder(m_folder)) {
        error = QStringLiteral("cannot make the log folder %1").arg(m_folder);
        return false;
    }
    // The whole line or nothing, under the lock every copy of the program
    // takes: lines of two stations of this user never run into each other.
    int code = 0;
    const int fd = OpenForAppend(path, code, !InUserDataFolder(path));
    if (fd >= 0) {
        // Compact JSON holds no line break of its own, so the one added here ends the record, as
        // the readLine loop in CountLines needs.
        code = AppendWhole(fd, QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
        ::close(fd);
    }
    // One check serves both steps: code holds the failure of the open or of the write.
    if (code != 0)
        error = QStringLiteral("cannot write the log %1: %2").arg(path, AppendErrorText(code));
    return code == 0;
}

SessionLog::Counts SessionLog::DayCounts(const QString &port, const QDate &day) const
{
    return CountLines(PathFor(day), port);
}

SessionLog::Counts SessionLog::CountLines(const QString &path, const QString &port, const QDate &day)
{
    Counts counts;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return counts;
    const QString portKey = QStringLiteral("port");
    while (!file.atEnd()) {
        const QJsonObject line = QJsonDocument::fromJson(file.readLine()).object();
        // A line cut short (a station that died mid-append) counts as nothing.
        if (line.value(portKey).toString() != port)
            continue;
        // The day is the local one: at UTC+2, 23:30Z counts for the next day. A missing or
        // unreadable time gives an invalid date and is skipped.
        if (day.isValid()
            && DayOf(QDateTime::fromString(line.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs)) != day)
            continue;
        // Counted before the outcome is looked at: three passes, one failure and one stopped
        // attempt give units 5, passed 3, failed 1.
        ++counts.units;
        const QString outcome = line.value(QStringLiteral("outcome")).toString();
        if (outcome == OutcomeName(UnitVerdictKind::Pass))
            ++counts.passed;
        else if (outcome == OutcomeName(UnitVerdictKind::Fail))
            ++counts.failed;
        else if (outcome == OutcomeName(UnitVerdictKind::Uncertain))
            ++counts.uncertain;
    }
    return counts;
}
