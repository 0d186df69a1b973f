#include "mac/MacRecordFile.h"

#include "items/FileAccess.h"
#include "items/ItemRows.h"
#include "mac/MacAddress.h"

#include <QDir>
#include <unistd.h>

ProgramFile RecordFilePath(const QString &programFolder)
{
    return ProgramFilePath(programFolder, QLatin1String(RecordFileName));
}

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
    int error = 0;
    const int fd = OpenForAppend(path, error);
    if (fd < 0) {
        outcome.status = RecordOutcome::Failed;
        outcome.error = QStringLiteral("Cannot open %1: %2").arg(shownPath, qt_error_string(error));
        return outcome;
    }
    // One batch, one write: the record is the only trace of which address
    // went to which unit, so it is on the disk before the next unit is
    // written, and a failed batch leaves no half line for the next to run into.
    error = AppendWhole(fd, batch);
    ::close(fd);
    if (error != 0) {
        outcome.status = RecordOutcome::Failed;
        outcome.error = QStringLiteral("Cannot write %1: %2; the file holds what it held before this unit.")
                            .arg(shownPath, AppendErrorText(error));
        return outcome;
    }
    outcome.status = RecordOutcome::Recorded;
    return outcome;
}
