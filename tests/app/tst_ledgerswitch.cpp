// The window's MAC ledger switched in "Auto" after units, against the virtual
// device and real ledgers: a ledger that knows nothing of the range is not
// drawn from until the operator has said whether it takes in what the ledger
// before handed out (Import), is used as it is (Keep) or not at all (Cancel);
// meanwhile Write and the production panel take no address. A ledger that
// knows the range is switched to without a question.

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "app/CFusemarkDlg.h"
#include "app/CLedgerDlg.h"
#include "items/ItemRows.h"
#include "items/ui/CItemTable.h"
#include "ledger/MacLedger.h"
#include "panel/CProductionPanel.h"
#include "panel/CProductionTile.h"
#include "sim/VirtualDevice.h"
#include "tests/support/LineTestSupport.h"
#include "tests/support/ItemTableTestSupport.h"
#include "tests/support/PaneTestSupport.h"
#include "tests/support/PostgresServer.h"
#include "widgets/Prompts.h"
#include "widgets/ResourceIds.h"

namespace {

const int kLinkTimeoutMs = 10000;
// A range of this test's own: the record file beside the test programs is
// shared with the other window tests.
const uint64_t kFirst = 0x020000240000ULL;
const uint64_t kLast = 0x0200002400ffULL;

QString RecordPath() { return QCoreApplication::applicationDirPath() + QStringLiteral("/RecordMacAdderss.txt"); }

QString RowText(uint64_t mac) { return QStringLiteral("0x%1").arg(mac, 12, 16, QLatin1Char('0')); }

// The address at OTP bytes 52..57 (ETH1_MAC_ADDR), least significant byte first.
uint64_t UnitMac(const QByteArray &otp)
{
    uint64_t mac = 0;
    for (int i = 5; i >= 0; --i)
        mac = (mac << 8) | uint8_t(otp.at(52 + i));
    return mac;
}

} // namespace

class TestLedgerSwitch : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void emptyLedgerAsksFirst_data();
    void emptyLedgerAsksFirst();
    void ledgerKnowingTheRangeIsNotAsked_data();
    void ledgerKnowingTheRangeIsNotAsked();

private:
    QStringList Lines() const { return WindowPaneLines(*m_window); }
    QPushButton *Button(int id) const { return qobject_cast<QPushButton *>(m_window->Control(id)); }
    QString ButtonStates() const;
    void Run(int button, const QString &success, int n, const QString &states);
    // Units from..from+n-1 on the virtual production line through Connect,
    // Write and Stop Connect.
    void WriteUnits(int from, int n);
    void ChooseLedger(const QString &text);
    QString Row() const { return m_window->ItemList()->text(0, kColWrite); }

    std::unique_ptr<QTemporaryDir> m_data; // the user's data folder: the ledger before is its own
    std::unique_ptr<VirtualDevice> m_device;
    std::unique_ptr<CFusemarkDlg> m_window;
    QStringList m_shown;
};

void TestLedgerSwitch::init()
{
    QFile::remove(RecordPath());
    m_data = std::make_unique<QTemporaryDir>();
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_data->path()));
    QString error;
    m_device = StartedLineDevice(20, &error);
    QVERIFY2(m_device, qPrintable(error));
    m_shown.clear();
    SetMessageHandler([this](const MessageRequest &request) {
        m_shown << request.text;
        return QMessageBox::Ok;
    });
    m_window = std::make_unique<CFusemarkDlg>();
    m_window->SetSessionLogFolder(m_data->filePath(QStringLiteral("logs")));
    m_window->OnSetComport(m_device->PortName(), LineSettings());
    ItemRows &rows = *m_window->ItemList();
    rows.setTicked(AppendItemRow(rows, {QStringLiteral("463:416"), QString(), QString(),
                                        QStringLiteral("ETH1_MAC_ADDR"), QString()}),
                   true);
    qobject_cast<QLineEdit *>(m_window->Control(kIdMacStartEdit))->setText(QStringLiteral("02 : 00 : 00 : 24 : 00 : 00"));
    qobject_cast<QLineEdit *>(m_window->Control(kIdMacEndEdit))->setText(QStringLiteral("02 : 00 : 00 : 24 : 00 : ff"));
    qobject_cast<QComboBox *>(m_window->Control(kIdAutoCombo))->setCurrentIndex(1);
    QTRY_COMPARE(Row(), RowText(kFirst));
}

void TestLedgerSwitch::cleanup()
{
    m_window.reset();
    m_device.reset();
    SetMessageHandler(nullptr);
    QFile::remove(RecordPath());
}

QString TestLedgerSwitch::ButtonStates() const
{
    QString states;
    for (int id : {kIdConnectButton, kIdStopButton, kIdWriteButton, kIdReadButton})
        states += Button(id)->isEnabled() ? u'1' : u'0';
    return states;
}

