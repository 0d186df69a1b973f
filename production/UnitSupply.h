#pragma once

#include <QString>
#include <QVector>
#include <cstdint>

#include "mac/MacAddressSource.h"
#include "production/UnitAddressing.h"
#include "production/UnitHistory.h"

// Where a unit run takes its per-unit values (today its MAC addresses) and
// tells what became of them. The MAC ledger's line supply (MacSupply) is the
// one used by every front end; a run without one burns the rows' typed
// values as they stand.
class UnitSupply
{
public:
    virtual ~UnitSupply() = default;

    // The unit's addresses from [start, end] (see TakeUnitMacs); unit: its
    // number (UnitRequest::unit), kept with them.
    virtual UnitMacs Take(uint64_t start, uint64_t end, const QVector<uint64_t> &held, const QString &port,
                          int unit = 0) = 0;
    // The rows' typed addresses (see TakeGivenMacs).
    virtual UnitMacs TakeGiven(const QVector<uint64_t> &given, const QVector<uint64_t> &held, const QString &port,
                               bool force, int unit = 0) = 0;

    // The next unit of the line, whose addresses are reserved while this one
    // is read back and let go; count 0 for none.
    struct NextUnit
    {
        uint64_t start = 0;
        uint64_t end = 0;
        int count = 0;
        QString port;
        int unit = 0; // the number the next unit will have, as far as it is known
    };
    // What became of the frame that carried the addresses last taken; nobody
    // waits for the ledger here.
    virtual void Settle(WriteFate fate, const NextUnit &next) = 0;
    // Waits for every settle given so far; false, with Error(), when the
    // ledger could not be told (the addresses stay reserved).
    virtual bool Settled() = 0;
    virtual QString Error() const = 0;
    // The addresses of [start, end] the line's next unit would get (those
    // reserved ahead for it, else the lowest free), for the operator to see.
    virtual MacAddressSource::Answer NextAddresses(uint64_t start, uint64_t end, int count) = 0;
    // Any thread. stopped: the line stops (Stop, Ctrl-C), and a wait for
    // the ledger it is in ends within a second, its unit getting no
    // addresses; else a run of the line starts.
    virtual void SetStopped(bool stopped) { (void)stopped; }
    // Keeps the unit attempt's record in the ledger's history (the station
    // is the supply's); nobody waits for it, and a record the ledger could
    // not keep is told with the next unit's addresses.
    virtual void RecordUnit(const UnitHistory &record) { (void)record; }
};
