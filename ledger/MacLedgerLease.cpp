#include "ledger/MacLedger.h"
#include "ledger/MacLedgerSql.h"

#include <QDateTime>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Leases on the shared ledger: a station's process holds a block of a
// range's addresses, so that its units take them from a journal of its own
// and the server is asked once per block rather than once per unit.

namespace {

// One statement over many addresses, in sizes of each power of two up to
// the largest, so that a block of any length is its full statements and
// at most one statement of each smaller size, each prepared once per
// connection. On a server every statement is a round trip of the network:
// a thousand addresses are a handful of statements. An SQLite file costs
// no round trip, and its statements keep their bound values under the
// oldest SQLite's limit of 999.
struct Batched
{
    std::vector<int> rows; // largest first
    std::vector<std::string> sql;

    // head, then row repeated (joined by sep), then tail.
    Batched(int largest, const char *head, const char *row, const char *sep, const char *tail)
    {
        for (int size = largest; size >= 1; size /= 2) {
            std::string text = head;
            for (int r = 0; r < size; ++r) {
                if (r > 0)
                    text += sep;
                text += row;
            }
            rows.push_back(size);
            sql.push_back(text + tail);
        }
    }

    // Runs run(sql, from, n) over [0, total) in pieces of the sizes above;
    // stops at the first that fails.
    template <typename Run>
    bool Over(qsizetype total, Run run) const
    {
        qsizetype from = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            while (total - from >= rows[i]) {
                if (!run(sql[i].c_str(), from, rows[i]))
                    return false;
                from += rows[i];
            }
        }
        return true;
    }
};

// How far an address is handed out, in SQL: written, then uncertain, then
// reserved, then released.
#define FUSEMARK_RANK(status)                                                                                          \
    "(CASE " status " WHEN 'written' THEN 3 WHEN 'uncertain' THEN 2 WHEN 'reserved' THEN 1 ELSE 0 END)"

// A leased address: reserved under the lease, at no port and of no unit,
// so that every station counts it as handed out. Only a released address
// is taken over; the key refuses one another station took meanwhile.
#define FUSEMARK_BATCHED(server, file, ...)                                                                       \
    static const Batched onServer(server, __VA_ARGS__);                                                                \
    static const Batched inFile(file, __VA_ARGS__);                                                                    \
    return postgres ? onServer : inFile

const Batched &LeaseRows(bool postgres)
{
    FUSEMARK_BATCHED(512, 128,
                                 "INSERT INTO macs (mac, status, station, port, reservation, reserved_at, settled_at,"
                                 " unit, lease) VALUES ",
                                 "(?, 'reserved', ?, '', 0, ?, NULL, NULL, ?)", ", ",
                                 " ON CONFLICT (mac) DO UPDATE SET status = 'reserved', station = excluded.station,"
                                 " port = '', reservation = 0, reserved_at = excluded.reserved_at, settled_at = NULL,"
                                 " unit = NULL, lease = excluded.lease WHERE macs.status = 'released'");
}

// An address a station settled from its journal: the further handed out of
// the two wins; at the same status the station's own entry is brought up to
// date (its port and unit), never another station's.
const Batched &SettledRows(bool postgres)
{
    FUSEMARK_BATCHED(
        512, 64, "INSERT INTO macs (mac, status, station, port, reservation, reserved_at, settled_at, unit) VALUES ",
        "(?, ?, ?, ?, ?, ?, ?, ?)", ", ",
        " ON CONFLICT (mac) DO UPDATE SET status = excluded.status, station = excluded.station, port = excluded.port,"
        " reservation = excluded.reservation, reserved_at = excluded.reserved_at, settled_at = excluded.settled_at,"
        " unit = excluded.unit WHERE " FUSEMARK_RANK("macs.status") " < " FUSEMARK_RANK("excluded.status")
        " OR (macs.status = excluded.status AND macs.station = excluded.station)");
}

// Addresses given back, as runs of consecutive ones: a lease's unused
// addresses are mostly one run at its end.
const Batched &UnusedRuns(bool postgres)
{
    FUSEMARK_BATCHED(64, 64,
                                 "UPDATE macs SET status = 'released', settled_at = ?, lease = NULL"
                                 " WHERE lease = ? AND status = 'reserved' AND (",
                                 "mac BETWEEN ? AND ?", " OR ", ")");
}

} // namespace

bool MacLedger::NextLease(qint64 &lease)
{
    QSqlQuery &next = m_spec.kind == LedgerSpec::Postgres ? Prepared("SELECT nextval('leases_lease_seq')")
                                                          : Prepared("SELECT COALESCE(MAX(lease), 0) + 1 FROM leases");
    if (!Exec(next, "cannot take a lease") || !next.next())
        return false;
    lease = next.value(0).toLongLong();
    next.finish();
    return true;
}

