// The debug pane: rows and colours per level, the length cap, the copy on
// standard output, the hand-over from another thread, Clear, the selected
// row's colours and the keys the pane keeps to itself.

#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QTemporaryFile>
#include <QThread>
#include <QToolTip>
#include <QtTest>
#include <unistd.h>

#include "output/CColorListBox.h"
#include "output/COutputDlg.h"
#include "widgets/DialogUnits.h"
#include "widgets/ResourceIds.h"

namespace {
const QColor kBlack(0, 0, 0), kRed(255, 0, 0), kOrange(255, 128, 0), kGreen(0, 255, 0);

QStringList Rows(const CColorListBox *list, int from)
{
    QStringList rows;
    for (int i = from; i < list->count(); ++i)
        rows << list->item(i)->text();
    return rows;
}

// Runs work with standard output sent to a file and returns what it wrote.
template <typename F>
QByteArray CaptureStdout(F &&work)
{
    QTemporaryFile file;
    if (!file.open())
        return "<no temporary file>";
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(file.handle(), STDOUT_FILENO);
    work();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    file.seek(0);
    return file.readAll();
}
} // namespace

class TestOutputDlg : public QObject
{
    Q_OBJECT

private slots:
    void startsWithGreeting();
    void levels_data();
    void levels();
    void capsLongLinesEverywhere();
    void linesFromAnotherThreadArriveInOrder();
    void clearFromContextMenu();
    void selectedRowIsBlueOnlyWithFocus();
    void swallowsEnterAndEscape_data();
    void swallowsEnterAndEscape();
    void listStaysInsidePane_data();
    void listStaysInsidePane();
    void lineTooLongShowsWholeAsTooltip();
};

void TestOutputDlg::startsWithGreeting()
{
    COutputDlg pane;
    QCOMPARE(Rows(pane.List(), 0), QStringList{"Debug output is being displayed here."});
    QCOMPARE(pane.List()->RowColour(0), kBlack);
    QCOMPARE(pane.List()->currentRow(), 0);
}

void TestOutputDlg::levels_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("level");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QColor>("colour");

    QTest::newRow("1 black") << "a" << 1 << QStringList{"a"} << kBlack;
    QTest::newRow("2 red, one row") << "A\nB" << 2 << QStringList{"A\nB"} << kRed;
    QTest::newRow("3 orange") << "c" << 3 << QStringList{"c"} << kOrange;
    QTest::newRow("4 empty green") << "" << 4 << QStringList{""} << kGreen;
    QTest::newRow("5 plain") << "WRITE Start......" << 5 << QStringList{"WRITE Start......"} << kBlack;
    QTest::newRow("5 empty") << "" << 5 << QStringList{""} << kBlack;
    QTest::newRow("5 split") << "A\nB" << 5 << QStringList{"A", "B"} << kBlack;
    QTest::newRow("5 trailing feed") << "A\n" << 5 << QStringList{"A", ""} << kBlack;
    QTest::newRow("5 lone feed") << "\n" << 5 << QStringList{"", ""} << kBlack;
    QTest::newRow("5 double feed") << "A\n\nB" << 5 << QStringList{"A", "", "B"} << kBlack;
    QTest::newRow("5 carriage return kept") << "A\r\nB" << 5 << QStringList{"A\r", "B"} << kBlack;
    QTest::newRow("0 nothing") << "x" << 0 << QStringList{} << QColor();
    QTest::newRow("6 nothing") << "x" << 6 << QStringList{} << QColor();
}

void TestOutputDlg::levels()
{
    QFETCH(QString, text);
    QFETCH(int, level);
    QFETCH(QStringList, rows);
    QFETCH(QColor, colour);

    COutputDlg pane;
    CColorListBox *list = pane.List();
    const int before = list->count();
    CaptureStdout([&] { COutputDlg::PostLine(&pane, text, level); });
    QCoreApplication::processEvents();

    QCOMPARE(Rows(list, before), rows);
    for (int i = before; i < list->count(); ++i)
        QCOMPARE(list->RowColour(i), colour);
    // The newest row is selected; a line that adds nothing moves nothing.
    QCOMPARE(list->currentRow(), list->count() - 1);
}

