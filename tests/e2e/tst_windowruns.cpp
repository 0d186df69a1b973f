// Whole runs through the main window against the virtual device: ticked rows
// written and read back, a production line stamped with consecutive MAC
// addresses and recorded, a record file that cannot be opened, and the MAC
// ledger across re-applied ranges, restarts, a dead server and a password. The
// payload is built and decoded on the link worker through the item table,
// the record and the advance happen after each successful write.

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <memory>

#include "app/CFusemarkDlg.h"
#include "app/CLedgerDlg.h"
#include "items/ItemRows.h"
#include "items/ui/CItemTable.h"
#include "output/CColorListBox.h"
#include "output/COutputDlg.h"
#include "sim/VirtualDevice.h"
#include "tests/support/ItemTableTestSupport.h"
#include "tests/support/PaneTestSupport.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/SilentServer.h"
#include "widgets/Prompts.h"
#include "widgets/ResourceIds.h"

namespace {

const int kLinkTimeoutMs = 10000;

QString RecordPath() { return QCoreApplication::applicationDirPath() + QStringLiteral("/RecordMacAdderss.txt"); }

void RemoveRecord()
{
    QFile::remove(RecordPath());
    QDir().rmdir(RecordPath());
}

QByteArray ReadRecord()
{
    QFile file(RecordPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The record line of an address: its six bytes, least significant first.
QByteArray RecordLine(uint64_t mac)
{
    QByteArray line;
    for (int i = 0; i < 6; ++i) {
        if (i)
            line += " : ";
        line += QByteArray::number(uint((mac >> (8 * i)) & 0xff), 16).rightJustified(2, '0');
    }
    return line + "\r\n";
}

// An address at OTP bytes at..at+5, least significant byte first.
void PutMac(QByteArray &otp, int at, uint64_t mac)
{
    for (int i = 0; i < 6; ++i)
        otp[at + i] = char((mac >> (8 * i)) & 0xff);
}

QString RowText(uint64_t mac) { return QStringLiteral("0x%1").arg(mac, 12, 16, QLatin1Char('0')); }

} // namespace

class TestWindowRuns : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void writeThenReadTickedRows();
    void productionLineStampsConsecutiveMacs();
    void recordFileThatCannotBeOpened();
    void unitStampedBeforeIsRefused();
    void closingDuringWriteRecordsIt();
    void autoAgainAndRestartGoOn();
    void deadLedgerServerNeverHoldsTheWindow();
    void emptyMacRowsNameTheLedger_data();
    void emptyMacRowsNameTheLedger();
    void ledgerPasswordAskedAndKeptInMemory();

private:
    QStringList Lines() const { return WindowPaneLines(*m_window); }
    QString ButtonStates() const;
    QPushButton *Button(int id) const { return qobject_cast<QPushButton *>(m_window->Control(id)); }
    // Presses the button once no run is active and waits for the run's n-th
    // success line and the buttons it leaves.
    void Run(int button, const QString &success, int n, const QString &states);
    void SetAutoRange(const QString &start, const QString &end);
    int AddRow(const char *bit, const char *write, const char *meaning, bool ticked);

    // A production line with one ETH1 and one ETH2 row ticked, in "Auto"
    // from start on.
    void SetUpMacLine(const QString &start, const QString &end);
    void ChooseLedger(const QString &text);
    QString RowTexts() const;

    std::unique_ptr<QTemporaryDir> m_data; // the user's data folder: a new ledger per test
    std::unique_ptr<VirtualDevice> m_device;
    std::unique_ptr<CFusemarkDlg> m_window;
    std::unique_ptr<QTemporaryDir> m_logs;
    QStringList m_shown;
};

void TestWindowRuns::init()
{
    RemoveRecord();
    m_data = std::make_unique<QTemporaryDir>();
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_data->path()));
    m_device = std::make_unique<VirtualDevice>();
    m_device->SetAnnounceIntervalMs(20);
    QString error;
    QVERIFY2(m_device->Start(&error), qPrintable(error));
    m_shown.clear();
    SetMessageHandler([this](const MessageRequest &request) {
        m_shown << request.text;
        return QMessageBox::Ok;
    });
    m_window = std::make_unique<CFusemarkDlg>();
    m_logs = std::make_unique<QTemporaryDir>();
    m_window->SetSessionLogFolder(m_logs->path());
    m_window->OnSetComport(m_device->PortName(), LineSettings());
}

