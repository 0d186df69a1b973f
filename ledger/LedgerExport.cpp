/*
 * Turns ledger entries and unit history records into text for reports and terminals: CSV lines,
 * JSON objects and names with their hidden characters spelled out. The functions share no state,
 * so a result depends on its arguments alone. Names go through CsvField, JsonString or VisibleText
 * according to where they will be read, while addresses get one format for both CSV and JSON.
 * LedgerCsv is put together from the same header and line functions that a caller can use one
 * entry at a time.
 */
#include "ledger/LedgerExport.h"

#include "production/CsvField.h"

namespace {


bool IsControl(char32_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// Past the controls and surrogates the Unicode category decides, so a zero-width space or a text
// direction mark counts as invisible while an ordinary space does not. ForEachCodePoint joins
// proper pairs, so a surrogate that arrives here stands alone.
bool IsInvisible(char32_t c)
{
    if (IsControl(c) || QChar::isSurrogate(c))
        return true;
    const QChar::Category category = QChar::category(c);
    return category == QChar::Other_Format || category == QChar::Separator_Line
           || category == QChar::Separator_Paragraph;
}

// Calls take(code point) for each code point of text; a lone surrogate is
// one of its own.
template <typename Take>
void ForEachCodePoint(const QString &text, Take take)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // The bounds check comes before the look at the next unit, so a high surrogate that ends
        // the text is passed on alone.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            take(QChar::surrogateToUcs4(c, text.at(i + 1)));
            ++i;
        } else {
            take(char32_t(c.unicode()));
        }
    }
}

} // namespace

QString LedgerMacText(uint64_t mac)
{
    // Written out by hand: a report formats a million of them, and the
    // general formatting costs a good part of its time.
    static const char kDigits[] = "0123456789abcdef";
    // Six pairs of digits and five colons make 17 characters. There is no terminating null, so the
    // length goes to QString with them.
    QChar text[17];
    for (int byte = 0; byte < 6; ++byte) {
        // The highest byte comes first: byte 0 shifts by 40, byte 5 by 0, so 0x001122334455 gives
        // "00:11:22:33:44:55". Bits above the lowest 48 are dropped.
        const unsigned value = unsigned(mac >> (8 * (5 - byte))) & 0xffu;
        text[byte * 3] = QLatin1Char(kDigits[value >> 4]);
        text[byte * 3 + 1] = QLatin1Char(kDigits[value & 0xfu]);
        if (byte < 5)
            text[byte * 3 + 2] = QLatin1Char(':');
    }
    return QString(text, 17);
}

QByteArray LedgerCsvHeader()
{
    return QByteArrayLiteral("mac,status,station,port,unit,reserved_at,settled_at\r\n");
}

QByteArray LedgerCsvLine(const LedgerEntry &entry)
{
    // The order must match LedgerCsvHeader. A unit of 0 or less leaves its field empty, so the
    // later columns stay in place.
    const QStringList fields{LedgerMacText(entry.mac), MacStatusName(entry.status), CsvField(entry.station, true),
                             CsvField(entry.port, true), entry.unit > 0 ? QString::number(entry.unit) : QString(),
                             entry.reservedAt,
                             entry.settledAt};
    return (fields.join(QLatin1Char(',')) + QStringLiteral("\r\n")).toUtf8();
}

QByteArray UnitHistoryCsvHeader()
{
    return "id,identity,station,port,unit,operator,job,at,verdict,reason,macs,values,written_sha256,read_sha256\r\n";
}

QByteArray UnitHistoryCsvLine(const UnitHistory &record)
{
    // The values are joined before CsvField sees them, so the whole list is treated as one field.
    const QStringList fields{QString::number(record.id),
                             CsvField(record.identity, true),
                             CsvField(record.station, true),
                             CsvField(record.port, true),
                             record.unit > 0 ? QString::number(record.unit) : QString(),
                             CsvField(record.operatorId, true),
                             CsvField(record.job, true),
                             record.at,
                             record.verdict,
                             CsvField(record.reason, true),
                             record.macs.join(QLatin1Char(' ')),
                             CsvField(record.values.join(QLatin1Char(' ')), true),
                             record.writtenSha256,
                             record.readSha256};
    return (fields.join(QLatin1Char(',')) + QStringLiteral("\r\n")).toUtf8();
}

QByteArray LedgerCsv(const QVector<LedgerEntry> &entries)
{
    QByteArray csv = LedgerCsvHeader();
    for (const LedgerEntry &entry : entries)
        csv += LedgerCsvLine(entry);
    return csv;
}

QByteArray JsonString(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    QByteArray json;
    json.reserve(utf8.size() + 2);
    json += '"';
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const auto byte = uchar(utf8.at(i));
        // Each continue goes on with the byte loop, so a byte that has a short escape skips the
        // checks below.
        switch (byte) {
        case '"': json += "\\\""; continue;
        case '\\': json += "\\\\"; continue;
        case '\b': json += "\\b"; continue;
        case '\f': json += "\\f"; continue;
        case '\n': json += "\\n"; continue;
        case '\r': json += "\\r"; continue;
        case '\t': json += "\\t"; continue;
        default: break;
        }
        if (byte < 0x20 || byte == 0x7f) {
            json += "\\u00" + QByteArray::number(byte, 16).rightJustified(2, '0');
        } else if (byte == 0xc2 && i + 1 < utf8.size() && uchar(utf8.at(i + 1)) >= 0x80
                   && uchar(utf8.at(i + 1)) <= 0x9f) {
            // A C1 control, U+0080 to U+009F: two bytes in UTF-8.
            json += "\\u00" + QByteArray::number(uchar(utf8.at(i + 1)), 16);
            ++i;
        } else {
            json += char(byte);
        }
    }
    json += '"';
    return json;
}

QByteArray LedgerJsonEntry(const LedgerEntry &entry)
{
    // The keys in QJsonObject's order, so the document reads as it did when
    // it was built whole.
    return "{\"mac\":" + JsonString(LedgerMacText(entry.mac)) + ",\"port\":" + JsonString(entry.port)
           + ",\"reserved_at\":" + JsonString(entry.reservedAt) + ",\"settled_at\":" + JsonString(entry.settledAt)
           + ",\"station\":" + JsonString(entry.station) + ",\"status\":" + JsonString(MacStatusName(entry.status))
           + ",\"unit\":" + (entry.unit > 0 ? QByteArray::number(entry.unit) : QByteArrayLiteral("null")) + '}';
}

QString VisibleText(const QString &text)
{
    bool plain = true;
    ForEachCodePoint(text, [&](char32_t c) { plain = plain && c != U'\\' && !IsInvisible(c); });
    if (plain)
        return text;
    QString shown;
    shown.reserve(text.size() + 8);
    ForEachCodePoint(text, [&](char32_t c) {
        if (c == U'\\')
            shown += QStringLiteral("\\\\");
        else if (IsControl(c))
            shown += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
        else if (IsInvisible(c))
            shown += QStringLiteral("\\u{%1}").arg(uint(c), 4, 16, QLatin1Char('0'));
        else
            shown += QString::fromUcs4(&c, 1);
    });
    return shown;
}
