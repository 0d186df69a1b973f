#include "image/ReadBackDecoder.h"

#include <algorithm>
#include <vector>

#include "items/NumberText.h"

bool DecodeRowText(const QString &bitText, uint16_t first, const uint8_t *data, int byteCount,
                   QString &text)
{
    if (!data || byteCount <= 0)
        return false;
    const int64_t lowestBit = int64_t(first) * 8;
    const int64_t highestBit = lowestBit + int64_t(byteCount) * 8 - 1;
    const auto bitAt = [&](int64_t otpBit) {
        const int64_t k = otpBit - lowestBit;
        return (data[k / 8] >> (k % 8)) & 1u;
    };

    const BitText bits = ParseBitText(bitText);
    if (!bits.isRange) {
        if (bits.low < lowestBit || bits.low > highestBit)
            return false;
        text = QStringLiteral("0x%1").arg(bitAt(bits.low), 0, 16);
        return true;
    }
    // Colons alone name no field, and a field written low bit first places
    // nothing on writing: showing a value for either would suggest one was read.
    if (!bits.hasTokens || bits.high < bits.low)
        return false;
    if (bits.low < lowestBit || bits.high > highestBit)
        return false;

    const int64_t width = int64_t(bits.high) - bits.low + 1;
    std::vector<uint8_t> value(size_t((width + 7) / 8), 0);
    for (int64_t i = 0; i < width; ++i) {
        if (bitAt(bits.low + i))
            value[size_t(i / 8)] = uint8_t(value[size_t(i / 8)] | (1u << (i % 8)));
    }
    QString decoded = QStringLiteral("0x");
    decoded.reserve(2 + int(value.size()) * 2);
    for (auto it = value.rbegin(); it != value.rend(); ++it)
        decoded += QStringLiteral("%1").arg(uint(*it), 2, 16, QLatin1Char('0'));
    text = decoded;
    return true;
}

void DecodeReadBack(ItemRows &rows, uint16_t first, uint16_t last, const uint8_t *data,
                    int dataLength)
{
    // Never trust the reply to hold the whole range: a short one is read only as
    // far as it goes.
    const int asked = last >= first ? int(last) - int(first) + 1 : 0;
    const int byteCount = std::min(asked, std::max(dataLength, 0));
    for (int row = 0; row < rows.rowCount(); ++row) {
        QString text;
        if (DecodeRowText(rows.text(row, kColBit), first, data, byteCount, text))
            rows.setText(row, kColRead, text);
    }
}
