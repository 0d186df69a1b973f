/*
 * Judges a finished write by holding each ticked row against two snapshots of the unit, the bytes
 * read back and the bytes from before. Both go through the same CompareRow; the earlier snapshot
 * only adds a note, while the later one decides whether the row failed. Findings gather in row
 * order, with a summary behind them when a row failed.
 */
#include "production/UnitVerify.h"

#include "image/RowBits.h"
#include "items/ItemRows.h"

VerifyResult VerifyWrittenRows(const ItemRows &written, const QByteArray &before, const QByteArray &after)
{
    VerifyResult result;
    for (int row = 0; row < written.rowCount(); ++row) {
        if (!written.isTicked(row))
            continue;
        const QString item = written.text(row, kColMeaning) + QLatin1Char(' ') + written.text(row, kColBit);
        const RowBits now = CompareRow(written, row, after);
        const RowBits then = CompareRow(written, row, before);
        if (!then.alreadySet.isEmpty())
            result.messages << QStringLiteral("Verify: %1: bits already set before this write: %2").arg(item, BitList(then.alreadySet));
        if (!now.toSet.isEmpty())
            result.messages << QStringLiteral("Verify: %1: bits not set: %2").arg(item, BitList(now.toSet));
        if (!now.conflicts.isEmpty())
            result.messages << QStringLiteral("Verify: %1: bits set that the item wants 0: %2").arg(item, BitList(now.conflicts));
        if (!now.unverifiable.isEmpty())
            result.messages << QStringLiteral("Verify: %1: bits beyond byte 127, not verifiable: %2").arg(item, BitList(now.unverifiable));
        // A row with both missing and conflicting bits gives two messages but one failed item.
        // Unverifiable bits alone are reported without failing the row.
        if (!now.toSet.isEmpty() || !now.conflicts.isEmpty())
            result.failedItems << written.text(row, kColMeaning);
    }
    if (!result.failedItems.isEmpty())
        result.messages << QStringLiteral("Verify failed: ") + result.failedItems.join(QStringLiteral(", "));
    return result;
}