MacLedger::ReserveOutcome MacLedger::TakeLease(uint64_t first, uint64_t last, int count, const QString &holder,
                                               qint64 &lease, QVector<uint64_t> &macs)
{
    lease = 0;
    macs.clear();
    if (count <= 0)
        return ReserveOutcome::Reserved;
    bool usedUp = false;
    const bool done = InWrite("cannot take a lease", [&] {
        lease = 0;
        macs.clear();
        uint64_t lowWater = first;
        QVector<uint64_t> free;
        if (!RegisterRange(first, last, lowWater) || !FindFree(lowWater, last, count, free))
            return false;
        usedUp = free.size() < count;
        if (free.isEmpty())
            return true;
        qint64 number = 0;
        if (!NextLease(number))
            return false;
        const QString now = Now();
        const bool taken = LeaseRows(m_spec.kind == LedgerSpec::Postgres).Over(free.size(), [&](const char *sql, qsizetype from, int rows) {
            QSqlQuery &take = Prepared(sql);
            for (int r = 0; r < rows; ++r) {
                take.bindValue(r * 4, Mac(free[from + r]));
                take.bindValue(r * 4 + 1, m_station);
                take.bindValue(r * 4 + 2, now);
                take.bindValue(r * 4 + 3, number);
            }
            if (!Exec(take, "cannot take a lease"))
                return false;
            if (take.numRowsAffected() != rows) {
                m_retryable = true;
                return Fail("cannot take a lease", QStringLiteral("another station took its addresses first"));
            }
            return true;
        });
        if (!taken)
            return false;
        // Every address from the low water mark to the last one leased is
        // handed out now.
        QVector<uint64_t> after;
        if (!FindFree(free.constLast() + 1, last, 1, after))
            return false;
        QSqlQuery &raise = Prepared("UPDATE mac_ranges SET low_water = ? WHERE first_mac = ? AND last_mac = ?");
        raise.bindValue(0, Mac(after.isEmpty() ? last + 1 : after.constFirst()));
        raise.bindValue(1, Mac(first));
        raise.bindValue(2, Mac(last));
        if (!Exec(raise, "cannot take a lease"))
            return false;
        QSqlQuery &record = Prepared("INSERT INTO leases (lease, station, holder, first_mac, last_mac, taken_at,"
                                     " renewed_at, ended_at) VALUES (?, ?, ?, ?, ?, ?, ?, NULL)");
        record.bindValue(0, number);
        record.bindValue(1, m_station);
        record.bindValue(2, holder);
        record.bindValue(3, Mac(first));
        record.bindValue(4, Mac(last));
        record.bindValue(5, now);
        record.bindValue(6, now);
        if (!Exec(record, "cannot take a lease"))
            return false;
        lease = number;
        macs = free;
        return true;
    });
    if (!done) {
        lease = 0;
        macs.clear();
        return ReserveOutcome::Failed;
    }
    if (usedUp) {
        m_error = QStringLiteral("MAC ledger %1: fewer than %2 addresses are left in the range (%3 leased)")
                      .arg(m_spec.Display())
                      .arg(count)
                      .arg(macs.size());
        return ReserveOutcome::RangeUsedUp;
    }
    return ReserveOutcome::Reserved;
}

bool MacLedger::SettleLeased(const QVector<LedgerEntry> &entries)
{
    // One row per address, the furthest handed out, in address order (rows
    // locked in one order by every station); a released entry changes
    // nothing: its address stays held until its lease gives it back.
    std::map<uint64_t, const LedgerEntry *> furthest;
    for (const LedgerEntry &entry : entries) {
        if (entry.status == MacStatus::Released)
            continue;
        const LedgerEntry *&kept = furthest[entry.mac];
        if (!kept || Rank(entry.status) >= Rank(kept->status))
            kept = &entry;
    }
    if (furthest.empty())
        return true;
    QVector<const LedgerEntry *> rows;
    rows.reserve(qsizetype(furthest.size()));
    for (const auto &[mac, entry] : furthest)
        rows << entry;
    return InWrite("cannot settle leased addresses", [&] {
        return SettledRows(m_spec.kind == LedgerSpec::Postgres).Over(rows.size(), [&](const char *sql, qsizetype from, int count) {
            QSqlQuery &settle = Prepared(sql);
            for (int r = 0; r < count; ++r) {
                const LedgerEntry &entry = *rows[from + r];
                const int at = r * 8;
                settle.bindValue(at, Mac(entry.mac));
                settle.bindValue(at + 1, MacStatusName(entry.status));
                settle.bindValue(at + 2, entry.station);
                settle.bindValue(at + 3, entry.port);
                settle.bindValue(at + 4, entry.reservation);
                settle.bindValue(at + 5, entry.reservedAt);
                settle.bindValue(at + 6, entry.settledAt.isEmpty() ? QVariant() : QVariant(entry.settledAt));
                settle.bindValue(at + 7, entry.unit > 0 ? QVariant(entry.unit) : QVariant(QMetaType(QMetaType::Int)));
            }
            return Exec(settle, "cannot settle leased addresses");
        });
    });
}

