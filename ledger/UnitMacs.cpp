#include "ledger/UnitMacs.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include "image/ReadBackDecoder.h"
#include "items/ItemRows.h"
#include "items/NumberText.h"
#include "mac/MacAddress.h"
#include "mac/MacProvisioner.h"
#include "mac/MacRecordFile.h"

namespace {

QString Names(const QVector<uint64_t> &macs)
{
    QStringList names;
    for (const uint64_t mac : macs)
        names << MacEditText(mac).remove(QLatin1Char(' '));
    return names.join(QStringLiteral(", "));
}


} // namespace

UnitMacs ReserveUnitMacs(MacLedger &ledger, uint64_t start, uint64_t end, int count, const QString &port,
                         int unit)
{
    QVector<uint64_t> macs;
    const MacLedger::ReserveOutcome outcome = ledger.Reserve(start, end, count, port, macs, unit);
    return ReservedUnitMacs(ledger, outcome, macs, port);
}

// Split from the reservation so that MacSupply can reserve within a larger transaction and still
// report alike. Call it right after the reservation and on the ledger's thread, since the count of
// orphans and the error text are read from the ledger as it stands.
UnitMacs ReservedUnitMacs(const MacLedger &ledger, MacLedger::ReserveOutcome outcome, const QVector<uint64_t> &macs,
                          const QString &port)
{
    UnitMacs unit;
    unit.macs = macs;
    switch (outcome) {
    case MacLedger::ReserveOutcome::Reserved:
        if (ledger.OrphansSettled() > 0)
            unit.note = QStringLiteral("%1 addresses reserved at %2 by a run that ended before its outcome was known "
                                       "are uncertain now; \"fusemark-cli ledger resolve\" settles them against a unit.")
                            .arg(ledger.OrphansSettled())
                            .arg(port);
        break;
    case MacLedger::ReserveOutcome::RangeUsedUp:
        // Not marked unavailable: the ledger answered and the range is simply full, whereas Failed
        // below sets both so that callers can tell the two apart.
        unit.ok = false;
        unit.message = QString::fromLatin1(kMacOutOfRange);
        break;
    case MacLedger::ReserveOutcome::Failed:
        unit.ok = false;
        unit.unavailable = true;
        unit.message = ledger.Error();
        break;
    }
    return unit;
}

// Returns whether the matter is decided, not whether it went well. True with unit.ok false means
// the ledger failed and the caller must not go on to reserve; false means the unit has nothing to
// adopt and needs new addresses.
bool AdoptUnitMacs(MacLedger &ledger, const QVector<uint64_t> &held, const QString &port, UnitMacs &unit,
                   int number)
{
    unit = UnitMacs();
    // A zero is a row without an address. A unit that holds only some, such as {address, 0}, is
    // not adopted in part but gets a full new set.
    if (held.isEmpty() || held.contains(0))
        return false;
    bool adopted = false;
    if (!ledger.Adopt(held, port, adopted, number)) {
        unit.ok = false;
        unit.unavailable = true;
        unit.message = ledger.Error();
        return true;
    }
    // The ledger was reached but did not hand these addresses back to the unit, so the caller
    // reserves fresh ones.
    if (!adopted)
        return false;
    unit.macs = held;
    unit.adopted = true;
    unit.note = QStringLiteral("The unit already holds %1, handed out before without a sure answer: it takes "
                               "them again.")
                    .arg(Names(held));
    return true;
}

UnitMacs TakeUnitMacs(MacLedger &ledger, uint64_t start, uint64_t end, const QVector<uint64_t> &held,
                      const QString &port, int number)
{
    UnitMacs unit;
    if (AdoptUnitMacs(ledger, held, port, unit, number))
        return unit;
    // One new address for each of the unit's rows, whatever they held: two entries in held reserve
    // two.
    return ReserveUnitMacs(ledger, start, end, int(held.size()), port, number);
}

UnitMacs TakeGivenMacs(MacLedger &ledger, const QVector<uint64_t> &given, const QVector<uint64_t> &held,
                       const QString &port, bool force, int number)
{
    UnitMacs unit;
    QVector<LedgerEntry> conflicts;
    if (!ledger.TakeGiven(given, held, port, force, unit.macs, conflicts, number)) {
        unit.ok = false;
        unit.unavailable = true;
        unit.message = ledger.Error();
        return unit;
    }
    if (conflicts.isEmpty())
        return unit;
    QStringList where;
    for (const LedgerEntry &entry : conflicts) {
        const QString when = QDateTime::fromString(entry.reservedAt, Qt::ISODateWithMs).toLocalTime()
                                 .toString(QStringLiteral("yyyy-MM-dd HH:mm"));
        where << QStringLiteral("%1 is %2 in the MAC ledger %3 (station %4, port %5, %6)")
                     .arg(Names({entry.mac}), MacStatusName(entry.status), ledger.Shown(), entry.station,
                          entry.port, when);
        const QString which = entry.unit > 0 ? QStringLiteral("unit %1").arg(entry.unit) : QStringLiteral("a unit");
        unit.conflicts << QStringLiteral("%1, station %2, port %3, %4 (%5)")
                              .arg(which, entry.station, entry.port, when, MacStatusName(entry.status));
    }
    if (force) {
        unit.note = QStringLiteral("Burnt all the same, as forced: ") + where.join(QStringLiteral("; "));
        return unit;
    }
    unit.ok = false;
    unit.conflict = true;
    unit.message = QStringLiteral("The unit is not written: the MAC rows' typed addresses are on another unit "
                                  "already. %1. Type other addresses, or hand them out from a range.")
                       .arg(where.join(QStringLiteral("; ")));
    return unit;
}


