/*
 * Exercises the item table as a user and a worker thread would: list behaviour, tooltips, row
 * commands, the context menu and calls from another thread. The command tests fill() a table with
 * rows R0, R1 and so on, select or tick some, run a command and compare the strings that names()
 * and ticks() make of the table. A dialog or menu blocks until it closes, so the ModalDriver that
 * acts on it is created before the command runs; enterItem() is what it does to the edit dialog.
 */
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTextDocument>
#include <QThread>
#include <QToolTip>
#include <QtTest>
#include <atomic>
#include <memory>
#include <thread>

#include "items/ui/CItemTable.h"
#include "items/ui/CListItemContentDlg.h"
#include "tests/support/ItemTableTestSupport.h"
#include "tests/support/OnePoolThreadUnderTsan.h"
#include "widgets/Prompts.h"

namespace {
// Rows "R0".."R<count-1>", each with read text "0x<n>".
void fill(CItemTable &table, int count)
{
    // The number after 0x is written in decimal, so it is a label to recognise a row by and not
    // its value: row 10 would read 0x10.
    for (int n = 0; n < count; ++n)
        AppendItemRow(table, {QString::number(n), QStringLiteral("0x%1").arg(n), QString(),
                              QStringLiteral("R%1").arg(n), QString()});
}

void select(CItemTable &table, const QList<int> &rows)
{
    // Clearing first makes an empty list mean that nothing is selected. The Rows flag then widens
    // the index in column 0 to the whole row, and Select without Clear adds each row to the ones
    // before.
    table.clearSelection();
    for (int row : rows)
        table.selectionModel()->select(table.model()->index(row, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

QString names(const CItemTable &table)
{
    QStringList out;
    for (int row = 0; row < table.rowCount(); ++row)
        out << table.text(row, kColMeaning);
    return out.join(u' ');
}

// The tooltip as a reader sees it: markup rendered, plain text as it is.
QString ShownToolTip()
{
    // If the table passed a text's tags on unescaped, they would vanish in the rendering and the
    // comparison with the cell's text would fail. A plain tip skips the document, which would
    // collapse its white space.
    const QString tip = QToolTip::text();
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

QString ticks(const CItemTable &table)
{
    // One digit per row from the top, so "10010" is five rows with the first and fourth ticked.
    QString out;
    for (int row = 0; row < table.rowCount(); ++row)
        out += table.isTicked(row) ? u'1' : u'0';
    return out;
}

// Types a single-bit item named name over the edit dialog's fields and presses OK.
void enterItem(CListItemContentDlg *dlg, const QString &name)
{
    // Start and End are both 9, which the dialog stores as a single bit. The value field is left
    // as it is.
    const std::pair<int, QString> fields[] = {{CListItemContentDlg::kIdStartBit, QStringLiteral("9")},
                                              {CListItemContentDlg::kIdEndBit, QStringLiteral("9")},
                                              {CListItemContentDlg::kIdMeaning, name}};
    for (const auto &[id, text] : fields) {
        auto *edit = qobject_cast<QLineEdit *>(dlg->Control(id));
        // In modify mode the field already holds the row's text, and the typed characters would be
        // added to it.
        edit->clear();
        QTest::keyClicks(edit, text);
    }
    QTest::mouseClick(qobject_cast<QPushButton *>(dlg->Control(CListItemContentDlg::kIdOk)), Qt::LeftButton);
}
} // namespace

class TestItemTable : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Answers OK to whatever message a command raises, so no box waits for a user during the
        // run.
        SetMessageHandler([](const MessageRequest &) { return QMessageBox::Ok; });
    }

    // A list, not a spreadsheet: new rows carry an unticked box, cells do not
    // open editors, a header click does not reorder rows.
    void listBehaviour()
    {
        CItemTable table;
        table.resize(600, 300);
        table.show();
        QVERIFY(QTest::qWaitForWindowExposed(&table));
        QCOMPARE(table.columnCount(), 5);
        for (int column = 0; column < 5; ++column)
            QCOMPARE(table.columnWidth(column), 100);
        QCOMPARE(table.horizontalHeaderItem(4)->text(), QStringLiteral("Description"));

        AppendItemRow(table, {QStringLiteral("2"), QString(), QString(), QStringLiteral("B"), QString()});
        // Position 99 is far past the single row there is; the item goes to the end.
        table.InsertListItem({QStringLiteral("1"), QStringLiteral("0x7"), QStringLiteral("0x1"),
                              QStringLiteral("A"), QStringLiteral("d")}, 99);
        QCOMPARE(names(table), QStringLiteral("B A"));
        QVERIFY(table.item(1, kColBit)->flags() & Qt::ItemIsUserCheckable);
        QCOMPARE(table.item(1, kColBit)->checkState(), Qt::Unchecked);
        QCOMPARE(table.text(1, kColRead), QString()); // insert ignores the read text

        const QRect cellRect = table.visualItemRect(table.item(0, kColMeaning));
        QTest::mouseDClick(table.viewport(), Qt::LeftButton, {}, cellRect.center());
        QVERIFY(!table.findChild<QLineEdit *>());

        const QHeaderView *header = table.horizontalHeader();
        // Ten pixels in from the section's left edge keeps clear of the border that resizes
        // columns. Sorting by this column would turn the order into A B.
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(kColMeaning) + 10, header->height() / 2));
        QCOMPARE(names(table), QStringLiteral("B A"));
    }

