#pragma once

#include "items/workbook/WorkbookReader.h"

// A legacy Excel workbook (.xls, BIFF in an OLE2 compound file), read through
// FreeXL. FreeXL loads the whole workbook on open and answers from memory.
class XlsReader : public WorkbookReader
{
public:
    ~XlsReader() override;

    static std::unique_ptr<WorkbookReader> open(const QString &path, QString &error);

    QStringList sheetNames() const override;
    bool readSheet(int sheetIndex, int keepColumns, SheetCells &cells, QString &error) override;

private:
    XlsReader() = default;

    const void *m_handle = nullptr;
    QStringList m_sheetNames;
};