void TestWindowRuns::cleanup()
{
    m_window.reset();
    m_device.reset();
    SetMessageHandler(nullptr);
    SetPasswordHandler(nullptr);
    RemoveRecord();
}

QString TestWindowRuns::ButtonStates() const
{
    QString states;
    for (int id : {kIdConnectButton, kIdStopButton, kIdWriteButton, kIdReadButton})
        states += Button(id)->isEnabled() ? u'1' : u'0';
    return states;
}

void TestWindowRuns::Run(int button, const QString &success, int n, const QString &states)
{
    // The buttons come back before the run that set them has ended, and a
    // press during that moment is ignored.
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->IsRunning(), kLinkTimeoutMs);
    Button(button)->click();
    QTRY_VERIFY_WITH_TIMEOUT(Lines().count(success) == n, kLinkTimeoutMs);
    // The buttons come back in the same turn of the GUI thread as the record
    // and the advance, so these are done once the buttons are.
    QTRY_COMPARE_WITH_TIMEOUT(ButtonStates(), states, kLinkTimeoutMs);
}

void TestWindowRuns::SetAutoRange(const QString &start, const QString &end)
{
    qobject_cast<QLineEdit *>(m_window->Control(kIdMacStartEdit))->setText(start);
    qobject_cast<QLineEdit *>(m_window->Control(kIdMacEndEdit))->setText(end);
    qobject_cast<QComboBox *>(m_window->Control(kIdAutoCombo))->setCurrentIndex(1);
}

int TestWindowRuns::AddRow(const char *bit, const char *write, const char *meaning, bool ticked)
{
    ItemRows &rows = *m_window->ItemList();
    const int row = AppendItemRow(rows, {QString::fromLatin1(bit), QString(), QString::fromLatin1(write),
                                         QString::fromLatin1(meaning), QString()});
    rows.setTicked(row, ticked);
    return row;
}

void TestWindowRuns::writeThenReadTickedRows()
{
    AddRow("15:8", "0xAB", "BYTE1", true);
    AddRow("463:416", "0xaabbccddeeff", "ETH1_MAC_ADDR", true);
    AddRow("1000", "0x1", "BIT1000", true);
    AddRow("31:24", "0xFF", "BYTE3", false);
    AddRow("1031:1024", "0xFF", "BYTE128", false);

    Run(kIdConnectButton, QStringLiteral("CONNECT Success!"), 1, QStringLiteral("0111"));
    Run(kIdWriteButton, QStringLiteral("WRITE Success!"), 1, QStringLiteral("0111"));

    QByteArray expected(256, '\0');
    expected[1] = char(0xAB);
    PutMac(expected, 52, 0xaabbccddeeffULL);
    expected[125] = 0x01;
    QCOMPARE(m_device->Otp().toHex(' '), expected.toHex(' '));

    // "No Auto": the MAC row is recorded as written and keeps its value.
    QCOMPARE(ReadRecord(), RecordLine(0xaabbccddeeffULL));
    ItemRows &rows = *m_window->ItemList();
    QCOMPARE(rows.text(1, kColWrite), QStringLiteral("0xaabbccddeeff"));

    Run(kIdReadButton, QStringLiteral("READ Success!"), 1, QStringLiteral("0111"));
    QStringList read;
    for (int row = 0; row < rows.rowCount(); ++row)
        read << rows.text(row, kColRead);
    // Unticked rows are read back too; a field beyond the bytes read is not.
    QCOMPARE(read, (QStringList{"0xab", "0xaabbccddeeff", "0x1", "0x00", ""}));
    QVERIFY(m_shown.isEmpty());
}