void TestLedgerSwitch::Run(int button, const QString &success, int n, const QString &states)
{
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->IsRunning(), kLinkTimeoutMs);
    Button(button)->click();
    QTRY_VERIFY_WITH_TIMEOUT(Lines().count(success) == n, kLinkTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(ButtonStates(), states, kLinkTimeoutMs);
}

void TestLedgerSwitch::WriteUnits(int from, int n)
{
    for (int unit = from; unit < from + n; ++unit) {
        Run(kIdConnectButton, QStringLiteral("CONNECT Success!"), unit, QStringLiteral("0111"));
        Run(kIdWriteButton, QStringLiteral("WRITE Success!"), unit, QStringLiteral("0111"));
        QCOMPARE(UnitMac(m_device->Otp()), kFirst + uint64_t(unit - 1));
        Run(kIdStopButton, QStringLiteral("DISCONNECT Success!"), unit, QStringLiteral("1000"));
    }
}

void TestLedgerSwitch::ChooseLedger(const QString &text)
{
    ModalDriver<CLedgerDlg> driver([&](CLedgerDlg *dialog) {
        dialog->Edit()->setText(text);
        dialog->accept();
    });
    m_window->OnMenuCommand(kCmdMacLedger);
    QCOMPARE(driver.runs(), 1);
}

void TestLedgerSwitch::emptyLedgerAsksFirst_data()
{
    QTest::addColumn<QString>("chosen");   // "file": a new file; "junk": a file that is no ledger; "postgresql"
    QTest::addColumn<QString>("prepare");  // "record lost": no record file; "before gone": the ledger before moved away
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("asked");    // in the question
    QTest::addColumn<bool>("switched");    // the chosen ledger is in use after
    QTest::addColumn<QString>("told");     // in the pane after the answer
    const int import = QMessageBox::Yes;
    const int keep = QMessageBox::No;
    const int cancel = QMessageBox::Cancel;
    const QString handedOut = QStringLiteral("handed out 2 addresses of that range");
    const QString tookIn = QStringLiteral(": 2 addresses taken in, ");
    const QString recordTakenIn = QStringLiteral("did not hold 2 addresses of the range that the record file");
    const QString stays = QStringLiteral("stays in use");
    QTest::newRow("Import") << "file" << "" << import << handedOut << true << tookIn;
    // The next address comes from what was taken in, not from the record.
    QTest::newRow("Import, record file lost") << "file" << "record lost" << import << handedOut << true << tookIn;
    QTest::newRow("Keep") << "file" << "" << keep << handedOut << true << recordTakenIn;
    QTest::newRow("Cancel") << "file" << "" << cancel << handedOut << false << stays;
    QTest::newRow("chosen ledger unreadable") << "junk" << "" << cancel << "is not a MAC ledger" << false << stays;
    QTest::newRow("ledger before unreadable")
        << "file" << "before gone" << keep << "could not be read, so it is not known how many" << true << recordTakenIn;
    QTest::newRow("PostgreSQL, Import") << "postgresql" << "" << import << handedOut << true << tookIn;
}

