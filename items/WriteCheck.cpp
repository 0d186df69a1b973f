#include "items/WriteCheck.h"

#include "items/ItemRows.h"

QString WriteRefusal(const ItemRows &rows)
{
    if (rows.rowCount() == 0)
        return QStringLiteral("List is NULL!");
    int ticked = 0;
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (!rows.isTicked(row))
            continue;
        // The first ticked row without a value decides; later rows are not counted.
        if (rows.text(row, kColWrite).isEmpty())
            return QStringLiteral("Write Data is empty!");
        ++ticked;
    }
    if (ticked == 0)
        return QStringLiteral("Please select the items you want to write!");
    return QString();
}

QString ReadRefusal(const ItemRows &rows)
{
    return rows.rowCount() == 0 ? QStringLiteral("List is NULL!") : QString();
}