void TestWindowRuns::productionLineStampsConsecutiveMacs()
{
    m_device->SetProductionLine(true);
    AddRow("7:0", "0x5A", "BYTE0", true);
    AddRow("463:416", "0x000000000000", "ETH1_MAC_ADDR", true);
    AddRow("511:464", "0x000000000000", "ETH2_MAC_ADDR", true);
    // Unticked: neither written, recorded nor advanced.
    AddRow("559:512", "0x010203040506", "ETH3_MAC_ADDR", false);

    // The range starts two below a carry into b4.
    const uint64_t start = 0x0011223344feULL;
    SetAutoRange(QStringLiteral("00 : 11 : 22 : 33 : 44 : fe"), QStringLiteral("00 : 11 : 22 : 33 : 45 : ff"));
    ItemRows &rows = *m_window->ItemList();
    // The ledger answers from its own thread.
    QTRY_COMPARE(rows.text(1, kColWrite), RowText(start));
    QCOMPARE(rows.text(2, kColWrite), RowText(start + 1));

    QByteArray record;
    for (int unit = 0; unit < 3; ++unit) {
        QCOMPARE(m_device->UnitNumber(), unit + 1);
        Run(kIdConnectButton, QStringLiteral("CONNECT Success!"), unit + 1, QStringLiteral("0111"));
        Run(kIdWriteButton, QStringLiteral("WRITE Success!"), unit + 1, QStringLiteral("0111"));

        const uint64_t first = start + 2 * uint64_t(unit);
        QByteArray expected(256, '\0');
        expected[0] = 0x5A;
        PutMac(expected, 52, first);
        PutMac(expected, 58, first + 1);
        QVERIFY2(m_device->Otp() == expected, qPrintable(m_device->HexDump()));

        record += RecordLine(first) + RecordLine(first + 1);
        QCOMPARE(ReadRecord(), record);
        QTRY_COMPARE(rows.text(1, kColWrite), RowText(first + 2));
        QCOMPARE(rows.text(2, kColWrite), RowText(first + 3));
        QCOMPARE(rows.text(3, kColWrite), QStringLiteral("0x010203040506"));

        Run(kIdStopButton, QStringLiteral("DISCONNECT Success!"), unit + 1, QStringLiteral("1000"));
    }
    QCOMPARE(record.count('\n'), 6);
    QCOMPARE(m_window->macAdvanceCount(), uint64_t(7));
    QVERIFY(m_shown.isEmpty());

    // Each Write is one line of the day's session log, with the MACs it burnt.
    QFile log(QDir(m_logs->path()).filePath(QStringLiteral("fusemark-%1.jsonl").arg(QDate::currentDate().toString(Qt::ISODate))));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = log.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), 3);
    for (int unit = 0; unit < 3; ++unit) {
        const QJsonObject line = QJsonDocument::fromJson(lines[unit]).object();
        QCOMPARE(line.value("unit").toInt(), unit + 1);
        QCOMPARE(line.value("write").toString(), QStringLiteral("ok"));
        QCOMPARE(line.value("record").toString(), QStringLiteral("ok"));
        QCOMPARE(line.value("outcome").toString(), QStringLiteral("ok"));
        const uint64_t first = start + 2 * uint64_t(unit);
        QCOMPARE(line.value("mac").toArray().size(), 2);
        QCOMPARE(line.value("mac").toArray().at(0).toString().remove(u':'), RowText(first).mid(2));
    }
}

// A record that cannot take the unit's lines stops the unit before its
// frame: nothing burnt, no address used, the path and the reason told.
void TestWindowRuns::recordFileThatCannotBeOpened()
{
    QVERIFY(QDir().mkdir(RecordPath()));
    AddRow("463:416", "", "ETH1_MAC_ADDR", true);
    SetAutoRange(QStringLiteral("02 : 00 : 00 : 00 : 00 : 01"), QStringLiteral("02 : 00 : 00 : 00 : 00 : 10"));
    QTRY_COMPARE(m_window->ItemList()->text(0, kColWrite), RowText(0x020000000001ULL));

    Run(kIdConnectButton, QStringLiteral("CONNECT Success!"), 1, QStringLiteral("0111"));
    Run(kIdWriteButton, QStringLiteral("WRITE Fail!"), 1, QStringLiteral("0111"));

    QCOMPARE(m_shown, QStringList{QStringLiteral("The unit is not written: its MAC addresses could not be recorded. "
                                                 "Cannot open %1: Is a directory")
                                      .arg(RecordPath())});
    QVERIFY(m_device->AcceptedWrites().isEmpty());
    QVERIFY(!Lines().contains(QStringLiteral("Open file fail ")));
    // Once the record can be written, the same address goes to the unit.
    QVERIFY(QDir().rmdir(RecordPath()));
    Run(kIdWriteButton, QStringLiteral("WRITE Success!"), 1, QStringLiteral("0111"));
    QCOMPARE(m_device->Otp().mid(52, 6).toHex(), QByteArray("010000000002"));
    QCOMPARE(ReadRecord(), RecordLine(0x020000000001ULL));
}

