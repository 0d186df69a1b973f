/*
 * Compares what a write would program with what the unit already holds, then either refuses the
 * write or cuts it down to the bits still missing. UnitCheckRange widens the range to read so that
 * it covers every ticked row. The bytes read then go to CheckUnitForWrite, which unpacks the
 * payload into an image, has JudgeUnit compare it row by row and repacks the payload if no row
 * stands in the way. The unit's bytes start at address first, not at 0, so that address must
 * travel with the buffer.
 */
#include "image/PreBurnCheck.h"

#include <algorithm>

#include "image/ReadBackDecoder.h"
#include "image/WriteImageBuilder.h"
#include "items/ItemRows.h"

// One bad row refuses the whole unit. Blank, Equal and Subset rows can all be completed by setting
// bits, so they pass.
bool PreBurnJudgement::Refused() const
{
    return std::any_of(rows.begin(), rows.end(), [](const RowJudgement &row) {
        return row.verdict == UnitVerdict::Conflict || row.verdict == UnitVerdict::Stamped
               || row.verdict == UnitVerdict::NotRead;
    });
}

// Both arguments are input and output, and the range only grows: 4 to 10 with a ticked field in
// byte 40 becomes 4 to 40.
void UnitCheckRange(const ItemRows &rows, uint16_t &first, uint16_t &last)
{
    int low = std::min(first, last);
    int high = std::max(first, last);
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (!rows.isTicked(row))
            continue;
        // The mask covers the whole field, not just the ones to be written, because a one found
        // where a zero is wanted is a conflict too.
        const OtpImage field = RowFieldMask(rows.text(row, kColBit));
        for (int byte = 0; byte < OtpImage::kBytes; ++byte) {
            if (field.bytes[size_t(byte)] != 0) {
                low = std::min(low, byte);
                high = std::max(high, byte);
            }
        }
    }
    first = uint16_t(low);
    last = uint16_t(std::min(high, OtpImage::kBytes - 1));
}

namespace {

// The order of the tests matters. Unread bits come first, since nothing can be concluded without
// them. A MAC row must match completely or be blank: a partly matching address is Stamped, where
// another row with the same bits would be Subset.
UnitVerdict Verdict(const RowBits &bits, bool macRow)
{
    if (!bits.unverifiable.isEmpty())
        return UnitVerdict::NotRead;
    if (bits.alreadySet.isEmpty() && bits.conflicts.isEmpty())
        return UnitVerdict::Blank;
    if (macRow)
        return bits.toSet.isEmpty() && bits.conflicts.isEmpty() ? UnitVerdict::Equal : UnitVerdict::Stamped;
    if (!bits.conflicts.isEmpty())
        return UnitVerdict::Conflict;
    return bits.toSet.isEmpty() ? UnitVerdict::Equal : UnitVerdict::Subset;
}

} // namespace

PreBurnJudgement JudgeUnit(const ItemRows &rows, const OtpImage &wanted, uint16_t first, const uint8_t *unit,
                           int unitLength)
{
    PreBurnJudgement judgement;
    const int64_t readFrom = int64_t(first) * 8;
    const int64_t readTo = readFrom + int64_t(std::max(unitLength, 0)) * 8;
    for (int64_t bit = 0; bit < OtpImage::kBits; ++bit) {
        if (!wanted.bit(bit))
            continue;
        // A wanted bit that was not read counts as missing, so it stays in the payload. With first
        // = 2, reading starts at bit 16, and bit 19 is bit 3 of unit[0].
        const bool known = unit && bit >= readFrom && bit < readTo;
        if (!known || !((unit[(bit - readFrom) / 8] >> ((bit - readFrom) % 8)) & 1u))
            judgement.missing.setBit(bit);
    }
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (!rows.isTicked(row))
            continue;
        RowJudgement one;
        one.row = row;
        one.meaning = rows.text(row, kColMeaning);
        one.bitText = rows.text(row, kColBit);
        // Compared with the whole wanted image rather than this row's text alone, so a bit that an
        // overlapping ticked row asks for is not taken for a conflict.
        one.bits = CompareField(one.bitText, wanted, first, unit, unitLength);
        one.verdict = Verdict(one.bits, IsMacItemRow(rows, row));
        // The row is placed and decoded again so that its wanted value has the same form as the
        // unit's value in messages.
        OtpImage own;
        PlaceRow(own, one.bitText, rows.text(row, kColWrite));
        DecodeRowText(one.bitText, 0, own.bytes.data(), OtpImage::kBytes, one.wantedText);
        if (one.verdict != UnitVerdict::NotRead)
            DecodeRowText(one.bitText, first, unit, unitLength, one.unitText);
        judgement.rows.append(one);
    }
    return judgement;
}