    // What an operator needs to read a cell: a column widened by dragging
    // its header's right edge, and the whole text of a cell as its tooltip.
    void cellsCanBeReadWhole()
    {
        CItemTable table;
        table.resize(600, 300);
        table.show();
        QVERIFY(QTest::qWaitForWindowExposed(&table));
        const QString description = QStringLiteral("MAC address of the first Ethernet port, "
                                                   "least significant byte at the lowest bit");
        AppendItemRow(table, {QStringLiteral("463:416"), QString(), QStringLiteral("0x0200000000a1"),
                              QStringLiteral("ETH1_MAC_ADDR"), description});

        QHeaderView *header = table.horizontalHeader();
        // The last pixel inside the section, where the header takes a press as the start of a
        // resize. Moving 60 pixels right makes 100 into 160.
        const int edge = header->sectionViewportPosition(kColMeaning) + header->sectionSize(kColMeaning) - 1;
        const int y = header->height() / 2;
        QTest::mousePress(header->viewport(), Qt::LeftButton, {}, QPoint(edge, y));
        QTest::mouseMove(header->viewport(), QPoint(edge + 60, y));
        QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, QPoint(edge + 60, y));
        QCOMPARE(table.columnWidth(kColMeaning), 160);

        // A text that looks like markup is read with its tags.
        const QString markup = QStringLiteral("<b>reserved</b> for the boot ROM");
        AppendItemRow(table, {QStringLiteral("7:0"), QString(), QString(), QStringLiteral("ROM"), markup});
        // The two texts differ, so a tip left over from the first row cannot pass for the second.
        for (const auto &[row, text] : {std::pair{0, description}, std::pair{1, markup}}) {
            const QRect cell = table.visualItemRect(table.item(row, kColDescription));
            QHelpEvent help(QEvent::ToolTip, cell.center(), table.viewport()->mapToGlobal(cell.center()));
            QApplication::sendEvent(table.viewport(), &help);
            QTRY_COMPARE(ShownToolTip(), text);
            QToolTip::hideText();
        }