// Write pressed again on the unit just written: its MAC rows moved on, the
// unit holds the previous addresses, and the check refuses before anything
// is burnt or recorded. A conflicting bit is named in the same message.
void TestWindowRuns::unitStampedBeforeIsRefused()
{
    AddRow("463:416", "", "ETH1_MAC_ADDR", true);
    AddRow("3", "0x0", "UART_DOWNLOAD_DIS", true);
    SetAutoRange(QStringLiteral("02 : 00 : 00 : 00 : 00 : 01"), QStringLiteral("02 : 00 : 00 : 00 : 00 : 10"));
    QTRY_COMPARE(m_window->ItemList()->text(0, kColWrite), RowText(0x020000000001ULL));

    Run(kIdConnectButton, QStringLiteral("CONNECT Success!"), 1, QStringLiteral("0111"));
    Run(kIdWriteButton, QStringLiteral("WRITE Success!"), 1, QStringLiteral("0111"));
    QCOMPARE(m_device->AcceptedWrites().size(), 1);
    const QByteArray record = RecordLine(0x020000000001ULL);
    QCOMPARE(ReadRecord(), record);
    QVERIFY(m_shown.isEmpty());

    // Bit 3 came to be set meanwhile (an earlier burn the table knows nothing of).
    QByteArray otp = m_device->Otp();
    otp[0] = char(otp[0] | 0x08);
    m_device->SetOtp(otp);
    Run(kIdWriteButton, QStringLiteral("WRITE Fail!"), 1, QStringLiteral("0111"));
    QCOMPARE(m_shown.size(), 1);
    QCOMPARE(m_shown.at(0),
             QStringLiteral("Write refused: this unit already holds values that writing cannot make right. Nothing "
                            "was written and no MAC address was used.\n"
                            "ETH1_MAC_ADDR 463:416: unit 0x020000000001, wanted 0x020000000002 (already stamped "
                            "with another MAC address)\n"
                            "UART_DOWNLOAD_DIS 3: unit 0x1, wanted 0x0 (bit 3 is 1 where 0 is wanted; OTP bits "
                            "cannot be cleared)"));
    QCOMPARE(m_device->AcceptedWrites().size(), 1);
    QCOMPARE(m_device->Otp(), otp);
    QCOMPARE(ReadRecord(), record);
    QCOMPARE(m_window->ItemList()->text(0, kColWrite), RowText(0x020000000002ULL));
    const QStringList lines = Lines();
    QCOMPARE(lines.mid(lines.size() - 3),
             (QStringList{"WRITE Start......", "Unit Check Fail!", "WRITE Fail!"}));
}

// Closing the window while the unit is being programmed waits for the
// write's answer and records the addresses before the window goes.
void TestWindowRuns::closingDuringWriteRecordsIt()
{
    AddRow("463:416", "", "ETH1_MAC_ADDR", true);
    SetAutoRange(QStringLiteral("02 : 00 : 00 : 00 : 00 : 01"), QStringLiteral("02 : 00 : 00 : 00 : 00 : 10"));
    QTRY_COMPARE(m_window->ItemList()->text(0, kColWrite), RowText(0x020000000001ULL));
    m_window->show();
    Run(kIdConnectButton, QStringLiteral("CONNECT Success!"), 1, QStringLiteral("0111"));
    VirtualDeviceFaults faults;
    faults.writeTakesMs = 1000;
    m_device->SetFaults(faults);

    QTRY_VERIFY(!m_window->IsRunning());
    Button(kIdWriteButton)->click();
    QTRY_VERIFY_WITH_TIMEOUT(m_device->AcceptedWrites().size() == 1, kLinkTimeoutMs);
    QVERIFY(m_window->close());
    QVERIFY(!m_window->isVisible());
    QVERIFY(!m_window->IsRunning());
    QCOMPARE(ReadRecord(), RecordLine(0x020000000001ULL));
    QVERIFY(Lines().contains(QStringLiteral("WRITE Success!")));
}

