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
    QString readError;
    const bool read = reader->readSheet(sheet, kColumnCount, cells, readError);

    // The header row is the first row of the data area; records follow it.
    for (int record = 1; record < cells.rows.size(); ++record) {
        if (cells.columnCount < kColumnCount) {
            if (read) {
                result.error = QStringLiteral("Sheet %1 has %2 column(s), but every record needs five fields: "
                                              "Bit, read, write, Meaning and Description.")
                                   .arg(QLatin1String(kWorkbookSheetName))
                                   .arg(cells.columnCount);
                return result;
            }
            break; // the damage below says more than the width of what was read
        }
        const QStringList &texts = cells.rows[record];
        AppendItemRow(rows, {texts[kColBit], texts[kColRead], texts[kColWrite], texts[kColMeaning],
                             texts[kColDescription]});
        ++result.rows;
    }
    if (!read) {
        result.error = readError;
        return result;
    }
    result.outcome = WorkbookImportResult::Imported;
    return result;
}
