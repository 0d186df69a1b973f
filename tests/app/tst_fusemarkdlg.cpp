// The main window against the virtual device on a pseudo-terminal: a whole
// connection, the refusals of Write and Read, Stop Connect during a connect
// that waits, closing while a run waits, the ways the window ends, and the
// proportional layout when the window grows.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QElapsedTimer>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSerialPort>
#include <QTimer>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "FusemarkBuild.h"
#include "app/CFusemarkDlg.h"
#include "items/ItemRows.h"
#include "items/ui/CItemTable.h"
#include "link/ui/CComportDlg.h"
#include "output/CColorListBox.h"
#include "output/COutputDlg.h"
#include "sim/VirtualDevice.h"
#include "tests/support/OnePoolThreadUnderTsan.h"
#include "tests/support/PaneTestSupport.h"
#include "widgets/Prompts.h"
#include "widgets/ResourceIds.h"

namespace {

struct Shown
{
    QString text;
    QString caption;
};

struct ItemSpec
{
    QString write;
    bool ticked;
};

const int kLinkTimeoutMs = 10000;

} // namespace
Q_DECLARE_METATYPE(QList<ItemSpec>)

class TestFusemarkDlg : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void wholeConnection();
    void refusals_data();
    void refusals();
    void stopConnectWhileConnectWaits();
    void closingWhileConnectWaits_data();
    void closingWhileConnectWaits();
    void endings_data();
    void endings();
    void aboutBoxCarriesNameAndVersion();
    void growingDoublesHorizontalEdges();
    void enterTwiceKeepsTheWindow();
    void comPortDialogKeepsTheConnectedPort();
    void smallestWindowCutsNoText();
    void textColumnsTakeTheSpareWidth();

private:
    QStringList Lines() const { return WindowPaneLines(*m_window); }
    QPushButton *Button(int id) const { return qobject_cast<QPushButton *>(m_window->Control(id)); }
    QString ButtonStates() const;
    void Connect();

    std::unique_ptr<VirtualDevice> m_device;
    std::unique_ptr<CFusemarkDlg> m_window;
    QList<Shown> m_shown;
    QMessageBox::StandardButton m_answer = QMessageBox::Ok;
};

void TestFusemarkDlg::init()
{
    // The tests named "...Waits" need a device that never announces itself
    // (but still answers a disconnect); it must be quiet from its start, or
    // an early announcement waiting in the line would be taken by Connect.
    const bool quiet = QByteArray(QTest::currentTestFunction()).endsWith("Waits");
    m_device = std::make_unique<VirtualDevice>();
    m_device->SetAnnounceIntervalMs(quiet ? 0 : 50);
    QString error;
    QVERIFY2(m_device->Start(&error), qPrintable(error));
    m_shown.clear();
    m_answer = QMessageBox::Ok;
    SetMessageHandler([this](const MessageRequest &request) {
        m_shown.append({request.text, request.caption});
        return m_answer;
    });
    m_window = std::make_unique<CFusemarkDlg>();
    m_window->OnSetComport(m_device->PortName(), LineSettings());
}

void TestFusemarkDlg::cleanup()
{
    m_window.reset();
    m_device.reset();
    SetMessageHandler(nullptr);
}

// Connect, Stop Connect, Write, Read as 1 (enabled) or 0.
QString TestFusemarkDlg::ButtonStates() const
{
    QString states;
    for (int id : {kIdConnectButton, kIdStopButton, kIdWriteButton, kIdReadButton})
        states += Button(id)->isEnabled() ? u'1' : u'0';
    return states;
}

void TestFusemarkDlg::Connect()
{
    Button(kIdConnectButton)->click();
    QTRY_VERIFY_WITH_TIMEOUT(Lines().contains(QStringLiteral("CONNECT Success!")), kLinkTimeoutMs);
    QTRY_COMPARE(ButtonStates(), QStringLiteral("0111"));
    // The buttons come back a moment before the run ends; a press in that
    // moment would be ignored.
    QTRY_VERIFY(!m_window->IsRunning());
}

