#include "ledger/MacLedger.h"
#include "ledger/MacLedgerSql.h"

#include <QSqlQuery>
#include <QVariant>

#include <string>

namespace {

// Addresses read from each ledger per query: a million addresses are a few
// hundred round trips, and no more than this many are held at once.
constexpr int kImportBatch = 4096;
// Rows per INSERT: seven values each stay under the oldest SQLite's limit
// of 999 bound values, and a server is asked once per this many.
constexpr int kInsertRows = 64;

constexpr uint64_t kLastMac = 0xFFFFFFFFFFFFull;

// Unit numbers are the ledger's own: the other ledger's are moved above this
// one's so that addresses of two units never share one. Zero marks an
// address taken in from a record file, of no known unit, in both.
qint64 Unit(qint64 reservation, qint64 base)
{
    return reservation == 0 ? 0 : reservation + base;
}

const char *MultiRowInsert()
{
    static const std::string sql = [] {
        std::string text = "INSERT INTO macs (mac, status, station, port, reservation, reserved_at, settled_at) VALUES ";
        for (int i = 0; i < kInsertRows; ++i)
            text += i == 0 ? "(?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?)";
        return text;
    }();
    return sql.c_str();
}

void BindEntry(QSqlQuery &query, int row, const LedgerEntry &entry, qint64 base)
{
    const int at = row * 7;
    query.bindValue(at, Mac(entry.mac));
    query.bindValue(at + 1, MacStatusName(entry.status));
    query.bindValue(at + 2, entry.station);
    query.bindValue(at + 3, entry.port);
    query.bindValue(at + 4, Unit(entry.reservation, base));
    query.bindValue(at + 5, entry.reservedAt);
    // A reserved address has no settling time: NULL, as the ledger keeps it.
    query.bindValue(at + 6, entry.settledAt.isEmpty() ? QVariant() : QVariant(entry.settledAt));
}

} // namespace

bool MacLedger::ReadSpan(uint64_t from, uint64_t last, int limit, QVector<LedgerEntry> &entries)
{
    entries.clear();
    QSqlQuery &span = Prepared(FUSEMARK_SELECT_ENTRIES(" WHERE mac >= ? AND mac <= ? ORDER BY mac LIMIT ?"));
    span.bindValue(0, Mac(from));
    span.bindValue(1, Mac(last));
    span.bindValue(2, limit);
    return Exec(span, "cannot be read") && ReadEntries(span, entries);
}

bool MacLedger::InsertImported(const QVector<LedgerEntry> &entries, qint64 unitBase)
{
    QSqlQuery &many = Prepared(MultiRowInsert());
    QSqlQuery &one = Prepared("INSERT INTO macs (mac, status, station, port, reservation, reserved_at, settled_at)"
                              " VALUES (?, ?, ?, ?, ?, ?, ?)");
    qsizetype next = 0;
    for (; next + kInsertRows <= entries.size(); next += kInsertRows) {
        for (int row = 0; row < kInsertRows; ++row)
            BindEntry(many, row, entries[next + row], unitBase);
        if (!Exec(many, "cannot take in the addresses"))
            return false;
    }
    for (; next < entries.size(); ++next) {
        BindEntry(one, 0, entries[next], unitBase);
        if (!Exec(one, "cannot take in the addresses"))
            return false;
    }
    return true;
}

bool MacLedger::ImportRangesIn(MacLedger &source, qint64 &added)
{
    added = 0;
    // A handful of rows: a station applies a range once.
    QSqlQuery &theirs = source.Prepared("SELECT first_mac, last_mac, applied_at, applied_by FROM mac_ranges"
                                        " ORDER BY first_mac, last_mac");
    if (!source.Exec(theirs, "cannot be read")) {
        m_error = source.Error();
        return false;
    }
    struct Range
    {
        qint64 first, last;
        QString at, by;
    };
    QVector<Range> ranges;
    while (theirs.next())
        ranges.append({theirs.value(0).toLongLong(), theirs.value(1).toLongLong(), theirs.value(2).toString(),
                       theirs.value(3).toString()});
    theirs.finish();
    QSqlQuery &known = Prepared("SELECT 1 FROM mac_ranges WHERE first_mac = ? AND last_mac = ?");
    // The walk for free addresses starts at the range's first one: the other
    // ledger's mark of where its range is full says nothing of this one's
    // released addresses.
    QSqlQuery &insert = Prepared("INSERT INTO mac_ranges (first_mac, last_mac, low_water, applied_at, applied_by)"
                                 " VALUES (?, ?, ?, ?, ?)");
    for (const Range &range : ranges) {
        known.bindValue(0, range.first);
        known.bindValue(1, range.last);
        if (!Exec(known, "cannot be read"))
            return false;
        const bool there = known.next();
        known.finish();
        if (there)
            continue;
        insert.bindValue(0, range.first);
        insert.bindValue(1, range.last);
        insert.bindValue(2, range.first);
        insert.bindValue(3, range.at);
        insert.bindValue(4, range.by);
        if (!Exec(insert, "cannot take in the ranges"))
            return false;
        ++added;
    }
    return true;
}

