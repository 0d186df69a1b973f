#pragma once

#include <QDateTime>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <initializer_list>

#include "ledger/MacLedger.h"
#include "production/PerUnitValues.h"

// What the ledger's statements share, for its members' files alone.

// An address as the tables keep it (BIGINT: every MAC fits below 2^48).
inline QVariant Mac(uint64_t mac)
{
    return QVariant(qint64(mac));
}

// Binds values to a prepared statement's places, in order.
inline void Bind(QSqlQuery &query, std::initializer_list<QVariant> values)
{
    int position = 0;
    for (const QVariant &value : values)
        query.bindValue(position++, value);
}

// A time as the tables keep it: ISO 8601, UTC.
inline QString Now()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// How far an address is handed out: the higher, the surer that a unit
// holds it (written, then uncertain, then reserved, then released).
inline int Rank(MacStatus status)
{
    switch (status) {
    case MacStatus::Released: return 0;
    case MacStatus::Reserved: return 1;
    case MacStatus::Uncertain: return 2;
    case MacStatus::Written: return 3;
    }
    return 3;
}

// The statement that reads whole ledger entries (see MacLedger::ReadEntries),
// with where appended, for a MacLedger member: an older ledger read as it
// is has no unit column, and its entries read as of no known unit. Both
// forms are literals, so each keeps a prepared statement of its own.
#define FUSEMARK_SELECT_ENTRIES(where)                                                                                 \
    (m_unitColumn ? "SELECT mac, status, station, port, reservation, reserved_at, settled_at, unit FROM macs" where    \
                  : "SELECT mac, status, station, port, reservation, reserved_at, settled_at, NULL FROM macs" where)
