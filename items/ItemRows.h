#pragma once

#include <QString>
#include <QVector>

#include "items/ListItemContent.h"

// Column numbers of the item table.
enum ItemColumn : int {
    kColBit = 0,
    kColRead = 1,
    kColWrite = 2,
    kColMeaning = 3,
    kColDescription = 4,
    kColumnCount = 5
};

// The one way every algorithm reaches item rows. The program implements it on
// the list widget (each call carried out on the GUI thread), tests on a plain
// in-memory table. Rows may vanish between two calls when the user edits the
// table during a transaction, so a row index out of range reads as an empty,
// unticked row and writes to it are dropped; callers re-read rowCount() before
// every row.
class ItemRows
{
public:
    virtual ~ItemRows() = default;

    virtual int rowCount() const = 0;
    virtual QString text(int row, int column) const = 0;
    virtual void setText(int row, int column, const QString &text) = 0;
    virtual bool isTicked(int row) const = 0;
    virtual void setTicked(int row, bool ticked) = 0;
    // Inserts an empty, unticked row at position row (clamped to 0..rowCount()).
    virtual void insertRow(int row) = 0;
    virtual void removeRow(int row) = 0;
    virtual void removeAllRows() = 0;
};

// Appends a row with the five texts and no tick; returns its index.
void SetItemRowContent(ItemRows &rows, int row, const ListItemContent &content);
int AppendItemRow(ItemRows &rows, const ListItemContent &content);
ListItemContent ItemRowContent(const ItemRows &rows, int row);

// A copy of the rows with their texts and ticks, taken row by row.
class MemoryItemRows;
MemoryItemRows CopyItemRows(const ItemRows &rows);

// A ticked row whose name begins with "ETH" and ends with "_MAC_ADDR".
bool IsMacItemRow(const ItemRows &rows, int row);

class MemoryItemRows : public ItemRows
{
public:
    struct Row {
        QString texts[kColumnCount];
        bool ticked = false;
    };

    int rowCount() const override;
    QString text(int row, int column) const override;
    void setText(int row, int column, const QString &text) override;
    bool isTicked(int row) const override;
    void setTicked(int row, bool ticked) override;
    void insertRow(int row) override;
    void removeRow(int row) override;
    void removeAllRows() override;

private:
    bool valid(int row) const { return row >= 0 && row < m_rows.size(); }
    QVector<Row> m_rows;
};
