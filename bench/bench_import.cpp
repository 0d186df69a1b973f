// How long the import of an OTP map that names all 2048 bits takes, per
// workbook format. Prints the fastest and the median of several runs.

#include "items/ItemRows.h"
#include "items/workbook/WorkbookImport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <algorithm>
#include <cstdio>
#include <vector>

// Times ImportWorkbook on each fixture workbook in turn, 15 runs apiece, and prints a line of
// figures from the sorted times; a failed import ends that workbook's runs and makes the exit code
// 1.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Built from the source path compiled in, so the source tree must still be in place at run
    // time.
    const QString fixtures = QFileInfo(QStringLiteral(__FILE__)).dir().filePath(QStringLiteral("../tests/fixtures/workbooks"));
    const int runs = 15;
    int status = 0;
    for (const char *name : {"rows-2048.xlsx", "rows-2048.xls"}) {
        const QString path = QDir(fixtures).filePath(QString::fromLatin1(name));
        std::vector<double> ms;
        int rowsRead = 0;
        for (int run = 0; run < runs; ++run) {
            // A new table for each run, made before the clock starts, so no import meets an
            // earlier one's rows.
            MemoryItemRows rows;
            QElapsedTimer timer;
            timer.start();
            const WorkbookImportResult result = ImportWorkbook(path, rows);
            ms.push_back(double(timer.nsecsElapsed()) / 1e6);
            if (result.outcome != WorkbookImportResult::Imported) {
                std::fprintf(stderr, "%s: import failed: %s\n", name, qPrintable(result.error));
                status = 1;
                break;
            }
            rowsRead = result.rows;
        }
        // A failed run's time is already in ms, so status has to be checked as well.
        if (ms.empty() || status)
            continue;
        std::sort(ms.begin(), ms.end());
        // With 15 sorted times, index 15 / 2 = 7 has seven on either side: the true median.
        std::printf("%-16s %5d rows  fastest %7.2f ms  median %7.2f ms  (%d runs)\n", name, rowsRead, ms.front(),
                    ms[ms.size() / 2], int(ms.size()));
    }
    return status;
}
