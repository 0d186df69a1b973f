#pragma once

// The statement that reads whole ledger entries (see MacLedger::ReadEntries),
// with where appended, for a MacLedger member: an older ledger read as it
// is has no unit column, and its entries read as of no known unit. Both
// forms are literals, so each keeps a prepared statement of its own.
#define FUSEMARK_SELECT_ENTRIES(where)                                                                                 \
    (m_unitColumn ? "SELECT mac, status, station, port, reservation, reserved_at, settled_at, unit FROM macs" where    \
                  : "SELECT mac, status, station, port, reservation, reserved_at, settled_at, NULL FROM macs" where)
