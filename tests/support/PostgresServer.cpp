#include "PostgresServer.h"

#include <QCollator>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

const char *const PostgresServer::kUser = "fusemark";
const char *const PostgresServer::kPassword = "line-secret-7";

namespace {

// A port nobody listens on now; the server may still lose it to another
// program before it binds, so starting is tried on a few.
int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

} // namespace

PostgresServer::~PostgresServer()
{
    Stop();
}

QString PostgresServer::BinDir()
{
    QStringList versions = QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCollator numeric;
    numeric.setNumericMode(true);
    std::sort(versions.begin(), versions.end(), numeric);
    for (auto it = versions.crbegin(); it != versions.crend(); ++it) {
        const QString bin = QStringLiteral("/usr/lib/postgresql/%1/bin").arg(*it);
        if (QFile::exists(bin + QStringLiteral("/initdb")) && QFile::exists(bin + QStringLiteral("/postgres")))
            return bin;
    }
    return QString();
}

QStringList PostgresServer::AsServerUser(const QStringList &command) const
{
    // setpriv changes the user in place and then asks for the signal, which
    // a change of user would otherwise clear: the server ends with the test.
    QStringList line{QStringLiteral("setpriv")};
    if (m_asOtherUser)
        line << QStringLiteral("--reuid=%1").arg(m_uid) << QStringLiteral("--regid=%1").arg(m_gid)
             << QStringLiteral("--clear-groups");
    line << QStringLiteral("--pdeathsig=TERM") << QStringLiteral("--");
    return line + command;
}

bool PostgresServer::RunTool(const QString &tool, const QStringList &arguments, QString &error)
{
    const QStringList line = AsServerUser(QStringList{BinDir() + QLatin1Char('/') + tool} + arguments);
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(m_dir->path());
    process.start(line.first(), line.mid(1));
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        error = QStringLiteral("%1 failed: %2").arg(tool, QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

bool PostgresServer::Start(QString &error, bool durable)
{
    const QString bin = BinDir();
    if (bin.isEmpty()) {
        error = QStringLiteral("PostgreSQL's server is not installed (no /usr/lib/postgresql/*/bin/postgres)");
        return false;
    }
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/fusemark-pg-XXXXXX"));
    if (!m_dir->isValid()) {
        error = QStringLiteral("no temporary folder: ") + m_dir->errorString();
        return false;
    }
    m_asOtherUser = ::geteuid() == 0;
    if (m_asOtherUser) {
        const passwd *user = ::getpwnam("postgres");
        if (!user)
            user = ::getpwnam("nobody");
        if (!user) {
            error = QStringLiteral("running as root and neither a postgres nor a nobody user to run the server as");
            return false;
        }
        m_uid = user->pw_uid;
        m_gid = user->pw_gid;
    }
    const QString passwordFile = m_dir->filePath(QStringLiteral("password"));
    {
        QFile file(passwordFile);
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(kPassword) + '\n') < 0) {
            error = QStringLiteral("cannot write %1").arg(passwordFile);
            return false;
        }
    }
    if (m_asOtherUser
        && (::chown(QFile::encodeName(m_dir->path()).constData(), m_uid, m_gid) != 0
            || ::chown(QFile::encodeName(passwordFile).constData(), m_uid, m_gid) != 0)) {
        error = QStringLiteral("cannot hand %1 to the server's user").arg(m_dir->path());
        return false;
    }
    const QString data = m_dir->filePath(QStringLiteral("data"));
    if (!RunTool(QStringLiteral("initdb"),
                 {QStringLiteral("-D"), data, QStringLiteral("-U"), QString::fromLatin1(kUser),
                  QStringLiteral("--pwfile=") + passwordFile, QStringLiteral("--auth=scram-sha-256"),
                  QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--no-locale"), QStringLiteral("-N"),
                  QStringLiteral("--no-instructions")},
                 error))
        return false;

    m_durable = durable;
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = FreePort();
        if (Launch(error))
            return true;
    }
    return false;
}