void TestFusemarkDlg::wholeConnection()
{
    // Only the port name and the baud rate are ever taken.
    LineSettings odd;
    odd.baudRate = 57600;
    odd.byteSize = 7;
    odd.parity = 2;
    odd.stopBits = 2;
    m_window->OnSetComport(QString(), odd);

    // The port comes from the COM dialog, opened through its menu entry.
    AddKnownPort(m_device->PortName());
    QTimer::singleShot(0, this, [this] {
        auto *dialog = qobject_cast<CComportDlg *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        dialog->PortList()->setCurrentIndex(dialog->PortList()->findData(m_device->PortName()));
        dialog->accept();
    });
    m_window->OnMenuCommand(kCmdComPort);
    RemoveKnownPort(m_device->PortName());
    QString port;
    LineSettings line;
    m_window->OnGetComport(port, line);
    QCOMPARE(port, m_device->PortName());
    QCOMPARE(line.baudRate, 57600u);
    QCOMPARE(line.byteSize, uint8_t(8));
    QCOMPARE(line.parity, uint8_t(0));
    QCOMPARE(line.stopBits, uint8_t(0));

    QCOMPARE(ButtonStates(), QStringLiteral("1000"));
    Connect();
    QVERIFY(!QTest::currentTestFailed());

    ItemRows &rows = *m_window->ItemList();
    AppendItemRow(rows, {QStringLiteral("7:0"), QString(), QStringLiteral("0xA5"), QStringLiteral("BYTE0"), QString()});
    AppendItemRow(rows, {QStringLiteral("15:8"), QString(), QString(), QStringLiteral("BYTE1"), QString()});
    rows.setTicked(0, true);

    Button(kIdWriteButton)->click();
    QCOMPARE(ButtonStates(), QStringLiteral("0101"));
    QTRY_VERIFY_WITH_TIMEOUT(Lines().contains(QStringLiteral("WRITE Success!")), kLinkTimeoutMs);
    QTRY_COMPARE(ButtonStates(), QStringLiteral("0111"));
    QCOMPARE(uint8_t(m_device->Otp().at(0)), uint8_t(0xA5));

    QTRY_VERIFY(!m_window->IsRunning());
    Button(kIdReadButton)->click();
    QTRY_VERIFY_WITH_TIMEOUT(Lines().contains(QStringLiteral("READ Success!")), kLinkTimeoutMs);
    QTRY_COMPARE(ButtonStates(), QStringLiteral("0111"));
    QCOMPARE(rows.text(0, kColRead), QStringLiteral("0xa5"));
    QCOMPARE(rows.text(1, kColRead), QStringLiteral("0x00"));

    Button(kIdStopButton)->click();
    QTRY_VERIFY_WITH_TIMEOUT(Lines().contains(QStringLiteral("DISCONNECT Success!")), kLinkTimeoutMs);
    QTRY_COMPARE(ButtonStates(), QStringLiteral("1000"));

    const QStringList expected{QStringLiteral("Port: %1, 57600 baud").arg(m_device->PortName()),
                               "CONNECT Start......",    "OpenPort Success!", "CONNECT Success!",
                               "WRITE Start......",      "WRITE Success!",    "READ Start......",
                               "READ Success!",          "DISCONNECT Start......",
                               "Flatform Disconnect Success!", "DISCONNECT Success!"};
    QCOMPARE(Lines(), expected);
    QVERIFY(m_shown.isEmpty());
}

void TestFusemarkDlg::refusals_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<QList<ItemSpec>>("items");
    QTest::addColumn<QString>("message");

    QTest::newRow("write, empty list") << int(kIdWriteButton) << QList<ItemSpec>{} << "List is NULL!";
    QTest::newRow("write, second ticked row without data")
        << int(kIdWriteButton) << QList<ItemSpec>{{"0x1", true}, {"", false}, {"", true}} << "Write Data is empty!";
    QTest::newRow("write, nothing ticked") << int(kIdWriteButton) << QList<ItemSpec>{{"0x1", false}, {"0x1", false}}
                                           << "Please select the items you want to write!";
    QTest::newRow("read, empty list") << int(kIdReadButton) << QList<ItemSpec>{} << "List is NULL!";
}

void TestFusemarkDlg::refusals()
{
    QFETCH(int, button);
    QFETCH(QList<ItemSpec>, items);
    QFETCH(QString, message);

    Connect();
    QVERIFY(!QTest::currentTestFailed());
    ItemRows &rows = *m_window->ItemList();
    for (const ItemSpec &item : items) {
        const int row = AppendItemRow(rows, {QStringLiteral("0"), QString(), item.write, QStringLiteral("B"), QString()});
        rows.setTicked(row, item.ticked);
    }
    const int linesBefore = Lines().size();
    const int requestsBefore = m_device->RequestCount();

    Button(button)->click();
    QCOMPARE(m_shown.size(), 1);
    QCOMPARE(m_shown.at(0).text, message);
    QCOMPARE(m_shown.at(0).caption, QStringLiteral("Fusemark"));
    QCOMPARE(ButtonStates(), QStringLiteral("0111"));
    QTest::qWait(200);
    QCOMPARE(Lines().size(), linesBefore);
    QCOMPARE(m_device->RequestCount(), requestsBefore);
}

