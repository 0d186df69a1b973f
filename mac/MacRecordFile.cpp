#include "mac/MacRecordFile.h"

#include "items/ItemRows.h"
#include "mac/MacAddress.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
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
    m_outcome.locked = error == EWOULDBLOCK;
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

namespace {
// Longer than any append of this program holds the lock.
constexpr int kRecordLockWaitMs = 2000;
} // namespace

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
        // An append that finds the file locked after the burn would leave a
        // unit holding addresses with no record line, so the lock is tried
        // now; another station's append is over in a moment.
        if (HeldLockedByAnother(path, kRecordLockWaitMs)) {
            error = QStringLiteral("Another program holds %1 locked (an editor, a sync tool): close it, then program "
                                   "the unit again.")
                        .arg(shownPath);
            return false;
        }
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

bool RecordedMacs(const QString &path, uint64_t first, uint64_t last, QVector<uint64_t> &macs, QString &error)
{
    macs.clear();
    // Only a regular file keeps lines to read back; anything else (no file
    // yet, a device) has none, and an append to it says what is wrong.
    if (!QFileInfo(path).isFile())
        return true;
    QFile file;
    QString reason;
    if (!OpenRegularFile(path, file, reason)) {
        error = QStringLiteral("Cannot read %1: %2").arg(QDir::toNativeSeparators(path), reason);
        return false;
    }
    while (!file.atEnd()) {
        // Least significant byte first, as the lines are written.
        const QList<QByteArray> fields = file.readLine(256).trimmed().split(':');
        constexpr int kMacBytes = 6;
        if (fields.size() != kMacBytes)
            continue;
        uint64_t mac = 0;
        bool ok = true;
        for (int byte = 0; byte < kMacBytes && ok; ++byte) {
            const QByteArray field = fields.at(byte).trimmed();
            const uint value = field.toUInt(&ok, 16);
            ok = ok && field.size() == 2;
            mac |= uint64_t(value & 0xFF) << (8 * byte);
        }
        if (ok && mac >= first && mac <= last)
            macs << mac;
    }
    if (file.error() != QFile::NoError) {
        error = QStringLiteral("Cannot read %1: %2").arg(QDir::toNativeSeparators(path), file.errorString());
        return false;
    }
    std::sort(macs.begin(), macs.end());
    macs.erase(std::unique(macs.begin(), macs.end()), macs.end());
    return true;
}

bool AppendMissingRecordLines(const QVector<uint64_t> &macs, const QString &path, int &appended, QString &error)
{
    appended = 0;
    if (macs.isEmpty())
        return true;
    QVector<uint64_t> recorded;
    if (!RecordedMacs(path, *std::min_element(macs.cbegin(), macs.cend()), *std::max_element(macs.cbegin(), macs.cend()),
                      recorded, error))
        return false;
    MemoryItemRows rows;
    for (const uint64_t mac : macs) {
        if (std::binary_search(recorded.cbegin(), recorded.cend(), mac))
            continue;
        const int row = rows.rowCount();
        rows.insertRow(row);
        rows.setText(row, kColMeaning, QStringLiteral("ETH%1_MAC_ADDR").arg(row));
        rows.setText(row, kColWrite, QStringLiteral("0x%1").arg(mac, 12, 16, QLatin1Char('0')));
        rows.setTicked(row, true);
    }
    if (rows.rowCount() == 0)
        return true;
    const RecordOutcome outcome = AppendMacRecord(rows, path);
    if (outcome.status != RecordOutcome::Recorded) {
        error = outcome.error;
        return false;
    }
    appended = rows.rowCount();
    return true;
}

RecordOutcome AppendMacRecordWaiting(RecordOutcome first, const ItemRows &rows, const QString &path,
                                     const std::function<bool()> &stopped,
                                     const std::function<void(const QString &)> &tell)
{
    RecordOutcome outcome = std::move(first);
    bool told = false;
    while (outcome.locked && !stopped()) {
        if (!told) {
            tell(QStringLiteral("Waiting for the record file %1, held by another program: close it (an editor, a "
                                "sync tool) so that this unit's addresses can be recorded, or press Stop.")
                     .arg(QDir::toNativeSeparators(path)));
            told = true;
        }
        // The append itself waits a second for the lock each time.
        outcome = AppendMacRecord(rows, path);
    }
    return outcome;
}
