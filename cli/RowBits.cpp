/*
 * Judges a row's wanted bits against bytes read from the device, and writes lists of bit numbers
 * as short text.
 */
#include "cli/RowBits.h"

#include "image/WriteImageBuilder.h"
#include "items/ItemRows.h"

#include <algorithm>
#include <functional>

RowBits CompareRow(const ItemRows &rows, int row, const QByteArray &read)
{
    OtpImage wanted;
    PlaceRow(wanted, rows.text(row, kColBit), rows.text(row, kColWrite));
    // Keeps the comparison to the row's own bits, so that a 1 read elsewhere is not taken for a
    // conflict.
    const OtpImage field = RowFieldMask(rows.text(row, kColBit));
    const int64_t readBits = int64_t(read.size()) * 8;
    RowBits result;
    for (int bit = 0; bit < OtpImage::kBits; ++bit) {
        if (!field.bit(bit))
            continue;
        if (bit >= readBits) {
            result.unverifiable.append(bit);
            continue;
        }
        // Bits count from the lowest of each byte: bit 10 is bit 2 of byte 1.
        const bool reads = (uint8_t(read.at(bit / 8)) >> (bit % 8)) & 1u;
        // A bit wanted 0 that reads 0 goes in no list.
        if (wanted.bit(bit))
            (reads ? result.alreadySet : result.toSet).append(bit);
        else if (reads)
            result.conflicts.append(bit);
    }
    return result;
}

QString BitList(QVector<int> bits)
{
    if (bits.isEmpty())
        return QStringLiteral("-");
    // Runs are found between neighbours, so the order must fall: 263, 262, 260 joins the first two
    // and starts anew at 260.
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
