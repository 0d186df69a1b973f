#pragma once

#include <QString>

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
};

// Appends one line per ticked MAC row, in table order, each ending in CR LF,
// to the file at path (created when missing). The batch is on the disk when
// this returns Recorded; when it returns Failed the file holds what it held
// before, never part of a line, and error names the path and the system's
// reason (no space left, permission denied).
RecordOutcome AppendMacRecord(const ItemRows &rows, const QString &path);