void TestFusemarkDlg::stopConnectWhileConnectWaits()
{
    // The device never announces itself, so the connect keeps waiting.
    Button(kIdConnectButton)->click();
    QTRY_VERIFY_WITH_TIMEOUT(Lines().contains(QStringLiteral("OpenPort Success!")), kLinkTimeoutMs);
    QCOMPARE(ButtonStates(), QStringLiteral("1100"));
    Button(kIdConnectButton)->click(); // ignored: a run is active

    Button(kIdStopButton)->click();
    QTRY_VERIFY_WITH_TIMEOUT(Lines().contains(QStringLiteral("DISCONNECT Success!")), kLinkTimeoutMs);
    // The link's own words stay; the operator's stop is told as such, in
    // black like every line that is no failure.
    const QStringList expected{QStringLiteral("Port: %1, 115200 baud").arg(m_device->PortName()),
                               "CONNECT Start......",    "OpenPort Success!",
                               "CONNECT Fail!",          "Stopped",               "DISCONNECT Start......",
                               "Flatform Disconnect Success!", "DISCONNECT Success!"};
    QCOMPARE(Lines(), expected);
    const CColorListBox *pane = m_window->OutputPane()->List();
    for (int row = 1; row < pane->count(); ++row)
        QVERIFY2(pane->RowColour(row) != QColor(255, 0, 0), qPrintable(pane->item(row)->text()));
    QTRY_COMPARE(ButtonStates(), QStringLiteral("1000"));

    // A connect that fails by itself (nobody pressed Stop) is red as ever.
    // The port is one that cannot be there: the pseudo-terminal of a device
    // gone may be another test's device by now, which this open would take.
    QTemporaryDir gone;
    m_window->OnSetComport(gone.filePath(QStringLiteral("ttyGone")), LineSettings());
    Button(kIdConnectButton)->click();
    QTRY_VERIFY_WITH_TIMEOUT(Lines().contains(QStringLiteral("OpenPort Fail!")), kLinkTimeoutMs);
    QCOMPARE(pane->RowColour(pane->count() - 1), QColor(255, 0, 0));
}

void TestFusemarkDlg::closingWhileConnectWaits_data()
{
    QTest::addColumn<bool>("closeBox");
    QTest::newRow("close box") << true;
    QTest::newRow("window destroyed while open") << false;
}

void TestFusemarkDlg::closingWhileConnectWaits()
{
    QFETCH(bool, closeBox);
    m_window->show();
    Button(kIdConnectButton)->click();
    QTRY_VERIFY_WITH_TIMEOUT(Lines().contains(QStringLiteral("OpenPort Success!")), kLinkTimeoutMs);

    QElapsedTimer clock;
    clock.start();
    if (closeBox)
        QVERIFY(m_window->close());
    m_window.reset();
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    // Nothing may reach the destroyed window afterwards; the port is free.
    QTest::qWait(300);
    QVERIFY(m_shown.isEmpty());
    QSerialPort port;
    port.setPortName(m_device->PortName());
    QVERIFY(port.open(QIODevice::ReadWrite));
}

void TestFusemarkDlg::endings_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("ends");
    QTest::addColumn<int>("questions");

    QTest::newRow("exit, OK") << "exit" << int(QMessageBox::Ok) << true << 1;
    QTest::newRow("exit, Cancel") << "exit" << int(QMessageBox::Cancel) << false << 1;
    // A stray key must not end a session: Enter and Escape ask as exit does.
    QTest::newRow("Escape, OK") << "escape" << int(QMessageBox::Ok) << true << 1;
    QTest::newRow("Escape, Cancel") << "escape" << int(QMessageBox::Cancel) << false << 1;
    QTest::newRow("Enter on Connect, OK") << "enter" << int(QMessageBox::Ok) << true << 1;
    QTest::newRow("Enter on Connect, Cancel") << "enter" << int(QMessageBox::Cancel) << false << 1;
    QTest::newRow("close box") << "close" << int(QMessageBox::Ok) << true << 0;
}

