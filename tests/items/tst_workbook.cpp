/*
 * Imports fixture workbooks with ImportWorkbook() and compares the outcome, the error text and the
 * whole table afterwards, written out as lines by table(). Each import starts from one ticked row,
 * which tells whether the table was replaced: it is gone after Imported and Failed, and still
 * there after OpenFailed and NoFile. Further tests load the example map from both formats and
 * check how CellNumberText() writes numbers.
 */
#include "items/ItemRows.h"
#include "items/workbook/WorkbookImport.h"
#include "items/workbook/WorkbookReader.h"

#include <QtTest>

namespace {

QString fixture(const QString &name)
{
    // An absolute path is passed through, which lets a data row name /dev/zero instead of a
    // fixture.
    if (name.startsWith(u'/'))
        return name;
    return QStringLiteral(FUSEMARK_SOURCE_DIR "/tests/fixtures/workbooks/") + name;
}

// One row as "Bit|read|write|Meaning|Description".
QStringList table(const ItemRows &rows)
{
    // Ticks are not part of the lines, so importsFile() checks them separately.
    QStringList lines;
    for (int row = 0; row < rows.rowCount(); ++row) {
        const ListItemContent c = ItemRowContent(rows, row);
        lines << QStringList{c.bit, c.read, c.write, c.meaning, c.description}.join(u'|');
    }
    return lines;
}

// The read field is empty in every row but JTAG_DISABLE. A reader that skipped empty cells would
// move the later columns to the left and fail the comparison.
const QStringList kNormal = {
    "255:0||0x00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF|OTP_SECURE_PUBKEY|SHA-256 of the boot public key",
    "256||0x1|SECURE_BOOT_EN|Boot only signed images",
    "257|0x0|0x0|JTAG_DISABLE|Close the debug port",
    "263:260||0x5|BOOT_MODE|Boot source",
    "463:416||0x001122334455|ETH1_MAC_ADDR|MAC address of port 1",
    "511:464||0x001122334456|ETH2_MAC_ADDR|MAC address of port 2",
};
// These values are stored as numbers in the cells and must come out as plain decimals, without an
// exponent, for the large 1000000000000000 as well as for the small 0.000025.
const QStringList kNumeric = {
    "12|0|1|A_BIT|12",
    "1023|0.5|0.1|B_BIT|-7",
    "1000000000000000|0.000025|123456789012|C_BIT|1.25",
};
// Must match, field by field, the row that importsFile() puts in the table before the import.
const QString kOld = QStringLiteral("0|0x1|0x1|OLD_ROW|typed by hand");

} // namespace

class TestWorkbook : public QObject
{
    Q_OBJECT

private slots:
    void importsFile_data();
    void importsFile();
    void examplesLoadTheSameFromBothFormats();
    void numberText_data();
    void numberText();
};

void TestWorkbook::importsFile_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QStringList>("expected"); // the table afterwards
    QTest::addColumn<QString>("errorPart");    // must appear in the error text

    const int imported = WorkbookImportResult::Imported;
    const int failed = WorkbookImportResult::Failed;
    const int openFailed = WorkbookImportResult::OpenFailed;
    // For the outcomes that must not touch the table: the row from before the import is all there
    // is.
    const QStringList untouched{kOld};

    QTest::newRow("xlsx, inline strings") << "normal.xlsx" << imported << kNormal << "";
    QTest::newRow("xlsx, shared strings (Calc)") << "shared-strings.xlsx" << imported << kNormal << "";
    QTest::newRow("xls") << "normal.xls" << imported << kNormal << "";
    // In this row and the next the suffix contradicts the content, and the content decides which
    // reader is used.
    QTest::newRow("xlsx content named .xls") << "xlsx-content.xls" << imported << kNormal << "";
    QTest::newRow("xls content named .xlsx") << "xls-content.xlsx" << imported << kNormal << "";
    QTest::newRow("path with blanks") << "otp map with blanks.xlsx" << imported << kNormal << "";
    // A sheet without records is a successful import of nothing, so the old row goes and the table
    // ends empty.
    QTest::newRow("header only") << "header-only.xlsx" << imported << QStringList() << "";
    QTest::newRow("seven columns: five kept")
        << "seven-columns.xlsx" << imported
        << QStringList{"12||0x1|WDT_EN|Watchdog on", "19:16|0x3|0x2|CLK_DIV|Clock divider"} << "";
    // Empty cells inside a record stay empty, while a row at the end that has only formatting
    // makes no record.
    QTest::newRow("empty cells, formatted empty row at the end")
        << "empty-write.xlsx" << imported
        << QStringList{"0||0x1|SECURE_BOOT_EN|Boot only signed images", "1|0x0||JTAG_DISABLE|No value yet",
                       "7:4||0x3|BOOT_MODE|"}
        << "";
    QTest::newRow("numbers, xlsx") << "numeric-bits.xlsx" << imported << kNumeric << "";
    QTest::newRow("numbers, xls, framed blanks at the end") << "numeric-bits.xls" << imported << kNumeric << "";

    // From here to the zip bomb the file opens but its map is refused. The table ends empty:
    // neither the old row nor a part of the new map is left.
    QTest::newRow("four columns") << "four-columns.xlsx" << failed << QStringList() << "4 column";
    QTest::newRow("no FUSEMARK, xlsx") << "no-fusemark.xlsx" << failed << QStringList() << "OTP map";
    QTest::newRow("no FUSEMARK, xls") << "no-fusemark.xls" << failed << QStringList() << "no sheet named FUSEMARK";
    // Damage after some records leaves no part of the map in the table.
    QTest::newRow("sheet cut off mid-file") << "sheet-cut-mid-file.xlsx" << failed << QStringList() << "Premature end";
    // 4294967295 is the largest unsigned 32-bit number. The error must quote it as it is, not
    // wrapped to -1.
    QTest::newRow("shared string index far out")
        << "hostile-shared-index.xlsx" << failed << QStringList() << "4294967295";
    // Row 1048576 is the last one the xlsx format allows, so the reference is valid there and it
    // is the importer's own limit that refuses it.
    QTest::newRow("row beyond the limit") << "hostile-far-row.xlsx" << failed << QStringList() << "A1048576";
    // XFE comes right after XFD, the last column of the xlsx format.
    QTest::newRow("cell reference out of range") << "hostile-cell-index.xlsx" << failed << QStringList() << "XFE3";
    // This file and the next are refused for declaring a document type, so no entity has to be
    // expanded to find out.
    QTest::newRow("entity bomb") << "hostile-entity-bomb.xlsx" << failed << QStringList() << "document type";
    QTest::newRow("external entity") << "hostile-external-entity.xlsx" << failed << QStringList() << "document type";
    QTest::newRow("zip bomb") << "hostile-zip-bomb.xlsx" << failed << QStringList() << "MiB";

    // From here on the import stops before it touches the table, and the old row must survive.
    QTest::newRow("not a workbook") << "not-a-workbook.xlsx" << openFailed << untouched << "not an Excel workbook";
    QTest::newRow("truncated xlsx") << "truncated.xlsx" << openFailed << untouched << "truncated";
    QTest::newRow("truncated xls") << "truncated.xls" << openFailed << untouched << "cannot be read";
    QTest::newRow("xls claiming a full-size sheet") << "hostile-dimensions.xls" << openFailed << untouched << "claims";
    QTest::newRow("a folder") << "" << openFailed << untouched << "folder";
    // Reading this device would never reach an end, so it has to be refused by its type and not by
    // its content.
    QTest::newRow("a device") << "/dev/zero" << openFailed << untouched << "device";
    QTest::newRow("no such file") << "missing.xlsx" << int(WorkbookImportResult::NoFile) << untouched << "";
}

