/*
 * Carries item rows between tables as sets of five texts, and keeps a table in memory. The free
 * functions use only the ItemRows interface, so they work on whichever table implements it.
 * CopyItemRows reads a row with ItemRowContent and adds it with AppendItemRow. MemoryItemRows
 * checks indexes itself, so a stale row number does no harm there.
 */
#include "items/ItemRows.h"

#include <algorithm>

void SetItemRowContent(ItemRows &rows, int row, const ListItemContent &content)
{
    rows.setText(row, kColBit, content.bit);
    rows.setText(row, kColRead, content.read);
    rows.setText(row, kColWrite, content.write);
    rows.setText(row, kColMeaning, content.meaning);
    rows.setText(row, kColDescription, content.description);
}

int AppendItemRow(ItemRows &rows, const ListItemContent &content)
{
    const int row = rows.rowCount();
    rows.insertRow(row);
    SetItemRowContent(rows, row, content);
    return row;
}

ListItemContent ItemRowContent(const ItemRows &rows, int row)
{
    return {rows.text(row, kColBit), rows.text(row, kColRead), rows.text(row, kColWrite),
            rows.text(row, kColMeaning), rows.text(row, kColDescription)};
}

MemoryItemRows CopyItemRows(const ItemRows &rows)
{
    MemoryItemRows copy;
    // The count is read again on each pass, so a table that shrinks meanwhile ends the loop early.
    for (int row = 0; row < rows.rowCount(); ++row) {
        const int at = AppendItemRow(copy, ItemRowContent(rows, row));
        // ListItemContent as filled here carries texts only, so the tick has to be copied
        // separately.
        copy.setTicked(at, rows.isTicked(row));
    }
    return copy;
}

bool IsMacItemRow(const ItemRows &rows, int row)
{
    if (!rows.isTicked(row))
        return false;
    // Case matters and both ends must match: "ETH0_MAC_ADDR" passes, "eth0_mac_addr" does not.
    const QString name = rows.text(row, kColMeaning);
    return name.startsWith(QLatin1String("ETH"), Qt::CaseSensitive)
        && name.endsWith(QLatin1String("_MAC_ADDR"), Qt::CaseSensitive);
}

int MemoryItemRows::rowCount() const { return int(m_rows.size()); }

QString MemoryItemRows::text(int row, int column) const
{
    if (!valid(row) || column < 0 || column >= kColumnCount)
        return {};
    return m_rows[row].texts[column];
}

void MemoryItemRows::setText(int row, int column, const QString &text)
{
    if (valid(row) && column >= 0 && column < kColumnCount)
        m_rows[row].texts[column] = text;
}

bool MemoryItemRows::isTicked(int row) const { return valid(row) && m_rows[row].ticked; }

void MemoryItemRows::setTicked(int row, bool ticked)
{
    if (valid(row))
        m_rows[row].ticked = ticked;
}

void MemoryItemRows::insertRow(int row)
{
    // With three rows, 9 inserts at 3 and -1 at 0. Removal, by contrast, ignores a bad index,
    // since clamping there would delete some other row.
    m_rows.insert(std::clamp(row, 0, rowCount()), Row{});
}

void MemoryItemRows::removeRow(int row)
{
    if (valid(row))
        m_rows.removeAt(row);
}

void MemoryItemRows::removeAllRows() { m_rows.clear(); }
