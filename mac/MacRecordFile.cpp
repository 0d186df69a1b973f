#include "mac/MacRecordFile.h"

#include "items/ItemRows.h"
#include "mac/MacAddress.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

RecordOutcome AppendMacRecord(const ItemRows &rows, const QString &path)
{
    QByteArray batch;
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (IsMacItemRow(rows, row))
            batch += MacRecordLine(rows.text(row, kColWrite)).toLatin1() + "\r\n";
    }
    RecordOutcome outcome;
    if (batch.isEmpty())
        return outcome;

    const QString shownPath = QDir::toNativeSeparators(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        outcome.status = RecordOutcome::Failed;
        outcome.error = QStringLiteral("Cannot open %1: %2").arg(shownPath, file.errorString());
        return outcome;
    }
    // One write for the whole batch: with O_APPEND the lines of one unit stay
    // together even if another copy of the program records at the same time.
    // The record is the only trace of which address went to which unit, so it
    // must reach the disk before the next unit is written.
    const bool written = file.write(batch) == batch.size() && file.flush() && ::fsync(file.handle()) == 0;
    const QString reason = file.errorString();
    file.close();
    if (!written) {
        outcome.status = RecordOutcome::Failed;
        outcome.error = QStringLiteral("Cannot write %1: %2").arg(shownPath, reason);
        return outcome;
    }
    outcome.status = RecordOutcome::Recorded;
    return outcome;
}