void TestOutputDlg::capsLongLinesEverywhere()
{
    COutputDlg pane;
    // Not Latin-1: the text must survive as it is, only cut to length.
    const QString longLine = QString(299, u'\u00e9') + u'\u4e2d';
    const QByteArray out = CaptureStdout([&] {
        COutputDlg::PostLine(&pane, longLine, 2);
        COutputDlg::PostLine(nullptr, QStringLiteral("before the pane"), 4);
    });
    QCoreApplication::processEvents();

    const QString shown = pane.List()->item(pane.List()->count() - 1)->text();
    QCOMPARE(shown, longLine.left(255));
    QCOMPARE(pane.List()->count(), 2); // the line without a pane shows nowhere
    QCOMPARE(QString::fromUtf8(out), longLine.left(255) + "\nbefore the pane\n");
}

void TestOutputDlg::linesFromAnotherThreadArriveInOrder()
{
    COutputDlg pane;
    QThread *sender = QThread::create([&pane] {
        for (int i = 0; i < 50; ++i)
            COutputDlg::PostLine(&pane, QString::number(i), 4);
    });
    CaptureStdout([&] {
        sender->start();
        QVERIFY(sender->wait(5000));
    });
    delete sender;
    QTRY_COMPARE(pane.List()->count(), 51);
    for (int i = 0; i < 50; ++i)
        QCOMPARE(pane.List()->item(i + 1)->text(), QString::number(i));
}

void TestOutputDlg::clearFromContextMenu()
{
    COutputDlg pane;
    pane.resize(400, 200);
    pane.List()->setGeometry(0, 0, 300, 150);
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    CColorListBox *list = pane.List();

    QTest::mouseClick(list->viewport(), Qt::RightButton, {}, QPoint(10, 5));
    QMenu *menu = list->findChild<QMenu *>();
    QVERIFY(menu);
    QCOMPARE(menu->actions().size(), 1);
    QAction *clear = menu->actions().constFirst();
    QCOMPARE(clear->text(), QStringLiteral("Clear"));
    QCOMPARE(clear->data().toInt(), int(kCmdClearOutput));
    clear->trigger();
    menu->close();
    QCOMPARE(list->count(), 0);

    CaptureStdout([&] { COutputDlg::PostLine(&pane, QStringLiteral("next"), 4); });
    QTRY_COMPARE(list->count(), 1);
    QCOMPARE(list->currentRow(), 0);
    // The menu disposes of itself once closed.
    QTRY_VERIFY(!list->findChild<QMenu *>());
}

void TestOutputDlg::selectedRowIsBlueOnlyWithFocus()
{
    QWidget window;
    window.resize(420, 200);
    auto *pane = new COutputDlg(&window);
    pane->setGeometry(0, 0, 400, 180);
    auto *other = new QLineEdit(&window);
    other->setGeometry(0, 185, 100, 15);
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    CColorListBox *list = pane->List();
    // Short rows leave a blank stretch at the right end of each row.
    list->OnClear();
    CaptureStdout([&] {
        COutputDlg::PostLine(pane, QStringLiteral("go"), 4);
        COutputDlg::PostLine(pane, QStringLiteral("Fail!"), 2);
    });
    QTRY_COMPARE(list->count(), 2);

    const auto rowPixel = [list](int row) {
        const QImage image = list->viewport()->grab().toImage();
        const QRect rect = list->visualItemRect(list->item(row));
        // Right of the text, inside the visible part of the row.
        const int x = qMin(rect.right(), image.width() - 1) - 2;
        return image.pixelColor(x, rect.center().y());
    };
    list->setFocus();
    QTRY_VERIFY(list->hasFocus());
    QCOMPARE(rowPixel(1), QColor(0, 0, 255));
    QCOMPARE(rowPixel(0), QColor(255, 255, 255));

    other->setFocus();
    QTRY_VERIFY(!list->hasFocus());
    QCOMPARE(rowPixel(1), QColor(255, 255, 255));
    QVERIFY(list->item(1)->isSelected());
}

