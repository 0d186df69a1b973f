#include "ledger/MacLedger.h"

#include "ledger/MacLedgerSql.h"

#include <QDateTime>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <chrono>

// A station's journal of its leases: the addresses the shared ledger holds
// for this process, handed to units here so that a unit waits for a local
// file, never for the server, and the line goes on while the server is gone.

namespace {

// While it lives, the journal's operations run on their own terms.
class Local
{
public:
    explicit Local(bool &flag) : m_flag(flag), m_before(flag) { m_flag = true; }
    ~Local() { m_flag = m_before; }
    Local(const Local &) = delete;
    Local &operator=(const Local &) = delete;

private:
    bool &m_flag;
    bool m_before;
};

} // namespace

bool MacLedger::MigrateJournal(QSqlQuery &query)
{
    if (m_spec.kind != LedgerSpec::Sqlite) {
        m_error = QStringLiteral("a journal is an SQLite file");
        return false;
    }
    // Only what the shared ledger does not have yet is kept for it: an
    // address handed out here and settled. A reservation, or an address
    // that went back to the lease, stays as the shared ledger holds it
    // (reserved under the lease), which hands it to no other station.
    return query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                                     " mac BIGINT NOT NULL)"))
           && query.exec(QStringLiteral("CREATE TRIGGER IF NOT EXISTS outbox_fill AFTER UPDATE OF status, unit, port"
                                        " ON macs WHEN new.status IN ('written', 'uncertain')"
                                        " BEGIN INSERT INTO outbox (mac) VALUES (new.mac); END"))
           // The free addresses are found and counted at every unit: by
           // status alone that is a walk over the whole lease and a sort.
           && query.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS journal_free ON macs (status, mac)"));
}

bool MacLedger::FindLeasedFree(uint64_t from, uint64_t last, int count, QVector<uint64_t> &free)
{
    free.clear();
    if (count <= 0)
        return true;
    QSqlQuery &leased = Prepared("SELECT mac FROM macs WHERE mac >= ? AND mac <= ? AND status = 'released'"
                                 " AND lease IS NOT NULL ORDER BY mac LIMIT ?");
    leased.bindValue(0, Mac(from));
    leased.bindValue(1, Mac(last));
    leased.bindValue(2, count);
    if (!Exec(leased, "cannot be read"))
        return false;
    while (leased.next())
        free << uint64_t(leased.value(0).toLongLong());
    leased.finish();
    return true;
}

bool MacLedger::CountLeased(uint64_t first, uint64_t last, uint64_t &free)
{
    free = 0;
    if (!Ensure())
        return false;
    QSqlQuery &count = Prepared("SELECT COUNT(*) FROM macs WHERE mac >= ? AND mac <= ? AND status = 'released'"
                                " AND lease IS NOT NULL");
    count.bindValue(0, Mac(first));
    count.bindValue(1, Mac(last));
    if (!Exec(count, "cannot be read") || !count.next()) {
        Close();
        return false;
    }
    free = uint64_t(count.value(0).toLongLong());
    count.finish();
    return true;
}

bool MacLedger::CountFreeWithShared(uint64_t first, uint64_t last, uint64_t &free)
{
    // The shared ledger counts this station's unused leased addresses as
    // handed out; they are still this station's to hand out.
    free = 0;
    // Bounded: a lease under way waits on the server's lock at most its
    // lock time-out, and a count a moment off is better than a held line.
    std::unique_lock<std::timed_mutex> steady;
    if (m_hooks.moving)
        steady = std::unique_lock<std::timed_mutex>(*m_hooks.moving, std::chrono::seconds(2));
    uint64_t leased = 0;
    if (!CountLeased(first, last, leased))
        return false;
    MacLedger *shared = SharedSide();
    uint64_t elsewhere = 0;
    if (!shared || !Answered(*shared, shared->CountFree(first, last, elsewhere)))
        return false;
    free = leased + elsewhere;
    return true;
}

