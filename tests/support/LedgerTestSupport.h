#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include "ledger/MacLedger.h"

// Every address's status in the ledger, in address order, as another
// connection reads it.
inline QStringList Statuses(const LedgerSpec &spec)
{
    MacLedger reader(spec, QStringLiteral("reader"));
    QVector<LedgerEntry> entries;
    if (!reader.List({}, entries))
        return {reader.Error()};
    QStringList statuses;
    for (const LedgerEntry &entry : entries)
        statuses << MacStatusName(entry.status);
    return statuses;
}