bool PostgresServer::Resume(QString &error)
{
    return Launch(error);
}

bool PostgresServer::Launch(QString &error)
{
    const QString bin = BinDir();
    QStringList options{QStringLiteral("-D"), m_dir->filePath(QStringLiteral("data")),
                        QStringLiteral("-p"), QString::number(m_port),
                        QStringLiteral("-k"), m_dir->path(),
                        QStringLiteral("-c"), QStringLiteral("listen_addresses=127.0.0.1"),
                        QStringLiteral("-c"), QStringLiteral("max_connections=60")};
    if (!m_durable)
        options << QStringLiteral("-c") << QStringLiteral("fsync=off") << QStringLiteral("-c")
                << QStringLiteral("synchronous_commit=off");
    const QStringList line = AsServerUser(QStringList{bin + QStringLiteral("/postgres")} + options);
    m_server.setProcessChannelMode(QProcess::MergedChannels);
    m_server.setStandardOutputFile(m_dir->filePath(QStringLiteral("server.log")), QIODevice::Append);
    m_server.setWorkingDirectory(m_dir->path());
    m_server.start(line.first(), line.mid(1));
    if (!m_server.waitForStarted(10000)) {
        error = QStringLiteral("the server did not start: ") + m_server.errorString();
        return false;
    }
    QElapsedTimer waited;
    waited.start();
    while (m_server.state() == QProcess::Running && waited.elapsed() < 30000) {
        QProcess ready;
        ready.start(bin + QStringLiteral("/pg_isready"),
                    {QStringLiteral("-q"), QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                     QString::number(m_port)});
        if (ready.waitForFinished(5000) && ready.exitCode() == 0)
            return true;
        QThread::msleep(50);
    }
    Stop();
    QFile log(m_dir->filePath(QStringLiteral("server.log")));
    error = QStringLiteral("the server did not come up: ");
    if (log.open(QIODevice::ReadOnly))
        error += QString::fromLocal8Bit(log.readAll().right(2000));
    return false;
}

bool PostgresServer::IsRunning() const
{
    return m_server.state() == QProcess::Running;
}

void PostgresServer::Stop()
{
    if (m_server.state() == QProcess::NotRunning)
        return;
    // A fast shutdown: clients still connected are let go.
    ::kill(pid_t(m_server.processId()), SIGINT);
    if (!m_server.waitForFinished(15000)) {
        m_server.kill();
        m_server.waitForFinished(5000);
    }
}

QString PostgresServer::Uri(const QString &database, const QString &password) const
{
    const QString credentials =
        password.isEmpty() ? QString::fromLatin1(kUser) : QString::fromLatin1(kUser) + QLatin1Char(':') + password;
    return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3").arg(credentials).arg(m_port).arg(database);
}

bool PostgresServer::CreateDatabase(const QString &name, QString &error)
{
    const QString connection = QStringLiteral("postgres-admin-") + name;
    bool created = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(m_port);
        db.setUserName(QString::fromLatin1(kUser));
        db.setPassword(QString::fromLatin1(kPassword));
        db.setDatabaseName(QStringLiteral("postgres"));
        if (!db.open()) {
            error = db.lastError().text();
        } else {
            QSqlQuery query(db);
            // The name comes from the test itself; quoting keeps it one identifier.
            created = query.exec(QStringLiteral("CREATE DATABASE \"%1\"").arg(QString(name).remove(QLatin1Char('"'))));
            if (!created)
                error = query.lastError().text();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return created;
}

bool PostgresServer::StartWithoutStationPassword(const QString &database, const QString &folder, QString &error)
{
    if (!Start(error) || !CreateDatabase(database, error))
        return false;
    qputenv("PGPASSFILE", QFile::encodeName(QDir(folder).filePath(QStringLiteral("no-pgpass"))));
    qunsetenv("PGPASSWORD");
    return true;
}