MacLedger::ReserveOutcome MacLedger::ReserveAfterLease(uint64_t first, uint64_t last, int count, const QString &port,
                                                       QVector<uint64_t> &macs, int unit)
{
    macs.clear();
    QString error;
    if (!m_hooks.lease) {
        m_error = QStringLiteral("MAC ledger %1: no lease can be taken for the range").arg(m_spec.Display());
        return ReserveOutcome::Failed;
    }
    // The settle is made already; the reservation is tried again with the
    // lease's addresses, whatever the lease got.
    if (m_hooks.lease(*this, first, last, count, error) == ReserveOutcome::Failed) {
        m_error = error;
        return ReserveOutcome::Failed;
    }
    const Local local(m_journalLocal);
    return Reserve(first, last, count, port, macs, unit);
}

bool MacLedger::FreeAfterLease(uint64_t first, uint64_t last, int count, bool record, QVector<uint64_t> &free)
{
    const auto look = [&] {
        const Local local(m_journalLocal);
        return record ? ApplyRange(first, last, count, free) : FreeAddresses(first, last, count, free);
    };
    if (!look())
        return false;
    if (free.size() >= count || !m_hooks.lease)
        return true;
    QString error;
    if (m_hooks.lease(*this, first, last, count, error) == ReserveOutcome::Failed) {
        m_error = error;
        return false;
    }
    return look();
}

MacLedger *MacLedger::SharedSide()
{
    if (!m_hooks.shared) {
        m_error = QStringLiteral("MAC ledger %1: a journal answers only for its own leases").arg(m_spec.Display());
        return nullptr;
    }
    QString error;
    MacLedger *shared = m_hooks.shared(*this, error);
    if (!shared)
        m_error = error;
    return shared;
}

bool MacLedger::SharedAnswers()
{
    if (!m_hooks.shared)
        return true;
    QString error;
    MacLedger *shared = m_hooks.shared(*this, error);
    // With nothing to bring in the shared ledger is not asked at all.
    if (shared && !shared->IsOpen() && !shared->Open()) {
        error = shared->Error();
        shared = nullptr;
    }
    if (shared) {
        m_created = shared->Created();
        return true;
    }
    m_passwordRefused = m_hooks.passwordRefused && m_hooks.passwordRefused();
    // Unreachable, the lines go on from the journal's leases when it holds
    // any; without, nothing can be handed out, and the reason is told now.
    QVector<JournalLease> leases;
    if (!m_passwordRefused && OpenLeases(leases) && !leases.isEmpty())
        return true;
    m_error = error;
    return false;
}

bool MacLedger::Answered(const MacLedger &shared, bool ok)
{
    if (!ok)
        m_error = shared.Error();
    return ok;
}

bool MacLedger::SharedSummary(QVector<LedgerRange> &ranges)
{
    MacLedger *shared = SharedSide();
    return shared && Answered(*shared, shared->Summary(ranges));
}

bool MacLedger::SharedForEachEntry(const QVector<MacStatus> &statuses,
                                   const std::function<bool(const LedgerEntry &)> &visit)
{
    MacLedger *shared = SharedSide();
    return shared && Answered(*shared, shared->ForEachEntry(statuses, visit));
}

bool MacLedger::SharedLookup(const QVector<uint64_t> &macs, QVector<LedgerEntry> &entries)
{
    MacLedger *shared = SharedSide();
    return shared && Answered(*shared, shared->Lookup(macs, entries));
}

bool MacLedger::HeldHere(const QVector<uint64_t> &macs, QVector<uint64_t> &held, QVector<uint64_t> &leasedFree)
{
    held.clear();
    leasedFree.clear();
    if (!Ensure())
        return false;
    QSqlQuery &row = Prepared("SELECT status, lease FROM macs WHERE mac = ?");
    for (const uint64_t mac : macs) {
        row.bindValue(0, Mac(mac));
        if (!Exec(row, "cannot be read"))
            return false;
        if (row.next()) {
            held << mac;
            if (row.value(0).toString() == QLatin1String("released") && !row.value(1).isNull())
                leasedFree << mac;
        }
        row.finish();
    }
    return true;
}

