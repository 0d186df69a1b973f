#pragma once

#include "items/workbook/WorkbookReader.h"

#include <QByteArray>

class QFile;

// A legacy Excel workbook (.xls, BIFF in an OLE2 compound file), read through
// FreeXL. Every call opens the file in a child process of its own (see
// XlsReader.cpp), so FreeXL never runs in the program itself.
class XlsReader : public WorkbookReader
{
public:
    // file: the workbook, open for reading; the reader keeps it, and FreeXL
    // reads that very file, whatever becomes of its path meanwhile.
    static std::unique_ptr<WorkbookReader> open(std::unique_ptr<QFile> file, QString &error);
    ~XlsReader() override;

    QStringList sheetNames() const override;
    bool readSheet(int sheetIndex, int keepColumns, SheetCells &cells, QString &error) override;

    // What the child that runs FreeXL may take beyond the memory it holds at
    // the fork; past it FreeXL's allocations fail and the file is refused.
    static constexpr quint64 kChildMemoryBudget = 512ull * 1024 * 1024;

    // For tests only: fault runs in each child before it reads the file, and
    // deadlineMs replaces the time a child is given. Null and 0 restore both.
    static void setChildFaultForTest(void (*fault)(), int deadlineMs);
    // For the fuzz target only: FreeXL runs in this process, so the fuzzer
    // sees its coverage and its faults. Never in the program.
    static void setInProcessForFuzzing(bool on);

private:
    XlsReader();

    std::unique_ptr<QFile> m_file;
    QByteArray m_path; // the open file as FreeXL can name it
    QStringList m_sheetNames;
};