// Binds the ledger to the general AddressUnit through two callbacks, so the row handling there
// needs to know nothing of how the ledger is reached. The inner lambdas capture by reference, so
// call has to run its work before it returns, as its result requires anyway.
UnitMacs AddressUnit(ItemRows &rows, const UnitRequest &request, const LedgerCall &call, uint16_t first,
                     const uint8_t *unit, int unitLength)
{
    const UnitMacsTaker take = [&](uint64_t start, uint64_t end, const QVector<uint64_t> &held, const QString &port) {
        return call([&](MacLedger &ledger) { return TakeUnitMacs(ledger, start, end, held, port, request.unit); });
    };
    const GivenMacsTaker takeGiven = [&](const QVector<uint64_t> &given, const QVector<uint64_t> &held,
                                         const QString &port, bool force) {
        return call([&](MacLedger &ledger) { return TakeGivenMacs(ledger, given, held, port, force, request.unit); });
    };
    return AddressUnit(rows, request, take, takeGiven, first, unit, unitLength);
}

MacStatus MacStatusAfter(WriteFate fate, bool adopted)
{
    switch (fate) {
    case WriteFate::Acknowledged:
        return MacStatus::Written;
    case WriteFate::NotSent:
        // A frame that never left put nothing new into the unit, so newly reserved addresses are
        // free again. Adopted ones were in the unit before this frame, so they stay uncertain and
        // out of others' reach.
        return adopted ? MacStatus::Uncertain : MacStatus::Released;
    case WriteFate::Refused:
    case WriteFate::NoAnswer:
        // A refusal or silence does not prove that nothing was written, so the addresses must not
        // be handed out again.
        break;
    }
    return MacStatus::Uncertain;
}

QString SettleFailureText(const QVector<uint64_t> &macs, MacStatus to, const QString &error)
{
    QString becomes;
    switch (to) {
    case MacStatus::Written:
        becomes = QStringLiteral("written");
        break;
    case MacStatus::Released:
        becomes = QStringLiteral("free again");
        break;
    case MacStatus::Uncertain:
    case MacStatus::Reserved:
        becomes = QStringLiteral("uncertain");
        break;
    }
    // Told first, as a debug line keeps only its first 255 characters.
    return QStringLiteral("MAC addresses %1 stay reserved, not marked %2: no other unit gets them; this port's "
                          "next unit marks them uncertain. %3")
        .arg(Names(macs), becomes, error);
}

bool TakeInRecordFile(MacLedger &ledger, const QString &recordPath, uint64_t first, uint64_t last, QString &note,
                      QString &error)
{
    note.clear();
    QVector<uint64_t> recorded;
    if (!RecordedMacs(recordPath, first, last, recorded, error)) {
        error = QStringLiteral("MAC ledger %1: the range is not applied before the record file's addresses are "
                               "known: %2")
                    .arg(ledger.Shown(), error);
        return false;
    }
    int taken = 0;
    if (!ledger.TakeInRecorded(recorded, taken)) {
        error = ledger.Error();
        return false;
    }
    if (taken > 0)
        note = QStringLiteral("MAC ledger %1 did not hold %2 addresses of the range that the record file %3 shows "
                              "in units; they are marked written now and never handed out again.")
                   .arg(ledger.Shown())
                   .arg(taken)
                   .arg(QDir::toNativeSeparators(recordPath));
    return true;
}


MacAddressSource::Answer LedgerFreeAddresses(MacLedger &ledger, uint64_t first, uint64_t last, int count,
                                             bool recordRange, const QString &recordPath)
{
    MacAddressSource::Answer answer;
    // Comes before the range is applied, or the free addresses found below could include ones
    // already in units. If it fails, the range is left unapplied.
    if (recordRange && !recordPath.isEmpty()
        && !TakeInRecordFile(ledger, recordPath, first, last, answer.note, answer.error))
        return answer;
    answer.ok = recordRange ? ledger.ApplyRange(first, last, count, answer.free)
                            : ledger.FreeAddresses(first, last, count, answer.free);
    if (!answer.ok)
        answer.error = ledger.Error();
    return answer;
}

void LedgerAddressSource::ApplyRange(uint64_t first, uint64_t last, int count, Done done)
{
    // Without m_recordRanges this is the same plain lookup as FindFree, and the ledger keeps no
    // trace of the range.
    done(LedgerFreeAddresses(m_ledger, first, last, count, m_recordRanges));
}

void LedgerAddressSource::FindFree(uint64_t first, uint64_t last, int count, Done done)
{
    done(LedgerFreeAddresses(m_ledger, first, last, count, false));
}
