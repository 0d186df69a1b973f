#include "mac/MacRecordFile.h"

#include "items/ItemRows.h"
#include "mac/MacAddress.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <sys/statvfs.h>
#include <unistd.h>

ProgramFile RecordFilePath(const QString &programFolder)
{
    return ProgramFilePath(programFolder, QLatin1String(RecordFileName));
}

PendingRecord::PendingRecord(PendingAppend append, QString shownPath)
    : m_append(std::move(append)), m_shownPath(std::move(shownPath)), m_waiting(true)
{
}

RecordOutcome PendingRecord::Wait()
{
    if (!m_waiting)
        return m_outcome;
    m_waiting = false;
    const int error = m_append.Wait();
    m_outcome.status = error == 0 ? RecordOutcome::Recorded : RecordOutcome::Failed;
    if (error != 0)
        m_outcome.error = QStringLiteral("Cannot write %1: %2; the file holds what it held before this unit.")
                              .arg(m_shownPath, AppendErrorText(error));
    return m_outcome;
}

PendingRecord AppendMacRecordPending(const ItemRows &rows, const QString &path)
{
    QByteArray batch;
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (IsMacItemRow(rows, row))
            batch += MacRecordLine(rows.text(row, kColWrite)).toLatin1() + "\r\n";
    }
    if (batch.isEmpty())
        return PendingRecord();

    const QString shownPath = QDir::toNativeSeparators(path);
    int error = 0;
    const int fd = OpenForAppend(path, error, !InUserDataFolder(path));
    if (fd < 0) {
        RecordOutcome outcome;
        outcome.status = RecordOutcome::Failed;
        outcome.error = QStringLiteral("Cannot open %1: %2").arg(shownPath, AppendErrorText(error));
        return PendingRecord(outcome);
    }
    // One batch, one write: the record is the only trace of which address
    // went to which unit, so no unit counts as done before it is on the
    // disk, and a failed batch leaves no half line for the next to run into.
    return PendingRecord(AppendWholePending(fd, batch, true), shownPath);
}

RecordOutcome AppendMacRecord(const ItemRows &rows, const QString &path)
{
    return AppendMacRecordPending(rows, path).Wait();
}

bool RecordFileWritable(const QString &path, QString &error)
{
    const QString shownPath = QDir::toNativeSeparators(path);
    const QFileInfo info(path);
    // A link whose target is gone is there too: the append would refuse it.
    if (info.exists() || info.isSymLink()) {
        int reason = 0;
        const int fd = OpenForAppend(path, reason, !InUserDataFolder(path));
        if (fd < 0) {
            error = QStringLiteral("Cannot open %1: %2").arg(shownPath, AppendErrorText(reason));
            return false;
        }
        ::close(fd);
    } else {
        // The first write that succeeds makes the record; till then only its
        // folder is asked, and nothing is made that another station sharing
        // the folder could be appending to meanwhile.
        const QByteArray folder = QFile::encodeName(info.absolutePath());
        if (::access(folder.constData(), W_OK | X_OK) != 0) {
            error = QStringLiteral("Cannot open %1: %2").arg(shownPath, qt_error_string(errno));
            return false;
        }
    }
    // Room for a batch of lines and the file system's own bookkeeping. Asked
    // of the folder's file system alone, once per unit just before its frame
    // is built, so it costs the line one call and no look at every mount.
    struct statvfs disk = {};
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    if (::statvfs(folder.constData(), &disk) == 0 && uint64_t(disk.f_bavail) * disk.f_frsize < 4096) {
        error = QStringLiteral("Cannot write %1: %2").arg(shownPath, qt_error_string(ENOSPC));
        return false;
    }
    return true;
}
