/*
 * Drives the bit item dialog and its input filter with key and mouse events and checks what
 * reaches the table. A dialog test puts a TableListener on a table, then runDialog() blocks in
 * exec() while the handle lambda types, reads fields and closes the dialog; the checks on rows and
 * listener counters follow once it has returned. Message boxes go to a handler set in
 * initTestCase() that adds to m_messages, which init() empties before each data row. The limit
 * edit tests work on a bare CLimitEdit.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "items/ui/CItemTable.h"
#include "items/ui/CLimitEdit.h"
#include "items/ui/CListItemContentDlg.h"
#include "tests/support/ItemTableTestSupport.h"
#include "widgets/Prompts.h"

namespace {
// Same layout as the strings recorded in initTestCase(), so a refusal is compared as a whole.
// Change both formats together.
const QString kBitError = QStringLiteral("%1|Fusemark|Bit is ERROR !").arg(int(QMessageBox::Warning));

// The cast gives null when the control is not a line edit, and callers use the result at once, so
// id must name a text field and not a button.
QLineEdit *field(CListItemContentDlg *dialog, int id)
{
    return qobject_cast<QLineEdit *>(dialog->Control(id));
}
} // namespace

class TestItemDialog : public QObject
{
    Q_OBJECT

private:
    QStringList m_messages;

    // Runs the dialog modally as the table's commands do, with handle() acting
    // on it once it shows.
    int runDialog(TableListener &listener, int mode, int row, std::function<void(CListItemContentDlg *)> handle)
    {
        // The driver has to exist before exec(), which does not return until the dialog is closed.
        // Being declared first, it also outlives the dialog.
        ModalDriver<CListItemContentDlg> driver(std::move(handle));
        CListItemContentDlg dialog(&listener, mode, row);
        dialog.exec();
        return driver.runs();
    }

private slots:
    void initTestCase()
    {
        // Each box recorded as "icon|caption|text".
        SetMessageHandler([this](const MessageRequest &request) {
            // The two-argument arg() fills caption and text in one pass, so a percent sign
            // followed by a digit in the caption is not taken for a place marker.
            m_messages << QStringLiteral("%1|%2|%3").arg(int(request.icon)).arg(request.caption, request.text);
            return QMessageBox::Ok;
        });
    }
    void init() { m_messages.clear(); }

    // Opening a row in modify mode, then OK without touching anything: what the
    // fields show and what goes back into the row.
    void modifyRoundTrip_data()
    {
        QTest::addColumn<QString>("bit");
        QTest::addColumn<QString>("write");
        QTest::addColumn<QString>("shownStart");
        QTest::addColumn<QString>("shownEnd");
        QTest::addColumn<QString>("shownValue");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("storedWrite");

        // The first number of the bit text is the high end, so "255:0" shows Start 0 and End 255.
        // The value is shown without its prefix and gets it back on storing.
        QTest::newRow("range") << "255:0" << "0xAB" << "0" << "255" << "AB" << false << "0xAB";
        // A single number fills both fields, and equal fields are stored as one number again, "12"
        // and not "12:12". The capital prefix comes back as 0x.
        QTest::newRow("single bit") << "12" << "0X1" << "12" << "12" << "1" << false << "0x1";
        QTest::newRow("no prefix") << "3:1" << "AB" << "1" << "3" << "AB" << false << "0xAB";
        QTest::newRow("empty value") << "7" << "" << "7" << "7" << "" << false << "";
        // Start 255 is above End 0, so OK refuses the row. In refused rows storedWrite is a filler
        // that the test does not compare.
        QTest::newRow("lowest first") << "0:255" << "0x1" << "255" << "0" << "1" << true << "";
        QTest::newRow("colons only") << ":::" << "0x1" << "" << "" << "1" << true << "";
        QTest::newRow("trailing colon") << "7:" << "0x1" << "" << "7" << "1" << true << "";
    }
    void modifyRoundTrip()
    {
        QFETCH(QString, bit);
        QFETCH(QString, write);
        QFETCH(QString, shownStart);
        QFETCH(QString, shownEnd);
        QFETCH(QString, shownValue);
        QFETCH(bool, refused);
        QFETCH(QString, storedWrite);

        CItemTable table;
        TableListener listener(&table);
        // Row 0 is a bystander that shows up an edit landing on the wrong row; row 1 is the one
        // opened.
        AppendItemRow(table, {QStringLiteral("0"), QString(), QString(), QStringLiteral("FIRST"), QString()});
        AppendItemRow(table, {bit, QStringLiteral("0x5"), write, QStringLiteral("NAME"), QStringLiteral("desc")});
        table.setTicked(1, true);

        QString start, end, value, meaning, description;
        QString focused = QStringLiteral("none");
        QString caption;
        // Texts are copied out here and compared later, because the dialog is gone once
        // runDialog() returns and a failed QCOMPARE would leave just the lambda, not the test.
        const int runs = runDialog(listener, CListItemContentDlg::kModeModify, 1, [&](CListItemContentDlg *dlg) {
            start = field(dlg, CListItemContentDlg::kIdStartBit)->text();
            end = field(dlg, CListItemContentDlg::kIdEndBit)->text();
            value = field(dlg, CListItemContentDlg::kIdValue)->text();
            meaning = field(dlg, CListItemContentDlg::kIdMeaning)->text();
            description = field(dlg, CListItemContentDlg::kIdDescription)->text();
            if (QWidget *w = dlg->focusWidget())
                focused = w->objectName();
            caption = dlg->windowTitle();
            QTest::mouseClick(qobject_cast<QPushButton *>(dlg->Control(CListItemContentDlg::kIdOk)), Qt::LeftButton);
        });
        QCOMPARE(runs, 1);
        // Modify mode fetches the row through the listener once; insertTyped() expects no fetch at
        // all.
        QCOMPARE(listener.gets, 1);
        QCOMPARE(caption, QStringLiteral("Dialog"));
        QCOMPARE(focused, QStringLiteral("1")); // OK
        QCOMPARE(start, shownStart);
        QCOMPARE(end, shownEnd);
        QCOMPARE(value, shownValue);
        QCOMPARE(meaning, QStringLiteral("NAME"));
        QCOMPARE(description, QStringLiteral("desc"));

        if (refused) {
            QCOMPARE(m_messages, QStringList{kBitError});
            QCOMPARE(listener.modifies, 0);
            QCOMPARE(table.text(1, kColBit), bit);
            QCOMPARE(table.text(1, kColWrite), write);
        } else {
            QVERIFY(m_messages.isEmpty());
            QCOMPARE(listener.modifies, 1);
            QCOMPARE(table.text(1, kColBit), bit);
            QCOMPARE(table.text(1, kColWrite), storedWrite);
        }
        // Whatever happened, the read text, the tick and the other row stay.
        QCOMPARE(table.rowCount(), 2);
        QCOMPARE(table.text(1, kColRead), QStringLiteral("0x5"));
        QVERIFY(table.isTicked(1));
        QCOMPARE(table.text(1, kColMeaning), QStringLiteral("NAME"));
        QCOMPARE(table.text(0, kColMeaning), QStringLiteral("FIRST"));
    }

    // Insert mode, fields typed by keyboard so the filters set at opening act too.
    void insertTyped_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("storedBit"); // empty: refused
        QTest::addColumn<QString>("storedWrite");

        QTest::newRow("range") << "0" << "255" << "ab" << "255:0" << "0xab";
        QTest::newRow("equal") << "7" << "7" << "" << "7" << "";
        // 07 and 7 are equal as numbers, so a single number is stored, with the text taken from
        // Start.
        QTest::newRow("leading zero kept") << "07" << "7" << "1" << "07" << "0x1";
        // The bit fields drop letters, 1a2 to 12 and 3b4 to 34. The value field drops x, G and the
        // blank, leaving 0Fe, to which the prefix is added.
        QTest::newRow("letters and x dropped") << "1a2" << "3b4" << "0xG Fe" << "34:12" << "0x0Fe";
        QTest::newRow("empty start") << "" << "5" << "1" << "" << "";
        QTest::newRow("empty end") << "5" << "" << "1" << "" << "";
        // Compared as text, "10" sorts before "9": this pair would be refused and the next one, 10
        // and 9, accepted.
        QTest::newRow("compared as numbers") << "9" << "10" << "1" << "10:9" << "0x1";
        QTest::newRow("start above end") << "10" << "9" << "1" << "" << "";
    }
    void insertTyped()
    {
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(QString, value);
        QFETCH(QString, storedBit);
        QFETCH(QString, storedWrite);

        CItemTable table;
        TableListener listener(&table);
        for (const char *name : {"A", "B", "C"})
            AppendItemRow(table, {QStringLiteral("1"), QStringLiteral("0x1"), QString(), QString::fromLatin1(name), QString()});

        runDialog(listener, CListItemContentDlg::kModeInsert, 1, [&](CListItemContentDlg *dlg) {
            QTest::keyClicks(field(dlg, CListItemContentDlg::kIdStartBit), start);
            QTest::keyClicks(field(dlg, CListItemContentDlg::kIdEndBit), end);
            QTest::keyClicks(field(dlg, CListItemContentDlg::kIdValue), value);
            QTest::keyClicks(field(dlg, CListItemContentDlg::kIdMeaning), QStringLiteral("NEW"));
            QTest::keyClicks(field(dlg, CListItemContentDlg::kIdDescription), QStringLiteral("a b"));
            // Enter in a field presses the default button, OK.
            QTest::keyClick(field(dlg, CListItemContentDlg::kIdDescription), Qt::Key_Return);
        });
        QCOMPARE(listener.gets, 0);

        // An empty storedBit marks a refused row. The early return is needed because no row was
        // added and index 1 still holds B.
        if (storedBit.isEmpty()) {
            QCOMPARE(m_messages, QStringList{kBitError});
            QCOMPARE(table.rowCount(), 3);
            return;
        }
        QVERIFY(m_messages.isEmpty());
        QCOMPARE(table.rowCount(), 4);
        QCOMPARE(ItemRowContent(table, 1).meaning, QStringLiteral("NEW"));
        QCOMPARE(table.text(1, kColBit), storedBit);
        // A new row starts without read text and, below, without a tick; neither comes from what
        // was typed.
        QCOMPARE(table.text(1, kColRead), QString());
        QCOMPARE(table.text(1, kColWrite), storedWrite);
        QCOMPARE(table.text(1, kColDescription), QStringLiteral("a b"));
        QVERIFY(!table.isTicked(1));
        QCOMPARE(table.text(2, kColMeaning), QStringLiteral("B"));
    }

    void cancelStoresNothing_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("escape");
        QTest::newRow("modify, Escape") << int(CListItemContentDlg::kModeModify) << true;
        QTest::newRow("insert, Cancel") << int(CListItemContentDlg::kModeInsert) << false;
    }
    void cancelStoresNothing()
    {
        QFETCH(int, mode);
        QFETCH(bool, escape);
        CItemTable table;
        TableListener listener(&table);
        AppendItemRow(table, {QStringLiteral("4"), QString(), QStringLiteral("0x1"), QStringLiteral("N"), QString()});

        runDialog(listener, mode, 0, [&](CListItemContentDlg *dlg) {
            // In insert mode this leaves a valid pair that OK would store as 2:1, so an unchanged
            // table shows a real cancel and not a refusal.
            QTest::keyClicks(field(dlg, CListItemContentDlg::kIdStartBit), QStringLiteral("1"));
            QTest::keyClicks(field(dlg, CListItemContentDlg::kIdEndBit), QStringLiteral("2"));
            if (escape)
                QTest::keyClick(dlg, Qt::Key_Escape);
            else
                QTest::mouseClick(qobject_cast<QPushButton *>(dlg->Control(CListItemContentDlg::kIdCancel)),
                                  Qt::LeftButton);
        });
        QCOMPARE(listener.modifies + listener.inserts, 0);
        QCOMPARE(table.rowCount(), 1);
        QCOMPARE(ItemRowContent(table, 0).bit, QStringLiteral("4"));
    }

    void limitEditTyping_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("expected");

        // Limit 0 puts no limit on the length. Of "0x G1aF" the x, the blank and the G are
        // dropped, and 0, 1, a and F remain.
        QTest::newRow("hex refuses x, G, blank") << 3 << 0 << "0x G1aF" << "01aF";
        QTest::newRow("decimal refuses letters") << 4 << 0 << "1a2F 3" << "123";
        QTest::newRow("kind 0 takes anything") << 0 << 0 << "xG :" << "xG :";
        QTest::newRow("other kind takes anything") << 2 << 0 << "xG" << "xG";
        QTest::newRow("hex limit") << 3 << 2 << "abc" << "ab";
        // Refused characters use up none of the limit: x and y are dropped, 1, 2 and 3 are taken,
        // and 4 and 5 come too late.
        QTest::newRow("decimal limit skips refused") << 4 << 3 << "1x2y345" << "123";
    }
    void limitEditTyping()
    {
        QFETCH(int, kind);
        QFETCH(int, limit);
        QFETCH(QString, typed);
        QFETCH(QString, expected);
        CLimitEdit edit;
        edit.SetLimit(kind, limit);
        QTest::keyClicks(&edit, typed);
        QCOMPARE(edit.text(), expected);
    }

    // What the filter must leave alone: the limit counts selected text too,
    // editing keys still work at the limit, and paste is never filtered.
    void limitEditPassThrough()
    {
        CLimitEdit edit;
        edit.SetLimit(CLimitEdit::kKindDecimal, 3);
        edit.setText(QStringLiteral("123"));
        // With three of three characters in place, typing over the selection would normally
        // replace it with 4. The filter refuses the key, so the text stays 123.
        edit.selectAll();
        QTest::keyClicks(&edit, QStringLiteral("4"));
        QCOMPARE(edit.text(), QStringLiteral("123"));

        // End drops the selection first; otherwise Backspace would delete the whole text and not
        // just the 3.
        QTest::keyClick(&edit, Qt::Key_End);
        QTest::keyClick(&edit, Qt::Key_Backspace);
        QCOMPARE(edit.text(), QStringLiteral("12"));

        // The pasted text breaks both rules, with letters and a blank and a total of six
        // characters against a limit of three, and still goes in whole.
        QGuiApplication::clipboard()->setText(QStringLiteral("x 9z"));
        QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(edit.text(), QStringLiteral("12x 9z"));
    }
};

// QTEST_MAIN creates the application object the widgets need. The moc include below it is required
// because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TestItemDialog)
#include "tst_itemdialog.moc"
