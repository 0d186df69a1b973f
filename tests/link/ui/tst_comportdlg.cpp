// The COM port dialog against a real pseudo-terminal served by the virtual
// device: what it lists, what it preselects and what OK and Cancel hand back.

#include <QAbstractItemView>
#include <QComboBox>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QtTest>
#include <memory>
#include <vector>

#include "link/COnInfoListener.h"
#include "link/ui/CComportDlg.h"
#include "sim/VirtualDevice.h"

namespace {

// Holds a port setting the way the window does and counts what it is given.
class SettingHolder : public COnInfoListener
{
public:
    void OnGetComport(QString &portName, LineSettings &line) override
    {
        portName = current.portName;
        line = current.line;
    }
    // Takes over the port name and the baud rate alone; the other fields of current.line keep what
    // they held. The count goes up even when the same values are stored again, so a test can tell
    // a repeated store from none.
    void OnSetComport(QString portName, LineSettings line) override
    {
        ++stores;
        current.portName = portName;
        current.line.baudRate = line.baudRate;
    }
    // The rest of the interface is inert: no command, zero bytes to write, an empty read range,
    // and list and result calls dropped.
    CommandCode OnGetCommand() override { return kCommandNone; }
    void OnGetWriteData(uint8_t *, int32_t &length) override { length = 0; }
    void OnGetReadRange(uint16_t &first, uint16_t &last) override { first = last = 0; }
    void OnReadData(uint16_t, uint16_t, const uint8_t *, int) override {}
    void OnGetListItem(ListItemContent &, int) override {}
    void OnModifyListItem(ListItemContent, int) override {}
    void OnInsertListItem(ListItemContent, int) override {}
    void OnReserved(uint32_t) override {}
    void OnCommandResult(CommandCode, int32_t) override {}

    // Tests fill this before they construct a dialog, since the dialog makes its preselection
    // while it is being built.
    ComportSetting current;
    int stores = 0;
};

// Looks up the device path in the item data and not in the shown text, which may carry a
// description or " (connected)". Gives -1 when the port is not listed.
int IndexOfPath(const QComboBox *list, const QString &path)
{
    return list->findData(path);
}

} // namespace

// Qt Test runs init() and cleanup() around each test function and each data row, so every case
// gets a virtual device of its own.
class TestComportDlg : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void baudRatesInOrder();
    void preselectsCurrentPortAndRate();
    void startUpSettingSelectsFirstPortAndIndex12();
    void okStoresChoiceCancelDoesNot();
    void busyPort_data();
    void busyPort();
    void okWithoutPortsStoresNothing();
    void portLabels_data();
    void portLabels();
    void chosenPortLabelIsTheTooltip();

private:
    VirtualDevice *m_device = nullptr;
};

void TestComportDlg::init()
{
    m_device = new VirtualDevice;
    QString error;
    QVERIFY2(m_device->Start(&error), qPrintable(error));
    // The port name is registered only after Start() has succeeded, and before a test builds its
    // dialog, so that the dialog can offer the pseudo-terminal.
    AddKnownPort(m_device->PortName());
}

void TestComportDlg::cleanup()
{
    // Needs the device for its name, so it comes before the delete. After
    // okWithoutPortsStoresNothing() the port has been removed already, and this is a second
    // removal of the same name.
    RemoveKnownPort(m_device->PortName());
    delete m_device;
    m_device = nullptr;
}

void TestComportDlg::baudRatesInOrder()
{
    SettingHolder holder;
    CComportDlg dialog(holder);
    // The order matters beyond this test: others pick rates by position, counted from 0. Index 3
    // is 1200, 12 is 115200, 16 is 380400 and 18 is 921600, so a rate inserted in the middle
    // shifts those numbers too.
    const QStringList expected{"110",   "300",   "600",    "1200",   "2400",   "4800",   "9600",
                               "14400", "19200", "38400",  "56000",  "57600",  "115200", "128000",
                               "230400", "256000", "380400", "460800", "921600"};
    QStringList shown;
    for (int i = 0; i < dialog.BaudList()->count(); ++i)
        shown << dialog.BaudList()->itemText(i);
    QCOMPARE(shown, expected);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Comport"));
}

