#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include "ledger/MacLedger.h"

// An address as every report writes it: "aa:bb:cc:dd:ee:ff".
QString LedgerMacText(uint64_t mac);

// The entries as CSV (RFC 4180, UTF-8, CR LF): a header line "mac,status,
// station,port,unit,reserved_at,settled_at", then one line per entry. A
// station or port name that a spreadsheet would take for a formula is
// written with a leading apostrophe.
QByteArray LedgerCsv(const QVector<LedgerEntry> &entries);
// The same a line at a time, for a ledger too large to hold: the header,
// then one entry's line, each with its CR LF.
QByteArray LedgerCsvHeader();
QByteArray LedgerCsvLine(const LedgerEntry &entry);

// The units' history as CSV, a line at a time as the entries: the header
// "id,identity,station,port,unit,operator,job,at,verdict,reason,macs,values,
// written_sha256,read_sha256", then one record's line (macs and values each
// separated by spaces, values as ROW=0x...).
QByteArray UnitHistoryCsvHeader();
QByteArray UnitHistoryCsvLine(const UnitHistory &record);

// One entry as a compact JSON object (UTF-8) with the keys mac, port,
// reserved_at, settled_at, station, status and unit (null where the unit is
// not known), as QJsonDocument writes it; every control character is
// escaped, so none reaches a terminal from a name.
QByteArray LedgerJsonEntry(const LedgerEntry &entry);
// A JSON string with its quotes, escaped likewise.
QByteArray JsonString(const QString &text);

// A name as a terminal may show it: each control character (C0, DEL, C1) as
// \xHH, each other invisible one (format characters, line and paragraph
// separators, a lone surrogate) as \u{HHHH}, and a backslash as \\, so that
// no name can move the cursor, recolour the screen or pass for another.
QString VisibleText(const QString &text);