void TestFusemarkDlg::endings()
{
    QFETCH(QString, how);
    QFETCH(int, answer);
    QFETCH(bool, ends);
    QFETCH(int, questions);

    m_answer = QMessageBox::StandardButton(answer);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    QSignalSpy finished(m_window.get(), &QDialog::finished);

    if (how == "exit") {
        m_window->OnMenuCommand(kCmdExit);
    } else if (how == "escape") {
        QTest::keyClick(m_window.get(), Qt::Key_Escape);
    } else if (how == "enter") {
        Button(kIdConnectButton)->setFocus();
        QTest::keyClick(Button(kIdConnectButton), Qt::Key_Return);
    } else {
        m_window->close();
    }

    QCOMPARE(finished.count(), ends ? 1 : 0);
    QCOMPARE(m_window->isVisible(), !ends);
    QCOMPARE(m_shown.size(), questions);
    if (questions) {
        QCOMPARE(m_shown.at(0).text, QStringLiteral("Exit Program Now?"));
        QCOMPARE(m_shown.at(0).caption, QStringLiteral(" Brenlow "));
    }
    if (how != "close" && ends)
        QCOMPARE(finished.at(0).at(0).toInt(), 0);
    // Enter asked instead of pressing Connect.
    QTest::qWait(100);
    QVERIFY(Lines().isEmpty());
}

void TestFusemarkDlg::aboutBoxCarriesNameAndVersion()
{
    QString caption;
    QStringList texts;
    QTimer::singleShot(0, this, [&caption, &texts] {
        if (QWidget *box = QApplication::activeModalWidget()) {
            caption = box->windowTitle();
            for (const QLabel *label : box->findChildren<QLabel *>())
                if (!label->text().isEmpty())
                    texts << label->text();
            box->close();
        }
    });
    m_window->OnMenuCommand(kCmdAbout);
    QCOMPARE(caption, QStringLiteral("Fusemark"));
    // The same number as --version and the package.
    QCOMPARE(texts, QStringList{QStringLiteral("Fusemark, Version ") + QLatin1String(kFusemarkVersion)});

    // The About entry is in the Help menu.
    QStringList help;
    for (QAction *menu : m_window->MenuBar()->actions())
        if (menu->text() == QStringLiteral("&Help"))
            for (QAction *item : menu->menu()->actions())
                help << item->text();
    QCOMPARE(help, QStringList{"About Fusemark ......"});
}

void TestFusemarkDlg::growingDoublesHorizontalEdges()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QWidget *client = m_window->Client();
    const QList<int> ids{kIdItemList,     kIdAutoCombo,   kIdWriteButton, kIdStopButton,
                         kIdConnectButton, kIdMacStartEdit, kIdMacEndEdit,  kIdStartLabel,
                         kIdEndLabel,     kIdReadButton,  kIdMacGroup,    kIdOutputPane};
    QHash<int, QRect> before;
    for (int id : ids)
        before.insert(id, m_window->Control(id)->geometry());
    // The pane sits right below the list, as wide as it.
    const QRect list = before.value(kIdItemList);
    const QRect pane = before.value(kIdOutputPane);
    QCOMPARE(pane.x(), list.x());
    QCOMPARE(pane.y(), list.y() + list.height() + 2);
    QCOMPARE(pane.width(), list.width());

    const int width = client->width();
    m_window->resize(m_window->width() + width, m_window->height());
    QTRY_COMPARE(client->width(), 2 * width);

    // Edges are products truncated toward zero, both the ones before and the
    // ones after, so a doubled edge may be one pixel off either way.
    for (int id : ids) {
        const QRect old = before.value(id);
        const QRect now = m_window->Control(id)->geometry();
        const int oldRight = old.x() + old.width();
        const int right = now.x() + now.width();
        QVERIFY2(qAbs(now.x() - 2 * old.x()) <= 1, qPrintable(QString::number(id)));
        QVERIFY2(qAbs(right - 2 * oldRight) <= 1, qPrintable(QString::number(id)));
        QVERIFY2(qAbs(now.y() - old.y()) <= 1 && qAbs(now.height() - old.height()) <= 1,
                 qPrintable(QString::number(id)));
    }
}

