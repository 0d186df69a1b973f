#pragma once

#include <QByteArray>
#include <QVector>

#include "ledger/MacLedger.h"

// The entries as CSV (RFC 4180, UTF-8, CR LF): a header line "mac,status,
// station,port,unit,reserved_at,settled_at", then one line per entry. A
// station or port name that a spreadsheet would take for a formula is
// written with a leading apostrophe.
QByteArray LedgerCsv(const QVector<LedgerEntry> &entries);
