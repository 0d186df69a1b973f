// Legacy workbooks: any bytes as an .xls file, through FreeXL and our checks around it.
#include "fuzz/WorkbookTarget.h"
#include "items/workbook/XlsReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The program reads .xls in a child process; here FreeXL runs in the
    // fuzzer's own process, so its coverage guides the search and its faults
    // are seen.
    static const bool inProcess = (XlsReader::setInProcessForFuzzing(true), true);
    (void)inProcess;
    FuzzWorkbookFile(".xls", QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    return 0;
}