bool MacLedger::ImportAddressesIn(MacLedger &source, ImportReport &report)
{
    // PostgreSQL: also past the numbers its sequence gave out, held by
    // reservations not yet committed.
    QSqlQuery &highest = m_spec.kind == LedgerSpec::Postgres
                             ? Prepared("SELECT GREATEST((SELECT COALESCE(MAX(reservation), 0) FROM macs),"
                                        " (SELECT last_value FROM macs_reservation_seq))")
                             : Prepared("SELECT COALESCE(MAX(reservation), 0) FROM macs");
    if (!Exec(highest, "cannot be read") || !highest.next())
        return false;
    const qint64 unitBase = highest.value(0).toLongLong();
    highest.finish();

    // The other ledger's unit numbers are its stations' count, not this
    // one's: an address taken in is of no known unit here.
    QSqlQuery &raise = Prepared("UPDATE macs SET status = ?, station = ?, port = ?, reservation = ?, reserved_at = ?,"
                                " settled_at = ?, unit = NULL WHERE mac = ?");
    QVector<LedgerEntry> theirs;
    QVector<LedgerEntry> ours;
    QVector<LedgerEntry> fresh;
    // Both ledgers are walked side by side in address order, a batch of each
    // at a time. A step covers the source's batch, or less when this
    // ledger holds more addresses in that span than one batch.
    uint64_t from = 0;
    while (from <= kLastMac) {
        if (!source.ReadSpan(from, kLastMac, kImportBatch, theirs)) {
            m_error = source.Error();
            return false;
        }
        if (theirs.isEmpty())
            break;
        uint64_t through = theirs.size() < kImportBatch ? kLastMac : theirs.constLast().mac;
        if (!ReadSpan(from, through, kImportBatch, ours))
            return false;
        if (ours.size() == kImportBatch)
            through = qMin(through, ours.constLast().mac);
        fresh.clear();
        auto mine = ours.cbegin();
        for (const LedgerEntry &entry : theirs) {
            if (entry.mac > through)
                break;
            while (mine != ours.cend() && mine->mac < entry.mac)
                ++mine;
            if (mine == ours.cend() || mine->mac != entry.mac) {
                fresh << entry;
                ++report.taken;
                continue;
            }
            if (Rank(entry.status) <= Rank(mine->status)) {
                ++report.kept;
                continue;
            }
            raise.bindValue(0, MacStatusName(entry.status));
            raise.bindValue(1, entry.station);
            raise.bindValue(2, entry.port);
            raise.bindValue(3, Unit(entry.reservation, unitBase));
            raise.bindValue(4, entry.reservedAt);
            raise.bindValue(5, entry.settledAt.isEmpty() ? QVariant() : QVariant(entry.settledAt));
            raise.bindValue(6, Mac(entry.mac));
            if (!Exec(raise, "cannot take in the addresses"))
                return false;
            ++report.taken;
        }
        if (!InsertImported(fresh, unitBase))
            return false;
        from = through + 1;
    }
    // PostgreSQL numbers the next reservations past those taken in.
    if (m_spec.kind != LedgerSpec::Postgres)
        return true;
    QSqlQuery &past = Prepared("SELECT setval('macs_reservation_seq', GREATEST((SELECT COALESCE(MAX(reservation), 0)"
                               " FROM macs), (SELECT last_value FROM macs_reservation_seq)))");
    if (!Exec(past, "cannot take in the addresses"))
        return false;
    past.finish();
    return true;
}
