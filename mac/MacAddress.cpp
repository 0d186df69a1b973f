#include "mac/MacAddress.h"

#include "items/ItemRows.h"
#include "items/NumberText.h"

namespace {

constexpr int kMacBytes = 6;

// C white space only: the edit text never holds anything wider, and a
// Unicode space must not be taken for a separator.
bool isCSpace(QChar c)
{
    const char16_t u = c.unicode();
    return u == u' ' || (u >= u'\t' && u <= u'\r');
}

QString hexByte(uint64_t value, int byteFromLow)
{
    return QStringLiteral("%1").arg(unsigned((value >> (8 * byteFromLow)) & 0xffu), 2, 16, QLatin1Char('0'));
}

} // namespace

uint64_t MacFromEditText(const QString &text)
{
    const int n = int(text.size());
    int i = 0;
    auto skipSpace = [&] {
        while (i < n && isCSpace(text.at(i)))
            ++i;
    };

    uint64_t mac = 0;
    int field = 0;
    for (; field < kMacBytes; ++field) {
        if (field > 0) {
            skipSpace();
            if (i >= n || text.at(i) != u':')
                break;
            ++i;
        }
        skipSpace();
        int digits = 0;
        unsigned value = 0;
        for (; digits < 2 && i < n && HexDigitValue(text.at(i)) >= 0; ++digits, ++i)
            value = value * 16 + unsigned(HexDigitValue(text.at(i)));
        if (digits == 0)
            break;
        mac = (mac << 8) | value;
    }
    // Fields never reached are zero bytes at the low end.
    return mac << (8 * (kMacBytes - field));
}

QString MacRowText(uint64_t mac)
{
    QString text = QStringLiteral("0x");
    for (int byte = kMacBytes - 1; byte >= 0; --byte)
        text += hexByte(mac, byte);
    return text;
}

QString MacEditText(uint64_t mac)
{
    QString text;
    for (int byte = kMacBytes - 1; byte >= 0; --byte) {
        if (byte != kMacBytes - 1)
            text += QLatin1String(" : ");
        text += hexByte(mac, byte);
    }
    return text;
}

QString MacRecordLine(const QString &rowText)
{
    // The record keeps the two's-complement bytes of whatever the row held,
    // so a negative or oversized text still gives six fields.
    const uint64_t value = uint64_t(HexOrDecimalToInt64(rowText));
    QString line = hexByte(value, 0);
    for (int byte = 1; byte < kMacBytes; ++byte)
        line += QLatin1String(" : ") + hexByte(value, byte);
    return line;
}

int CountMacRows(const ItemRows &rows)
{
    int count = 0;
    for (int row = 0; row < rows.rowCount(); ++row)
        count += IsMacItemRow(rows, row) ? 1 : 0;
    return count;
}

namespace {

unsigned FirstByte(uint64_t mac)
{
    return unsigned(mac >> 40) & 0xffu;
}

} // namespace

QStringList MacAddresses(const ItemRows &rows)
{
    QStringList addresses;
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (IsMacItemRow(rows, row))
            addresses << MacCompactText(uint64_t(HexOrDecimalToInt64(rows.text(row, kColWrite))) & 0xFFFFFFFFFFFFull);
    }
    return addresses;
}

QString MacsWrittenLine(const ItemRows &rows)
{
    const QStringList macs = MacAddresses(rows);
    return macs.isEmpty() ? QString() : QStringLiteral("MACs written: ") + macs.join(QLatin1String("  "));
}

QString MulticastRangeRefusal(uint64_t start, uint64_t end)
{
    // First bytes alternate between even and odd, so a range over two of
    // them holds a multicast block whichever it starts with.
    const unsigned first = FirstByte(start);
    if ((first & 1u) == 0 && FirstByte(end) == first)
        return QString();
    const unsigned odd = (first & 1u) ? first : first + 1;
    return QStringLiteral("The MAC range %1 holds multicast addresses (first byte %2 has its lowest bit set): a "
                          "unit with such an address has a broken network card. Choose a range whose addresses "
                          "all begin with the same even byte.")
        .arg(MacRangeText(start, end))
        .arg(odd, 2, 16, QLatin1Char('0'));
}

bool IsLocallyAdministered(uint64_t mac)
{
    return (FirstByte(mac) & 2u) != 0;
}

QString MacCompactText(uint64_t mac)
{
    return MacEditText(mac).remove(QLatin1Char(' '));
}

QString MacRangeText(uint64_t start, uint64_t end)
{
    return MacCompactText(start) + QStringLiteral(" - ") + MacCompactText(end);
}
