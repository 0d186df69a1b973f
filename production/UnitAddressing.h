#pragma once

#include <QString>
#include <QStringList>
#include <QVector>
#include <cstdint>
#include <functional>

#include "production/WriteFate.h"
#include "mac/MacRecordFile.h"

class ItemRows;

// How a unit gets its MAC addresses, wherever they come from: the ledger's
// side of it is in ledger/UnitMacs.h.

// The addresses one unit takes, or why it must not be written.
struct UnitMacs
{
    bool ok = true;
    QVector<uint64_t> macs; // reserved for the unit, in its MAC rows' order
    QString message;        // when not ok: for the operator
    QString note;           // when ok: something the operator should know, or empty
    bool adopted = false;   // the unit held them already (see TakeUnitMacs)
    bool unavailable = false; // not ok because the log, the record file or the ledger could not serve
    bool conflict = false;    // not ok because typed addresses are on another unit already (see TakeGivenMacs)
    // With conflict: where each is, "unit 12, station S, port P, 2027-01-04 10:42 (written)".
    QStringList conflicts;
};

// What a write run knows of the unit's MAC addresses before it asks.
struct UnitRequest
{
    bool fromLedger = false; // automatic mode: the rows' addresses are handed out by the ledger
    uint64_t start = 0;
    uint64_t end = 0;
    QString rangeRefusal; // why the range the edits show hands out nothing, or empty
    QString recordPath;
    QString logPath; // the file the unit's log line goes to, or empty
    bool force = false; // typed addresses on another unit are burnt all the same
    QString port;
    // The station's count of unit attempts at the port, this one's included
    // (the session log's "unit"), kept with the unit's addresses in the
    // ledger; 0 when not counted.
    int unit = 0;
};

// Gives a unit its addresses as TakeUnitMacs does, wherever they come from.
using UnitMacsTaker =
    std::function<UnitMacs(uint64_t start, uint64_t end, const QVector<uint64_t> &held, const QString &port)>;

using GivenMacsTaker = std::function<UnitMacs(const QVector<uint64_t> &given, const QVector<uint64_t> &held,
                                              const QString &port, bool force)>;

// Gives the unit its addresses just before its frame is built: the log must
// be able to take the unit's line and the record file its addresses, the range must hand them out, and they are
// reserved (or taken again, see TakeUnitMacs) and put into the ticked MAC
// rows. unit: the bytes read from the unit from OTP byte first on, or null
// when it was not read. The caller builds the frame from the rows after.
// Typed addresses (no range) go through takeGiven when there is one.
UnitMacs AddressUnit(ItemRows &rows, const UnitRequest &request, const UnitMacsTaker &take,
                     const GivenMacsTaker &takeGiven, uint16_t first = 0, const uint8_t *unit = nullptr,
                     int unitLength = 0);

// Each ticked MAC row's field as the unit holds it (unit: unitLength bytes
// from OTP byte first on), in table order, 0 where blank or not read.
QVector<uint64_t> HeldUnitMacs(const ItemRows &rows, uint16_t first, const uint8_t *unit, int unitLength);

// What the ledger is told of a unit's addresses once its record step is
// over. The record is the only trace of which address went into which unit,
// so an acknowledged unit's addresses become written only once its record
// lines are on the disk; a record that failed leaves them uncertain (in the
// unit, never handed out again, for `ledger resolve` to settle and record),
// and one that never came (a crash) leaves them reserved.
WriteFate FateAfterRecord(WriteFate fate, const RecordOutcome &record);