bool MacLedger::SharedTakeGiven(const QVector<uint64_t> &given, const QVector<uint64_t> &held, const QString &port,
                                bool force, QVector<uint64_t> &taken, QVector<LedgerEntry> &conflicts, int unit)
{
    taken.clear();
    conflicts.clear();
    // A typed address that this station's lease holds unused is its own to
    // burn: the shared ledger, which holds it for the lease, is not asked.
    QVector<uint64_t> known;
    QVector<uint64_t> own;
    if (!HeldHere(given, known, own))
        return false;
    QVector<uint64_t> elsewhere;
    for (const uint64_t mac : given)
        if (!own.contains(mac))
            elsewhere << mac;
    QVector<uint64_t> takenThere;
    MacLedger *shared = SharedSide();
    if (!shared || !Answered(*shared, shared->TakeGiven(elsewhere, held, port, force, takenThere, conflicts, unit)))
        return false;
    if (!conflicts.isEmpty() && !force)
        return true;
    // The journal settles the unit's addresses as any unit's: those from
    // elsewhere it holds reserved outside every lease, so none is ever free
    // here; its own go back to the lease should the frame never leave.
    QVector<uint64_t> mine;
    for (const uint64_t mac : given)
        if (mac != 0 && !held.contains(mac) && !mine.contains(mac) && (own.contains(mac) || takenThere.contains(mac)))
            mine << mac;
    if (mine.isEmpty())
        return true;
    const Local local(m_journalLocal);
    QVector<LedgerEntry> ignored;
    return TakeGiven(mine, {}, port, true, taken, ignored, unit);
}

bool MacLedger::SharedAdopt(const QVector<uint64_t> &held, const QString &port, bool &adopted, int unit)
{
    {
        const Local local(m_journalLocal);
        if (!Adopt(held, port, adopted, unit))
            return false;
    }
    QVector<uint64_t> known;
    QVector<uint64_t> leasedFree;
    if (adopted || !HeldHere(held, known, leasedFree) || known.size() == held.size())
        return adopted || known.size() == held.size();
    // Handed out before through the shared ledger, not this journal (by a
    // run without leases, or another process of the station): the shared
    // ledger decides, and the journal then holds them for the unit's settle.
    MacLedger *shared = SharedSide();
    if (!shared || !Answered(*shared, shared->Adopt(held, port, adopted, unit)))
        return false;
    if (!adopted)
        return true;
    const Local local(m_journalLocal);
    QVector<uint64_t> taken;
    QVector<LedgerEntry> ignored;
    return TakeGiven(held, {}, port, true, taken, ignored, unit);
}

bool MacLedger::SharedResolve(const QVector<uint64_t> &foundOnUnit, const QString &port, ResolveReport &report)
{
    MacLedger *shared = SharedSide();
    if (!shared || !Answered(*shared, shared->Resolve(foundOnUnit, port, report)))
        return false;
    // The same here: an address found on the unit is never handed out from
    // the lease, and this station's reservations at the port are uncertain.
    const Local local(m_journalLocal);
    ResolveReport mirrored;
    return Resolve(foundOnUnit, port, mirrored);
}

