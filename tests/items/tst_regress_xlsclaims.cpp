// What a damaged legacy workbook claims about its size, before and after FreeXL
// has read it. Both faults were found by fuzzing the .xls reader.
#include "items/ItemRows.h"
#include "items/workbook/WorkbookImport.h"
#include "items/workbook/WorkbookReader.h"

#include <QtEndian>
#include <QtTest>

class TestRegressXlsClaims : public QObject
{
    Q_OBJECT

private slots:
    // The dimension records are summed before FreeXL allocates the cells they
    // claim. Enough records of large claims once wrapped the sum round to
    // nothing, and the file passed the cap it was meant to meet.
    void claimsThatWrapTheSumAreStillRefused()
    {
        QFile normal(QStringLiteral(FUSEMARK_SOURCE_DIR "/tests/fixtures/workbooks/normal.xls"));
        QVERIFY(normal.open(QIODevice::ReadOnly));
        QByteArray bytes = normal.readAll();

        // 2^18 records of 2^31 rows by 2^15 columns: 2^64 cells in all, which a
        // 64-bit sum wraps round to 0. FreeXL itself ignores the bytes after the
        // workbook, so only the check before it can refuse the file.
        QByteArray record(18, '\0');
        record[1] = '\x02';
        record[2] = '\x0E';
        qToLittleEndian<quint32>(quint32(1) << 31, record.data() + 8);
        qToLittleEndian<quint16>(quint16(1) << 15, record.data() + 14);
        bytes.append(record.repeated(1 << 18));

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("claims.xls"));
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write(bytes), bytes.size());
        out.close();

        MemoryItemRows rows;
        AppendItemRow(rows, {QStringLiteral("0"), {}, QStringLiteral("0x1"), QStringLiteral("KEPT"), {}});
        const WorkbookImportResult result = ImportWorkbook(path, rows);
        QCOMPARE(result.outcome, WorkbookImportResult::OpenFailed);
        QVERIFY2(result.error.contains(QLatin1String("claims sheets of")), qPrintable(result.error));
        QCOMPARE(rows.rowCount(), 1);
    }

    // A fuzzed file whose first sheet FreeXL sizes at 436207616 rows of no
    // columns: reading it once walked every one of those rows.
    void sheetOfRowsWithoutColumnsReadsAsEmpty()
    {
        QString error;
        const std::unique_ptr<WorkbookReader> reader = OpenWorkbookReader(
            QStringLiteral(FUSEMARK_SOURCE_DIR "/tests/fixtures/regress/xls-rows-without-columns.xls"), error);
        QVERIFY2(reader, qPrintable(error));
        QCOMPARE(reader->sheetNames(), QStringList({QStringLiteral("Notes"), QStringLiteral("FUSEMARK")}));
        SheetCells cells;
        QVERIFY2(reader->readSheet(0, kColumnCount, cells, error), qPrintable(error));
        QCOMPARE(cells.columnCount, 0);
        QVERIFY(cells.rows.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestRegressXlsClaims)
#include "tst_regress_xlsclaims.moc"
