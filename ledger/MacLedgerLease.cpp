#include "ledger/MacLedger.h"

// Leases on the shared ledger: a station's process holds a block of a
// range's addresses so that its units take them from a local journal.

MacLedger::ReserveOutcome MacLedger::TakeLease(uint64_t, uint64_t, int, const QString &, qint64 &lease,
                                               QVector<uint64_t> &macs)
{
    lease = 0;
    macs.clear();
    Fail("cannot take a lease", QStringLiteral("not yet"));
    return ReserveOutcome::Failed;
}

bool MacLedger::SettleLeased(const QVector<LedgerEntry> &)
{
    return Fail("cannot settle leased addresses", QStringLiteral("not yet"));
}

bool MacLedger::EndLease(qint64, const QVector<uint64_t> &)
{
    return Fail("cannot end the lease", QStringLiteral("not yet"));
}

bool MacLedger::RenewLease(qint64, bool &held)
{
    held = false;
    return Fail("cannot renew the lease", QStringLiteral("not yet"));
}

bool MacLedger::Leases(QVector<LeaseInfo> &leases)
{
    leases.clear();
    return Fail("cannot read the leases", QStringLiteral("not yet"));
}

bool MacLedger::ReleaseLeases(const QString &, int &leases, qint64 &uncertain)
{
    leases = 0;
    uncertain = 0;
    return Fail("cannot release the leases", QStringLiteral("not yet"));
}