void TestLedgerSwitch::emptyLedgerAsksFirst()
{
    QFETCH(QString, chosen);
    QFETCH(QString, prepare);
    QFETCH(int, answer);
    QFETCH(QString, asked);
    QFETCH(bool, switched);
    QFETCH(QString, told);

    PostgresServer server;
    QString ledger = m_data->filePath(QStringLiteral("line.sqlite"));
    if (chosen == QLatin1String("postgresql")) {
        if (PostgresServer::BinDir().isEmpty())
            QSKIP("PostgreSQL is not installed");
        QString error;
        QVERIFY2(server.Start(error) && server.CreateDatabase(QStringLiteral("line"), error), qPrintable(error));
        ledger = server.Uri(QStringLiteral("line"));
    } else if (chosen == QLatin1String("junk")) {
        QFile junk(ledger);
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(4096, 'x'));
    }
    WriteUnits(1, 2);
    QTRY_COMPARE(Row(), RowText(kFirst + 2));
    // The third unit waits, connected, while the ledger is switched.
    Run(kIdConnectButton, QStringLiteral("CONNECT Success!"), 3, QStringLiteral("0111"));
    const QString before = m_window->LedgerInUse().Display();
    if (prepare == QLatin1String("record lost"))
        QVERIFY(QFile::remove(RecordPath()));
    if (prepare == QLatin1String("before gone"))
        QVERIFY(QFile::rename(before, before + QStringLiteral(".moved")));
    m_window->OnMenuCommand(kCmdProductionPanel);
    CProductionPanel *panel = m_window->ProductionPanel();
    QVERIFY(panel);

    // While the question is open, neither the window's Write nor the panel
    // starts a unit.
    QStringList questions;
    QStringList refusals;
    QString tileReason;
    QStringList buttons;
    SetMessageHandler([&](const MessageRequest &request) {
        m_shown << request.text;
        if (!request.text.contains(QLatin1String("\nImport: ")))
            return QMessageBox::Ok;
        questions << request.text;
        // Asked again (an import that failed): stays on the ledger before.
        if (questions.size() > 1)
            return QMessageBox::Cancel;
        const int shown = int(m_shown.size());
        Button(kIdWriteButton)->click();
        refusals = m_shown.mid(shown);
        QTest::mouseClick(panel->Tile(0)->ProgramButton(), Qt::LeftButton);
        tileReason = panel->Tile(0)->ReasonText();
        buttons = request.buttonTexts.values();
        return QMessageBox::StandardButton(answer);
    });
    ChooseLedger(ledger);
    const QString after = m_window->LedgerInUse().Display();
    QTRY_COMPARE_WITH_TIMEOUT(questions.size(), 1, kLinkTimeoutMs);
    const QString question = questions.first();
    QCOMPARE(buttons, (QStringList{QStringLiteral("Import"), QStringLiteral("Keep")}));
    for (const QString &named : {after, before, QStringLiteral("02:00:00:24:00:00 - 02:00:00:24:00:ff"), asked})
        QVERIFY2(question.contains(named), qPrintable(question + QStringLiteral("\nlacks: ") + named));
    const QString held = QStringLiteral("No unit takes MAC addresses from MAC ledger %1 yet").arg(after);
    QCOMPARE(refusals.size(), 1);
    QVERIFY2(refusals.first().startsWith(held), qPrintable(refusals.first()));
    QVERIFY2(tileReason.startsWith(held), qPrintable(tileReason));
    QCOMPARE(m_device->AcceptedWrites().size(), 2);

    QTRY_VERIFY_WITH_TIMEOUT(Lines().join(u'\n').contains(told), kLinkTimeoutMs);
    QCOMPARE(m_window->LedgerInUse().Display(), switched ? after : before);
    QTRY_COMPARE_WITH_TIMEOUT(Row(), RowText(kFirst + 2), kLinkTimeoutMs);
    Run(kIdWriteButton, QStringLiteral("WRITE Success!"), 3, QStringLiteral("0111"));
    QCOMPARE(UnitMac(m_device->Otp()), kFirst + 2);
    QCOMPARE(questions.size(), 1);
    // The ledger in use holds the units' before the switch as written (the
    // third's may still be on its way from a station's lease).
    MacLedger reader(m_window->LedgerInUse(), QStringLiteral("reader"));
    QVector<LedgerEntry> entries;
    QVERIFY2(reader.Lookup({kFirst, kFirst + 1}, entries), qPrintable(reader.Error()));
    QCOMPARE(entries.size(), 2);
    for (const LedgerEntry &entry : entries)
        QCOMPARE(entry.status, MacStatus::Written);
}

void TestLedgerSwitch::ledgerKnowingTheRangeIsNotAsked_data()
{
    QTest::addColumn<int>("units");    // written through the ledger before
    QTest::addColumn<QString>("knows"); // what the chosen ledger knows of the range
    QTest::addColumn<qulonglong>("next");
    QTest::newRow("addresses handed out by another station") << 2 << "handed out" << qulonglong(kFirst + 4);
    QTest::newRow("the range applied") << 2 << "applied" << qulonglong(kFirst + 2);
    QTest::newRow("no unit before") << 0 << "" << qulonglong(kFirst);
}

void TestLedgerSwitch::ledgerKnowingTheRangeIsNotAsked()
{
    QFETCH(int, units);
    QFETCH(QString, knows);
    QFETCH(qulonglong, next);

    LedgerSpec spec;
    QString error;
    QVERIFY2(ParseLedgerSpec(m_data->filePath(QStringLiteral("line.sqlite")), spec, error), qPrintable(error));
    {
        MacLedger line(spec, QStringLiteral("bench-2"));
        QVector<uint64_t> free;
        int taken = 0;
        if (knows == QLatin1String("handed out"))
            QVERIFY2(line.TakeInRecorded({kFirst + 2, kFirst + 3}, taken), qPrintable(line.Error()));
        else if (knows == QLatin1String("applied"))
            QVERIFY2(line.ApplyRange(kFirst, kLast, 1, free), qPrintable(line.Error()));
        else
            QVERIFY2(line.Open(), qPrintable(line.Error()));
    }
    WriteUnits(1, units);
    ChooseLedger(spec.Display());
    QTRY_VERIFY_WITH_TIMEOUT(Lines().contains(QStringLiteral("MAC ledger %1").arg(spec.Display())), kLinkTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(Row(), RowText(next), kLinkTimeoutMs);
    QCOMPARE(m_window->LedgerInUse().Display(), spec.Display());
    QCOMPARE(m_shown, QStringList());
}

QTEST_MAIN(TestLedgerSwitch)
#include "tst_ledgerswitch.moc"
