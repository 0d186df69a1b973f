#include "ledger/LedgerSpec.h"

#include "mac/DataPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSysInfo>

namespace {

const QString kMask = QStringLiteral("***");

// libpq parameters a URI may carry. Secrets other than the password (an
// SSL key's pass phrase) are left out: they would have to be hidden too.
const QStringList kPassedOptions{
    QStringLiteral("sslmode"),        QStringLiteral("sslrootcert"),          QStringLiteral("sslcert"),
    QStringLiteral("sslkey"),         QStringLiteral("sslcrl"),               QStringLiteral("application_name"),
    QStringLiteral("connect_timeout"), QStringLiteral("target_session_attrs"), QStringLiteral("keepalives"),
    QStringLiteral("keepalives_idle"), QStringLiteral("keepalives_interval"),  QStringLiteral("keepalives_count"),
    QStringLiteral("tcp_user_timeout"),
};

// Qt hands option values to libpq unquoted, so a value must be one plain word.
bool PlainWord(const QString &value)
{
    static const QRegularExpression word(QStringLiteral("^[A-Za-z0-9_./:@+,=-]*$"));
    return word.match(value).hasMatch();
}

// Percent-decoding as libpq does it: a "%" must start two hex digits.
bool Decode(const QString &part, QString &decoded)
{
    const QByteArray bytes = part.toUtf8();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '%')
            continue;
        if (i + 2 >= bytes.size() || !isxdigit(uchar(bytes[i + 1])) || !isxdigit(uchar(bytes[i + 2])))
            return false;
    }
    decoded = QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
    return true;
}

QString Encode(const QString &text)
{
    return QString::fromLatin1(text.toUtf8().toPercentEncoding());
}

bool ParseUri(const QString &text, qsizetype schemeLength, LedgerSpec &spec, QString &error)
{
    spec.kind = LedgerSpec::Postgres;
    const QString rest = text.mid(schemeLength);
    const qsizetype queryAt = rest.indexOf(QLatin1Char('?'));
    QString main = queryAt < 0 ? rest : rest.left(queryAt);
    const QString query = queryAt < 0 ? QString() : rest.mid(queryAt + 1);

    // As libpq reads it: user information ends at the first "@" that comes
    // before any "/"; a "/" or "@" in a password must be percent-encoded.
    const qsizetype stop = main.indexOf(QRegularExpression(QStringLiteral("[@/]")));
    if (stop >= 0 && main.at(stop) == QLatin1Char('@')) {
        const QString userInfo = main.left(stop);
        main = main.mid(stop + 1);
        const qsizetype colon = userInfo.indexOf(QLatin1Char(':'));
        if (!Decode(colon < 0 ? userInfo : userInfo.left(colon), spec.user)
            || (colon >= 0 && !Decode(userInfo.mid(colon + 1), spec.password))) {
            error = QStringLiteral("the user name or password of the ledger URI has a bad %-escape");
            return false;
        }
    }

    const qsizetype slash = main.indexOf(QLatin1Char('/'));
    QString hostPort = slash < 0 ? main : main.left(slash);
    if (slash >= 0 && !Decode(main.mid(slash + 1), spec.database)) {
        error = QStringLiteral("the database name of the ledger URI has a bad %-escape");
        return false;
    }
    if (hostPort.contains(QLatin1Char(','))) {
        error = QStringLiteral("the ledger URI names several hosts; give one");
        return false;
    }
    QString portText;
    if (hostPort.startsWith(QLatin1Char('['))) {
        const qsizetype close = hostPort.indexOf(QLatin1Char(']'));
        if (close < 0) {
            error = QStringLiteral("the ledger URI's host has a \"[\" without its \"]\"");
            return false;
        }
        spec.host = hostPort.mid(1, close - 1);
        const QString after = hostPort.mid(close + 1);
        if (!after.isEmpty() && !after.startsWith(QLatin1Char(':'))) {
            error = QStringLiteral("the ledger URI has something after its host's \"]\"");
            return false;
        }
        portText = after.mid(1);
    } else {
        const qsizetype colon = hostPort.indexOf(QLatin1Char(':'));
        if (!Decode(colon < 0 ? hostPort : hostPort.left(colon), spec.host)) {
            error = QStringLiteral("the host of the ledger URI has a bad %-escape");
            return false;
        }
        if (colon >= 0)
            portText = hostPort.mid(colon + 1);
    }

    const auto setPort = [&](const QString &value) {
        bool ok = false;
        const int port = value.toInt(&ok);
        if (!ok || port < 1 || port > 65535) {
            error = QStringLiteral("the ledger URI's port must be a number from 1 to 65535, not \"%1\"").arg(value);
            return false;
        }
        spec.port = port;
        return true;
    };
    if (!portText.isEmpty() && !setPort(portText))
        return false;

    for (const QString &pair : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype equals = pair.indexOf(QLatin1Char('='));
        const QString key = pair.left(equals);
        QString value;
        if (equals < 0 || !Decode(pair.mid(equals + 1), value)) {
            error = QStringLiteral("the ledger URI's parameter \"%1\" wants the form key=value").arg(key);
            return false;
        }
        if (key == QLatin1String("password")) {
            spec.password = value;
        } else if (key == QLatin1String("user")) {
            spec.user = value;
        } else if (key == QLatin1String("dbname")) {
            spec.database = value;
        } else if (key == QLatin1String("host")) {
            spec.host = value;
        } else if (key == QLatin1String("port")) {
            if (!setPort(value))
                return false;
        } else if (!kPassedOptions.contains(key)) {
            error = QStringLiteral("the ledger URI's parameter \"%1\" is not one Fusemark passes on (%2)")
                        .arg(key, kPassedOptions.join(QStringLiteral(", ")));
            return false;
        } else if (!PlainWord(value)) {
            error = QStringLiteral("the ledger URI's parameter \"%1\" holds a blank, quote or \";\"").arg(key);
            return false;
        } else {
            spec.options << key + QLatin1Char('=') + value;
        }
    }
    return true;
}

} // namespace