bool MacLedger::SharedTakeInRecorded(const QVector<uint64_t> &recorded, int &taken)
{
    taken = 0;
    MacLedger *shared = SharedSide();
    if (!shared || !Answered(*shared, shared->TakeInRecorded(recorded, taken)))
        return false;
    if (recorded.isEmpty())
        return true;
    // The shared ledger holds this station's leased addresses as handed
    // out and leaves them be; one the record file shows in a unit is
    // written here, and so reaches the shared ledger as written.
    return InWrite("cannot take in the record file's addresses", [&] {
        QSqlQuery &leased = Prepared("SELECT mac FROM macs WHERE mac >= ? AND mac <= ? AND status = 'released'"
                                     " AND lease IS NOT NULL ORDER BY mac");
        leased.bindValue(0, Mac(recorded.first()));
        leased.bindValue(1, Mac(recorded.last()));
        if (!Exec(leased, "cannot be read"))
            return false;
        QVector<uint64_t> inUnits;
        while (leased.next()) {
            const uint64_t mac = uint64_t(leased.value(0).toLongLong());
            if (std::binary_search(recorded.cbegin(), recorded.cend(), mac))
                inUnits << mac;
        }
        leased.finish();
        QSqlQuery &written = Prepared("UPDATE macs SET status = 'written', settled_at = ?, port = 'record file'"
                                      " WHERE mac = ? AND status = 'released'");
        const QString now = Now();
        for (const uint64_t mac : inUnits) {
            written.bindValue(0, now);
            written.bindValue(1, Mac(mac));
            if (!Exec(written, "cannot take in the record file's addresses"))
                return false;
        }
        taken += int(inUnits.size());
        return true;
    });
}

bool MacLedger::SharedImportFrom(MacLedger &source, ImportReport &report)
{
    MacLedger *shared = SharedSide();
    if (!shared || !Answered(*shared, shared->ImportFrom(source, report)))
        return false;
    // An address the other ledger had handed out is no longer this
    // lease's: it leaves the journal's free ones.
    QVector<JournalLease> leases;
    if (!OpenLeases(leases))
        return false;
    QVector<uint64_t> unused;
    for (const JournalLease &lease : leases)
        unused += lease.unused;
    QVector<LedgerEntry> entries;
    if (unused.isEmpty() || !Answered(*shared, shared->Lookup(unused, entries)))
        return unused.isEmpty();
    return InWrite("cannot take in the other ledger", [&] {
        QSqlQuery &drop = Prepared("DELETE FROM macs WHERE mac = ? AND status = 'released' AND lease IS NOT NULL");
        for (const LedgerEntry &entry : entries) {
            if (entry.status == MacStatus::Reserved)
                continue;
            drop.bindValue(0, Mac(entry.mac));
            if (!Exec(drop, "cannot take in the other ledger"))
                return false;
        }
        return true;
    });
}

bool MacLedger::AddLeased(qint64 lease, uint64_t first, uint64_t last, const QVector<uint64_t> &macs)
{
    if (macs.isEmpty())
        return true;
    return InWrite("cannot keep the lease", [&] {
        const QString now = Now();
        QSqlQuery &row = Prepared("INSERT INTO leases (lease, station, holder, first_mac, last_mac, taken_at,"
                                  " renewed_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (lease) DO NOTHING");
        int at = 0;
        for (const QVariant &value : {QVariant(lease), QVariant(m_station), QVariant(m_station), Mac(macs.first()),
                                      Mac(macs.last()), QVariant(now), QVariant(now)})
            row.bindValue(at++, value);
        if (!Exec(row, "cannot keep the lease"))
            return false;
        QSqlQuery &range = Prepared("INSERT INTO mac_ranges (first_mac, last_mac, low_water, applied_at, applied_by)"
                                    " VALUES (?, ?, ?, ?, ?) ON CONFLICT (first_mac, last_mac) DO NOTHING");
        at = 0;
        for (const QVariant &value : {Mac(first), Mac(last), Mac(macs.first()), QVariant(now), QVariant(m_station)})
            range.bindValue(at++, value);
        if (!Exec(range, "cannot keep the lease"))
            return false;
        // An address this journal holds as handed out already stays so.
        QSqlQuery &free = Prepared("INSERT INTO macs (mac, status, station, port, reservation, reserved_at,"
                                   " settled_at, unit, lease) VALUES (?, 'released', ?, '', 0, ?, ?, NULL, ?)"
                                   " ON CONFLICT (mac) DO UPDATE SET lease = excluded.lease, port = '', unit = NULL"
                                   " WHERE macs.status = 'released'");
        for (const uint64_t mac : macs) {
            at = 0;
            for (const QVariant &value : {Mac(mac), QVariant(m_station), QVariant(now), QVariant(now), QVariant(lease)})
                free.bindValue(at++, value);
            if (!Exec(free, "cannot keep the lease"))
                return false;
        }
        return LowerLowWater(macs.first());
    });
}

