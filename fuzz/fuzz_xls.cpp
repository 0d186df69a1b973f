// Legacy workbooks: any bytes as an .xls file, through FreeXL and our checks around it.
#include "fuzz/WorkbookTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzWorkbookFile(".xls", QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    return 0;
}
