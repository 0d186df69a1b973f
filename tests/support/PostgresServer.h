#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

// A throwaway PostgreSQL server for one test program: a cluster made by
// initdb in a temporary folder, listening on 127.0.0.1 at a free port, with
// one superuser that logs in by password. The server refuses to run as root,
// so a root test runs it as the postgres user (or nobody), and it ends with
// the test program even when that one is killed.
class PostgresServer
{
public:
    static const char *const kUser;
    static const char *const kPassword;

    PostgresServer() = default;
    ~PostgresServer(); // Stop()
    PostgresServer(const PostgresServer &) = delete;
    PostgresServer &operator=(const PostgresServer &) = delete;

    // The folder of initdb and postgres (the newest installed version), or an
    // empty text when PostgreSQL's server is not installed.
    static QString BinDir();

    // durable: every commit on the disk, as a real server has it; tests that
    // only need the semantics go faster without.
    bool Start(QString &error, bool durable = false);
    void Stop();
    // Starts a stopped server again on its own data and port.
    bool Resume(QString &error);
    bool IsRunning() const;
    int Port() const { return m_port; }

    // A new empty database on the server; false with error.
    bool CreateDatabase(const QString &name, QString &error);
    // Start and CreateDatabase for a station that has no password for the
    // server: PGPASSWORD unset and PGPASSFILE naming a file in folder that
    // is not there, so that the server's wish for one reaches the program.
    bool StartWithoutStationPassword(const QString &database, const QString &folder, QString &error);
    // "postgresql://user:password@127.0.0.1:port/database"; password may be
    // left out or replaced.
    QString Uri(const QString &database, const QString &password = QString::fromLatin1(kPassword)) const;

private:
    bool RunTool(const QString &tool, const QStringList &arguments, QString &error);
    bool Launch(QString &error);
    QStringList AsServerUser(const QStringList &command) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_server;
    int m_port = 0;
    unsigned m_uid = 0;
    unsigned m_gid = 0;
    bool m_asOtherUser = false;
    bool m_durable = false;
};