// A barcode scanner ends its code with Enter, and a second code may follow
// at once: the first Enter asks, the second must answer "no" in the real box.
void TestFusemarkDlg::enterTwiceKeepsTheWindow()
{
    SetMessageHandler(nullptr);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    QSignalSpy finished(m_window.get(), &QDialog::finished);
    QString asked;
    QTimer answer;
    answer.setInterval(20);
    connect(&answer, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        asked = box->text();
        answer.stop();
        QTest::keyClick(box, Qt::Key_Return);
    });
    answer.start();
    QTest::keyClick(m_window.get(), Qt::Key_Return);
    QCOMPARE(asked, QStringLiteral("Exit Program Now?"));
    QCOMPARE(finished.count(), 0);
    QVERIFY(m_window->isVisible());
}

// Setting > COM Port while connected: this program holds the port, so no
// second open of it succeeds, yet it is listed and chosen, and Enter keeps it.
void TestFusemarkDlg::comPortDialogKeepsTheConnectedPort()
{
    AddKnownPort(m_device->PortName());
    VirtualDevice other;
    QString error;
    QVERIFY2(other.Start(&error), qPrintable(error));
    AddKnownPort(other.PortName());
    Connect();
    QVERIFY(!QTest::currentTestFailed());

    QString chosen;
    QStringList listed;
    QTimer::singleShot(0, this, [&] {
        auto *dialog = qobject_cast<CComportDlg *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        for (int i = 0; i < dialog->PortList()->count(); ++i)
            listed << dialog->PortList()->itemData(i).toString();
        chosen = dialog->PortList()->currentData().toString();
        QTest::keyClick(dialog, Qt::Key_Return);
    });
    m_window->OnMenuCommand(kCmdComPort);
    RemoveKnownPort(m_device->PortName());
    RemoveKnownPort(other.PortName());
    QVERIFY2(listed.contains(m_device->PortName()) && listed.contains(other.PortName()), qPrintable(listed.join(u' ')));
    QCOMPARE(chosen, m_device->PortName());
    QString port;
    LineSettings line;
    m_window->OnGetComport(port, line);
    QCOMPARE(port, m_device->PortName());
}

// Made as small as it goes, the window still shows the MAC edits' 27
// characters and every button's caption whole, and never less than a
// usable window (120 x 80 is refused).
void TestFusemarkDlg::smallestWindowCutsNoText()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    const QSize smallest = m_window->minimumSize();
    QVERIFY2(smallest.width() > 120 && smallest.height() > 80,
             qPrintable(QStringLiteral("%1x%2").arg(smallest.width()).arg(smallest.height())));
    // A screen smaller than that gets the whole screen and no more.
    const QSize screen = m_window->screen()->availableGeometry().size();
    QVERIFY(smallest.width() <= screen.width() && smallest.height() <= screen.height());
    if (smallest.width() == screen.width())
        QSKIP("this screen is narrower than the window's smallest size");
    m_window->resize(120, 80);
    QTRY_COMPARE(m_window->size(), smallest);
    for (int id : {kIdMacStartEdit, kIdMacEndEdit}) {
        auto *edit = qobject_cast<QLineEdit *>(m_window->Control(id));
        const int text = edit->fontMetrics().horizontalAdvance(edit->displayText());
        QVERIFY2(text < edit->width(), qPrintable(QStringLiteral("%1: %2 px in %3").arg(id).arg(text).arg(edit->width())));
    }
    for (int id : {kIdConnectButton, kIdStopButton, kIdWriteButton, kIdReadButton}) {
        QPushButton *button = Button(id);
        QVERIFY2(button->fontMetrics().horizontalAdvance(button->text()) < button->width(), qPrintable(button->text()));
    }
}

// A wide window gives its width to the names and descriptions, not to blank
// space, and takes it back from them when it narrows again.
void TestFusemarkDlg::textColumnsTakeTheSpareWidth()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    CItemTable *table = m_window->ItemList();
    const auto used = [table] {
        int sum = 0;
        for (int column = 0; column < table->columnCount(); ++column)
            sum += table->columnWidth(column);
        return sum;
    };
    for (int width : {1600, m_window->width()}) {
        m_window->resize(width, m_window->height());
        QTRY_COMPARE(used(), table->viewport()->width());
        for (int column : {kColBit, kColRead, kColWrite})
            QCOMPARE(table->columnWidth(column), 100);
        QVERIFY(qAbs(table->columnWidth(kColMeaning) - table->columnWidth(kColDescription)) <= 1);
    }
}

QTEST_MAIN(TestFusemarkDlg)
#include "tst_fusemarkdlg.moc"
