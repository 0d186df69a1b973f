#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>

// Ledger URIs as an operator mistypes them or an attacker writes them, for
// every place that takes one (the ledger's own parser, the command line, the
// window's MAC Ledger dialog and its settings). Each carries a secret that
// must never come out again, whole or in part.

struct HostileLedgerUri
{
    const char *name;
    QString text;
    QString secret;
    bool parses; // names a ledger (on a socket folder that does not exist)
};

// A socket folder that is not there: libpq fails at once, with no server.
#define FUSEMARK_NO_SERVER "%2Fnonexistent-fusemark-socket"

inline QVector<HostileLedgerUri> HostileLedgerUris()
{
    const QString at = QStringLiteral("@" FUSEMARK_NO_SERVER "/macs");
    return {
        {"@ in the password", "postgresql://line:Zq7Wkvq9@Mx4Jvz8" + at, "Zq7Wkvq9@Mx4Jvz8", false},
        {"/ in the password", "postgresql://line:Zq7Wkvq9/Mx4Jvz8" + at, "Zq7Wkvq9/Mx4Jvz8", false},
        {"? in the password", "postgresql://line:Zq7Wkvq9?Mx4Jvz8" + at, "Zq7Wkvq9?Mx4Jvz8", false},
        {"@ in the password, short scheme", "postgres://line:Zq7Wkvq9@Mx4Jvz8" + at, "Zq7Wkvq9@Mx4Jvz8", false},
        {"password where the port goes", "postgresql://line:Zq7Wkvq9/macs", "Zq7Wkvq9", false},
        {"bad escape in the password", "postgresql://line:Zq7Wkvq9%zzMx4Jvz8" + at, "Zq7Wkvq9%zzMx4Jvz8", false},
        {"password parameter split by &",
         "postgresql://line@" FUSEMARK_NO_SERVER "/macs?password=Zq7Wkvq9&Mx4Jvz8", "Zq7Wkvq9&Mx4Jvz8", false},
        {"secret in a parameter not passed on", "postgresql://line@" FUSEMARK_NO_SERVER "/macs?sslpassword=Zq7Wkvq9",
         "Zq7Wkvq9", false},
        {"junk after an IPv6 host", "postgresql://line@[::1]Zq7Wkvq9/macs", "Zq7Wkvq9", false},
        {"no scheme", "line:Zq7Wkvq9" + at, "Zq7Wkvq9", false},
        {"one slash after the scheme", "postgresql:/line:Zq7Wkvq9" + at, "Zq7Wkvq9", false},
        {"scheme in capitals", "POSTGRESQL://line:Zq7Wkvq9" + at, "Zq7Wkvq9", false},
        {"another scheme", "mysql://line:Zq7Wkvq9@db.example/macs", "Zq7Wkvq9", false},
        {"# and : in the password", "postgresql://line:Zq7Wkvq9#Mx4:Jvz8" + at, "Zq7Wkvq9#Mx4:Jvz8", true},
        {"escaped @, / and ? in the password", "postgresql://line:Zq7Wkvq9%40Mx4%2FJv%3Fz8" + at,
         "Zq7Wkvq9@Mx4/Jv?z8", true},
        {"line feed in the password", "postgresql://line:Zq7Wk%0Avq9" + at, "Zq7Wk\nvq9", true},
        {"password as a parameter", "postgresql://line@" FUSEMARK_NO_SERVER "/macs?password=Zq7Wkvq9", "Zq7Wkvq9",
         true},
        {"one-letter password", "postgresql://line:p" + at, "p", true},
    };
}

// Where text shows secret or any part of it: the secret, its
// percent-encoded form, or any four characters of it in a row. A secret
// shorter than that could be any letter of a message; there the URI's user
// part and a mask over it ("p***ssword") are looked for instead. Empty when
// text shows none of it.
inline QString ShownPartOf(const QString &text, const QString &secret)
{
    QStringList parts{secret, QString::fromLatin1(QUrl::toPercentEncoding(secret))};
    if (secret.size() < 4)
        parts = QStringList{QStringLiteral("line:") + secret, QStringLiteral("***")};
    for (qsizetype from = 0; secret.size() >= 4 && from + 4 <= secret.size(); ++from)
        parts << secret.mid(from, 4);
    for (const QString &part : parts) {
        if (text.contains(part))
            return part;
    }
    return {};
}