QString TestWindowRuns::RowTexts() const
{
    return m_window->ItemList()->text(0, kColWrite) + u' ' + m_window->ItemList()->text(1, kColWrite);
}

void TestWindowRuns::SetUpMacLine(const QString &start, const QString &end)
{
    m_device->SetProductionLine(true);
    AddRow("463:416", "", "ETH1_MAC_ADDR", true);
    AddRow("511:464", "", "ETH2_MAC_ADDR", true);
    SetAutoRange(start, end);
}

void TestWindowRuns::ChooseLedger(const QString &text)
{
    ModalDriver<CLedgerDlg> driver([&](CLedgerDlg *dialog) {
        dialog->Edit()->setText(text);
        dialog->accept();
    });
    m_window->OnMenuCommand(kCmdMacLedger);
    QCOMPARE(driver.runs(), 1);
}

// "Auto" chosen again after two units, and a new window over the same
// user's data, go on after the last address handed out.
void TestWindowRuns::autoAgainAndRestartGoOn()
{
    SetUpMacLine(QStringLiteral("02 : 00 : 00 : 00 : 00 : 10"), QStringLiteral("02 : 00 : 00 : 00 : 00 : 1f"));
    QTRY_COMPARE(RowTexts(), QStringLiteral("0x020000000010 0x020000000011"));
    for (int unit = 1; unit <= 2; ++unit) {
        Run(kIdConnectButton, QStringLiteral("CONNECT Success!"), unit, QStringLiteral("0111"));
        Run(kIdWriteButton, QStringLiteral("WRITE Success!"), unit, QStringLiteral("0111"));
        Run(kIdStopButton, QStringLiteral("DISCONNECT Success!"), unit, QStringLiteral("1000"));
    }
    auto *mode = qobject_cast<QComboBox *>(m_window->Control(kIdAutoCombo));
    mode->setCurrentIndex(0);
    mode->setCurrentIndex(1);
    QTRY_COMPARE(RowTexts(), QStringLiteral("0x020000000014 0x020000000015"));

    m_window.reset();
    m_window = std::make_unique<CFusemarkDlg>();
    m_window->OnSetComport(m_device->PortName(), LineSettings());
    AddRow("463:416", "", "ETH1_MAC_ADDR", true);
    AddRow("511:464", "", "ETH2_MAC_ADDR", true);
    SetAutoRange(QStringLiteral("02 : 00 : 00 : 00 : 00 : 10"), QStringLiteral("02 : 00 : 00 : 00 : 00 : 1f"));
    QTRY_COMPARE(RowTexts(), QStringLiteral("0x020000000014 0x020000000015"));
    Run(kIdConnectButton, QStringLiteral("CONNECT Success!"), 1, QStringLiteral("0111"));
    Run(kIdWriteButton, QStringLiteral("WRITE Success!"), 1, QStringLiteral("0111"));
    QCOMPARE(m_device->Otp().mid(52, 12).toHex(), QByteArray("140000000002150000000002"));
    QCOMPARE(m_device->UnitNumber(), 3);
    QVERIFY(m_shown.isEmpty());
    // The one the command-line programs use too, beside the record file.
    QCOMPARE(m_window->LedgerInUse().Display(), m_data->filePath(QStringLiteral("fusemark/mac-ledger.sqlite")));
}

