#include "production/UnitAddressing.h"

#include <QFileInfo>

#include "image/ReadBackDecoder.h"
#include "items/ItemRows.h"
#include "items/NumberText.h"
#include "mac/MacAddress.h"
#include "mac/MacProvisioner.h"

QVector<uint64_t> HeldUnitMacs(const ItemRows &rows, uint16_t first, const uint8_t *unit, int unitLength)
{
    QVector<uint64_t> held;
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (!IsMacItemRow(rows, row))
            continue;
        QString text = QStringLiteral("0x0");
        DecodeRowText(rows.text(row, kColBit), first, unit, unitLength, text);
        held << (uint64_t(HexOrDecimalToInt64(text)) & 0xFFFFFFFFFFFFull);
    }
    return held;
}

UnitMacs AddressUnit(ItemRows &rows, const UnitRequest &request, const UnitMacsTaker &take,
                     const GivenMacsTaker &takeGiven, uint16_t first, const uint8_t *unit, int unitLength)
{
    UnitMacs result;
    QString error;
    // A unit burnt whose line the log then refuses would be a unit no log
    // tells of; the log is asked as the record file is.
    // A log whose folder is yet to be made is made by its first line.
    if (!request.logPath.isEmpty() && QFileInfo(QFileInfo(request.logPath).absolutePath()).isDir()
        && !RecordFileWritable(request.logPath, error)) {
        result.ok = false;
        result.message = QStringLiteral("The unit is not written: its log line could not be kept. ") + error;
        result.unavailable = true;
        return result;
    }
    const int count = CountMacRows(rows);
    if (count == 0)
        return result;
    if (!RecordFileWritable(request.recordPath, error)) {
        result.ok = false;
        result.message = QStringLiteral("The unit is not written: its MAC addresses could not be recorded. ") + error;
        result.unavailable = true;
        return result;
    }
    const QVector<uint64_t> held = unit ? HeldUnitMacs(rows, first, unit, unitLength) : QVector<uint64_t>(count, 0);
    if (!request.fromLedger) {
        // Typed addresses go through the ledger too, so that no address is
        // burnt into a second unit by hand, nor handed out from a range later.
        if (!takeGiven)
            return result;
        QVector<uint64_t> given;
        for (int row = 0; row < rows.rowCount(); ++row) {
            if (IsMacItemRow(rows, row))
                given << (uint64_t(HexOrDecimalToInt64(rows.text(row, kColWrite))) & 0xFFFFFFFFFFFFull);
        }
        return takeGiven(given, held, request.port, request.force);
    }
    if (!request.rangeRefusal.isEmpty()) {
        result.ok = false;
        result.message = request.rangeRefusal;
        return result;
    }
    result = take(request.start, request.end, held, request.port);
    if (result.ok)
        MacProvisioner::ShowUnitAddresses(rows, result.macs);
    return result;
}

WriteFate FateAfterRecord(WriteFate fate, const RecordOutcome &record)
{
    return fate == WriteFate::Acknowledged && record.status == RecordOutcome::Failed ? WriteFate::NoAnswer : fate;
}
