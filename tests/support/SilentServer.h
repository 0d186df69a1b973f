#pragma once

#include <QString>

// A server on 127.0.0.1 that takes connections and never says a word, as a
// database server that hangs does: a client waits out its connect time-out.
// It counts the connections made to it.
class SilentServer
{
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;

    // False when no socket could be set up; Port() is 0 then.
    bool IsListening() const { return m_port != 0; }
    int Port() const { return m_port; }
    // A PostgreSQL ledger URI naming this server: user (and ":password")
    // before the "@", the query after the "?".
    QString LedgerUri(const QString &user, const QString &query) const;
    // Connections made so far. Each is taken and closed, which ends its
    // client's wait: ask once the clients have given up.
    int Connections();

private:
    int m_socket = -1;
    int m_port = 0;
    int m_connections = 0;
};