void TestComportDlg::preselectsCurrentPortAndRate()
{
    SettingHolder holder;
    holder.current.portName = m_device->PortName();
    holder.current.line.baudRate = 921600;
    CComportDlg dialog(holder);

    const int index = IndexOfPath(dialog.PortList(), m_device->PortName());
    QVERIFY(index >= 0);
    QCOMPARE(dialog.PortList()->currentIndex(), index);
    QCOMPARE(dialog.BaudList()->currentIndex(), 18);
    // Opening the dialog only looks; the port is free again afterwards.
    QSerialPort port;
    port.setPortName(m_device->PortName());
    // The dialog is still alive here. QSerialPort opens a port exclusively, so this would fail if
    // the dialog kept the port open.
    QVERIFY(port.open(QIODevice::ReadWrite));
}

void TestComportDlg::startUpSettingSelectsFirstPortAndIndex12()
{
    SettingHolder holder;
    holder.current.line.baudRate = 999; // not offered: falls back to index 0 ...
    {
        CComportDlg dialog(holder);
        // The holder's port name is empty and matches no entry, so the first port is chosen; the
        // registered device keeps the list from being empty.
        QCOMPARE(dialog.PortList()->currentIndex(), 0);
        QCOMPARE(dialog.BaudList()->currentIndex(), 0);
    }
    holder.current.line = LineSettings(); // ... while the start-up rate is index 12
    CComportDlg dialog(holder);
    QCOMPARE(dialog.BaudList()->currentIndex(), 12);
    // Neither dialog was accepted, so building and destroying them must not have stored anything.
    QCOMPARE(holder.stores, 0);
}

void TestComportDlg::okStoresChoiceCancelDoesNot()
{
    SettingHolder holder;
    // A name that no listed port has, so that a store by the cancelled dialog would show as a
    // changed name.
    holder.current.portName = QStringLiteral("/dev/ttyGone");
    {
        CComportDlg dialog(holder);
        dialog.PortList()->setCurrentIndex(IndexOfPath(dialog.PortList(), m_device->PortName()));
        dialog.BaudList()->setCurrentIndex(16);
        dialog.reject();
    }
    QCOMPARE(holder.stores, 0);
    QCOMPARE(holder.current.portName, QStringLiteral("/dev/ttyGone"));

    CComportDlg dialog(holder);
    dialog.PortList()->setCurrentIndex(IndexOfPath(dialog.PortList(), m_device->PortName()));
    dialog.BaudList()->setCurrentIndex(16);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::keyClick(&dialog, Qt::Key_Return); // the default button is OK
    // One store in total: the holder is shared with the cancelled dialog above, which must have
    // added none.
    QCOMPARE(holder.stores, 1);
    QCOMPARE(holder.current.portName, m_device->PortName());
    QCOMPARE(holder.current.line.baudRate, 380400u);
}

void TestComportDlg::busyPort_data()
{
    QTest::addColumn<bool>("ours");
    QTest::newRow("held by another program") << false;
    QTest::newRow("held by this program's connection") << true;
}

