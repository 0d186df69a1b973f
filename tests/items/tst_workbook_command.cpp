/*
 * Runs the import command once per data row, with a chooser that returns the row's path and a
 * message handler that keeps what it is given. The table starts with one typed row, so its row
 * count afterwards tells whether the command left it alone or emptied it. The recorded requests
 * are then compared with the row's text, caption and icon. cleanup takes both handlers out again
 * between rows.
 */
#include "widgets/Prompts.h"
#include "items/ui/CItemTable.h"
#include "items/ui/WorkbookImportCommand.h"

#include <QtTest>

// The menu command on the real item table, with the chooser answered and the
// message boxes recorded instead of shown.
class TestWorkbookCommand : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void showsOutcome_data();
    void showsOutcome();
};

void TestWorkbookCommand::cleanup()
{
    // The handlers capture locals of showsOutcome by reference. QtTest calls cleanup even when a
    // failed check returned early, so no later row reaches variables that are gone.
    SetOpenFileHandler(nullptr);
    SetMessageHandler(nullptr);
}

void TestWorkbookCommand::showsOutcome_data()
{
    QTest::addColumn<QString>("answer"); // what the chooser returns; empty is Cancel
    QTest::addColumn<int>("rowsAfter");
    QTest::addColumn<QString>("text");   // empty: no box at all
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("icon");

    const QString dir = QStringLiteral(FUSEMARK_SOURCE_DIR "/tests/fixtures/workbooks/");
    // The icon column is declared int, and QtTest rejects a value of another type than its
    // column's, hence int here and the casts below.
    const int none = QMessageBox::NoIcon;
    QTest::newRow("imported") << dir + "normal.xls" << 6 << "Excel数据成功导入系统!" << "导入成功" << none;
    // A file the reader cannot open: the stop box with the reader's words, the table untouched.
    QTest::newRow("not a workbook")
        << dir + "not-a-workbook.xlsx" << 1
        << "The file is not an Excel workbook (neither an .xlsx package nor an .xls compound file)."
        << "Fusemark" << int(QMessageBox::Critical);
    // Unlike the file that cannot be opened, this one costs the typed row: 0 rows are left, not 1.
    QTest::newRow("no sheet FUSEMARK")
        << dir + "no-fusemark.xlsx" << 0 << "The workbook has no sheet named FUSEMARK (its sheets: Sheet1, OTP map)."
        << "Fusemark" << int(QMessageBox::Critical);
    // Seven good rows, then the sheet breaks off: none of them may stay.
    QTest::newRow("sheet cut off mid-file")
        << dir + "sheet-cut-mid-file.xlsx" << 0
        << "The workbook part xl/worksheets/sheet1.xml is damaged at line 1: Premature end of document."
        << "Fusemark" << int(QMessageBox::Critical);
    QTest::newRow("cancelled") << QString() << 1 << QString() << QString() << none;
    // A path with no file behind it ends like Cancel: no box, and the typed row stays.
    QTest::newRow("no such file") << dir + "missing.xlsx" << 1 << QString() << QString() << none;
}

void TestWorkbookCommand::showsOutcome()
{
    QFETCH(QString, answer);
    QFETCH(int, rowsAfter);
    QFETCH(QString, text);
    QFETCH(QString, caption);
    QFETCH(int, icon);

    QWidget window;
    CItemTable table(&window);
    AppendItemRow(table, {"0", "", "0x1", "OLD_ROW", "typed by hand"});

    QList<OpenFileRequest> chooser;
    QList<MessageRequest> boxes;
    SetOpenFileHandler([&](const OpenFileRequest &request) {
        chooser << request;
        return answer;
    });
    SetMessageHandler([&](const MessageRequest &request) {
        boxes << request;
        return QMessageBox::Ok;
    });

    OpenWorkbookCommand(&window, table);

    QCOMPARE(chooser.size(), 1);
    QCOMPARE(chooser[0].filter, QStringLiteral("Excel File(*.xlsx;*.xls) (*.xls *.xlsx);;All Files (*.*) (*)"));
    QVERIFY(chooser[0].defaultSuffix.isEmpty());
    QVERIFY(chooser[0].initialName.isEmpty());
    QCOMPARE(table.rowCount(), rowsAfter);
    // With no text expected, caption and icon are not compared.
    if (text.isEmpty()) {
        QVERIFY(boxes.isEmpty());
        QCOMPARE(table.text(0, kColMeaning), QStringLiteral("OLD_ROW"));
        return;
    }
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, text);
    QCOMPARE(boxes[0].caption, caption);
    QCOMPARE(int(boxes[0].icon), icon);
    QCOMPARE(boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(boxes[0].parent, &window);
}

QTEST_MAIN(TestWorkbookCommand)
#include "tst_workbook_command.moc"
