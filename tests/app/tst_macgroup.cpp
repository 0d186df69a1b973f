// The MAC group of the main window: how it starts, its help, and the two
// events that apply the range (leaving the end edit, changing the mode) acting
// on the real item table and the real masked edits. The range arithmetic
// itself is tested apart from any widget.

#include <QComboBox>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QStyle>
#include <QtTest>
#include <memory>

#include "app/CFusemarkDlg.h"
#include "items/ItemRows.h"
#include "items/ui/CItemTable.h"
#include "tests/support/ItemTableTestSupport.h"
#include "tests/support/OnePoolThreadUnderTsan.h"
#include "widgets/Prompts.h"
#include "widgets/ResourceIds.h"

namespace {

const QString kZero = QStringLiteral("00 : 00 : 00 : 00 : 00 : 00");
const QString kNoRange = QStringLiteral("Please Input Start Address and  End Address!");
const QString kOutOfRange = QStringLiteral("The automatically added MACAddress is out of range!");
const QString kStartAboveEnd = QStringLiteral("Error!!Mac Address Start < End!");

} // namespace

class TestMacGroup : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void startsManualWithHelp();
    void applyingTheRange_data();
    void applyingTheRange();
    void leavingTheEndEditUnchanged();

private:
    QLineEdit *Edit(int id) const { return qobject_cast<QLineEdit *>(m_window->Control(id)); }
    QComboBox *Combo() const { return qobject_cast<QComboBox *>(m_window->Control(kIdAutoCombo)); }
    QStringList WriteTexts() const;

    std::unique_ptr<CFusemarkDlg> m_window;
    QStringList m_shown;
};

void TestMacGroup::init()
{
    m_shown.clear();
    SetMessageHandler([this](const MessageRequest &request) {
        m_shown << request.caption + u'|' + request.text;
        return QMessageBox::Ok;
    });
    m_window = std::make_unique<CFusemarkDlg>();
    ItemRows &rows = *m_window->ItemList();
    for (const char *name : {"ETH1_MAC_ADDR", "BYTE0", "ETH2_MAC_ADDR", "ETH3_MAC_ADDR"}) {
        const int row = AppendItemRow(rows, {QStringLiteral("47:0"), QString(), QStringLiteral("old"),
                                             QString::fromLatin1(name), QString()});
        // The third MAC row stays unticked and is never touched.
        rows.setTicked(row, row != 3);
    }
}

void TestMacGroup::cleanup()
{
    m_window.reset();
    SetMessageHandler(nullptr);
}

QStringList TestMacGroup::WriteTexts() const
{
    QStringList texts;
    const ItemRows &rows = *m_window->ItemList();
    for (int row = 0; row < rows.rowCount(); ++row)
        texts << rows.text(row, kColWrite);
    return texts;
}

void TestMacGroup::startsManualWithHelp()
{
    QComboBox *combo = Combo();
    QCOMPARE(combo->count(), 2);
    QCOMPARE(combo->itemText(0), QStringLiteral("No Auto"));
    QCOMPARE(combo->itemText(1), QStringLiteral("Auto"));
    QCOMPARE(combo->currentIndex(), 0);
    QCOMPARE(Edit(kIdMacStartEdit)->displayText(), kZero);
    QCOMPARE(Edit(kIdMacEndEdit)->displayText(), kZero);

    const QString help = QStringLiteral(
        "Definition : \nAA:BB:CC:DD:EE:FF \n\n"
        "MAC1 = AA:BB:CC:DD:EE:FF = OTP[57] OTP[56] OTP[55] OTP[54] OTP[53] OTP[52] \n"
        "MAC2 = AA:BB:CC:DD:EE:FF = OTP[63] OTP[62] OTP[61] OTP[60] OTP[59] OTP[58] \n\n"
        "AA:BB:CC = Organizationally Unique Identifier \nDD:EE:FF = NIC Specific \n\n"
        "AA[0] : 1'b0 = unicast, 1'b1 == multicast \n"
        "AA[1] : 1'b0 = globally unique, 1'b1 == locally administered \n");
    for (int id : {kIdMacStartEdit, kIdMacEndEdit, kIdAutoCombo}) {
        QWidget *tool = m_window->Control(id);
        QCOMPARE(tool->toolTip(), help);
        QVERIFY(!Qt::mightBeRichText(tool->toolTip()));
        QCOMPARE(tool->style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay, nullptr, tool), 1000);
    }
}