// A port in use cannot be opened a second time. One another program holds
// is left out; the one this program is connected on stays the operator's
// choice: listed, marked and chosen, so that Enter keeps it.
void TestComportDlg::busyPort()
{
    QFETCH(bool, ours);
    QSerialPort busy;
    busy.setPortName(m_device->PortName());
    // Both rows hold the port in the same way, from this very process. Only the second constructor
    // argument below tells the dialog that the connection is its own program's.
    QVERIFY(busy.open(QIODevice::ReadWrite));

    SettingHolder holder;
    holder.current.portName = m_device->PortName();
    CComportDlg dialog(holder, ours ? m_device->PortName() : QString());
    const int index = IndexOfPath(dialog.PortList(), m_device->PortName());
    if (!ours) {
        QCOMPARE(index, -1);
        return;
    }
    QVERIFY(index >= 0);
    QCOMPARE(dialog.PortList()->currentIndex(), index);
    QVERIFY2(dialog.PortList()->currentText().endsWith(QLatin1String(" (connected)")),
             qPrintable(dialog.PortList()->currentText()));
    dialog.accept();
    QCOMPARE(holder.stores, 1);
    // The stored name is the bare path, without the " (connected)" that the label shows.
    QCOMPARE(holder.current.portName, m_device->PortName());
}

void TestComportDlg::okWithoutPortsStoresNothing()
{
    // Every port the system has is held open here, and a port in use is not
    // offered, so the dialog finds none at all.
    RemoveKnownPort(m_device->PortName());
    // Keeps the ports open till the test ends. The pointers are needed because a QSerialPort can
    // be neither copied nor moved.
    std::vector<std::unique_ptr<QSerialPort>> held;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        held.push_back(std::make_unique<QSerialPort>(info));
        // The result is not checked here: if a port could not be held and the dialog lists it, the
        // count below is above zero and the test is skipped.
        held.back()->open(QIODevice::ReadWrite);
    }
    SettingHolder holder;
    holder.current.portName = QStringLiteral("/dev/ttyKept");
    CComportDlg dialog(holder);
    if (dialog.PortList()->count() > 0)
        QSKIP("a port of this machine could not be held open");
    // Picks 1200, so that the 115200 checked at the end proves the rate was not stored either, and
    // not just the port name.
    dialog.BaudList()->setCurrentIndex(3);
    dialog.accept();
    QCOMPARE(holder.stores, 0);
    QCOMPARE(holder.current.portName, QStringLiteral("/dev/ttyKept"));
    QCOMPARE(holder.current.line.baudRate, 115200u);
}

void TestComportDlg::portLabels_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("serialNumber");
    QTest::addColumn<QString>("label");
    QTest::newRow("USB adapter") << "ttyUSB0" << "FT232R USB UART" << "A50285BI" << "ttyUSB0 (FT232R USB UART, S/N A50285BI)";
    QTest::newRow("no serial number") << "ttyACM0" << "CP2102N" << "" << "ttyACM0 (CP2102N)";
    QTest::newRow("serial number only") << "ttyUSB1" << "" << "0001" << "ttyUSB1 (S/N 0001)";
    QTest::newRow("on-board port") << "ttyS0" << "" << "" << "ttyS0";
    // Both texts are trimmed before they are judged empty: " FT230X " becomes "FT230X", and a
    // serial number of two blanks counts as none, so no "S/N" part appears.
    QTest::newRow("blanks around") << "ttyUSB2" << " FT230X " << "  " << "ttyUSB2 (FT230X)";
}

void TestComportDlg::portLabels()
{
    QFETCH(QString, name);
    QFETCH(QString, description);
    QFETCH(QString, serialNumber);
    QFETCH(QString, label);
    QCOMPARE(CComportDlg::PortLabel(name, description, serialNumber), label);
}

void TestComportDlg::chosenPortLabelIsTheTooltip()
{
    SettingHolder holder;
    holder.current.portName = m_device->PortName();
    CComportDlg dialog(holder);
    QCOMPARE(dialog.PortList()->toolTip(), dialog.PortList()->currentText());
    // The popup must be at least as wide as its widest entry, or long labels would be cut off in
    // the list.
    QVERIFY(dialog.PortList()->view()->minimumWidth() >= dialog.PortList()->view()->sizeHintForColumn(0));
}

// The dialog is a widget, so this test needs the full application object that QTEST_MAIN creates,
// not the GUI-less variant.
QTEST_MAIN(TestComportDlg)
#include "tst_comportdlg.moc"
