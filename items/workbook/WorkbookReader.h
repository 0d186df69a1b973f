#pragma once

#include <QString>
#include <QStringList>
#include <QVector>
#include <memory>

// What a workbook reader hands the import: one sheet as rows of cell texts.
//
// The data area of a sheet is taken from column A and from its first row that
// holds a value, down to its last row that holds a value. Rows inside that area
// that are empty stay records (empty texts); empty rows below it are not part of
// the sheet. columnCount is the width of the area: the highest column holding a
// value anywhere in the sheet, header row included. Cells that exist only for
// their formatting hold no value and widen nothing.
struct SheetCells
{
    int columnCount = 0;
    // Every row of the data area, each with exactly the kept number of texts.
    QVector<QStringList> rows;
};

// Bounds that keep a hostile file from taking the machine: the legacy format's
// own row limit (far beyond the 2048 bits an OTP map can describe) and the
// newer format's column limit.
constexpr int kMaxSheetRows = 65536;
constexpr int kMaxSheetColumns = 16384;

// Collects cells in any order into a SheetCells. A reader adds the cells of one
// row and then commits it, so that a row cut short by damage never shows up.
class SheetCellsBuilder
{
public:
    explicit SheetCellsBuilder(int keepColumns);

    // row and column are 0-based. An empty text is no value and is dropped.
    // Returns false with error filled when the cell lies outside the bounds.
    bool addCell(int row, int column, const QString &text, QString &error);
    void commitRow();
    SheetCells result() const;

private:
    struct Cell {
        int row;
        int column;
        QString text;
    };
    int m_keep;
    int m_width = 0;
    int m_firstRow = -1;
    QVector<QStringList> m_rows;
    QVector<Cell> m_pending;
};

class WorkbookReader
{
public:
    virtual ~WorkbookReader() = default;

    virtual QStringList sheetNames() const = 0;
    // Reads sheet sheetIndex keeping the first keepColumns texts of each row.
    // On failure cells holds the rows read completely before the damage.
    virtual bool readSheet(int sheetIndex, int keepColumns, SheetCells &cells, QString &error) = 0;
};

// Opens the workbook with the reader its first bytes call for (a ZIP package or
// an OLE2 compound file), whatever the file's name says. Null with error filled
// when the file cannot be opened as a workbook.
std::unique_ptr<WorkbookReader> OpenWorkbookReader(const QString &path, QString &error);

// A numeric cell as a user expects to read it: a whole number as its digits
// (12, never 12.0 or 1.2E+1), any other number in its shortest decimal form
// that reads back to the same value, without an exponent.
QString CellNumberText(double value);

// "B2" for row 1, column 1 (both 0-based): how errors name a cell to the user.
QString CellName(int row, int column);
