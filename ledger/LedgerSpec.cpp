#include "ledger/LedgerSpec.h"

#include "mac/DataPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSysInfo>

namespace {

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

QString Encode(const QString &text, const QByteArray &keep = {})
{
    return QString::fromLatin1(text.toUtf8().toPercentEncoding(keep));
}

// The one answer to a URI whose parts cannot be told apart: a password's
// "@", "/" or "?" written as it is leaves no way to know where the password
// ends, and any part echoed back might be half of it.
const QString kDoesNotParse = QStringLiteral(
    "the ledger URI does not parse: write @ as %40, / as %2F and ? as %3F in a password");

bool ParseUri(const QString &text, qsizetype schemeLength, LedgerSpec &spec, QString &error)
{
    spec.kind = LedgerSpec::Postgres;
    QString rest = text.mid(schemeLength);

    // As libpq reads it: user information ends at the first "@" that comes
    // before any "/". libpq would also take a "?" there as part of the
    // password; it is refused, as is any later "@", because a reader that
    // split the text elsewhere would show half of the password as a host,
    // a port or a database.
    const qsizetype stop = rest.indexOf(QRegularExpression(QStringLiteral("[@/]")));
    if (stop >= 0 && rest.at(stop) == QLatin1Char('@')) {
        const QString userInfo = rest.left(stop);
        rest = rest.mid(stop + 1);
        if (userInfo.contains(QLatin1Char('?'))) {
            error = kDoesNotParse;
            return false;
        }
        const qsizetype colon = userInfo.indexOf(QLatin1Char(':'));
        if (!Decode(colon < 0 ? userInfo : userInfo.left(colon), spec.user)
            || (colon >= 0 && !Decode(userInfo.mid(colon + 1), spec.password))) {
            error = QStringLiteral("the ledger URI does not parse: its user name or password has a %-escape "
                                   "without two hex digits (write % as %25)");
            return false;
        }
    }
    if (rest.contains(QLatin1Char('@'))) {
        error = kDoesNotParse;
        return false;
    }

    // The host ends at ":", "/", "?" or ",", the port at "/", "?" or ",",
    // the database at "?".
    qsizetype at = 0;
    const auto upTo = [&](const char *ends) {
        const qsizetype from = at;
        while (at < rest.size() && !QLatin1String(ends).contains(rest.at(at)))
            ++at;
        return rest.mid(from, at - from);
    };
    if (rest.startsWith(QLatin1Char('['))) {
        const qsizetype close = rest.indexOf(QLatin1Char(']'));
        if (close < 0) {
            error = QStringLiteral("the ledger URI does not parse: its host has a \"[\" without its \"]\"");
            return false;
        }
        if (!Decode(rest.mid(1, close - 1), spec.host)) {
            error = QStringLiteral("the ledger URI does not parse: its host has a %-escape without two hex digits");
            return false;
        }
        at = close + 1;
        if (at < rest.size() && !QStringLiteral(":/?,").contains(rest.at(at))) {
            error = QStringLiteral("the ledger URI does not parse: something follows its host's \"]\"");
            return false;
        }
    } else if (!Decode(upTo(":/?,"), spec.host)) {
        error = QStringLiteral("the ledger URI does not parse: its host has a %-escape without two hex digits");
        return false;
    }
    QString portText;
    if (at < rest.size() && rest.at(at) == QLatin1Char(':')) {
        ++at;
        portText = upTo("/?,");
    }
    if (at < rest.size() && rest.at(at) == QLatin1Char(',')) {
        error = QStringLiteral("the ledger URI names several hosts; give one");
        return false;
    }

    // Never echoed: a password put where the port goes would be shown.
    const auto setPort = [&](const QString &value) {
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
        const int port = digits.match(value).hasMatch() ? value.toInt() : 0;
        if (port < 1 || port > 65535) {
            error = QStringLiteral("the ledger URI's port must be a number from 1 to 65535");
            return false;
        }
        spec.port = port;
        return true;
    };
    if (!portText.isEmpty() && !setPort(portText))
        return false;

    if (at < rest.size() && rest.at(at) == QLatin1Char('/')) {
        ++at;
        if (!Decode(upTo("?"), spec.database)) {
            error = QStringLiteral("the ledger URI does not parse: its database name has a %-escape without two "
                                   "hex digits");
            return false;
        }
    }
    const QString query = at < rest.size() ? rest.mid(at + 1) : QString();

    // A parameter's key is not echoed either: a password holding "&" splits
    // into a key of its own.
    for (const QString &pair : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype equals = pair.indexOf(QLatin1Char('='));
        const QString key = pair.left(equals);
        QString value;
        if (equals < 0 || !Decode(pair.mid(equals + 1), value)) {
            error = QStringLiteral("the ledger URI does not parse: a parameter after \"?\" is not key=value (write "
                                   "& as %26 and % as %25 in a value)");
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
            error = QStringLiteral("the ledger URI has a parameter that Fusemark does not pass on; it takes user, "
                                   "password, host, port, dbname, %1")
                        .arg(kPassedOptions.join(QStringLiteral(", ")));
            return false;
        } else if (!PlainWord(value)) {
            error = QStringLiteral("the ledger URI's parameter %1 holds a blank, quote or \";\"").arg(key);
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
    // Made from the parts, each encoded again, never from the text given:
    // it reads back as the same ledger and holds no password.
    QString text = QStringLiteral("postgresql://");
    if (!user.isEmpty())
        text += Encode(user) + QLatin1Char('@');
    text += host.contains(QLatin1Char(':')) ? QLatin1Char('[') + Encode(host, ":") + QLatin1Char(']') : Encode(host);
    if (port > 0)
        text += QLatin1Char(':') + QString::number(port);
    text += QLatin1Char('/') + Encode(database);
    QStringList parameters;
    for (const QString &option : options) {
        const qsizetype equals = option.indexOf(QLatin1Char('='));
        parameters << option.left(equals) + QLatin1Char('=') + Encode(option.mid(equals + 1), "/:,=+");
    }
    if (!parameters.isEmpty())
        text += QLatin1Char('?') + parameters.join(QLatin1Char('&'));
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
    // libpq knows its schemes in small letters only.
    for (const char *scheme : {"postgresql://", "postgres://"}) {
        if (trimmed.startsWith(QLatin1String(scheme))) {
            if (ParseUri(trimmed, qsizetype(qstrlen(scheme)), spec, error))
                return true;
            spec = LedgerSpec();
            return false;
        }
    }
    // Taken as a file, any of these would be shown, kept and put in
    // messages as it was typed, password and all.
    static const QRegularExpression otherScheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    static const QRegularExpression userAtHost(QStringLiteral("^[^/]*:[^/]*@"));
    if (otherScheme.match(trimmed).hasMatch() && !QFileInfo::exists(trimmed)) {
        error = QStringLiteral("a ledger is a file path or a URI that starts postgresql:// or postgres:// (in small "
                               "letters); this is neither");
        return false;
    }
    if (userAtHost.match(trimmed).hasMatch() && !QFileInfo::exists(trimmed)) {
        error = QStringLiteral("a ledger is a file path or a URI that starts postgresql:// or postgres://; this "
                               "looks like a URI without its postgresql://");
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
    // Where it is, or is to be, so that a folder that cannot be made is told
    // by name.
    const QString folder = UserDataFolderPath();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/mac-ledger.sqlite");
}

LedgerSpec DefaultLedgerSpec()
{
    // A data folder that cannot be made is told when the ledger is opened.
    UserDataFolder();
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

QString UnlessItHolds(const QString &text, const QString &secret)
{
    if (secret.isEmpty() || (!text.contains(secret) && !text.contains(Encode(secret))))
        return text;
    return QStringLiteral("the reason the database gave is not shown, as it holds the password");
}
