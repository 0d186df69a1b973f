/*
 * Turns a unit record's identity, addresses and values into search keys; Keys passes each through
 * UnitHistoryKey, so a value looked up must go through it too.
 */
#include "production/UnitHistory.h"

#include <QRegularExpression>

QString UnitHistoryKey(const QString &value)
{
    QString key = value.trimmed().toLower();
    // "02:00:00:00:00:10", "02-00-00-00-00-10", "02 : 00 : ..." (the range
    // edits) and "0x020000000010" (a MAC row) are one address.
    static const QRegularExpression separated(QStringLiteral("^[0-9a-f]{2}(\\s*[:-]\\s*[0-9a-f]{2}){5}$"));
    if (separated.match(key).hasMatch()) {
        key.remove(QRegularExpression(QStringLiteral("[\\s:-]")));
    } else {
        return key;
    }
    QString mac;
    // The match left exactly twelve hex digits, so every pair is whole.
    for (int i = 0; i < 12; i += 2)
        mac += (i ? QStringLiteral(":") : QString()) + key.mid(i, 2);
    return mac;
}

QStringList UnitHistory::Keys() const
{
    QStringList keys;
    const auto add = [&keys](const QString &value) {
        const QString key = UnitHistoryKey(value);
        // The identity may itself be the first MAC, which would otherwise be listed twice.
        if (!key.isEmpty() && !keys.contains(key))
            keys << key;
    };
    add(identity);
    for (const QString &mac : macs)
        add(mac);
    for (const QString &value : values) {
        // Without an equals sign the index is -1, so mid(0) keeps the whole text; "ROW=0x1F" gives
        // "0x1f".
        const int equals = int(value.indexOf(QLatin1Char('=')));
        add(value.mid(equals + 1));
    }
    return keys;
}