        // Below the last row there is no cell and no tooltip.
        const QPoint below(10, table.viewport()->height() - 5);
        QHelpEvent none(QEvent::ToolTip, below, table.viewport()->mapToGlobal(below));
        QApplication::sendEvent(table.viewport(), &none);
        QTRY_VERIFY(QToolTip::text().isEmpty() || !QToolTip::isVisible());
    }

    void insertCommand_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<QList<int>>("selected");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty list") << 0 << QList<int>{} << "NEW";
        // With nothing selected the new item goes to the top, not to the end.
        QTest::newRow("nothing selected") << 3 << QList<int>{} << "NEW R0 R1 R2";
        // The new item goes in front of the topmost selected row, index 3; the other selected row
        // has no effect.
        QTest::newRow("rows 3 and 5 selected") << 7 << QList<int>{3, 5} << "R0 R1 R2 NEW R3 R4 R5 R6";
    }
    void insertCommand()
    {
        QFETCH(int, rows);
        QFETCH(QList<int>, selected);
        QFETCH(QString, expected);
        CItemTable table;
        TableListener listener(&table);
        table.SetListener(&listener);
        fill(table, rows);
        select(table, selected);

        // InsertItemCommand() blocks in the dialog, so the driver has to be waiting before the
        // call.
        ModalDriver<CListItemContentDlg> driver([](CListItemContentDlg *dlg) { enterItem(dlg, QStringLiteral("NEW")); });
        table.InsertItemCommand();
        QCOMPARE(driver.runs(), 1);
        QCOMPARE(names(table), expected);
    }

    void modifyCommand_data()
    {
        QTest::addColumn<QList<int>>("selected");
        QTest::addColumn<QString>("expected");
        // Of several selected rows the last one, 6, is edited; the others keep their names.
        QTest::newRow("rows 1, 4, 6 selected") << QList<int>{1, 4, 6} << "R0 R1 R2 R3 R4 R5 NEW R7";
        QTest::newRow("nothing selected") << QList<int>{} << "R0 R1 R2 R3 R4 R5 R6 R7";
    }
    void modifyCommand()
    {
        QFETCH(QList<int>, selected);
        QFETCH(QString, expected);
        CItemTable table;
        TableListener listener(&table);
        table.SetListener(&listener);
        fill(table, 8);
        // Row 6 is the one that gets edited, so its tick and its read text, 0x6, show that
        // modifying leaves both alone.
        table.setTicked(6, true);
        select(table, selected);

        ModalDriver<CListItemContentDlg> driver([](CListItemContentDlg *dlg) { enterItem(dlg, QStringLiteral("NEW")); });
        table.ModifyItemCommand();
        // Without a selection there is no row to edit and no dialog may open.
        QCOMPARE(driver.runs(), selected.isEmpty() ? 0 : 1);
        QCOMPARE(names(table), expected);
        QCOMPARE(ticks(table), QStringLiteral("00000010"));
        QCOMPARE(table.text(6, kColRead), QStringLiteral("0x6"));
    }

    // The commands that need no dialog, on rows R0..R7 with R0 and R5 ticked.
    void rowCommands_data()
    {
        QTest::addColumn<int>("command");
        QTest::addColumn<QList<int>>("selected");
        QTest::addColumn<QString>("expectedNames");
        QTest::addColumn<QString>("expectedTicks");

        const QString all = QStringLiteral("R0 R1 R2 R3 R4 R5 R6 R7");
        // The ticks must travel with their rows: R0 R2 R3 R5 R7 are left, so R0 and R5 give 10010.
        // Removing by index from the top would go wrong here, since index 4 holds R5 once row 1 is
        // gone.
        QTest::newRow("delete 1, 4, 6") << int(kIdDeleteItem) << QList<int>{1, 4, 6} << "R0 R2 R3 R5 R7" << "10010";
        QTest::newRow("delete without selection") << int(kIdDeleteItem) << QList<int>{} << all << "10000100";
        QTest::newRow("delete all") << int(kIdDeleteAll) << QList<int>{2} << "" << "";
        // Select all ticks the boxes and leaves the selected rows as they were; the two are
        // separate states.
        QTest::newRow("select all") << int(kIdSelectAll) << QList<int>{2, 3} << all << "11111111";
        QTest::newRow("cancel all") << int(kIdCancelAll) << QList<int>{7} << all << "00000000";
    }
    void rowCommands()
    {
        QFETCH(int, command);
        QFETCH(QList<int>, selected);
        QFETCH(QString, expectedNames);
        QFETCH(QString, expectedTicks);
        CItemTable table;
        fill(table, 8);
        table.setTicked(0, true);
        table.setTicked(5, true);
        select(table, selected);

        table.RunCommand(command);
        QCOMPARE(names(table), expectedNames);
        QCOMPARE(ticks(table), expectedTicks);
        // The delete commands may have removed selected rows, so the selection is compared just
        // for these two.
        if (command == kIdSelectAll || command == kIdCancelAll)
            QCOMPARE(table.SelectedRows(), QVector<int>(selected.begin(), selected.end()));
    }

    // A right click in the item area (a row, or the space below the rows,
    // also on an empty list) opens the LIST menu at the pointer; the chosen
    // command runs as if called directly.
    void contextMenu_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("clickRow"); // -1: below the last row
        QTest::addColumn<int>("command");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty list, insert") << 0 << -1 << int(kIdInsertItem) << "NEW";
        QTest::newRow("below rows, insert") << 3 << -1 << int(kIdInsertItem) << "NEW R0 R1 R2";
        QTest::newRow("on row 1, modify") << 3 << 1 << int(kIdModifyItem) << "R0 NEW R2";
        QTest::newRow("on row 1, delete") << 3 << 1 << int(kIdDeleteItem) << "R0 R2";
    }
    void contextMenu()
    {
        QFETCH(int, rows);
        QFETCH(int, clickRow);
        QFETCH(int, command);
        QFETCH(QString, expected);
        CItemTable table;
        TableListener listener(&table);
        table.SetListener(&listener);
        fill(table, rows);
        table.resize(600, 300);
        table.show();
        QVERIFY(QTest::qWaitForWindowExposed(&table));

        // Twenty pixels above the bottom edge is below the last row, as no case fills in more than
        // three.
        QPoint pos(60, table.viewport()->height() - 20);
        if (clickRow >= 0)
            pos = table.visualItemRect(table.item(clickRow, kColMeaning)).center();
        const QPoint globalPos = table.viewport()->mapToGlobal(pos);

        QString title;
        QStringList items;
        QPoint menuPos;
        // Title, position and entries are copied into locals because they are checked after the
        // menu has closed. The wanted entry is then made active so that Return triggers it.
        ModalDriver<QMenu> menuDriver([&](QMenu *menu) {
            title = menu->title();
            menuPos = menu->pos();
            for (QAction *action : menu->actions()) {
                // The command number travels as the action's data. A disabled entry gets " (off)"
                // appended and so fails the comparison with the expected list.
                items << QStringLiteral("%1 %2%3").arg(action->data().toInt()).arg(action->text(),
                                                                              action->isEnabled() ? "" : " (off)");
                if (action->data().toInt() == command)
                    menu->setActiveAction(action);
            }
            QTest::keyClick(menu, Qt::Key_Return);
        });
        // Waits for the dialog that Insert and Modify open. Delete opens none, so the run count of
        // this driver is not checked.
        ModalDriver<CListItemContentDlg> dialogDriver([](CListItemContentDlg *dlg) { enterItem(dlg, QStringLiteral("NEW")); });

        // What the window system delivers for a right click: press, release, context menu.
        QTest::mouseClick(table.viewport(), Qt::RightButton, {}, pos);
        // The test itself selects no row, so the right click just sent has to select row 1 for
        // Modify and Delete to find it. Both positions must describe the same point, one in the
        // viewport and one on the screen, where the menu is expected.
        QContextMenuEvent event(QContextMenuEvent::Mouse, pos, globalPos);
        QApplication::sendEvent(table.viewport(), &event);

        QCOMPARE(menuDriver.runs(), 1);
        QCOMPARE(title, QStringLiteral("LIST"));
        QCOMPARE(items, (QStringList{"32777 Insert item", "32781 Modify item", "32775 Delete Item",
                                     "32776 Delete All", "32778 Select All", "32779 Cancel All"}));
        QCOMPARE(menuPos, globalPos);
        QCOMPARE(names(table), expected);
    }

    // The worker reaches the rows from its own thread; every change must still
    // happen on the GUI thread, and out-of-range rows read empty.
    void workerThreadCalls()
    {
        CItemTable table;
        fill(table, 2);
        // Threads on which the model reported a change. fill() ran before the connections were
        // made, so its own inserts are not counted.
        QSet<QThread *> changedOn;
        auto record = [&] { changedOn.insert(QThread::currentThread()); };
        // A direct connection runs record on the thread that emits. The default type would queue
        // the call to the table's thread and so note the GUI thread even for a change made on the
        // worker.
        connect(table.model(), &QAbstractItemModel::rowsInserted, &table, record, Qt::DirectConnection);
        connect(table.model(), &QAbstractItemModel::rowsRemoved, &table, record, Qt::DirectConnection);
        connect(table.model(), &QAbstractItemModel::dataChanged, &table, record, Qt::DirectConnection);

        // A plain thread and a flag it sets last: QThread tells that it has
        // finished through a lock ThreadSanitizer cannot see, and the list the
        // worker filled is read here afterwards.
        QStringList seen;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            ItemRows &rows = table;
            // The new row W gets index 2; removing row 1 below moves it to index 1, tick included,
            // which leaves R0 and W.
            const int added = AppendItemRow(rows, {QStringLiteral("3"), QString(), QStringLiteral("0x1"),
                                                   QStringLiteral("W"), QString()});
            rows.setTicked(added, true);
            rows.setText(0, kColRead, QStringLiteral("0xFF"));
            rows.removeRow(1);
            rows.setText(99, kColWrite, QStringLiteral("lost"));
            rows.setTicked(99, true);
            // The last entry joins three out-of-range reads: an empty text, 0 for the tick and an
            // empty text for column 7, which makes "0".
            seen << QString::number(rows.rowCount()) << rows.text(1, kColMeaning)
                 << QString::number(rows.isTicked(1)) << rows.text(0, kColRead)
                 << rows.text(99, kColBit) + QString::number(rows.isTicked(99)) + rows.text(0, 7);
            done = true;
        });
        // The worker's calls wait for this thread's event loop, so it turns
        // until the flag is up. A worker that never gets there cannot be
        // joined, and leaving it running ends the program.
        QVERIFY(QTest::qWaitFor([&] { return done.load(); }, 5000));
        worker.join();

        QCOMPARE(seen, (QStringList{"2", "W", "1", "0xFF", "0"}));
        QCOMPARE(names(table), QStringLiteral("R0 W"));
        QCOMPARE(changedOn, QSet<QThread *>{QThread::currentThread()});
    }
};

QTEST_MAIN(TestItemTable)
#include "tst_itemtable.moc"
