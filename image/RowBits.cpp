/*
 * Sets the bits of a row's field against bytes read from the device and sorts them into the lists
 * of RowBits. CompareRow builds the wanted image from the row's own write text and passes it to
 * CompareField, while BitList turns a list of bits into text.
 */
#include "image/RowBits.h"

#include "image/WriteImageBuilder.h"
#include "items/ItemRows.h"

#include <algorithm>
#include <functional>

RowBits CompareField(const QString &bitText, const OtpImage &wanted, uint16_t first, const uint8_t *unit,
                     int unitLength)
{
    const OtpImage field = RowFieldMask(bitText);
    const int64_t readFrom = int64_t(first) * 8;
    const int64_t readTo = readFrom + int64_t(std::max(unitLength, 0)) * 8; // exclusive
    RowBits result;
    for (int bit = 0; bit < OtpImage::kBits; ++bit) {
        if (!field.bit(bit))
            continue;
        // Must come before the indexing below, which a null unit or a short read would otherwise
        // break. With first 2 and unitLength 1, only bits 16 to 23 get past it.
        if (bit < readFrom || bit >= readTo || !unit) {
            result.unverifiable.append(bit);
            continue;
        }
        const int64_t at = bit - readFrom;
        const bool reads = (unit[at / 8] >> (at % 8)) & 1u;
        if (wanted.bit(bit))
            (reads ? result.alreadySet : result.toSet).append(bit);
        else if (reads)
            result.conflicts.append(bit);
    }
    return result;
}

RowBits CompareRow(const ItemRows &rows, int row, const QByteArray &read)
{
    const QString bitText = rows.text(row, kColBit);
    OtpImage wanted;
    PlaceRow(wanted, bitText, rows.text(row, kColWrite));
    return CompareField(bitText, wanted, 0, reinterpret_cast<const uint8_t *>(read.constData()), int(read.size()));
}

QString BitList(QVector<int> bits)
{
    if (bits.isEmpty())
        return QStringLiteral("-");
    // Runs are found by stepping down one at a time, so order matters: 260, 263, 262 becomes
    // "263:262, 260".
    std::sort(bits.begin(), bits.end(), std::greater<int>());
    QStringList runs;
    for (int i = 0; i < bits.size();) {
        int j = i;
        while (j + 1 < bits.size() && bits[j + 1] == bits[j] - 1)
            ++j;
        runs << (j == i ? QString::number(bits[i]) : QStringLiteral("%1:%2").arg(bits[i]).arg(bits[j]));
        i = j + 1;
    }
    return runs.join(QStringLiteral(", "));
}
