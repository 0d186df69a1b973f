/*
 * Copies what the station took at a press into one unit's plan, with port given both to the
 * request and to the line setting.
 */
#include "panel/ProductionStation.h"

#include <QDate>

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
    // Today's file, or the default folder's when logFolder is empty.
    plan.request.logPath = SessionLog(station.logFolder).PathFor(QDate::currentDate());
    plan.request.port = port;
    plan.setting.portName = port;
    plan.setting.line = station.line;
    return plan;
}