OtpImage PayloadImage(const uint8_t *payload, int32_t payloadLength)
{
    OtpImage image;
    // Four header bytes and at least one data byte are needed; anything shorter yields an empty
    // image.
    if (!payload || payloadLength < 5)
        return image;
    const int first = payload[0] | (payload[1] << 8);
    const int last = payload[2] | (payload[3] << 8);
    // Copying stops at the end of the payload, at the last address or at the end of the image,
    // whichever comes first. A header of 16, 0, 17, 0 puts two data bytes at addresses 16 and 17.
    for (int i = 0; i < payloadLength - 4 && first + i <= last && first + i < OtpImage::kBytes; ++i)
        image.bytes[size_t(first + i)] = payload[4 + i];
    return image;
}

PreBurnJudgement CheckUnitForWrite(const ItemRows &rows, uint16_t first, const uint8_t *unit, int unitLength,
                                   uint8_t *payload, int32_t &payloadLength)
{
    // The payload is unpacked before it can be overwritten below. When the unit is refused, it
    // keeps its original content, so the caller must look at Refused() before sending.
    PreBurnJudgement judgement = JudgeUnit(rows, PayloadImage(payload, payloadLength), first, unit, unitLength);
    if (!judgement.Refused())
        PackWritePayload(judgement.missing, payload, payloadLength);
    return judgement;
}

QString PreBurnConflictMessage(const PreBurnJudgement &judgement)
{
    QStringList lines;
    for (const RowJudgement &row : judgement.rows) {
        const QString item = QStringLiteral("%1 %2").arg(row.meaning, row.bitText);
        switch (row.verdict) {
        case UnitVerdict::Conflict: {
            const bool one = row.bits.conflicts.size() == 1;
            lines << QStringLiteral("%1: unit %2, wanted %3 (%4 %5 %6 1 where 0 is wanted; OTP bits cannot be cleared)")
                         .arg(item, row.unitText, row.wantedText, one ? QStringLiteral("bit") : QStringLiteral("bits"),
                              BitList(row.bits.conflicts), one ? QStringLiteral("is") : QStringLiteral("are"));
            break;
        }
        case UnitVerdict::Stamped:
            lines << QStringLiteral("%1: unit %2, wanted %3 (already stamped with another MAC address)")
                         .arg(item, row.unitText, row.wantedText);
            break;
        case UnitVerdict::NotRead:
            lines << QStringLiteral("%1: wanted %2 (the unit's bits %3 could not be read)")
                         .arg(item, row.wantedText, BitList(row.bits.unverifiable));
            break;
        default:
            break;
        }
    }
    // An empty string means that no row blocks the write.
    if (lines.isEmpty())
        return QString();
    lines.prepend(QStringLiteral("Write refused: this unit already holds values that writing cannot make right. "
                                 "Nothing was written and no MAC address was used."));
    return lines.join(QLatin1Char('\n'));
}

QString UnitVerdictName(UnitVerdict verdict)
{
    switch (verdict) {
    case UnitVerdict::Blank:
        return QStringLiteral("blank");
    case UnitVerdict::Equal:
        return QStringLiteral("equal");
    case UnitVerdict::Subset:
        return QStringLiteral("subset");
    case UnitVerdict::Conflict:
        return QStringLiteral("conflict");
    case UnitVerdict::Stamped:
        return QStringLiteral("stamped");
    case UnitVerdict::NotRead:
        return QStringLiteral("not read");
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers can
    // warn when a new verdict lacks a name.
    return QString();
}