void TestOutputDlg::swallowsEnterAndEscape_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Enter") << int(Qt::Key_Enter);
    QTest::newRow("Escape") << int(Qt::Key_Escape);
}

void TestOutputDlg::swallowsEnterAndEscape()
{
    QFETCH(int, key);
    QDialog dialog;
    auto *pane = new COutputDlg(&dialog);
    pane->show();
    QSignalSpy finished(&dialog, &QDialog::finished);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    pane->List()->setFocus();
    QTest::keyClick(pane->List(), Qt::Key(key));
    QCOMPARE(finished.count(), 0);
    QVERIFY(dialog.isVisible());
}

void TestOutputDlg::listStaysInsidePane_data()
{
    QTest::addColumn<int>("pointSize");
    QTest::newRow("8 pt") << 8;
    QTest::newRow("11 pt") << 11;
    QTest::newRow("16 pt") << 16;
}

// Placed below a list of the window's 449 dialog units in a font of that
// size, then grown, the pane's list keeps its right border and its scroll
// bar inside the pane: neither is cut off at the pane's edge.
void TestOutputDlg::listStaysInsidePane()
{
    QFETCH(int, pointSize);
    QWidget window;
    QFont font = window.font();
    font.setPointSize(pointSize);
    window.setFont(font);
    const DialogUnits du(font);
    window.resize(du.x(593), du.y(290));
    auto *pane = new COutputDlg(&window);
    pane->PlaceBelow(du.rect(7, 7, 449, 198));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    for (int grow : {1, 2}) {
        pane->resize(pane->width() * grow, pane->height());
        const QRect list = pane->List()->geometry();
        const QString where = QStringLiteral("list %1,%2 %3x%4 in pane %5x%6")
                                  .arg(list.x()).arg(list.y()).arg(list.width()).arg(list.height())
                                  .arg(pane->width()).arg(pane->height());
        QVERIFY2(pane->rect().contains(list), qPrintable(where));
        // Nearly as wide as the pane: the margin is no wider than the original's.
        QVERIFY2(list.width() >= pane->width() - du.x(40), qPrintable(where));
        const QScrollBar *bar = pane->List()->verticalScrollBar();
        QVERIFY2(bar->geometry().right() < list.width(), qPrintable(where));
    }
}

// A line cut at the pane's right edge is read whole in its tooltip; a line
// that fits has none, and neither has the blank below the last row.
void TestOutputDlg::lineTooLongShowsWholeAsTooltip()
{
    COutputDlg pane;
    pane.resize(300, 200);
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    CColorListBox *list = pane.List();
    const QString longLine = QStringLiteral("The MAC rows are empty: MAC ledger postgresql://line@db.example/macs gave "
                                            "no addresses. Check that its server runs, then choose it again.");
    const QString markup = QStringLiteral("<b>kept</b> as typed, ") + QString(40, u'x');
    COutputDlg::PostLine(&pane, QStringLiteral("OK"), 4);
    COutputDlg::PostLine(&pane, longLine, 2);
    COutputDlg::PostLine(&pane, markup, 1);
    QCoreApplication::processEvents();
    QVERIFY(list->fontMetrics().horizontalAdvance(longLine) > list->viewport()->width());

    const auto tipOfRow = [&](int row) {
        const QPoint at = list->visualItemRect(list->item(row)).center();
        return list->ToolTipAt(at);
    };
    QCOMPARE(tipOfRow(1), QString());
    QCOMPARE(tipOfRow(2), longLine);
    QCOMPARE(tipOfRow(3), markup);
    QCOMPARE(list->ToolTipAt(QPoint(5, list->viewport()->height() - 2)), QString());

    // The tooltip the operator sees when the mouse rests on the row.
    const QPoint at = list->visualItemRect(list->item(2)).center();
    QHelpEvent help(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(list->viewport(), &help);
    QTRY_COMPARE(QToolTip::text(), longLine);
}

QTEST_MAIN(TestOutputDlg)
#include "tst_outputdlg.moc"
