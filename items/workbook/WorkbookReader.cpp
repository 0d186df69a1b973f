/*
 * Picks a workbook's reader by the file's first bytes and offers helpers for cell names, number
 * texts and collecting cells. SheetCellsBuilder keeps added cells pending until commitRow places
 * them in its row table; result then drops the rows above the first value and pads each row to the
 * kept width. Cells added after the last commit do not show in the result.
 */
#include "items/workbook/WorkbookReader.h"

#include "items/FileAccess.h"
#include "items/workbook/XlsReader.h"
#include "items/workbook/XlsxReader.h"

#include <QFile>
#include <QLocale>

SheetCellsBuilder::SheetCellsBuilder(int keepColumns) : m_keep(qMax(0, keepColumns)) {}

bool SheetCellsBuilder::addCell(int row, int column, const QString &text, QString &error)
{
    if (row < 0 || column < 0 || column >= kMaxSheetColumns) {
        error = QStringLiteral("A cell lies outside the sheet (row %1, column %2).").arg(row + 1).arg(column + 1);
        return false;
    }
    if (text.isEmpty())
        return true;
    // Tested after the empty text, so an empty cell far down the sheet is dropped instead of
    // raising an error.
    if (row >= kMaxSheetRows) {
        error = QStringLiteral("Cell %1 lies beyond row %2; a sheet this long is no OTP map.")
                    .arg(CellName(row, column))
                    .arg(kMaxSheetRows);
        return false;
    }
    m_pending.append({row, column, text});
    return true;
}

void SheetCellsBuilder::commitRow()
{
    for (const Cell &cell : std::as_const(m_pending)) {
        // Columns past the kept ones count too: a value in column index 7 makes the width 8 even
        // when five are kept.
        m_width = qMax(m_width, cell.column + 1);
        m_firstRow = m_firstRow < 0 ? cell.row : qMin(m_firstRow, cell.row);
        while (m_rows.size() <= cell.row)
            m_rows.append(QStringList());
        if (cell.column < m_keep) {
            QStringList &texts = m_rows[cell.row];
            while (texts.size() < m_keep)
                texts.append(QString());
            texts[cell.column] = cell.text;
        }
    }
    m_pending.clear();
}

SheetCells SheetCellsBuilder::result() const
{
    SheetCells cells;
    cells.columnCount = m_width;
    if (m_firstRow < 0)
        return cells;
    // With the first value at row index 2, that row becomes record 0.
    cells.rows = m_rows.mid(m_firstRow);
    for (QStringList &texts : cells.rows) {
        while (texts.size() < m_keep)
            texts.append(QString());
    }
    return cells;
}

QString CellName(int row, int column)
{
    QString letters;
    // These digits run from 1 to 26 with no zero, hence n - 1: column 27 starts at n = 28, giving
    // B, then n = 1 gives A, so AB.
    for (int n = column + 1; n > 0; n = (n - 1) / 26)
        letters.prepend(QChar(u'A' + (n - 1) % 26));
    return letters + QString::number(row + 1);
}

QString CellNumberText(double value)
{
    if (value == 0.0)
        return QStringLiteral("0"); // also for -0, which no user means
    return QString::number(value, 'f', QLocale::FloatingPointShortest);
}

std::unique_ptr<WorkbookReader> OpenWorkbookReader(const QString &path, QString &error)
{
    // The file is opened once, here, and the reader reads that open file.
    auto file = std::make_unique<QFile>();
    QString reason;
    if (!OpenRegularFile(path, *file, reason)) {
        error = QStringLiteral("The file cannot be opened: %1.").arg(reason);
        return nullptr;
    }
    const QByteArray head = file->read(8);
    // The chosen reader takes over this same open file, so the bytes read for the check must be
    // given back.
    if (!file->seek(0)) {
        error = QStringLiteral("The file cannot be read: %1.").arg(file->errorString());
        return nullptr;
    }

    static const char zipMagic[] = "PK\x03\x04";
    static const char oleMagic[] = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    if (head.startsWith(QByteArray::fromRawData(zipMagic, 4)))
        return XlsxReader::open(std::move(file), error);
    if (head == QByteArray::fromRawData(oleMagic, 8))
        return XlsReader::open(std::move(file), error);
    error = QStringLiteral("The file is not an Excel workbook (neither an .xlsx package nor an .xls compound file).");
    return nullptr;
}
