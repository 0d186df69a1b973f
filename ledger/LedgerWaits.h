#pragma once

class QSettings;

// How long any wait on the MAC ledger may last before it gives up with the
// ledger and the cause named (see MacLedger), so that a station frozen
// inside its transaction, a server that stopped answering or a cut cable
// holds no line up for longer. Taken by every ledger as it opens.
struct LedgerWaits
{
    // PostgreSQL: a server that does not take the connection.
    int connectTimeoutS = 3;
    // A lock another station holds; asked for again while a frozen holder's
    // session may still be ended by the server (idleInTransactionTimeoutMs).
    int lockTimeoutMs = 5000;
    // Any one statement; past it (and a moment for the server's own answer)
    // this station no longer waits for a server that does not answer.
    int statementTimeoutMs = 15000;
    // The server ends the session of a station frozen inside its transaction
    // (stopped, asleep, cut off) after this, so that the others go on. A live
    // station's transaction lasts milliseconds.
    int idleInTransactionTimeoutMs = 10000;
    // Past this a connection whose server or network vanished fails (TCP
    // user time-out and keepalives).
    int networkTimeoutMs = 10000;
    // SQLite: another program's transaction on the same file.
    int busyTimeoutMs = 5000;
};

// The waits the settings hold under "ledger/" (connectTimeoutS, lockTimeoutMs,
// statementTimeoutMs, idleInTransactionTimeoutMs, networkTimeoutMs,
// busyTimeoutMs); a key that is missing, not a number or out of bounds keeps
// its default, so no setting can make a wait endless or too short to serve.
LedgerWaits ReadLedgerWaits(const QSettings &settings);

// The waits every ledger of this process takes from its next open on: the
// window and the command line set them from the settings as they start.
void SetLedgerWaits(const LedgerWaits &waits);
LedgerWaits CurrentLedgerWaits();
