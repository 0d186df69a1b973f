#pragma once

#include <QString>
#include <QVector>

#include <cstdint>
#include <functional>

#include "items/FileAccess.h"
#include "mac/DataPaths.h"

class ItemRows;

// The file that keeps every MAC address written to a unit: beside the
// program, or in the user's data folder for an installed program.
inline constexpr char RecordFileName[] = "RecordMacAdderss.txt";

// Where a program in programFolder keeps its record file.
ProgramFile RecordFilePath(const QString &programFolder);

struct RecordOutcome
{
    enum Status {
        NothingToRecord, // no ticked MAC row: the file was not touched
        Recorded,
        Failed           // the file could not be opened or written; see error
    };
    Status status = NothingToRecord;
    QString error;
    bool locked = false; // Failed because another program held the file locked past the wait
};

// A batch of record lines on its way to the disk: its lines are in the file
// as soon as it is made, and only the wait for the disk itself runs on, so
// that the link can go on meanwhile. Wait() tells how it ended.
class PendingRecord
{
public:
    PendingRecord() = default; // nothing to record
    explicit PendingRecord(RecordOutcome settled) : m_outcome(std::move(settled)) {}
    PendingRecord(PendingAppend append, QString shownPath);

    // Recorded only once the batch is on the disk; the same at every call.
    RecordOutcome Wait();

private:
    PendingAppend m_append;
    QString m_shownPath;
    bool m_waiting = false;
    RecordOutcome m_outcome;
};

// Appends one line per ticked MAC row, in table order, each ending in CR LF,
// to the file at path (created when missing), and starts making it durable.
PendingRecord AppendMacRecordPending(const ItemRows &rows, const QString &path);

// The same, waited for. The batch is on the disk when this returns
// Recorded; when it returns Failed the file holds what it held before,
// never part of a line, and error names the path and the system's reason
// (no space left, permission denied).
RecordOutcome AppendMacRecord(const ItemRows &rows, const QString &path);

// The record step of a unit that is burnt already: AppendMacRecord, and,
// while another program holds the file locked, telling waiting once and
// trying again until the lock is let go or stopped() says to give up. The
// unit holds its addresses whatever the record file does, so it is never
// failed for a lock that a moment's wait would have got past.
RecordOutcome AppendMacRecordWaiting(RecordOutcome first, const ItemRows &rows, const QString &path,
                                     const std::function<bool()> &stopped,
                                     const std::function<void(const QString &)> &tell);

// Whether a batch could be appended to the record file at path now: the file
// (or, while there is none, its folder) takes an append and its disk has
// room. False with error naming the path and the system's reason. Checked
// before a frame carrying MAC addresses leaves, so that no unit is burnt
// whose addresses could not be recorded.
bool RecordFileWritable(const QString &path, QString &error);

// The MAC addresses that the record file at path holds within [first, last],
// ascending, each once: what units were given, whatever a ledger says. True
// with none when there is no file yet; false with error naming the path and
// the reason when it cannot be read. Lines that are not an address (a hand
// edit) are passed over.
bool RecordedMacs(const QString &path, uint64_t first, uint64_t last, QVector<uint64_t> &macs, QString &error);

// Appends, as one batch on the disk, a line for each of macs (in their
// order) that the record file at path does not hold yet: a unit found to
// hold addresses whose record line was never written. appended: how many.
bool AppendMissingRecordLines(const QVector<uint64_t> &macs, const QString &path, int &appended, QString &error);
