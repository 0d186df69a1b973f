#pragma once

#include <QString>

class ItemRows;

// The sheet whose records become the item table.
extern const char *const kWorkbookSheetName;

struct WorkbookImportResult
{
    enum Outcome {
        NoFile,     // the path names nothing: no message, table unchanged
        OpenFailed, // the file is no workbook we can open: table unchanged
        Failed,     // the table was cleared, then the import stopped; the table stays empty
        Imported
    } outcome = NoFile;
    QString error; // what went wrong, for OpenFailed and Failed
    int rows = 0;  // rows appended to the table
};

// Replaces the rows of the item table with the records of sheet FUSEMARK.
//
// The sheet's first row names the columns and is skipped; each further row is
// a record whose first five fields, by position, become Bit, read, write,
// Meaning and Description. The fields of a record are the sheet's columns, so
// a sheet narrower than five columns fails on its first record, while a record
// whose last cells are empty in a sheet of five or more columns is complete.
// The table is cleared only once the workbook has opened. Rows are added only
// when the whole sheet has been read: a failure after the open leaves the
// table empty, never holding part of a map.
WorkbookImportResult ImportWorkbook(const QString &path, ItemRows &rows);