bool MacLedger::EndLease(qint64 lease, const QVector<uint64_t> &unused)
{
    QVector<uint64_t> back = unused;
    std::sort(back.begin(), back.end());
    QVector<std::pair<uint64_t, uint64_t>> runs;
    for (const uint64_t mac : back) {
        if (!runs.isEmpty() && mac <= runs.constLast().second + 1)
            runs.last().second = std::max(runs.constLast().second, mac);
        else
            runs.append({mac, mac});
    }
    return InWrite("cannot end the lease", [&] {
        const QString now = Now();
        qint64 released = 0;
        const bool given = UnusedRuns(m_spec.kind == LedgerSpec::Postgres).Over(runs.size(), [&](const char *sql, qsizetype from, int count) {
            QSqlQuery &give = Prepared(sql);
            give.bindValue(0, now);
            give.bindValue(1, lease);
            for (int r = 0; r < count; ++r) {
                give.bindValue(2 + 2 * r, Mac(runs[from + r].first));
                give.bindValue(3 + 2 * r, Mac(runs[from + r].second));
            }
            if (!Exec(give, "cannot end the lease"))
                return false;
            released += give.numRowsAffected();
            return true;
        });
        if (!given)
            return false;
        // Every range holding one of them hands out again from the lowest
        // (a mark lower than need be costs a walk, never an address).
        if (released > 0) {
            QSqlQuery &lower = Prepared(
                "UPDATE mac_ranges SET low_water = CASE WHEN first_mac > ? THEN first_mac ELSE ? END"
                " WHERE first_mac <= ? AND last_mac >= ? AND low_water > CASE WHEN first_mac > ? THEN first_mac ELSE ? END");
            const QVariant lowest = Mac(back.constFirst());
            lower.bindValue(0, lowest);
            lower.bindValue(1, lowest);
            lower.bindValue(2, Mac(back.constLast()));
            lower.bindValue(3, lowest);
            lower.bindValue(4, lowest);
            lower.bindValue(5, lowest);
            if (!Exec(lower, "cannot end the lease"))
                return false;
        }
        QSqlQuery &end = Prepared("UPDATE leases SET ended_at = ? WHERE lease = ? AND ended_at IS NULL");
        end.bindValue(0, now);
        end.bindValue(1, lease);
        return Exec(end, "cannot end the lease");
    });
}

bool MacLedger::RenewLease(qint64 lease, bool &held)
{
    held = false;
    return InWrite("cannot renew the lease", [&] {
        QSqlQuery &renew = Prepared("UPDATE leases SET renewed_at = ? WHERE lease = ? AND ended_at IS NULL");
        renew.bindValue(0, Now());
        renew.bindValue(1, lease);
        if (!Exec(renew, "cannot renew the lease"))
            return false;
        held = renew.numRowsAffected() == 1;
        return true;
    });
}

bool MacLedger::Leases(QVector<LeaseInfo> &leases)
{
    leases.clear();
    if (!Ensure())
        return false;
    // A ledger older than leases, only read, holds none.
    if (!m_leaseTables)
        return true;
    QSqlQuery &open = Prepared(
        "SELECT l.lease, l.station, l.holder, l.first_mac, l.last_mac, l.taken_at, l.renewed_at,"
        " (SELECT COUNT(*) FROM macs m WHERE m.lease = l.lease AND m.status = 'reserved')"
        " FROM leases l WHERE l.ended_at IS NULL ORDER BY l.lease");
    if (!Exec(open, "cannot be read")) {
        Close();
        return false;
    }
    while (open.next()) {
        LeaseInfo info;
        info.lease = open.value(0).toLongLong();
        info.station = open.value(1).toString();
        info.holder = open.value(2).toString();
        info.first = uint64_t(open.value(3).toLongLong());
        info.last = uint64_t(open.value(4).toLongLong());
        info.takenAt = open.value(5).toString();
        info.renewedAt = open.value(6).toString();
        info.held = open.value(7).toLongLong();
        leases << info;
    }
    open.finish();
    return true;
}

bool MacLedger::ReleaseLeases(const QString &station, int &leases, qint64 &uncertain)
{
    leases = 0;
    uncertain = 0;
    return InWrite("cannot release the leases", [&] {
        const QString now = Now();
        // The ledger cannot know which of them the station burnt: none is
        // handed out again, and a unit read settles those it holds.
        QSqlQuery &doubt = Prepared("UPDATE macs SET status = 'uncertain', settled_at = ? WHERE status = 'reserved'"
                                    " AND lease IN (SELECT lease FROM leases WHERE station = ? AND ended_at IS NULL)");
        doubt.bindValue(0, now);
        doubt.bindValue(1, station);
        if (!Exec(doubt, "cannot release the leases"))
            return false;
        uncertain = doubt.numRowsAffected();
        QSqlQuery &end = Prepared("UPDATE leases SET ended_at = ? WHERE station = ? AND ended_at IS NULL");
        end.bindValue(0, now);
        end.bindValue(1, station);
        if (!Exec(end, "cannot release the leases"))
            return false;
        leases = end.numRowsAffected();
        return true;
    });
}