bool MacLedger::ReadOutbox(int limit, QVector<LedgerEntry> &entries, qint64 &upTo)
{
    entries.clear();
    upTo = 0;
    if (!Ensure())
        return false;
    QSqlQuery &last = Prepared("SELECT MAX(seq) FROM (SELECT seq FROM outbox ORDER BY seq LIMIT ?)");
    last.bindValue(0, limit);
    if (!Exec(last, "cannot be read") || !last.next()) {
        Close();
        return false;
    }
    upTo = last.value(0).isNull() ? 0 : last.value(0).toLongLong();
    last.finish();
    if (upTo == 0)
        return true;
    // An address settled twice is pushed once, as it is now.
    QSqlQuery &settled = Prepared(FUSEMARK_SELECT_ENTRIES(" WHERE mac IN (SELECT mac FROM outbox WHERE seq <= ?)"
                                                          " AND status IN ('written', 'uncertain') ORDER BY mac"));
    settled.bindValue(0, upTo);
    if (!Exec(settled, "cannot be read") || !ReadEntries(settled, entries)) {
        Close();
        return false;
    }
    return true;
}

bool MacLedger::ClearOutbox(qint64 upTo)
{
    if (upTo <= 0)
        return true;
    return InWrite("cannot be written", [&] {
        QSqlQuery &clear = Prepared("DELETE FROM outbox WHERE seq <= ?");
        clear.bindValue(0, upTo);
        return Exec(clear, "cannot be written");
    });
}

bool MacLedger::OpenLeases(QVector<JournalLease> &leases)
{
    leases.clear();
    if (!Ensure())
        return false;
    QSqlQuery &open = Prepared("SELECT lease, first_mac, last_mac FROM leases WHERE ended_at IS NULL ORDER BY lease");
    if (!Exec(open, "cannot be read")) {
        Close();
        return false;
    }
    while (open.next()) {
        JournalLease lease;
        lease.lease = open.value(0).toLongLong();
        lease.first = uint64_t(open.value(1).toLongLong());
        lease.last = uint64_t(open.value(2).toLongLong());
        leases << lease;
    }
    open.finish();
    QSqlQuery &unused = Prepared("SELECT mac FROM macs WHERE lease = ? AND status = 'released' ORDER BY mac");
    for (JournalLease &lease : leases) {
        unused.bindValue(0, lease.lease);
        if (!Exec(unused, "cannot be read")) {
            Close();
            return false;
        }
        while (unused.next())
            lease.unused << uint64_t(unused.value(0).toLongLong());
        unused.finish();
    }
    return true;
}

bool MacLedger::DropLease(qint64 lease)
{
    return InWrite("cannot end the lease", [&] {
        QSqlQuery &drop = Prepared("DELETE FROM macs WHERE lease = ? AND status = 'released'");
        drop.bindValue(0, lease);
        if (!Exec(drop, "cannot end the lease"))
            return false;
        QSqlQuery &end = Prepared("UPDATE leases SET ended_at = ? WHERE lease = ?");
        end.bindValue(0, Now());
        end.bindValue(1, lease);
        return Exec(end, "cannot end the lease");
    });
}

bool MacLedger::JournalRanges(QVector<std::pair<uint64_t, uint64_t>> &ranges)
{
    ranges.clear();
    if (!Ensure())
        return false;
    QSqlQuery &list = Prepared("SELECT first_mac, last_mac FROM mac_ranges ORDER BY first_mac, last_mac");
    if (!Exec(list, "cannot be read")) {
        Close();
        return false;
    }
    while (list.next())
        ranges.emplace_back(uint64_t(list.value(0).toLongLong()), uint64_t(list.value(1).toLongLong()));
    list.finish();
    return true;
}