void TestMacGroup::applyingTheRange_data()
{
    QTest::addColumn<bool>("autoFirst"); // the mode is "Auto" before the edits are typed
    QTest::addColumn<QString>("event");  // "combo": "Auto" chosen; "leave": the end edit loses the focus
    QTest::addColumn<QString>("start");  // twelve hex digits typed into the edit
    QTest::addColumn<QString>("end");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("writes");
    QTest::addColumn<QString>("edits"); // both edits afterwards, "start|end"

    const QStringList untouched{"old", "old", "old", "old"};
    const QString caption = QStringLiteral("Fusemark|");

    QTest::newRow("Auto chosen, edits still zero")
        << false << "combo" << "" << "" << QStringList{caption + kNoRange} << untouched << kZero + u'|' + kZero;
    QTest::newRow("Auto chosen with a range")
        << false << "combo" << "0011223344ff" << "001122334500" << QStringList{}
        << QStringList{"0x0011223344ff", "old", "0x001122334500", "old"}
        << "00 : 11 : 22 : 33 : 44 : ff|00 : 11 : 22 : 33 : 45 : 00";
    QTest::newRow("end edit left in Auto")
        << true << "leave" << "0a0b0c0d0e0f" << "0a0b0c0d0eff" << QStringList{}
        << QStringList{"0x0a0b0c0d0e0f", "old", "0x0a0b0c0d0e10", "old"}
        << "0a : 0b : 0c : 0d : 0e : 0f|0a : 0b : 0c : 0d : 0e : ff";
    QTest::newRow("end edit left in No Auto")
        << false << "leave" << "0a0b0c0d0e0f" << "0a0b0c0d0eff" << QStringList{} << untouched
        << "0a : 0b : 0c : 0d : 0e : 0f|0a : 0b : 0c : 0d : 0e : ff";
    QTest::newRow("end below start")
        << true << "leave" << "000000000010" << "00000000000f" << QStringList{caption + kStartAboveEnd} << untouched
        << kZero + u'|' + kZero;
    // The end reads as 0e:00:00:00:00:00, the start itself: one address.
    QTest::newRow("end cut short after its first field")
        << true << "leave" << "0e0000000000" << "0e" << QStringList{caption + kOutOfRange}
        << QStringList{"0x0e0000000000", "old", "", "old"} << "0e : 00 : 00 : 00 : 00 : 00|0e : __ : __ : __ : __ : __";
}

void TestMacGroup::applyingTheRange()
{
    QFETCH(bool, autoFirst);
    QFETCH(QString, event);
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, writes);
    QFETCH(QString, edits);

    m_window->show();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    if (autoFirst) {
        // Put into "Auto" before there is a range to apply.
        const QSignalBlocker quiet(Combo());
        Combo()->setCurrentIndex(1);
    }
    // Typed as the operator types: the mask skips the separators.
    for (const auto &[id, digits] : {std::pair{kIdMacStartEdit, start}, std::pair{kIdMacEndEdit, end}}) {
        QLineEdit *edit = Edit(id);
        edit->setFocus();
        if (digits.isEmpty())
            continue;
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClick(edit, Qt::Key_Home);
        QTest::keyClicks(edit, digits);
    }
    QVERIFY(Edit(kIdMacEndEdit)->hasFocus());
    QVERIFY(m_shown.isEmpty());

    if (event == "combo") {
        Combo()->setFocus();
        QVERIFY(m_shown.isEmpty()); // left in "No Auto": nothing yet
        Combo()->setCurrentIndex(1);
    } else {
        Edit(kIdMacStartEdit)->setFocus();
    }

    // Automatic mode's rows come from the MAC ledger's thread a moment later.
    QTRY_COMPARE(WriteTexts(), writes);
    QCOMPARE(m_shown, shown);
    QCOMPARE(Edit(kIdMacStartEdit)->displayText() + u'|' + Edit(kIdMacEndEdit)->displayText(), edits);
    // One step for the second ticked MAC row, whether or not it found an address.
    QCOMPARE(m_window->macAdvanceCount(), uint64_t(writes.at(0).startsWith("0x") ? 1 : 0));
}

// Once units have been written from the range, a click into the end edit
// and out again, or its context menu, must not send the counter back to the
// start: the next Write would burn addresses already written. A changed end
// address still applies the range anew.
void TestMacGroup::leavingTheEndEditUnchanged()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    Edit(kIdMacStartEdit)->setText(QStringLiteral("02 : 00 : 00 : 00 : 00 : 10"));
    Edit(kIdMacEndEdit)->setText(QStringLiteral("02 : 00 : 00 : 00 : 00 : 20"));
    Combo()->setCurrentIndex(1);
    QTRY_COMPARE(WriteTexts(), (QStringList{"0x020000000010", "old", "0x020000000011", "old"}));
    // Two units' worth written: the rows moved on as the advance moves them.
    ItemRows &rows = *m_window->ItemList();
    for (int row : {0, 2}) {
        QString text;
        m_window->NextMacAddress(text);
        rows.setText(row, kColWrite, text);
    }
    const QStringList advanced{"0x020000000012", "old", "0x020000000013", "old"};
    QCOMPARE(WriteTexts(), advanced);
    QCOMPARE(m_window->macAdvanceCount(), uint64_t(3));

    QLineEdit *end = Edit(kIdMacEndEdit);
    end->setFocus();
    QVERIFY(end->hasFocus());
    Edit(kIdMacStartEdit)->setFocus();
    QVERIFY(!end->hasFocus());

    end->setFocus();
    {
        // The menu takes the focus from the edit while it is open.
        ModalDriver<QMenu> closeMenu([](QMenu *menu) { menu->close(); });
        QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(5, 5), end->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(end, &menuEvent);
        QTRY_COMPARE(closeMenu.runs(), 1);
    }
    Edit(kIdMacStartEdit)->setFocus();
    QCOMPARE(m_window->macAdvanceCount(), uint64_t(3));
    QCOMPARE(WriteTexts(), advanced);
    QVERIFY(m_shown.isEmpty());

    end->setFocus();
    end->setText(QStringLiteral("02 : 00 : 00 : 00 : 00 : 30"));
    Edit(kIdMacStartEdit)->setFocus();
    QCOMPARE(m_window->macAdvanceCount(), uint64_t(1));
    QTRY_COMPARE(WriteTexts(), (QStringList{"0x020000000010", "old", "0x020000000011", "old"}));
}

QTEST_MAIN(TestMacGroup)
#include "tst_macgroup.moc"
