#pragma once

#include <QString>
#include <QVector>
#include <cstdint>
#include <functional>

#include "ledger/MacLedger.h"
#include "production/UnitAddressing.h"
#include "mac/MacRecordFile.h"
#include "production/WriteFate.h"
#include "mac/MacAddressSource.h"

class ItemRows;

// What every caller that burns MAC addresses does with the ledger, in one
// place: the window, the production panel and fusemark-cli.


// Reserves count addresses of [start, end] for a unit at port. Not ok with
// the out-of-range text when too few are left, else with the ledger's reason.
// unit: the unit attempt's number, kept with them (0: not known).
UnitMacs ReserveUnitMacs(MacLedger &ledger, uint64_t start, uint64_t end, int count, const QString &port,
                         int unit = 0);
// The same from a reservation made (outcome, macs) at port.
UnitMacs ReservedUnitMacs(const MacLedger &ledger, MacLedger::ReserveOutcome outcome, const QVector<uint64_t> &macs,
                          const QString &port);

// The same for a unit whose MAC fields were read first (held: each ticked MAC
// row's field, in table order, 0 where blank). A unit that holds addresses
// whose write got no sure answer takes exactly those again, so a write
// retried after a lost answer completes the unit instead of stamping it over.
UnitMacs TakeUnitMacs(MacLedger &ledger, uint64_t start, uint64_t end, const QVector<uint64_t> &held,
                      const QString &port, int unit = 0);
// The first half of TakeUnitMacs: true when it decided, with unit holding
// the held addresses taken again or the ledger's failure; false when the
// unit holds no such addresses and needs addresses of its own.
bool AdoptUnitMacs(MacLedger &ledger, const QVector<uint64_t> &held, const QString &port, UnitMacs &unit,
                   int number = 0);


// Runs a piece of ledger work where the ledger lives and returns its result.
using LedgerCall = std::function<UnitMacs(const std::function<UnitMacs(MacLedger &)> &)>;

// The addresses typed into a unit's MAC rows (given, in row order; held:
// the unit's fields), through the ledger (see MacLedger::TakeGiven): not ok,
// with conflict and a message naming each address's station, port and date,
// when one is on another unit already, unless force.
UnitMacs TakeGivenMacs(MacLedger &ledger, const QVector<uint64_t> &given, const QVector<uint64_t> &held,
                       const QString &port, bool force, int unit = 0);

// The same with TakeUnitMacs run through call.
UnitMacs AddressUnit(ItemRows &rows, const UnitRequest &request, const LedgerCall &call, uint16_t first = 0,
                     const uint8_t *unit = nullptr, int unitLength = 0);

// What the addresses of a write's frame become: written when the unit
// acknowledged, free again when the frame never left, uncertain otherwise
// (they may be in the unit, so they are never handed out again). Addresses
// the unit held already (adopted) are in it whatever became of the frame:
// one that never left leaves them uncertain, as they were.
MacStatus MacStatusAfter(WriteFate fate, bool adopted = false);
// The operator's words for a settle of a unit's addresses (macs, to become
// to) that the ledger refused with error: they stay reserved, so no other
// unit takes them, until the port's next unit counts them uncertain.
QString SettleFailureText(const QVector<uint64_t> &macs, MacStatus to, const QString &error);

// The automatic mode's addresses from a ledger used on the asking thread:
// every answer comes before the question returns. Without recordRanges an
// applied range is only looked at, as a preview does.
class LedgerAddressSource final : public MacAddressSource
{
public:
    explicit LedgerAddressSource(MacLedger &ledger, bool recordRanges = true)
        : m_ledger(ledger), m_recordRanges(recordRanges)
    {
    }
    void ApplyRange(uint64_t first, uint64_t last, int count, Done done) override;
    void FindFree(uint64_t first, uint64_t last, int count, Done done) override;
    bool RecordsRanges() const { return m_recordRanges; }

private:
    MacLedger &m_ledger;
    bool m_recordRanges;
};

// The answer to either question, for a ledger on any thread: with
// recordRange the range is applied, else only looked at. A range is applied
// only once the addresses of it that the record file at recordPath (when
// given) shows in units are known to the ledger as written (see
// TakeInRecordFile); the answer's note says when any were not.
MacAddressSource::Answer LedgerFreeAddresses(MacLedger &ledger, uint64_t first, uint64_t last, int count,
                                             bool recordRange, const QString &recordPath = QString());

// Marks the addresses of [first, last] that the record file at recordPath
// holds as written in the ledger where it does not hold them so (an
// emptied, lost or switched ledger), so that it never hands out an address
// that is in a unit. note: for the operator, when any were taken in. False
// with error when the record file cannot be read or the ledger refused.
bool TakeInRecordFile(MacLedger &ledger, const QString &recordPath, uint64_t first, uint64_t last, QString &note,
                      QString &error);
