// Legacy workbooks: any bytes as an .xls file, through FreeXL and our checks around it.
#include "fuzz/WorkbookTarget.h"
#include "items/workbook/XlsReader.h"

// The program's .xls child may take a set amount of memory beyond what it
// holds at the fork; past it FreeXL's allocation fails and the file is
// refused as damaged. Here FreeXL shares the fuzzer's process, so the same
// bound is put on every single allocation: a larger one comes back null, as
// it would in the child, instead of growing the fuzzer past its limit.
static_assert(XlsReader::kChildMemoryBudget == 512ull << 20, "max_allocation_size_mb below follows it");
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=512";
}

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