// A ledger server that takes connections and never answers: the window
// goes on painting and taking events while the ledger waits, then says
// what is wrong, and a Write burns nothing.
void TestWindowRuns::deadLedgerServerNeverHoldsTheWindow()
{
    SilentServer silent;
    QVERIFY(silent.IsListening());

    SetUpMacLine(QStringLiteral("02 : 00 : 00 : 00 : 00 : 10"), QStringLiteral("02 : 00 : 00 : 00 : 00 : 1f"));
    // The rows show the first ledger's addresses before its server is
    // changed for a dead one: rows still empty would refuse the write
    // ("Write Data is empty!") before it ever asks the ledger.
    QTRY_COMPARE(RowTexts(), QStringLiteral("0x020000000010 0x020000000011"));
    Run(kIdConnectButton, QStringLiteral("CONNECT Success!"), 1, QStringLiteral("0111"));
    m_shown.clear();
    QElapsedTimer held;
    held.start();
    ChooseLedger(silent.LedgerUri(QStringLiteral("line"), QStringLiteral("connect_timeout=2")));
    QVERIFY(held.elapsed() < 500);
    // The GUI thread keeps turning: a timer fires every 20 ms meanwhile.
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(20);
    QTRY_VERIFY_WITH_TIMEOUT(!m_shown.isEmpty(), 15000);
    QVERIFY2(ticks >= held.elapsed() / 20 / 3, qPrintable(QString::number(ticks)));
    QVERIFY2(m_shown.first().contains(QLatin1String("cannot connect")), qPrintable(m_shown.first()));

    m_shown.clear();
    Run(kIdWriteButton, QStringLiteral("WRITE Fail!"), 1, QStringLiteral("0111"));
    QTRY_VERIFY(!m_shown.isEmpty());
    QVERIFY2(m_shown.last().contains(QLatin1String("cannot connect")), qPrintable(m_shown.join(u'|')));
    QVERIFY(m_device->AcceptedWrites().isEmpty());
}

// A Write refused with the system's "Write Data is empty!" because the
// ledger handed no addresses to the MAC rows: the pane names the ledger, its
// reason and what to do (while the ledger has not answered yet, it says
// that). Rows empty for another reason get the refusal alone. No password
// is ever shown.
void TestWindowRuns::emptyMacRowsNameTheLedger_data()
{
    QTest::addColumn<QString>("ledger"); // "silent": a server that never answers; "junk": a file that is no database
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<QString>("end");
    QTest::addColumn<bool>("plainRowFirst"); // an empty ticked row the ledger never fills, above the MAC rows
    QTest::addColumn<int>("ledgerBoxes");    // the ledger's own failures shown before the press
    QTest::addColumn<QString>("reason");     // in the pane's line; empty: no line
    const QString end = QStringLiteral("02 : 00 : 00 : 00 : 00 : 1f");
    const QString zeros = QStringLiteral("00 : 00 : 00 : 00 : 00 : 00");
    QTest::newRow("server that never answers") << "silent" << true << end << false << 2 << "cannot connect";
    QTest::newRow("file that is no database") << "junk" << true << end << false << 2 << "is not a MAC ledger";
    QTest::newRow("No Auto") << "junk" << false << end << false << 1 << "";
    QTest::newRow("Auto without a range") << "junk" << true << zeros << false << 1 << "";
    QTest::newRow("a row of its own empty first") << "junk" << true << end << true << 2 << "";
}

