#pragma once

#include <QString>
#include <QStringList>

class QSqlDatabase;

// Where the MAC ledger lives, as the operator names it: a file path for the
// embedded SQLite ledger of one station, or a libpq connection URI
// ("postgresql://user[:password]@host[:port]/dbname[?param=value&...]") for a
// ledger shared by a line of stations.
//
// The password, when the URI carries one, stays in this value and in memory
// only: Display() and every text made from a spec leave it out, so it never
// reaches a pane, a log, a message or the settings.
struct LedgerSpec
{
    enum Kind { Sqlite, Postgres };
    Kind kind = Sqlite;

    QString path; // Sqlite: the database file

    // Postgres: each may be empty, and libpq's defaults apply (PGHOST,
    // PGUSER, the local socket, the user's name as the database...).
    QString host;
    int port = -1; // -1: libpq's default
    QString user;
    QString password; // empty: libpq looks in PGPASSWORD and ~/.pgpass
    QString database;
    // libpq parameters from the URI's query, "key=value", already checked.
    QStringList options;

    // The file path, or the URI without its password.
    QString Display() const;
};

// Reads a ledger text as libpq reads a URI: "postgresql://" or "postgres://"
// starts one, percent-escapes are decoded in every part; anything else that
// does not look like a URI is a file path (made absolute against the current
// folder). A URI whose password holds "@", "/" or "?" as they are, rather
// than %40, %2F and %3F, does not parse. False with error when the text
// cannot name a ledger; error holds no part of the text.
bool ParseLedgerSpec(const QString &text, LedgerSpec &spec, QString &error);

// The embedded ledger a station uses when none is named: a file in the
// user's data folder (which XDG_DATA_HOME moves).
QString DefaultLedgerPath();
// The same as a spec, its folder made when missing: the program's own place,
// unlike a folder the operator names, which must exist so that a typing
// error does not start an empty ledger somewhere else.
LedgerSpec DefaultLedgerSpec();

// How the ledger names this station when the operator does not: the host name.
QString DefaultStationName();

// A connection named connection to the ledger spec names, not yet opened:
// Qt's driver for its kind (invalid when that driver is not installed), and
// the file, or the server, user, password and database. Connect options are
// the caller's.
QSqlDatabase AddLedgerConnection(const LedgerSpec &spec, const QString &connection);

// text, a reason the database driver gave, unless it holds secret (plain or
// percent-encoded): then a sentence that says it is not shown. The whole
// reason goes, not the secret alone: a mask over each appearance would show
// the letters around it, and so a short password.
QString UnlessItHolds(const QString &text, const QString &secret);
