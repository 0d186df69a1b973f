// The anchor table shared by the main window and the debug pane: what is
// left alone, what a full table does, and which size new controls are
// anchored against.

#include <QtTest>

#include "widgets/ProportionalLayout.h"

class TestProportionalLayout : public QObject
{
    Q_OBJECT

private slots:
    void ignoresMinimisedAndEmptySizes_data();
    void ignoresMinimisedAndEmptySizes();
    void fullTableLeavesNewcomersAlone();
    void newcomerAnchorsToLastRecordedSize();
};

void TestProportionalLayout::ignoresMinimisedAndEmptySizes_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("minimised");
    QTest::newRow("minimised") << QSize(400, 200) << true;
    QTest::newRow("zero width") << QSize(0, 200) << false;
    QTest::newRow("zero height") << QSize(400, 0) << false;
}

void TestProportionalLayout::ignoresMinimisedAndEmptySizes()
{
    QFETCH(QSize, size);
    QFETCH(bool, minimised);
    QWidget container;
    auto *child = new QWidget(&container);
    ProportionalLayout::SetControlId(child, 7);
    child->setGeometry(10, 20, 30, 40);
    ProportionalLayout layout(2);
    layout.Record(QSize(100, 100));

    layout.Apply(&container, size, minimised);
    QCOMPARE(child->geometry(), QRect(10, 20, 30, 40));
    QCOMPARE(layout.UsedEntries(), 0);
    QCOMPARE(layout.Recorded(), QSize(100, 100));

    // Back to a real size, the control scales from where it was.
    layout.Apply(&container, QSize(200, 50), false);
    QCOMPARE(child->geometry(), QRect(20, 10, 60, 20));
}

void TestProportionalLayout::fullTableLeavesNewcomersAlone()
{
    QWidget container;
    QList<QWidget *> children;
    for (int id : {1, 2, 3}) {
        auto *child = new QWidget(&container);
        ProportionalLayout::SetControlId(child, id);
        child->setGeometry(10 * id, 10, 10, 10);
        children << child;
    }
    ProportionalLayout layout(2);
    layout.Record(QSize(100, 100));
    layout.Apply(&container, QSize(300, 100), false);

    QCOMPARE(children[0]->geometry(), QRect(30, 10, 30, 10));
    QCOMPARE(children[1]->geometry(), QRect(60, 10, 30, 10));
    QCOMPARE(children[2]->geometry(), QRect(30, 10, 10, 10));
    QCOMPARE(layout.Recorded(), QSize(300, 100));
}

void TestProportionalLayout::newcomerAnchorsToLastRecordedSize()
{
    QWidget container;
    auto *first = new QWidget(&container);
    ProportionalLayout::SetControlId(first, 1);
    first->setGeometry(0, 0, 50, 50);
    ProportionalLayout layout(4);
    layout.Record(QSize(100, 100));
    layout.Apply(&container, QSize(200, 200), false);

    // Placed while the container is 200 wide: anchored to 200, not 100.
    auto *late = new QWidget(&container);
    ProportionalLayout::SetControlId(late, 2);
    late->setGeometry(100, 100, 50, 50);
    layout.Apply(&container, QSize(300, 300), false);
    QCOMPARE(late->geometry(), QRect(150, 150, 75, 75));
    // Thirds do not come out even: each edge is truncated, never rounded.
    layout.Apply(&container, QSize(301, 301), false);
    QCOMPARE(first->geometry(), QRect(0, 0, 150, 150));
    QCOMPARE(late->geometry(), QRect(150, 150, 75, 75));
}

QTEST_MAIN(TestProportionalLayout)
#include "tst_proportionallayout.moc"
