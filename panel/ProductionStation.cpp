/*
 * Builds one unit's plan from a station's settings and judges whether the rows may be written,
 * leaving the station's own rows unchanged.
 */
#include "panel/ProductionStation.h"

#include <QDate>

#include "items/WriteCheck.h"
#include "production/SessionLog.h"

UnitPlan StationUnitPlan(const StationPlan &station, const QString &port)
{
    UnitPlan plan;
    plan.rows = station.rows;
    plan.request.fromLedger = station.macAuto;
    plan.request.start = station.macStart;
    plan.request.end = station.macEnd;
    plan.request.rangeRefusal = station.rangeRefusal;
    plan.request.recordPath = station.recordPath;
    // The date is read at each call, so a plan built after midnight names the new day's log.
    plan.request.logPath = SessionLog(station.logFolder).PathFor(QDate::currentDate());
    plan.request.port = port;
    plan.setting.portName = port;
    plan.setting.line = station.line;
    plan.perUnit = station.perUnit;
    plan.job = station.job;
    plan.operatorId = station.operatorId;
    plan.verify = station.verify;
    return plan;
}

QString StationWriteRefusal(const ItemRows &rows, const QVector<PerUnitSource> &perUnit, const QString &perUnitRefusal)
{
    QString refusal;
    if (perUnit.isEmpty()) {
        refusal = WriteRefusal(rows);
    } else {
        MemoryItemRows filled = CopyItemRows(rows);
        for (const PerUnitSource &source : perUnit) {
            const int row = TickedRowNamed(filled, source.row);
            // Only an empty cell gets the placeholder, so text already entered is still checked; a
            // source without a ticked row is skipped.
            if (row >= 0 && filled.text(row, kColWrite).isEmpty())
                filled.setText(row, kColWrite, QStringLiteral("0x0"));
        }
        refusal = WriteRefusal(filled);
    }
    // Empty means that neither the rows nor the sources object.
    return refusal.isEmpty() ? perUnitRefusal : refusal;
}