void TestWindowRuns::emptyMacRowsNameTheLedger()
{
    QFETCH(QString, ledger);
    QFETCH(bool, automatic);
    QFETCH(QString, end);
    QFETCH(bool, plainRowFirst);
    QFETCH(int, ledgerBoxes);
    QFETCH(QString, reason);
    SilentServer silent;
    QVERIFY(silent.IsListening());
    const QString junk = m_data->filePath(QStringLiteral("notes.sqlite"));
    {
        QFile notes(junk);
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.write(QByteArray(4096, 'x'));
    }
    m_device->SetProductionLine(true);
    if (plainRowFirst)
        AddRow("15:8", "", "BYTE1", true);
    AddRow("463:416", "", "ETH1_MAC_ADDR", true);
    AddRow("511:464", "", "ETH2_MAC_ADDR", true);
    Run(kIdConnectButton, QStringLiteral("CONNECT Success!"), 1, QStringLiteral("0111"));

    const QString secret = QStringLiteral("Wr0ng-Secret");
    ChooseLedger(ledger == QLatin1String("silent")
                     ? silent.LedgerUri(QStringLiteral("line:") + secret, QStringLiteral("connect_timeout=2"))
                     : junk);
    const QString display = m_window->LedgerInUse().Display();
    QVERIFY(!display.contains(secret));
    if (automatic)
        SetAutoRange(QStringLiteral("02 : 00 : 00 : 00 : 00 : 10"), end);
    const QString empty = QStringLiteral("Write Data is empty!");
    // The lines a press left in the pane about the empty MAC rows.
    const auto press = [&] {
        const int before = Lines().size();
        m_shown.clear();
        Button(kIdWriteButton)->click();
        [&] { QVERIFY(PaneCaughtUp(*m_window)); }();
        QStringList told;
        for (const QString &line : Lines().mid(before)) {
            if (line.startsWith(QLatin1String("The MAC rows are empty")))
                told << line;
        }
        return told;
    };
    if (ledger == QLatin1String("silent")) {
        const QStringList told = press();
        QCOMPARE(m_shown, QStringList{empty});
        QCOMPARE(told, QStringList{QStringLiteral("The MAC rows are empty: MAC ledger %1 has not answered yet. Press "
                                                  "Write again once the rows show its addresses.")
                                       .arg(display)});
    }
    const auto ledgerBoxesShown = [&] {
        return int(std::count_if(m_shown.cbegin(), m_shown.cend(),
                                 [](const QString &text) { return text.startsWith(QLatin1String("MAC ledger ")); }));
    };
    QTRY_COMPARE_WITH_TIMEOUT(ledgerBoxesShown(), ledgerBoxes, 15000);
    const QStringList shownBefore = m_shown;
    const QStringList told = press();
    QCOMPARE(m_shown, QStringList{empty});
    QVERIFY(m_device->AcceptedWrites().isEmpty());
    if (reason.isEmpty()) {
        QCOMPARE(told, QStringList());
        return;
    }
    QCOMPARE(told.size(), 1);
    const QString line = told.first();
    QVERIFY2(line.startsWith(QStringLiteral("The MAC rows are empty: MAC ledger %1 gave no addresses. ").arg(display)),
             qPrintable(line));
    QCOMPARE(line.count(display), 1);
    QVERIFY2(line.contains(QLatin1String("choose it again or another in Setting > MAC Ledger. Reason: ") + reason),
             qPrintable(line));
    for (const QString &text : Lines() + shownBefore)
        QVERIFY2(!text.contains(secret), qPrintable(text));
}

// A server that wants a password the station does not have: it is asked
// for, used, and kept nowhere but in memory; the settings keep the ledger
// without it.
void TestWindowRuns::ledgerPasswordAskedAndKeptInMemory()
{
    if (PostgresServer::BinDir().isEmpty())
        QSKIP("PostgreSQL is not installed");
    PostgresServer server;
    QString error;
    QVERIFY2(server.StartWithoutStationPassword(QStringLiteral("line"), m_data->path(), error), qPrintable(error));
    const QString settingsPath = m_data->filePath(QStringLiteral("fusemark.ini"));
    m_window->KeepSettings(std::make_unique<QSettings>(settingsPath, QSettings::IniFormat));

    QStringList asked;
    SetPasswordHandler([&](const PasswordRequest &request, QString &password) {
        asked << request.text;
        password = QString::fromLatin1(PostgresServer::kPassword);
        return true;
    });
    const QString uri = server.Uri(QStringLiteral("line"), QString());
    ChooseLedger(uri);
    QTRY_VERIFY_WITH_TIMEOUT(Lines().contains(QStringLiteral("MAC ledger %1 (new)").arg(uri)), 10000);
    QCOMPARE(asked.size(), 1);
    QVERIFY2(asked.first().contains(uri), qPrintable(asked.first()));

    SetUpMacLine(QStringLiteral("02 : 00 : 00 : 00 : 00 : 10"), QStringLiteral("02 : 00 : 00 : 00 : 00 : 1f"));
    QTRY_COMPARE(RowTexts(), QStringLiteral("0x020000000010 0x020000000011"));
    Run(kIdConnectButton, QStringLiteral("CONNECT Success!"), 1, QStringLiteral("0111"));
    Run(kIdWriteButton, QStringLiteral("WRITE Success!"), 1, QStringLiteral("0111"));
    QCOMPARE(m_device->Otp().mid(52, 12).toHex(), QByteArray("100000000002110000000002"));
    QVERIFY(m_shown.isEmpty());

    m_window.reset();
    QFile settings(settingsPath);
    QVERIFY(settings.open(QIODevice::ReadOnly));
    const QByteArray kept = settings.readAll();
    QVERIFY2(kept.contains(uri.toUtf8()), kept.constData());
    QVERIFY(!kept.contains(PostgresServer::kPassword));
}

QTEST_MAIN(TestWindowRuns)
#include "tst_windowruns.moc"
