#pragma once

#include <QStringList>

#include "items/ItemRows.h"

// Appends one row per name, all with the same Bit, read and write texts; a
// leading "+" on a name ticks its row.
inline void FillNamedRows(MemoryItemRows &rows, const QStringList &names, const QString &bitText,
                          const QString &readText = QString(), const QString &writeText = QStringLiteral("old"))
{
    for (const QString &entry : names) {
        const bool ticked = entry.startsWith(u'+');
        const int row = AppendItemRow(rows, {bitText, readText, writeText, ticked ? entry.mid(1) : entry, QString()});
        rows.setTicked(row, ticked);
    }
}

// The "write" column, top to bottom.
inline QStringList WriteTexts(const ItemRows &rows)
{
    QStringList texts;
    for (int row = 0; row < rows.rowCount(); ++row)
        texts << rows.text(row, kColWrite);
    return texts;
}

// A row of the five texts (no read value, no description) at the end of rows.
inline void AddTickedRow(ItemRows &rows, const char *bit, const char *write, const char *meaning, bool ticked)
{
    const int row = AppendItemRow(rows, {QString::fromLatin1(bit), QString(), QString::fromLatin1(write),
                                         QString::fromLatin1(meaning), QString()});
    rows.setTicked(row, ticked);
}
