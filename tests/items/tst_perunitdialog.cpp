// The "Per unit..." dialog on its own: what it takes, what it refuses (with
// the reason in the dialog, which stays open) and the list file chosen
// through the program's file chooser.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QtTest>

#include "items/ItemRows.h"
#include "items/ui/CPerUnitDlg.h"
#include "widgets/Prompts.h"

// sources() drives one dialog for each data row over an in-memory table, and showsTheRowsSource()
// opens dialogs on a source that already exists. Widgets are found by name through Control(), and
// the result of each cast is used directly, so both the names and the widget types here must match
// those of CPerUnitDlg.
class TestPerUnitDialog : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this after each data row, also after an early return or a failed check. The
    // handler set in sources() captures locals by reference, so it must be gone before another
    // test could open the chooser.
    void cleanup() { SetOpenFileHandler(nullptr); }

    // Each row: the source typed, and the dialog's answer: accepted with the
    // source's description, or refused with its reason.
    void sources_data()
    {
        QTest::addColumn<QString>("row");     // the Meaning of the row the dialog is for
        // The kind is also the name of the radio button that sources() clicks.
        QTest::addColumn<QString>("kind");    // none, counter, list or scan
        // A counter's start, end, step and "bcd" or ""; a scanned code's pattern.
        QTest::addColumn<QStringList>("counter");
        QTest::addColumn<QByteArray>("list"); // the list file's content, chosen through the file chooser
        QTest::addColumn<bool>("accepted");
        // An accepted description is compared whole, while a refusal needs only to contain this
        // text, so a refusal row may give just part of the message.
        QTest::addColumn<QString>("expected"); // Describe() when accepted, else the reason shown

        const QStringList noCounter;
        // The end is typed in hexadecimal and described in decimal: 0x2000 is 8192.
        QTest::newRow("counter") << "SERIAL_NUMBER" << "counter" << QStringList{"4097", "0x2000", "1", ""} << QByteArray()
                                 << true << "SERIAL_NUMBER: counter 4097 to 8192";
        // The widest case that fits: 99999999 has 8 BCD digits of 4 bits each, which fill the 32
        // bits of 383:352 exactly.
        QTest::newRow("counter, step and BCD") << "SERIAL_NUMBER" << "counter" << QStringList{"10", "99999999", "5", "bcd"}
                                               << QByteArray() << true << "SERIAL_NUMBER: counter 10 to 99999999 step 5, BCD";
        QTest::newRow("end below start") << "SERIAL_NUMBER" << "counter" << QStringList{"100", "99", "1", ""} << QByteArray()
                                         << false << "The end must not be below the start, and the step must be at least 1";
        QTest::newRow("step 0") << "SERIAL_NUMBER" << "counter" << QStringList{"1", "99", "0", ""} << QByteArray() << false
                                << "The end must not be below the start, and the step must be at least 1";
        QTest::newRow("not a number") << "SERIAL_NUMBER" << "counter" << QStringList{"1x", "99", "1", ""} << QByteArray()
                                      << false << "The start, end and step are whole numbers: decimal, or hexadecimal after 0x.";
        // LOT is 7:0, so 255 is the largest value it holds and 256 is the first that is refused.
        QTest::newRow("wider than the row") << "LOT" << "counter" << QStringList{"1", "256", "1", ""} << QByteArray()
                                            << false << "The counter's end 256 does not fit the 8 bits of LOT";
        // In binary 100 would fit 8 bits. As BCD it takes 3 digits, which is 12 bits, so the limit
        // depends on the encoding and not on the value alone.
        QTest::newRow("BCD wider than the row") << "LOT" << "counter" << QStringList{"1", "100", "1", "bcd"} << QByteArray()
                                                << false << "The counter's end 100 needs 3 BCD digits; the 8 bits of LOT hold 2";
        QTest::newRow("a MAC row") << "ETH1_MAC_ADDR" << "counter" << QStringList{"1", "9", "1", ""} << QByteArray() << false
                                   << "The row ETH1_MAC_ADDR is a MAC row: its addresses come from the MAC range";
        // LOT has a source already and its name is the start of LOT2. The two must be told apart
        // by the whole name.
        QTest::newRow("another row's source") << "LOT2" << "counter" << QStringList{"1", "9", "1", ""} << QByteArray()
                                              << true << "LOT2: counter 1 to 9";
        // Decimal and hexadecimal lines and both kinds of line ending may be mixed in one list.
        // The line feed at the end adds no fourth value.
        QTest::newRow("list") << "SERIAL_NUMBER" << "list" << noCounter << QByteArray("1001\n0x1002\r\n1003\n") << true
                              << "SERIAL_NUMBER: list values.txt (3 values)";
        QTest::newRow("list line not a number") << "SERIAL_NUMBER" << "list" << noCounter << QByteArray("1001\nabc\n")
                                                << false << "is not a number";
        // The first line fits and the second does not: 0x123 is 291, above the 255 that 8 bits
        // hold. The message counts lines from 1.
        QTest::newRow("list line too wide") << "LOT" << "list" << noCounter << QByteArray("0x12\n0x123\n") << false
                                            << "line 2, does not fit the 8 bits of LOT: 0x123";
        QTest::newRow("counter without an end") << "SERIAL_NUMBER" << "counter" << QStringList{"1", "", "1", ""}
                                                << QByteArray() << false << "Give the counter's start and end.";
        // For a scanned code the list has one entry, the pattern at index 0. The counter's four
        // entries are read only when the kind is "counter".
        QTest::newRow("scanned code") << "SERIAL_NUMBER" << "scan" << QStringList{""} << QByteArray() << true
                                      << "SERIAL_NUMBER: scanned code";
        QTest::newRow("scanned code, pattern") << "SERIAL_NUMBER" << "scan" << QStringList{"SN[0-9]{2}"} << QByteArray()
                                               << true << "SERIAL_NUMBER: scanned code matching SN[0-9]{2}";
        // The words after the colon are those of PCRE2, the engine behind QRegularExpression, and
        // not the dialog's own.
        QTest::newRow("pattern not a regular expression")
            << "SERIAL_NUMBER" << "scan" << QStringList{"SN[0-9"} << QByteArray() << false
            << "The pattern SN[0-9 is not a regular expression: missing terminating ] for character class";
        QTest::newRow("scanned code, a MAC row") << "ETH1_MAC_ADDR" << "scan" << QStringList{""} << QByteArray() << false
                                                 << "The row ETH1_MAC_ADDR is a MAC row";
        QTest::newRow("none") << "SERIAL_NUMBER" << "none" << noCounter << QByteArray() << true << "";
    }
    void sources()
    {
        QFETCH(QString, row);
        QFETCH(QString, kind);
        QFETCH(QStringList, counter);
        QFETCH(QByteArray, list);
        QFETCH(bool, accepted);
        QFETCH(QString, expected);

        MemoryItemRows rows;
        // The bit ranges set the widths that the refusals speak of: 383:352 is 32 bits, 7:0 and
        // 15:8 are 8 bits each, and 463:416 is 48 bits.
        AppendItemRow(rows, {"383:352", "", "0x0", "SERIAL_NUMBER", ""});
        AppendItemRow(rows, {"7:0", "", "0x0", "LOT", ""});
        AppendItemRow(rows, {"463:416", "", "", "ETH1_MAC_ADDR", ""});
        AppendItemRow(rows, {"15:8", "", "0x0", "LOT2", ""});
        // Unticked rows are set up as if ticked; the MAC row is ticked as it would be.
        rows.setTicked(2, true);
        // Finds the row by its Meaning. A new data row must name one of the four rows above, or
        // the dialog would be opened with index -1.
        int index = -1;
        for (int i = 0; i < rows.rowCount(); ++i) {
            if (rows.text(i, kColMeaning) == row)
                index = i;
        }
        // LOT already counts; another row's source is told apart from it.
        PerUnitSource lot;
        QString error;
        QVERIFY(ParseCounterSource(QStringLiteral("LOT=1:9"), lot, error));

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("values.txt"));
        if (!list.isEmpty()) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(list);
        }
        // Counted so that the list case can prove that one click on the browse button asks the
        // chooser exactly once.
        int chooserAsked = 0;
        SetOpenFileHandler([&](const OpenFileRequest &) {
            ++chooserAsked;
            return path;
        });

        // The last argument holds the sources of the other rows. LOT's own source is left out when
        // the dialog is for LOT itself, so that it does not meet itself as another row's.
        CPerUnitDlg dialog(rows, index, nullptr, row == QLatin1String("LOT") ? QVector<PerUnitSource>() : QVector<PerUnitSource>{lot});
        dialog.show();
        // The clicks and keys below go to real widgets, so the window has to be on the screen
        // first.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        qobject_cast<QRadioButton *>(dialog.Control(kind))->click();
        if (kind == QLatin1String("counter")) {
            const char *fields[] = {"start", "end", "step"};
            for (int i = 0; i < 3; ++i) {
                auto *edit = qobject_cast<QLineEdit *>(dialog.Control(QLatin1String(fields[i])));
                // keyClicks() adds to what the field holds, so any text already there would become
                // part of the number.
                edit->clear();
                QTest::keyClicks(edit, counter.at(i));
            }
            qobject_cast<QCheckBox *>(dialog.Control(QStringLiteral("bcd")))->setChecked(counter.at(3) == QLatin1String("bcd"));
        }
        auto *pattern = qobject_cast<QLineEdit *>(dialog.Control(QStringLiteral("pattern")));
        // Checked for every kind: the pattern can be edited only while the scanned code is chosen.
        QCOMPARE(pattern->isEnabled(), kind == QLatin1String("scan"));
        if (kind == QLatin1String("scan"))
            QTest::keyClicks(pattern, counter.at(0));
        if (kind == QLatin1String("list")) {
            QTest::mouseClick(qobject_cast<QPushButton *>(dialog.Control(QStringLiteral("browse"))), Qt::LeftButton);
            // The handler answers within the click, so the count and the file field can be checked
            // straight away.
            QCOMPARE(chooserAsked, 1);
            QCOMPARE(qobject_cast<QLineEdit *>(dialog.Control(QStringLiteral("file")))->text(), path);
        }
        QTest::mouseClick(qobject_cast<QPushButton *>(dialog.Control(QStringLiteral("ok"))), Qt::LeftButton);

        // A refusal leaves the dialog open with its reason visible. There is no result to look at
        // yet, so the test ends here.
        if (!accepted) {
            QVERIFY(dialog.isVisible());
            QVERIFY2(dialog.ErrorText().contains(expected), qPrintable(dialog.ErrorText()));
            QVERIFY(dialog.Control(QStringLiteral("error"))->isVisible());
            return;
        }
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // "none" is a valid answer too: the dialog is accepted but has no source, and Describe()
        // is not asked.
        QCOMPARE(dialog.HasSource(), kind != QLatin1String("none"));
        if (dialog.HasSource())
            QCOMPARE(dialog.Source().Describe(), expected);
    }

    // Opened on a row that has a source, the dialog shows it, and Cancel
    // leaves it as it was.
    void showsTheRowsSource()
    {
        MemoryItemRows rows;
        AppendItemRow(rows, {"383:352", "", "0x0", "SERIAL_NUMBER", ""});
        PerUnitSource source;
        QString error;
        // The end is given as 0x40 and the field below must show it as 64.
        QVERIFY(ParseCounterSource(QStringLiteral("SERIAL_NUMBER=12:0x40:4:bcd"), source, error));
        CPerUnitDlg dialog(rows, 0, &source, {});
        dialog.show();
        QVERIFY(qobject_cast<QRadioButton *>(dialog.Control(QStringLiteral("counter")))->isChecked());
        QCOMPARE(qobject_cast<QLineEdit *>(dialog.Control(QStringLiteral("start")))->text(), QStringLiteral("12"));
        QCOMPARE(qobject_cast<QLineEdit *>(dialog.Control(QStringLiteral("end")))->text(), QStringLiteral("64"));
        QCOMPARE(qobject_cast<QLineEdit *>(dialog.Control(QStringLiteral("step")))->text(), QStringLiteral("4"));
        QVERIFY(qobject_cast<QCheckBox *>(dialog.Control(QStringLiteral("bcd")))->isChecked());
        QTest::mouseClick(qobject_cast<QPushButton *>(dialog.Control(QStringLiteral("cancel"))), Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        // A cancelled dialog reports no source, even though it was opened with one, so a caller
        // must not read this as the row having lost its source.
        QVERIFY(!dialog.HasSource());

        // The same variable is filled anew as a scanned code for the second dialog. The checks on
        // the first dialog are finished by then.
        QVERIFY(MakeScanSource(QStringLiteral("SERIAL_NUMBER"), QStringLiteral("SN[0-9]+"), source, error));
        CPerUnitDlg scan(rows, 0, &source, {});
        scan.show();
        QVERIFY(qobject_cast<QRadioButton *>(scan.Control(QStringLiteral("scan")))->isChecked());
        QCOMPARE(qobject_cast<QLineEdit *>(scan.Control(QStringLiteral("pattern")))->text(), QStringLiteral("SN[0-9]+"));
    }
};

QTEST_MAIN(TestPerUnitDialog)
#include "tst_perunitdialog.moc"
