// The legacy-workbook reader keeps FreeXL out of the program: a file that
// breaks FreeXL ends as an error text, and the program reads on afterwards.
#include "items/ItemRows.h"
#include "items/workbook/WorkbookImport.h"
#include "items/workbook/WorkbookReader.h"
#include "items/workbook/XlsReader.h"

#include <QtTest>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

const QString kNormal = QStringLiteral(FUSEMARK_SOURCE_DIR "/tests/fixtures/workbooks/normal.xls");

// What glibc does on a heap it finds corrupt.
void crash() { abort(); }
void hang()
{
    for (;;)
        pause();
}
// What a damaged count makes FreeXL do: ask for more than any map needs. Held
// to its budget, the child gets nothing and reads on (or, under a sanitizer,
// dies of it); given the memory, it hangs, which only the deadline ends.
void greedy()
{
    const size_t size = size_t(XlsReader::kChildMemoryBudget) * 2;
    if (void *memory = malloc(size)) {
        memset(memory, 1, size);
        hang();
    }
}

} // namespace

class TestWorkbookIsolation : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { XlsReader::setChildFaultForTest(nullptr, 0); }

    // A fuzzed file on which FreeXL fails with a character error, after which
    // FreeXL's next open of it in the same process spun in fseek for good.
    // FreeXL's text conversion reads past its buffer here, so what it meets
    // there decides between its own error and a hang that the deadline ends
    // (seen under AddressSanitizer even on a first open).
    void fileThatHungTheSecondOpenFailsEveryTime()
    {
        const QString path = QStringLiteral(FUSEMARK_SOURCE_DIR "/tests/fixtures/regress/xls-second-open-hangs.xls");
        const auto clear = [](const QString &error) {
            return error.contains(QLatin1String("character set")) || error.contains(QLatin1String("took too long"));
        };
        QString error;
        QVERIFY(!OpenWorkbookReader(path, error));
        QVERIFY2(clear(error), qPrintable(error));

        MemoryItemRows rows;
        AppendItemRow(rows, {QStringLiteral("kept"), {}, {}, {}, {}});
        const WorkbookImportResult result = ImportWorkbook(path, rows);
        QCOMPARE(result.outcome, WorkbookImportResult::OpenFailed);
        QVERIFY2(clear(result.error), qPrintable(result.error));
        QCOMPARE(rows.text(0, kColBit), QStringLiteral("kept"));
    }

    void childIsHeldToItsMemoryBudget()
    {
        XlsReader::setChildFaultForTest(&greedy, 5000);
        QString error;
        const std::unique_ptr<WorkbookReader> reader = OpenWorkbookReader(kNormal, error);
        QVERIFY2(!error.contains(QLatin1String("took too long")), "the child took twice its memory budget");
        QVERIFY2(reader || error.contains(QLatin1String("stopped on a damaged record")), qPrintable(error));
    }

    void readerThatDiesOrHangsGivesAnError_data()
    {
        QTest::addColumn<bool>("hangs");
        QTest::addColumn<QString>("expected");
        QTest::newRow("killed by a signal") << false << "stopped on a damaged record";
        QTest::newRow("never answers") << true << "took too long";
    }

    // Both on opening and on reading a sheet; the file itself is sound, and
    // reads once the fault is gone, so nothing of the dead child lingers.
    void readerThatDiesOrHangsGivesAnError()
    {
        QFETCH(bool, hangs);
        QFETCH(QString, expected);
        QString error;
        std::unique_ptr<WorkbookReader> reader = OpenWorkbookReader(kNormal, error);
        QVERIFY2(reader, qPrintable(error));

        XlsReader::setChildFaultForTest(hangs ? &hang : &crash, 300);
        QVERIFY(!OpenWorkbookReader(kNormal, error));
        QVERIFY2(error.contains(expected), qPrintable(error));
        SheetCells cells;
        error.clear();
        QVERIFY(!reader->readSheet(0, kColumnCount, cells, error));
        QVERIFY2(error.contains(expected), qPrintable(error));
        QVERIFY(cells.rows.isEmpty());

        XlsReader::setChildFaultForTest(nullptr, 0);
        MemoryItemRows rows;
        const WorkbookImportResult result = ImportWorkbook(kNormal, rows);
        QVERIFY2(result.outcome == WorkbookImportResult::Imported, qPrintable(result.error));
        QVERIFY(rows.rowCount() > 0);
    }
};

QTEST_GUILESS_MAIN(TestWorkbookIsolation)
#include "tst_workbook_isolation.moc"
