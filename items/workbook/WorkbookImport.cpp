#include "items/workbook/WorkbookImport.h"

#include "items/ItemRows.h"
#include "items/workbook/WorkbookReader.h"

#include <QFileInfo>

const char *const kWorkbookSheetName = "FUSEMARK";

namespace {

int findSheet(const QStringList &names)
{
    const QString wanted = QString::fromLatin1(kWorkbookSheetName);
    // An exact match wins; otherwise letter case does not matter, as sheet
    // names do not in the spreadsheet programs themselves.
    const int exact = int(names.indexOf(wanted));
    if (exact >= 0)
        return exact;
    for (int i = 0; i < names.size(); ++i) {
        if (names[i].compare(wanted, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

} // namespace

WorkbookImportResult ImportWorkbook(const QString &path, ItemRows &rows)
{
    WorkbookImportResult result;
    if (path.isEmpty() || !QFileInfo::exists(path))
        return result;

    std::unique_ptr<WorkbookReader> reader = OpenWorkbookReader(path, result.error);
    if (!reader) {
        result.outcome = WorkbookImportResult::OpenFailed;
        return result;
    }

    rows.removeAllRows();
    result.outcome = WorkbookImportResult::Failed;

    const int sheet = findSheet(reader->sheetNames());
    if (sheet < 0) {
        result.error = QStringLiteral("The workbook has no sheet named %1 (its sheets: %2).")
                           .arg(QLatin1String(kWorkbookSheetName), reader->sheetNames().join(QLatin1String(", ")));
        return result;
    }

    SheetCells cells;
    if (!reader->readSheet(sheet, kColumnCount, cells, result.error))
        return result;
    // The header row is the first row of the data area; records follow it.
    if (cells.rows.size() > 1 && cells.columnCount < kColumnCount) {
        result.error = QStringLiteral("Sheet %1 has %2 column(s), but every record needs five fields: "
                                      "Bit, read, write, Meaning and Description.")
                           .arg(QLatin1String(kWorkbookSheetName))
                           .arg(cells.columnCount);
        return result;
    }
    // Only a sheet read to its end reaches the table: a row count that a
    // damaged file cut short would be taken for the whole map.
    for (int record = 1; record < cells.rows.size(); ++record) {
        const QStringList &texts = cells.rows[record];
        AppendItemRow(rows, {texts[kColBit], texts[kColRead], texts[kColWrite], texts[kColMeaning],
                             texts[kColDescription]});
        ++result.rows;
    }
    result.outcome = WorkbookImportResult::Imported;
    return result;
}
