#include "ledger/LedgerExport.h"

#include "mac/MacAddress.h"

namespace {

QString Field(QString text, bool guardFormula)
{
    if (guardFormula && !text.isEmpty() && QStringLiteral("=+-@\t\r").contains(text.front()))
        text.prepend(QLatin1Char('\''));
    if (text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('"')) || text.contains(QLatin1Char('\n'))
        || text.contains(QLatin1Char('\r')))
        return QLatin1Char('"') + text.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
    return text;
}

} // namespace

QByteArray LedgerCsv(const QVector<LedgerEntry> &entries)
{
    QString csv = QStringLiteral("mac,status,station,port,unit,reserved_at,settled_at\r\n");
    for (const LedgerEntry &entry : entries) {
        const QStringList fields{MacEditText(entry.mac).remove(QLatin1Char(' ')), MacStatusName(entry.status),
                                 Field(entry.station, true), Field(entry.port, true),
                                 QString::number(entry.reservation), entry.reservedAt, entry.settledAt};
        csv += fields.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    }
    return csv.toUtf8();
}
