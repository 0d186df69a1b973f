// The checks that stand before every Write and Read, shared by the window and
// the command line.

#include "items/ItemRows.h"
#include "items/WriteCheck.h"

#include <QtTest>

// Feeds small in-memory item tables to WriteRefusal and ReadRefusal and compares the text each
// returns with the row's expected refusal, an empty text meaning the operation may go ahead.
class TstWriteCheck : public QObject
{
    Q_OBJECT

private slots:
    void refusals_data()
    {
        // Each row: "t" or "-" for ticked or not, then its write text.
        QTest::addColumn<QStringList>("table");
        QTest::addColumn<QString>("writeRefusal");
        QTest::addColumn<QString>("readRefusal");
        const QString none;
        const QString empty = QStringLiteral("Write Data is empty!");
        const QString select = QStringLiteral("Please select the items you want to write!");
        QTest::newRow("empty table") << QStringList{} << "List is NULL!" << "List is NULL!";
        // A write needs a ticked row, even where an unticked one holds data; a read is refused
        // only for the empty table above.
        QTest::newRow("nothing ticked") << QStringList{"-0x1", "-"} << select << none;
        QTest::newRow("unticked empty rows are not looked at") << QStringList{"-", "t0x1", "-"} << none << none;
        QTest::newRow("first ticked empty row stops the count") << QStringList{"t", "t0x1"} << empty << none;
        QTest::newRow("ticked empty row after good ones") << QStringList{"t0x1", "t0x0", "t"} << empty << none;
    }

    void refusals()
    {
        QFETCH(QStringList, table);
        MemoryItemRows rows;
        for (const QString &spec : table) {
            // The mark is cut off, so "t0x1" gives write text "0x1", and a lone "t" or "-" gives
            // an empty one.
            const int row = AppendItemRow(rows, {QStringLiteral("0"), {}, spec.mid(1), QStringLiteral("ITEM"), {}});
            rows.setTicked(row, spec.startsWith(QLatin1Char('t')));
        }
        // A mismatch here returns at once, leaving the read check unrun for that row.
        QTEST(WriteRefusal(rows), "writeRefusal");
        QTEST(ReadRefusal(rows), "readRefusal");
    }
};

QTEST_GUILESS_MAIN(TstWriteCheck)
#include "tst_writecheck.moc"
