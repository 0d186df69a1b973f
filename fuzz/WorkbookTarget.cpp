/*
 * Puts one input through the workbook code twice, first sheet by sheet through a reader and then
 * as a whole import into a table. Both passes use the same file, and the reader is released before
 * the import opens it. Input that is refused is a normal result, but it must come with an error
 * text.
 */
#include "fuzz/WorkbookTarget.h"

#include "fuzz/FuzzSupport.h"
#include "items/ItemRows.h"
#include "items/workbook/WorkbookImport.h"
#include "items/workbook/WorkbookReader.h"

void FuzzWorkbookFile(const char *suffix, const QByteArray &bytes)
{
    const QString path = FuzzInputFile(suffix, bytes);

    QString error;
    std::unique_ptr<WorkbookReader> reader = OpenWorkbookReader(path, error);
    if (!reader) {
        FUZZ_CHECK(!error.isEmpty());
    } else {
        const QStringList names = reader->sheetNames();
        // Four sheets at most, so a file that names thousands cannot stall a run.
        for (int sheet = 0; sheet < names.size() && sheet < 4; ++sheet) {
            SheetCells cells;
            QString sheetError;
            const bool read = reader->readSheet(sheet, kColumnCount, cells, sheetError);
            FUZZ_CHECK(read || !sheetError.isEmpty());
            FUZZ_CHECK(cells.columnCount >= 0 && cells.columnCount <= kMaxSheetColumns);
            FUZZ_CHECK(cells.rows.size() <= kMaxSheetRows);
            for (const QStringList &row : std::as_const(cells.rows))
                FUZZ_CHECK(row.size() == kColumnCount);
        }
        // The index just past the last sheet must be refused with an error, even when there are no
        // sheets.
        SheetCells none;
        QString outside;
        FUZZ_CHECK(!reader->readSheet(int(names.size()), kColumnCount, none, outside) && !outside.isEmpty());
        reader.reset();
    }

    MemoryItemRows rows;
    // A marker row: it must survive a file that cannot be opened, and must be gone after any other
    // outcome.
    AppendItemRow(rows, {QStringLiteral("kept"), {}, {}, {}, {}});
    const WorkbookImportResult result = ImportWorkbook(path, rows);
    FUZZ_CHECK(result.outcome != WorkbookImportResult::NoFile);
    if (result.outcome == WorkbookImportResult::OpenFailed)
        FUZZ_CHECK(rows.rowCount() == 1 && rows.text(0, kColBit) == QLatin1String("kept"));
    else
        FUZZ_CHECK(rows.rowCount() == result.rows);
    // Never part of a sheet: a failed import leaves the table empty.
    if (result.outcome == WorkbookImportResult::Failed)
        FUZZ_CHECK(rows.rowCount() == 0);
    FUZZ_CHECK((result.outcome == WorkbookImportResult::Imported) == result.error.isEmpty());
}