QString LedgerSpec::Display() const
{
    if (kind == Sqlite)
        return QDir::toNativeSeparators(path);
    QString text = QStringLiteral("postgresql://");
    if (!user.isEmpty())
        text += Encode(user) + QLatin1Char('@');
    text += host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : Encode(host);
    if (port > 0)
        text += QLatin1Char(':') + QString::number(port);
    text += QLatin1Char('/') + Encode(database);
    if (!options.isEmpty())
        text += QLatin1Char('?') + options.join(QLatin1Char('&'));
    return text;
}

bool ParseLedgerSpec(const QString &text, LedgerSpec &spec, QString &error)
{
    spec = LedgerSpec();
    error.clear();
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        error = QStringLiteral("no ledger named: give a file path or a postgresql:// URI");
        return false;
    }
    for (const char *scheme : {"postgresql://", "postgres://"}) {
        if (trimmed.startsWith(QLatin1String(scheme), Qt::CaseInsensitive)) {
            if (ParseUri(trimmed, qsizetype(qstrlen(scheme)), spec, error))
                return true;
            spec = LedgerSpec();
            return false;
        }
    }
    static const QRegularExpression otherScheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    if (otherScheme.match(trimmed).hasMatch()) {
        error = QStringLiteral("a ledger is a file path or a postgresql:// URI, not \"%1\"")
                    .arg(trimmed.left(trimmed.indexOf(QLatin1Char(':')) + 3));
        return false;
    }
    QString path = text;
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
        path = QDir::homePath() + path.mid(1);
    spec.kind = LedgerSpec::Sqlite;
    spec.path = QFileInfo(path).absoluteFilePath();
    return true;
}

QString DefaultLedgerPath()
{
    // The same folder for the window and every command-line program, beside
    // the record file, so that a station keeps one ledger however it burns.
    const QString folder = UserDataFolder();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/mac-ledger.sqlite");
}

LedgerSpec DefaultLedgerSpec()
{
    // A data folder that cannot be made is told when the ledger is opened.
    LedgerSpec spec;
    spec.path = DefaultLedgerPath();
    return spec;
}

QString DefaultStationName()
{
    const QString host = QSysInfo::machineHostName();
    return host.isEmpty() ? QStringLiteral("station") : host;
}

QSqlDatabase AddLedgerConnection(const LedgerSpec &spec, const QString &connection)
{
    if (spec.kind == LedgerSpec::Sqlite) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(spec.path);
        return db;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
    // What the spec leaves out, libpq takes from its own defaults.
    if (!spec.host.isEmpty())
        db.setHostName(spec.host);
    if (spec.port > 0)
        db.setPort(spec.port);
    if (!spec.user.isEmpty())
        db.setUserName(spec.user);
    if (!spec.password.isEmpty())
        db.setPassword(spec.password);
    if (!spec.database.isEmpty())
        db.setDatabaseName(spec.database);
    return db;
}

QString ScrubSecret(QString text, const QString &secret)
{
    if (secret.isEmpty())
        return text;
    text.replace(secret, kMask);
    const QString encoded = Encode(secret);
    if (encoded != secret)
        text.replace(encoded, kMask);
    return text;
}
