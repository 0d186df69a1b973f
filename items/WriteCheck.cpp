/*
 * Scans the rows for a reason to refuse a run and returns it as a sentence, or a null string when
 * there is none; the first reason found wins.
 */
#include "items/WriteCheck.h"

#include "items/ItemRows.h"

QString WriteRefusal(const ItemRows &rows)
{
    if (rows.rowCount() == 0)
        return QStringLiteral("List is NULL!");
    // The first ticked row without a value decides; later rows are not counted.
    if (FirstUnwrittenRow(rows) >= 0)
        return QStringLiteral("Write Data is empty!");
    // By now no ticked row lacks a write text, so a single tick is enough to let the write start.
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (rows.isTicked(row))
            return QString();
    }
    return QStringLiteral("Please select the items you want to write!");
}

int FirstUnwrittenRow(const ItemRows &rows)
{
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (rows.isTicked(row) && rows.text(row, kColWrite).isEmpty())
            return row;
    }
    return -1;
}

QString ReadRefusal(const ItemRows &rows)
{
    return rows.rowCount() == 0 ? QStringLiteral("List is NULL!") : QString();
}