void TestWorkbook::importsFile()
{
    QFETCH(QString, file);
    QFETCH(int, outcome);
    QFETCH(QStringList, expected);
    QFETCH(QString, errorPart);

    MemoryItemRows rows;
    const ListItemContent old{"0", "0x1", "0x1", "OLD_ROW", "typed by hand"};
    // The tick is a second mark on the old row: it shows that the row was left alone and not
    // written again with the same text.
    rows.setTicked(AppendItemRow(rows, old), true);

    const WorkbookImportResult result = ImportWorkbook(fixture(file), rows);

    QCOMPARE(int(result.outcome), outcome);
    QVERIFY2(result.error.contains(errorPart), qPrintable(result.error));
    QCOMPARE(table(rows), expected);
    if (outcome != WorkbookImportResult::OpenFailed && outcome != WorkbookImportResult::NoFile) {
        // A failed import reports 0 rows, the same as the empty table it leaves.
        QCOMPARE(result.rows, int(expected.size()));
        // Imported rows start unticked, and the old row's tick must not pass to the new row in its
        // place.
        for (int row = 0; row < rows.rowCount(); ++row)
            QVERIFY(!rows.isTicked(row));
    } else {
        QVERIFY(rows.isTicked(0));
    }
}

void TestWorkbook::examplesLoadTheSameFromBothFormats()
{
    MemoryItemRows xlsx;
    MemoryItemRows xls;
    const QString examples = QStringLiteral(FUSEMARK_SOURCE_DIR "/examples/otp-map.");
    QCOMPARE(int(ImportWorkbook(examples + "xlsx", xlsx).outcome), int(WorkbookImportResult::Imported));
    QCOMPARE(int(ImportWorkbook(examples + "xls", xls).outcome), int(WorkbookImportResult::Imported));
    // Compares the text of all five columns, so a number or an empty cell that the two readers
    // treat differently shows here.
    QCOMPARE(table(xls), table(xlsx));

    QStringList where;
    for (int row = 0; row < xlsx.rowCount(); ++row)
        where << xlsx.text(row, kColMeaning) + "@" + xlsx.text(row, kColBit);
    // Two empty tables would be equal as well. These three rows prove that the map was loaded, and
    // with the right bits.
    QVERIFY(where.contains("OTP_SECURE_PUBKEY@255:0"));
    QVERIFY(where.contains("ETH1_MAC_ADDR@463:416"));
    QVERIFY(where.contains("ETH2_MAC_ADDR@511:464"));
}

void TestWorkbook::numberText_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("whole") << 12.0 << "12";
    // The sign of a negative zero is dropped.
    QTest::newRow("negative zero") << -0.0 << "0";
    QTest::newRow("beyond 32 bits") << 4294967296.0 << "4294967296";
    // The text keeps all 17 digits needed to read back the same double. Rounding it to 0.3 would
    // give a different number.
    QTest::newRow("binary fraction noise kept exact") << 0.1 + 0.2 << "0.30000000000000004";
    QTest::newRow("small, no exponent") << 1e-7 << "0.0000001";
}

void TestWorkbook::numberText()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(CellNumberText(value), text);
}

// Runs without a GUI application, so the import code tested here must not come to need widgets.
QTEST_GUILESS_MAIN(TestWorkbook)
#include "tst_workbook.moc"
