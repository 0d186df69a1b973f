// The production panel through real widgets against the virtual device in
// production-line mode (a fresh blank unit after every disconnect): a run of
// units with one press and "Continuous", a unit the pre-burn check refuses,
// the one confirmation of a session, and Stop at the steps of a unit; then
// several ports at once, one tile each, each on a device of its own, and a
// press refused because the MAC ledger left the MAC rows empty.

#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <vector>

#include "app/CFusemarkDlg.h"
#include "items/ItemRows.h"
#include "items/ui/CItemTable.h"
#include "output/CColorListBox.h"
#include "output/COutputDlg.h"
#include "ledger/LedgerSpec.h"
#include "ledger/MacLedger.h"
#include "panel/CProductionPanel.h"
#include "panel/CProductionTile.h"
#include "panel/PortStation.h"
#include "link/LinkWorker.h"
#include "production/UnitLine.h"
#include "ledger/LedgerService.h"
#include "sim/VirtualDevice.h"
#include "tests/support/RowsTestSupport.h"
#include "tests/support/LineTestSupport.h"
#include "tests/support/OnePoolThreadUnderTsan.h"
#include "tests/support/PaneTestSupport.h"
#include "tests/support/SilentServer.h"
#include "widgets/Prompts.h"
#include "widgets/ResourceIds.h"

namespace {

const int kLinkTimeoutMs = 15000;

QString RecordPath() { return QCoreApplication::applicationDirPath() + QStringLiteral("/RecordMacAdderss.txt"); }

// An address at OTP bytes at..at+5, least significant byte first.
QByteArray MacBytes(uint64_t mac)
{
    QByteArray bytes;
    for (int i = 0; i < 6; ++i)
        bytes += char((mac >> (8 * i)) & 0xff);
    return bytes;
}

// The label of the panel that shows text is wholly inside the panel's
// visible area, and tall and wide enough for all of its text.
bool ShownWhole(const CProductionPanel *panel, const QString &text)
{
    for (const QLabel *label : panel->findChildren<QLabel *>()) {
        if (label->text() != text || !label->isVisible())
            continue;
        const QRect inPanel(label->mapTo(panel, QPoint(0, 0)), label->size());
        const QFontMetrics metrics(label->font());
        const bool fits = label->wordWrap() ? label->height() >= label->heightForWidth(label->width())
                                            : metrics.horizontalAdvance(text) <= label->contentsRect().width();
        if (!panel->rect().contains(inPanel) || !fits)
            qWarning().noquote() << "not whole:" << text << inPanel << "in" << panel->rect();
        return panel->rect().contains(inPanel) && fits;
    }
    qWarning().noquote() << "no label shows" << text;
    return false;
}

QString MacText(uint64_t mac)
{
    QStringList parts;
    for (int i = 5; i >= 0; --i)
        parts << QStringLiteral("%1").arg(uint((mac >> (8 * i)) & 0xff), 2, 16, QLatin1Char('0'));
    return parts.join(u':');
}

} // namespace

class TestProductionPanel : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void continuousRunOfUnits();
    void restartGoesOnFromTheDaysLines();
    void addressesTakenMeanwhileByAnotherStation();
    void uncheckedUnitIsRefusedAndNothingBurnt();
    void confirmationOncePerPlan();
    void stopAtEachStep_data();
    void stopAtEachStep();
    void windowClosedDuringTheWrite();
    void severalPortsAtOnce();
    void rangeUsedUpStopsEveryTileOnce();
    void silentDeviceFailsOnlyItsTile();
    void portsRefusedOrMissing();
    void panelClosedThenWindowClosed();
    void settleLeftToTheLedgerOfARemovedPort();
    void portEndedAgainWhileEnding();
    void emptyMacRowsNameTheLedger_data();
    void emptyMacRowsNameTheLedger();
    void tilesFitTheScreen_data();
    void tilesFitTheScreen();
    void atMost32PortsAndTheConfirmationScrolls();
    void logFolderWithoutAFileManager();
    void stopOfAnotherPortIsNoFailure();

private:
    void AddRow(const char *bit, const char *write, const char *meaning, bool ticked);
    void SetAutoRange(const QString &start, const QString &end);
    CProductionPanel *OpenPanel();
    QList<QJsonObject> LogLines() const;
    // Production-line devices for more ports, fast, each announcing itself.
    bool StartMoreDevices(int count);
    QString MorePorts() const;
    // The addresses burnt into every unit of the device, in order.
    static QVector<uint64_t> BurntMacs(const VirtualDevice &device);
    // The window's pane: the row of the first line that starts with text, or -1.
    int PaneRow(const QString &text) const;
    QStringList PaneLines() const { return WindowPaneLines(*m_window); }

    std::unique_ptr<QTemporaryDir> m_logs;
    std::unique_ptr<VirtualDevice> m_device;
    std::unique_ptr<CFusemarkDlg> m_window;
    std::vector<std::unique_ptr<VirtualDevice>> m_more;
    QList<MessageRequest> m_shown;
    QMessageBox::StandardButton m_answer = QMessageBox::Ok;
};

void TestProductionPanel::init()
{
    QFile::remove(RecordPath());
    m_logs = std::make_unique<QTemporaryDir>();
    QString error;
    m_device = StartedLineDevice(20, &error);
    QVERIFY2(m_device, qPrintable(error));
    m_shown.clear();
    m_answer = QMessageBox::Ok;
    SetMessageHandler([this](const MessageRequest &request) {
        m_shown << request;
        return m_answer;
    });
    m_window = std::make_unique<CFusemarkDlg>();
    m_window->SetSessionLogFolder(m_logs->path());
    m_window->OnSetComport(m_device->PortName(), LineSettings());
}

void TestProductionPanel::cleanup()
{
    m_window.reset();
    m_device.reset();
    m_more.clear();
    SetMessageHandler(nullptr);
    QFile::remove(RecordPath());
}

void TestProductionPanel::AddRow(const char *bit, const char *write, const char *meaning, bool ticked)
{
    AddTickedRow(*m_window->ItemList(), bit, write, meaning, ticked);
}

void TestProductionPanel::SetAutoRange(const QString &start, const QString &end)
{
    qobject_cast<QLineEdit *>(m_window->Control(kIdMacStartEdit))->setText(start);
    qobject_cast<QLineEdit *>(m_window->Control(kIdMacEndEdit))->setText(end);
    qobject_cast<QComboBox *>(m_window->Control(kIdAutoCombo))->setCurrentIndex(1);
}

CProductionPanel *TestProductionPanel::OpenPanel()
{
    m_window->OnMenuCommand(kCmdProductionPanel);
    CProductionPanel *panel = m_window->ProductionPanel();
    // Its keys work while it is the active window.
    if (panel && !QTest::qWaitForWindowActive(panel))
        return nullptr;
    return panel;
}

QList<QJsonObject> TestProductionPanel::LogLines() const
{
    QVector<QJsonObject> lines;
    const QString path = QDir(m_logs->path()).filePath(QStringLiteral("fusemark-%1.jsonl").arg(QDate::currentDate().toString(Qt::ISODate)));
    // A line that is not whole is no line at all.
    if (!::LogLines(path, lines))
        lines.clear();
    return lines;
}

bool TestProductionPanel::StartMoreDevices(int count)
{
    for (int i = 0; i < count; ++i) {
        auto device = std::make_unique<VirtualDevice>();
        device->SetAnnounceIntervalMs(20);
        device->SetProductionLine(true);
        QString error;
        if (!device->Start(&error)) {
            qWarning().noquote() << error;
            return false;
        }
        m_more.push_back(std::move(device));
    }
    return true;
}

QString TestProductionPanel::MorePorts() const
{
    QStringList ports;
    for (const auto &device : m_more)
        ports << device->PortName();
    return ports.join(u' ');
}

QVector<uint64_t> TestProductionPanel::BurntMacs(const VirtualDevice &device)
{
    QVector<uint64_t> macs;
    for (const QByteArray &otp : UnitOtps(device))
        macs << MacAt(otp, 52) << MacAt(otp, 58);
    return macs;
}

int TestProductionPanel::PaneRow(const QString &text) const
{
    const CColorListBox *list = m_window->OutputPane()->List();
    for (int row = 0; row < list->count(); ++row) {
        if (list->item(row)->text().startsWith(text))
            return row;
    }
    return -1;
}

void TestProductionPanel::continuousRunOfUnits()
{
    AddRow("7:0", "0x5A", "BYTE0", true);
    AddRow("463:416", "0x000000000000", "ETH1_MAC_ADDR", true);
    AddRow("511:464", "0x000000000000", "ETH2_MAC_ADDR", true);
    const uint64_t start = 0x0200000000feULL;
    SetAutoRange(QStringLiteral("02 : 00 : 00 : 00 : 00 : fe"), QStringLiteral("02 : 00 : 00 : 00 : 01 : ff"));

    CProductionPanel *panel = OpenPanel();
    QVERIFY(panel);
    QTRY_COMPARE(panel->NextMacsText(), MacText(start) + "  " + MacText(start + 1));
    panel->ContinuousBox()->setChecked(true);
    QTest::mouseClick(panel->ProgramButton(), Qt::LeftButton);

    // Each unit's verdict is seen while the panel waits for the next one.
    QStringList verdicts, burnt, next;
    connect(panel, &CProductionPanel::UnitFinished, this, [&](int, const QString &verdict) {
        verdicts << verdict;
        burnt << panel->BurntMacsText();
        next << panel->NextMacsText();
    });
    // The operator stops the line as the third verdict shows.
    connect(panel, &CProductionPanel::UnitFinished, panel, [panel](int unit) {
        if (unit == 3)
            panel->Stop();
    });
    QTRY_COMPARE_WITH_TIMEOUT(panel->Units(), 3, kLinkTimeoutMs);
    QCOMPARE(verdicts, (QStringList{"PASS", "PASS", "PASS"}));
    // The pane names the port at each connect and the MACs under each WRITE Success!.
    for (int unit = 0; unit < 3; ++unit) {
        const QString macs = QStringLiteral("MACs written: ") + MacText(start + 2 * unit) + "  " + MacText(start + 2 * unit + 1);
        QVERIFY2(PaneLines().contains(macs), qPrintable(macs));
    }
    QCOMPARE(PaneLines().count(QStringLiteral("Port: %1, 115200 baud").arg(m_device->PortName())), 3);
    for (int unit = 0; unit < 3; ++unit) {
        QCOMPARE(burnt[unit], MacText(start + 2 * unit) + "  " + MacText(start + 2 * unit + 1));
        QCOMPARE(next[unit], MacText(start + 2 * unit + 2) + "  " + MacText(start + 2 * unit + 3));
    }
    QVERIFY(!panel->Busy());
    QVERIFY(!panel->ContinuousBox()->isChecked());
    QTest::qWait(200); // no fourth unit follows
    QCOMPARE(panel->Units(), 3);
    QCOMPARE(panel->Passed(), 3);
    QCOMPARE(panel->Failed(), 0);
    QCOMPARE(panel->Uncertain(), 0);
    QCOMPARE(panel->TotalsText(), QStringLiteral("Pass 3   Fail 0   Uncertain 0"));
    // 258 addresses, 6 of them in units.
    QTRY_COMPARE(panel->AddressesLeftText(), QStringLiteral("Addresses left: 252 (126 units)"));
    QVERIFY(!panel->FewAddressesLeft());
    // The documentation's picture of the panel is this moment of this run.
    const QString pictures = qEnvironmentVariable("FUSEMARK_SCREENSHOT_DIR");
    if (!pictures.isEmpty())
        QVERIFY(panel->grab().save(QDir(pictures).filePath(QStringLiteral("panel.png")), "PNG"));

    // One confirmation for the whole run, naming every ticked row and the range.
    QCOMPARE(m_shown.size(), 1);
    QCOMPARE(m_shown[0].buttonTexts.value(QMessageBox::Ok), QStringLiteral("Burn"));
    QCOMPARE(m_shown[0].buttonTexts.value(QMessageBox::Cancel), QStringLiteral("Cancel"));
    for (const char *part : {"BYTE0", "0x5A", "ETH1_MAC_ADDR", "ETH2_MAC_ADDR", "02 : 00 : 00 : 00 : 00 : fe",
                             "02 : 00 : 00 : 00 : 01 : ff"})
        QVERIFY2(m_shown[0].details.contains(QLatin1String(part)), part);

    // Six MACs, each in its own unit and in the record file, and three log lines.
    const QVector<VirtualDeviceWrite> writes = m_device->AcceptedWrites();
    QCOMPARE(writes.size(), 3);
    QFile record(RecordPath());
    QVERIFY(record.open(QIODevice::ReadOnly));
    QCOMPARE(record.readAll().count('\n'), 6);
    const QList<QJsonObject> lines = LogLines();
    QCOMPARE(lines.size(), 3);
    for (int unit = 0; unit < 3; ++unit) {
        const QJsonObject &line = lines[unit];
        QCOMPARE(line.value("unit").toInt(), unit + 1);
        QCOMPARE(line.value("outcome").toString(), QStringLiteral("ok"));
        QCOMPARE(line.value("port").toString(), m_device->PortName());
        for (const char *step : {"connect", "check", "write", "record", "verify", "disconnect"})
            QCOMPARE(line.value(QLatin1String(step)).toString(), QStringLiteral("ok"));
        const QStringList macs{MacText(start + 2 * unit), MacText(start + 2 * unit + 1)};
        QCOMPARE(line.value("mac").toVariant().toStringList(), macs);
        // The unit holds what its line says.
        const QByteArray &data = writes[unit].data;
        const int at = 52 - writes[unit].first;
        QCOMPARE(data.mid(at, 6), MacBytes(start + 2 * unit));
        QCOMPARE(data.mid(at + 6, 6), MacBytes(start + 2 * unit + 1));
    }
}

// A unit is numbered by the port's count of the day, kept in the session
// log: a window started again shows the day's totals at once and goes on
// numbering where the one before ended; the window's own Write on the port
// is counted in the same count, the panel's tile going on from it; the
// ledger keeps each unit's number with its addresses, as its log line has it.
void TestProductionPanel::restartGoesOnFromTheDaysLines()
{
    const uint64_t start = 0x020000000700ULL;
    // The day so far on this port: a unit failed, one uncertain, one
    // stopped; another port's unit; a line cut short by a crash.
    QFile day(QDir(m_logs->path()).filePath(QStringLiteral("fusemark-%1.jsonl").arg(QDate::currentDate().toString(Qt::ISODate))));
    {
        QVERIFY(day.open(QIODevice::WriteOnly));
        for (const auto &[port, outcome] : {std::pair(m_device->PortName(), "failed"),
                                            std::pair(m_device->PortName(), "uncertain"),
                                            std::pair(QStringLiteral("/dev/another"), "ok"),
                                            std::pair(m_device->PortName(), "stopped")})
            day.write(QJsonDocument(QJsonObject{{"port", port},
                                                {"outcome", outcome},
                                                {"time", QDateTime::currentDateTime().toString(Qt::ISODateWithMs)}})
                          .toJson(QJsonDocument::Compact)
                      + '\n');
        day.write("{\"port\":\"" + m_device->PortName().toUtf8() + "\",\"outco");
        day.write("\n");
        day.close();
    }
    const auto openPanel = [&](int units, int passed) {
        AddRow("463:416", "0x000000000000", "ETH1_MAC_ADDR", true);
        SetAutoRange(QStringLiteral("02 : 00 : 00 : 00 : 07 : 00"), QStringLiteral("02 : 00 : 00 : 00 : 07 : ff"));
        CProductionPanel *panel = OpenPanel();
        QVERIFY(panel);
        QCOMPARE(panel->Units(), units);
        QCOMPARE(panel->TotalsText(), QStringLiteral("Pass %1   Fail 1   Uncertain 1").arg(passed));
    };
    const auto programOneUnit = [&](int units) {
        CProductionPanel *panel = m_window->ProductionPanel();
        QTest::mouseClick(panel->ProgramButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(panel->Units() == units && !panel->Busy(), kLinkTimeoutMs);
        QCOMPARE(panel->Tile(0)->UnitText(), QString::number(units));
        QCOMPARE(panel->Passed(), units - 3);
    };
    const auto press = [&](int id, const QString &success) {
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->IsRunning(), kLinkTimeoutMs);
        const qsizetype before = PaneLines().count(success);
        qobject_cast<QPushButton *>(m_window->Control(id))->click();
        QTRY_VERIFY_WITH_TIMEOUT(PaneLines().count(success) > before, kLinkTimeoutMs);
    };
    openPanel(3, 0);
    programOneUnit(4);
    QVERIFY(!QTest::currentTestFailed());
    // The program starts again, on the same day's log.
    m_window = std::make_unique<CFusemarkDlg>();
    m_window->SetSessionLogFolder(m_logs->path());
    m_window->OnSetComport(m_device->PortName(), LineSettings());
    openPanel(4, 1);
    QVERIFY(!QTest::currentTestFailed());
    press(kIdConnectButton, QStringLiteral("CONNECT Success!"));
    press(kIdWriteButton, QStringLiteral("WRITE Success!"));
    press(kIdStopButton, QStringLiteral("DISCONNECT Success!"));
    QTRY_COMPARE_WITH_TIMEOUT(m_window->ProductionPanel()->Tile(0)->UnitText(), QStringLiteral("5"), kLinkTimeoutMs);
    programOneUnit(6);
    QVERIFY(!QTest::currentTestFailed());

    QVERIFY(day.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = day.readAll().trimmed().split('\n').mid(5);
    QCOMPARE(lines.size(), 3);
    MacLedger ledger(DefaultLedgerSpec(), QStringLiteral("looker"));
    QVector<LedgerEntry> entries;
    QVERIFY2(ledger.Lookup({start, start + 1, start + 2}, entries), qPrintable(ledger.Error()));
    QCOMPARE(entries.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QJsonObject line = QJsonDocument::fromJson(lines[i]).object();
        QCOMPARE(line.value("unit").toInt(), 4 + i);
        QCOMPARE(line.value("mac").toVariant().toStringList(), QStringList{MacText(start + i)});
        QCOMPARE(entries[i].unit, 4 + i);
    }
}

// The panel shows the next addresses, then another station on the same
// ledger takes them: the unit gets the next free ones, and the panel, the
// unit and the ledger agree on which.
void TestProductionPanel::addressesTakenMeanwhileByAnotherStation()
{
    AddRow("463:416", "0x000000000000", "ETH1_MAC_ADDR", true);
    AddRow("511:464", "0x000000000000", "ETH2_MAC_ADDR", true);
    const uint64_t start = 0x020000000500ULL;
    SetAutoRange(QStringLiteral("02 : 00 : 00 : 00 : 05 : 00"), QStringLiteral("02 : 00 : 00 : 00 : 05 : ff"));
    CProductionPanel *panel = OpenPanel();
    QVERIFY(panel);
    QTRY_COMPARE(panel->NextMacsText(), MacText(start) + "  " + MacText(start + 1));

    MacLedger other(DefaultLedgerSpec(), QStringLiteral("station 2"));
    QVector<uint64_t> taken;
    QCOMPARE(other.Reserve(start, start + 0xff, 2, QStringLiteral("/dev/ttyUSB1"), taken),
             MacLedger::ReserveOutcome::Reserved);
    QCOMPARE(taken, (QVector<uint64_t>{start, start + 1}));

    QTest::mouseClick(panel->ProgramButton(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(panel->Units(), 1, kLinkTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(!panel->Busy(), kLinkTimeoutMs);
    QCOMPARE(panel->VerdictText(), QStringLiteral("PASS"));
    QCOMPARE(panel->BurntMacsText(), MacText(start + 2) + "  " + MacText(start + 3));
    QCOMPARE(m_device->AcceptedWrites().size(), 1);
    const VirtualDeviceWrite write = m_device->AcceptedWrites().first();
    QCOMPARE(write.data.mid(52 - write.first, 12), MacBytes(start + 2) + MacBytes(start + 3));
    QTRY_COMPARE(panel->NextMacsText(), MacText(start + 4) + "  " + MacText(start + 5));

    QVector<LedgerEntry> entries;
    QVERIFY2(other.Lookup({start, start + 1, start + 2, start + 3}, entries), qPrintable(other.Error()));
    QCOMPARE(entries.size(), 4);
    for (const LedgerEntry &entry : entries)
        QCOMPARE(entry.status, entry.mac < start + 2 ? MacStatus::Reserved : MacStatus::Written);
}

void TestProductionPanel::uncheckedUnitIsRefusedAndNothingBurnt()
{
    AddRow("7:0", "0x5A", "BYTE0", true);
    AddRow("463:416", "0x020000000001", "ETH1_MAC_ADDR", true);
    // The unit already holds bit 0 of BYTE0, which the table wants 0. It
    // stays the same unit after it is let go.
    m_device->SetProductionLine(false);
    QByteArray otp(256, '\0');
    otp[0] = 0x01;
    m_device->SetOtp(otp);

    CProductionPanel *panel = OpenPanel();
    QVERIFY(panel);
    QTest::mouseClick(panel->ProgramButton(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(panel->Units(), 1, kLinkTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(!panel->Busy(), kLinkTimeoutMs);

    QCOMPARE(panel->VerdictText(), QStringLiteral("FAIL"));
    QVERIFY2(panel->ReasonText().contains(QStringLiteral("BYTE0")), qPrintable(panel->ReasonText()));
    // The reason ends with what to do, and is shown whole.
    const QStringList reason = panel->ReasonText().split(u'\n');
    QVERIFY2(reason.last().startsWith(QStringLiteral("Set the unit aside; "))
                 && reason.last().endsWith(QStringLiteral("Then put in the next unit and press Program unit (Enter).")),
             qPrintable(reason.last()));
    // The panel grows to a reason of several lines at its layout's next turn.
    QTRY_VERIFY(ShownWhole(panel, panel->ReasonText()));
    QVERIFY2(!panel->ReasonText().contains(QStringLiteral("ETH1_MAC_ADDR")), qPrintable(panel->ReasonText()));
    QCOMPARE(panel->BurntMacsText(), QStringLiteral("none"));
    QCOMPARE(panel->TotalsText(), QStringLiteral("Pass 0   Fail 1   Uncertain 0"));
    QVERIFY(m_device->AcceptedWrites().isEmpty());
    QCOMPARE(m_device->Otp(), otp);
    QVERIFY(!QFile::exists(RecordPath()));
    const QList<QJsonObject> lines = LogLines();
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].value("check").toString(), QStringLiteral("conflict"));
    QCOMPARE(lines[0].value("write").toString(), QStringLiteral("failed"));
    QCOMPARE(lines[0].value("outcome").toString(), QStringLiteral("failed"));
    // Only the confirmation was asked; the refusal is the panel's, not a box.
    QCOMPARE(m_shown.size(), 1);
}

void TestProductionPanel::confirmationOncePerPlan()
{
    AddRow("7:0", "0x5A", "BYTE0", true);
    AddRow("15:8", "0x11", "BYTE1", false);
    CProductionPanel *panel = OpenPanel();
    QVERIFY(panel);

    m_answer = QMessageBox::Cancel;
    QTest::keyClick(panel, Qt::Key_F5);
    QCOMPARE(m_shown.size(), 1);
    QVERIFY(!panel->Busy());
    QCOMPARE(m_device->RequestCount(), 0); // Cancel: nothing started

    m_answer = QMessageBox::Ok;
    for (int unit = 1; unit <= 2; ++unit) {
        QTest::keyClick(panel, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(panel->Units(), unit, kLinkTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(!panel->Busy(), kLinkTimeoutMs);
        QCOMPARE(panel->VerdictText(), QStringLiteral("PASS"));
    }
    QCOMPARE(m_shown.size(), 2); // the Cancel and one Burn

    // Another tick is another plan.
    m_window->ItemList()->setTicked(1, true);
    QTest::keyClick(panel, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(panel->Units(), 3, kLinkTimeoutMs);
    QCOMPARE(m_shown.size(), 3);
    QVERIFY(m_shown[2].details.contains(QStringLiteral("BYTE1")));
    QTRY_VERIFY_WITH_TIMEOUT(!panel->Busy(), kLinkTimeoutMs);
}

void TestProductionPanel::stopAtEachStep_data()
{
    // The unit's requests in order: connect, the pre-burn read, the write,
    // the verify read, the disconnect. Stop comes once the unit has acted
    // on the n-th while its answer (a second late) is still on its way.
    QTest::addColumn<int>("stopAfterRequest"); // 0: the unit never announces itself
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<int>("logLines");
    QTest::addColumn<int>("writes");
    QTest::addColumn<QString>("totals");

    QTest::newRow("waiting for the unit") << 0 << "STOPPED" << 0 << 0 << "Pass 0   Fail 0   Uncertain 0";
    // The frame went out and the unit took it; no answer was waited for.
    QTest::newRow("writing") << 3 << "UNCERTAIN" << 1 << 1 << "Pass 0   Fail 0   Uncertain 1";
    // Written and recorded, never verified.
    QTest::newRow("verifying") << 4 << "FAIL" << 1 << 1 << "Pass 0   Fail 1   Uncertain 0";
}

void TestProductionPanel::stopAtEachStep()
{
    QFETCH(int, stopAfterRequest);
    QFETCH(QString, verdict);
    QFETCH(int, logLines);
    QFETCH(int, writes);
    QFETCH(QString, totals);

    AddRow("7:0", "0x5A", "BYTE0", true);
    VirtualDeviceFaults late;
    late.answerDelayMs = 1000;
    m_device->SetFaults(late);
    if (stopAfterRequest == 0) {
        // Quiet from its start: an announcement already in the line would do.
        m_device = std::make_unique<VirtualDevice>();
        m_device->SetAnnounceIntervalMs(0);
        QString error;
        QVERIFY2(m_device->Start(&error), qPrintable(error));
        m_window->OnSetComport(m_device->PortName(), LineSettings());
    }
    CProductionPanel *panel = OpenPanel();
    QVERIFY(panel);
    QTest::mouseClick(panel->ProgramButton(), Qt::LeftButton);
    QVERIFY(panel->Busy());
    // The GUI thread keeps running meanwhile: the link reports through it.
    if (stopAfterRequest > 0)
        QTRY_VERIFY_WITH_TIMEOUT(m_device->RequestCount() >= stopAfterRequest, kLinkTimeoutMs);
    else
        QTest::qWait(100);
    QCOMPARE(m_device->RequestCount(), qMax(stopAfterRequest, 0));
    QTest::keyClick(panel, Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!panel->Busy(), kLinkTimeoutMs);
    QCOMPARE(panel->VerdictText(), verdict);
    QCOMPARE(panel->TotalsText(), totals);
    QCOMPARE(LogLines().size(), logLines);
    QCOMPARE(m_device->AcceptedWrites().size(), writes);
    QVERIFY(!panel->ContinuousBox()->isChecked());
    QVERIFY(panel->ProgramButton()->isEnabled());
}

// The unit in flight when the window closes is written, recorded and
// logged: its write is waited for, what follows is not.
void TestProductionPanel::windowClosedDuringTheWrite()
{
    AddRow("463:416", "0x020000000001", "ETH1_MAC_ADDR", true);
    VirtualDeviceFaults late;
    late.answerDelayMs = 500;
    m_device->SetFaults(late);
    CProductionPanel *panel = OpenPanel();
    QVERIFY(panel);
    QTest::mouseClick(panel->ProgramButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(m_device->RequestCount() >= 3, kLinkTimeoutMs);
    m_window->done(0);

    QCOMPARE(m_device->AcceptedWrites().size(), 1);
    QFile record(RecordPath());
    QVERIFY(record.open(QIODevice::ReadOnly));
    QCOMPARE(record.readAll(), QByteArray("01 : 00 : 00 : 00 : 00 : 02\r\n"));
    const QList<QJsonObject> lines = LogLines();
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].value("write").toString(), QStringLiteral("ok"));
    QCOMPARE(lines[0].value("record").toString(), QStringLiteral("ok"));
    QCOMPARE(lines[0].value("outcome").toString(), QStringLiteral("failed"));
    QVERIFY(!panel->Busy());
}

// Three ports at once with Continuous, three units each: every unit passes,
// the addresses in the units are all different and are the range's lowest,
// each is recorded once, and each unit has one log line naming its port.
// A range that runs out under a line of tiles ends it once, on the panel:
// no box on the main window, no unit counted or failed for it, and a press
// refused with the same words until the range changes.
void TestProductionPanel::rangeUsedUpStopsEveryTileOnce()
{
    AddRow("7:0", "0x5A", "BYTE0", true);
    AddRow("463:416", "0x000000000000", "ETH1_MAC_ADDR", true);
    AddRow("511:464", "0x000000000000", "ETH2_MAC_ADDR", true);
    // Three units' addresses for two ports.
    SetAutoRange(QStringLiteral("02 : 00 : 00 : 00 : 0b : 00"), QStringLiteral("02 : 00 : 00 : 00 : 0b : 05"));
    QVERIFY(StartMoreDevices(1));
    CProductionPanel *panel = OpenPanel();
    QVERIFY(panel);
    panel->MorePortsEdit()->setFocus();
    QTest::keyClicks(panel->MorePortsEdit(), MorePorts());
    QTest::keyClick(panel->MorePortsEdit(), Qt::Key_Tab);
    QCOMPARE(panel->TileCount(), 2);
    panel->ContinuousBox()->setChecked(true);
    QTest::keyClick(panel, Qt::Key_Return);
    const QString usedUp = QStringLiteral("MAC range used up after 3 units: set a new range");
    QTRY_VERIFY_WITH_TIMEOUT(!panel->Busy() && PaneLines().contains(usedUp), 3 * kLinkTimeoutMs);
    QTest::qWait(300); // no unit follows
    QCOMPARE(panel->Units(), 3);
    QCOMPARE(panel->Passed(), 3);
    QCOMPARE(panel->Failed(), 0);
    QVERIFY(!panel->ContinuousBox()->isChecked());
    QCOMPARE(PaneLines().count(usedUp), 1);
    for (int i = 0; i < panel->TileCount(); ++i) {
        const CProductionTile *tile = panel->Tile(i);
        QVERIFY2(tile->ReasonText() == usedUp || tile->StepText() == usedUp, qPrintable(tile->ReasonText()));
    }
    // Only the burn's confirmation: no out-of-range box on the window.
    QCOMPARE(m_shown.size(), 1);
    const int requests = m_device->RequestCount() + m_more[0]->RequestCount();
    QTest::keyClick(panel, Qt::Key_Return);
    QTest::qWait(300);
    QCOMPARE(panel->Tile(0)->ReasonText(), usedUp);
    QCOMPARE(m_device->RequestCount() + m_more[0]->RequestCount(), requests);
    QCOMPARE(panel->Units(), 3);
    // The panel shows what is left, in the warning's weight below 100 units.
    QTRY_VERIFY(panel->AddressesLeftText().startsWith(QStringLiteral("Addresses left: ")));
    QVERIFY(panel->AddressesLeftText().endsWith(QStringLiteral("(0 units)")));
    QVERIFY(panel->FewAddressesLeft());
}

void TestProductionPanel::severalPortsAtOnce()
{
    AddRow("7:0", "0x5A", "BYTE0", true);
    AddRow("463:416", "0x000000000000", "ETH1_MAC_ADDR", true);
    AddRow("511:464", "0x000000000000", "ETH2_MAC_ADDR", true);
    const uint64_t start = 0x020000000a00ULL;
    SetAutoRange(QStringLiteral("02 : 00 : 00 : 00 : 0a : 00"), QStringLiteral("02 : 00 : 00 : 00 : 0a : ff"));
    QVERIFY(StartMoreDevices(2));
    CProductionPanel *panel = OpenPanel();
    QVERIFY(panel);
    QCOMPARE(panel->TileCount(), 1);

    // The operator names the ports and leaves the field.
    panel->MorePortsEdit()->setFocus();
    QTest::keyClicks(panel->MorePortsEdit(), MorePorts());
    QTest::keyClick(panel->MorePortsEdit(), Qt::Key_Tab);
    QCOMPARE(panel->TileCount(), 3);
    QCOMPARE(panel->Ports(), (QStringList{m_device->PortName(), m_more[0]->PortName(), m_more[1]->PortName()}));
    QCOMPARE(panel->ProgramButton()->text(), QStringLiteral("Program all"));
    QCOMPARE(panel->StopButton()->text(), QStringLiteral("Stop all"));

    QVector<QStringList> verdicts(panel->TileCount());
    for (int i = 0; i < panel->TileCount(); ++i) {
        CProductionTile *tile = panel->Tile(i);
        connect(tile, &CProductionTile::UnitFinished, tile, [tile, &verdicts, i](int unit, const QString &verdict) {
            verdicts[i] << verdict;
            if (unit == 3)
                tile->Stop();
        });
    }
    panel->ContinuousBox()->setChecked(true);
    QTest::keyClick(panel, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(panel->Units() == 9 && !panel->Busy(), 3 * kLinkTimeoutMs);
    QVERIFY(panel->ContinuousBox()->isChecked()); // each tile stopped itself
    // Every port's pane lines name the MACs its units got, in its name.
    QVERIFY(PaneCaughtUp(*m_window));
    const QStringList paneLines = PaneLines();
    for (const auto &device : m_more) {
        const QString prefix = QStringLiteral("[%1] MACs written: ").arg(device->PortName());
        const auto named = std::count_if(paneLines.cbegin(), paneLines.cend(),
                                         [&](const QString &line) { return line.startsWith(prefix); });
        QVERIFY2(named == 3, qPrintable(prefix));
    }
    for (int i = 0; i < panel->TileCount(); ++i) {
        QCOMPARE(verdicts[i], (QStringList{"PASS", "PASS", "PASS"}));
        QCOMPARE(panel->Tile(i)->TotalsText(), QStringLiteral("Pass 3   Fail 0   Uncertain 0"));
    }
    const QString pictures = qEnvironmentVariable("FUSEMARK_SCREENSHOT_DIR");
    if (!pictures.isEmpty())
        QVERIFY(panel->grab().save(QDir(pictures).filePath(QStringLiteral("panel-gang.png")), "PNG"));

    // One confirmation for all three ports, naming them.
    QCOMPARE(m_shown.size(), 1);
    QVERIFY2(m_shown[0].details.endsWith(QStringLiteral("Ports:\n    ") + panel->Ports().join(QStringLiteral("\n    "))),
             qPrintable(m_shown[0].details));

    // Eighteen addresses, the range's lowest, each in one unit only, each
    // recorded once, each logged with the port of the unit that holds it.
    QMap<QString, QStringList> burntOn;
    QSet<uint64_t> burnt;
    for (const VirtualDevice *device : {m_device.get(), m_more[0].get(), m_more[1].get()}) {
        const QVector<uint64_t> macs = BurntMacs(*device);
        QCOMPARE(macs.size(), 6);
        for (uint64_t mac : macs) {
            burnt << mac;
            burntOn[device->PortName()] << MacText(mac);
        }
    }
    QSet<uint64_t> lowest;
    for (uint64_t mac = start; mac < start + 18; ++mac)
        lowest << mac;
    QCOMPARE(burnt, lowest);
    QVector<uint64_t> recorded;
    QVERIFY(RecordedMacs(RecordPath(), recorded));
    QCOMPARE(recorded.size(), 18);
    QCOMPARE(QSet<uint64_t>(recorded.begin(), recorded.end()), burnt);
    const QList<QJsonObject> lines = LogLines();
    QCOMPARE(lines.size(), 9);
    QMap<QString, QStringList> loggedOn;
    QMap<QString, QList<int>> unitsOn;
    for (const QJsonObject &line : lines) {
        QCOMPARE(line.value("outcome").toString(), QStringLiteral("ok"));
        const QString port = line.value("port").toString();
        loggedOn[port] << line.value("mac").toVariant().toStringList();
        unitsOn[port] << line.value("unit").toInt();
    }
    QCOMPARE(loggedOn, burntOn);
    for (const QString &port : panel->Ports())
        QCOMPARE(unitsOn.value(port), (QList<int>{1, 2, 3}));

    // Every port's link lines are in the window's pane, in the colours of
    // the window's own, each after its port's name.
    const CColorListBox *pane = m_window->OutputPane()->List();
    for (const QString &line : {QStringLiteral("CONNECT Success!"), QStringLiteral("WRITE Success!")}) {
        const int own = PaneRow(line);
        QVERIFY2(own >= 0, qPrintable(line));
        for (const auto &device : m_more) {
            const int row = PaneRow(QStringLiteral("[%1] %2").arg(device->PortName(), line));
            QVERIFY2(row >= 0, qPrintable(device->PortName() + " " + line));
            QCOMPARE(pane->RowColour(row), pane->RowColour(own));
        }
    }
}

// A device that falls silent in the middle of its second unit fails that
// unit on its own tile; the other ports run on to their end.
void TestProductionPanel::silentDeviceFailsOnlyItsTile()
{
    AddRow("7:0", "0x5A", "BYTE0", true);
    AddRow("463:416", "0x000000000000", "ETH1_MAC_ADDR", true);
    SetAutoRange(QStringLiteral("02 : 00 : 00 : 00 : 0b : 00"), QStringLiteral("02 : 00 : 00 : 00 : 0b : ff"));
    QVERIFY(StartMoreDevices(2));
    VirtualDevice &quiet = *m_more[0];
    VirtualDeviceFaults slow;
    slow.writeTakesMs = 400;
    quiet.SetFaults(slow);
    CProductionPanel *panel = OpenPanel();
    QVERIFY(panel);
    QVERIFY(panel->SetMorePorts(MorePorts()));
    QVector<QStringList> verdicts(panel->TileCount());
    for (int i = 0; i < panel->TileCount(); ++i) {
        CProductionTile *tile = panel->Tile(i);
        connect(tile, &CProductionTile::UnitFinished, tile, [tile, &verdicts, i](int unit, const QString &verdict) {
            verdicts[i] << verdict;
            if (unit == 3)
                tile->Stop();
        });
    }
    // With the sound on, each unit's verdict sounds once, a stopped wait's none.
    panel->SoundBox()->setChecked(true);
    QStringList sounded;
    connect(panel, &CProductionPanel::VerdictSounded, this, [&](const QString &verdict) { sounded << verdict; });
    panel->ContinuousBox()->setChecked(true);
    QTest::keyClick(panel, Qt::Key_Return);
    // While its second write is being programmed: nothing after it is answered.
    QTRY_VERIFY_WITH_TIMEOUT(quiet.AcceptedWrites().size() == 2, kLinkTimeoutMs);
    VirtualDeviceFaults silent;
    silent.silent = true;
    quiet.SetFaults(silent);

    CProductionTile *quietTile = panel->Tile(1);
    QTRY_VERIFY_WITH_TIMEOUT(!panel->Tile(0)->Busy() && !panel->Tile(2)->Busy(), 3 * kLinkTimeoutMs);
    // Its read back and its disconnect each wait out their answer window.
    QTRY_COMPARE_WITH_TIMEOUT(verdicts[1].size(), 2, 3 * kLinkTimeoutMs);
    QCOMPARE(verdicts[0], (QStringList{"PASS", "PASS", "PASS"}));
    QCOMPARE(verdicts[2], (QStringList{"PASS", "PASS", "PASS"}));
    QCOMPARE(verdicts[1][0], QStringLiteral("PASS"));
    QVERIFY2(verdicts[1][1] == "FAIL" || verdicts[1][1] == "UNCERTAIN", qPrintable(verdicts[1][1]));
    QCOMPARE(quietTile->Passed(), 1);
    // It waits for a next unit that does not come, until the operator stops
    // it; the verdict of the unit before stays until a next unit comes.
    QVERIFY(quietTile->Busy());
    QTest::keyClick(panel, Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!panel->Busy(), kLinkTimeoutMs);
    QCOMPARE(quietTile->VerdictText(), verdicts[1][1]);
    QVERIFY2(quietTile->StepText().startsWith(QStringLiteral("Stopped before the next unit came")),
             qPrintable(quietTile->StepText()));
    QCOMPARE(sounded.size(), 8);
    QCOMPARE(sounded.count(QStringLiteral("PASS")), 7);
    panel->SoundBox()->setChecked(false); // the setting is the next test's too

    const QList<QJsonObject> lines = LogLines();
    QCOMPARE(lines.size(), 3 + 2 + 3);
    for (const QJsonObject &line : lines) {
        const bool failed = line.value("port").toString() == quiet.PortName() && line.value("unit").toInt() == 2;
        QCOMPARE(line.value("outcome").toString() == QStringLiteral("ok"), !failed);
    }
}

// A port the window or another tile uses already is refused, by any of its
// names; MAC rows without a range would give every port the same addresses;
// a port that cannot be opened shows NO UNIT on its own tile only.
void TestProductionPanel::portsRefusedOrMissing()
{
    AddRow("7:0", "0x5A", "BYTE0", true);
    QVERIFY(StartMoreDevices(1));
    const QString port = m_more[0]->PortName();
    const QString alias = QDir(m_logs->path()).filePath(QStringLiteral("fixture"));
    QVERIFY(QFile::link(port, alias));
    CProductionPanel *panel = OpenPanel();
    QVERIFY(panel);

    m_answer = QMessageBox::Ok;
    for (const QString &ports : {m_device->PortName(), port + " " + port, port + "," + alias}) {
        const qsizetype shown = m_shown.size();
        QVERIFY(!panel->SetMorePorts(ports));
        QCOMPARE(m_shown.size(), shown + 1);
        QVERIFY2(m_shown.last().text.contains(QStringLiteral("Name each port once.")), qPrintable(m_shown.last().text));
        QCOMPARE(panel->TileCount(), 1);
        QCOMPARE(panel->MorePortsEdit()->text(), QString());
    }

    // Only serial devices; one not plugged in yet is kept for when it is.
    const QString file = QDir(m_logs->path()).filePath(QStringLiteral("ttyFile"));
    QVERIFY(QFile(file).open(QIODevice::WriteOnly));
    for (const QString &other : {QStringLiteral("/dev/tty"), QStringLiteral("/dev/null"), file, m_logs->path()}) {
        const qsizetype shown = m_shown.size();
        QVERIFY(!panel->SetMorePorts(port + " " + other));
        QCOMPARE(m_shown.size(), shown + 1);
        QVERIFY2(m_shown.last().text.startsWith(QStringLiteral("The port %1 cannot be used: not a serial port").arg(other)),
                 qPrintable(m_shown.last().text));
        QCOMPARE(panel->TileCount(), 1);
    }

    const QString missing = QDir(m_logs->path()).filePath(QStringLiteral("no-such-port"));
    QVERIFY(panel->SetMorePorts(missing + " " + port));
    QCOMPARE(panel->TileCount(), 3);

    AddRow("463:416", "0x020000000001", "ETH1_MAC_ADDR", true);
    const qsizetype shown = m_shown.size();
    QTest::keyClick(panel, Qt::Key_F5);
    for (int i = 0; i < panel->TileCount(); ++i) {
        QCOMPARE(panel->Tile(i)->VerdictText(), QStringLiteral("NOT STARTED"));
        QVERIFY2(panel->Tile(i)->ReasonText().contains(QStringLiteral("3 ports would burn the same MAC addresses")),
                 qPrintable(panel->Tile(i)->ReasonText()));
    }
    QVERIFY(!panel->Busy());
    QCOMPARE(m_shown.size(), shown);
    m_window->ItemList()->setTicked(1, false);

    QTest::keyClick(panel, Qt::Key_F5);
    QTRY_VERIFY_WITH_TIMEOUT(panel->Units() == 2 && !panel->Busy(), kLinkTimeoutMs);
    QCOMPARE(panel->Tile(0)->VerdictText(), QStringLiteral("PASS"));
    QCOMPARE(panel->Tile(1)->VerdictText(), QStringLiteral("NO UNIT"));
    QVERIFY2(panel->Tile(1)->ReasonText().contains(missing), qPrintable(panel->Tile(1)->ReasonText()));
    QCOMPARE(panel->Tile(2)->VerdictText(), QStringLiteral("PASS"));
    QCOMPARE(LogLines().size(), 2);

    // The ports that stay named keep their counts: the session goes on.
    QVERIFY(panel->SetMorePorts(port));
    QCOMPARE(panel->TileCount(), 2);
    for (int i = 0; i < 2; ++i)
        QCOMPARE(panel->Tile(i)->TotalsText(), QStringLiteral("Pass 1   Fail 0   Uncertain 0"));
    QCOMPARE(panel->Tile(1)->UnitText(), QStringLiteral("1"));
}

// Closing the panel stops every tile's unit and lets every port go; opened
// again it runs on. Closing the window while tiles run ends each unit under
// way with its line in the log, a write on its way awaited, and every worker
// joined.
void TestProductionPanel::panelClosedThenWindowClosed()
{
    AddRow("7:0", "0x5A", "BYTE0", true);
    AddRow("463:416", "0x000000000000", "ETH1_MAC_ADDR", true);
    SetAutoRange(QStringLiteral("02 : 00 : 00 : 00 : 0c : 00"), QStringLiteral("02 : 00 : 00 : 00 : 0c : ff"));
    QVERIFY(StartMoreDevices(2));
    CProductionPanel *panel = OpenPanel();
    QVERIFY(panel);
    QVERIFY(panel->SetMorePorts(MorePorts()));
    panel->ContinuousBox()->setChecked(true);
    QTest::keyClick(panel, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(panel->Tile(0)->Units() >= 1 && panel->Tile(1)->Units() >= 1 && panel->Tile(2)->Units() >= 1,
                             3 * kLinkTimeoutMs);
    panel->close();
    QTRY_VERIFY_WITH_TIMEOUT(!panel->Busy(), kLinkTimeoutMs);
    QVERIFY(!panel->ContinuousBox()->isChecked());
    for (int i = 0; i < panel->TileCount(); ++i)
        QVERIFY(panel->Tile(i)->ProgramButton()->isEnabled());
    for (const VirtualDevice *device : {m_device.get(), m_more[0].get(), m_more[1].get()})
        QTRY_VERIFY(!device->IsConnected());
    QCOMPARE(LogLines().size(), panel->Units());

    // Again, and the window closes as one port's write is on its way.
    QCOMPARE(OpenPanel(), panel);
    VirtualDeviceFaults slow;
    slow.writeTakesMs = 500;
    m_more[1]->SetFaults(slow);
    const qsizetype writes = m_more[1]->AcceptedWrites().size();
    panel->ContinuousBox()->setChecked(true);
    QTest::keyClick(panel, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(m_more[1]->AcceptedWrites().size() > writes, kLinkTimeoutMs);
    m_window->done(0);
    QVERIFY(!panel->Busy());
    QCOMPARE(m_shown.size(), 1); // the plan was confirmed once
    const QList<QJsonObject> lines = LogLines();
    QCOMPARE(lines.size(), panel->Units());
    const QJsonObject &last = *std::find_if(lines.rbegin(), lines.rend(), [&](const QJsonObject &line) {
        return line.value("port").toString() == m_more[1]->PortName();
    });
    QCOMPARE(last.value("unit").toInt(), panel->Tile(2)->Units());
    QCOMPARE(last.value("write").toString(), QStringLiteral("ok"));
    QCOMPARE(last.value("record").toString(), QStringLiteral("ok"));
}

// The ledger is held by another station while a port's unit is written,
// longer than a settle waits for it: the settle fails, the pane tells the
// operator, in the port's name, what became of the unit's addresses while
// the ledger is still held, and the unit fails. The port's next unit counts
// them uncertain.
void TestProductionPanel::settleLeftToTheLedgerOfARemovedPort()
{
    AddRow("463:416", "0x000000000000", "ETH1_MAC_ADDR", true);
    const uint64_t start = 0x020000000d00ULL;
    SetAutoRange(QStringLiteral("02 : 00 : 00 : 00 : 0d : 00"), QStringLiteral("02 : 00 : 00 : 00 : 0d : ff"));
    QVERIFY(StartMoreDevices(1));
    VirtualDevice &device = *m_more[0];
    VirtualDeviceFaults slow;
    slow.writeTakesMs = 300;
    device.SetFaults(slow);
    CProductionPanel *panel = OpenPanel();
    QVERIFY(panel);
    QVERIFY(panel->SetMorePorts(device.PortName()));
    CProductionTile *tile = panel->Tile(1);

    QSqlDatabase held = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("held"));
    const auto closeHeld = qScopeGuard([&held] {
        held.close();
        held = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("held"));
    });
    held.setDatabaseName(DefaultLedgerSpec().path);
    QVERIFY(held.open());
    QSqlQuery hold(held);
    // Whatever the unit is doing once its frame is on its way.
    const auto holdWhileWriting = [&](qsizetype writes) {
        if (!QTest::qWaitFor([&] { return device.AcceptedWrites().size() > writes; }, kLinkTimeoutMs))
            return false;
        return hold.exec(QStringLiteral("BEGIN EXCLUSIVE"));
    };

    panel->ProgramTile(tile);
    QVERIFY(holdWhileWriting(0));
    const QString failed = QStringLiteral("[%1] MAC addresses %2 stay reserved, not marked written")
                               .arg(device.PortName(), MacText(start));
    // The window shows the ledger's refusal while the ledger is still held:
    // nothing on the GUI thread waited for it.
    QTRY_VERIFY_WITH_TIMEOUT(PaneRow(failed) >= 0, kLinkTimeoutMs);
    QVERIFY(hold.exec(QStringLiteral("ROLLBACK")));
    QCOMPARE(m_window->OutputPane()->List()->RowColour(PaneRow(failed)), QColor(255, 0, 0));
    QTRY_VERIFY_WITH_TIMEOUT(!tile->Busy(), kLinkTimeoutMs);
    // A unit counts as done only once the ledger knows its addresses are in it.
    QCOMPARE(tile->VerdictText(), QStringLiteral("FAIL"));
    QVERIFY2(tile->ReasonText().contains(QStringLiteral("stay reserved")), qPrintable(tile->ReasonText()));

    // The next unit on the port leaves them uncertain and takes the next address.
    panel->ProgramTile(tile);
    QTRY_VERIFY_WITH_TIMEOUT(!tile->Busy(), kLinkTimeoutMs);
    QCOMPARE(tile->VerdictText(), QStringLiteral("PASS"));
    QCOMPARE(BurntMacs(device), (QVector<uint64_t>{start, 0, start + 1, 0}));
    QVERIFY(panel->SetMorePorts(QString()));
    QCOMPARE(panel->TileCount(), 1);

    MacLedger ledger(DefaultLedgerSpec(), QStringLiteral("looker"));
    QVector<LedgerEntry> entries;
    QTRY_VERIFY_WITH_TIMEOUT(ledger.Lookup({start, start + 1}, entries) && entries.size() == 2
                                 && entries[1].status == MacStatus::Written,
                             kLinkTimeoutMs);
    QCOMPARE(entries[0].status, MacStatus::Uncertain);
}

// A port's worker ends with the event loop running, to let a run blocked on
// the window finish; the panel, letting its idle ports go after each unit,
// can end the same port again from inside that wait.
void TestProductionPanel::portEndedAgainWhileEnding()
{
    VirtualDevice silent; // never announces: the connect waits until stopped
    silent.SetAnnounceIntervalMs(0);
    QString error;
    QVERIFY2(silent.Start(&error), qPrintable(error));
    LedgerServiceEnds ends;
    PortStation station(silent.PortName(), *m_window, ends);
    UnitLine line;
    UnitPlan plan;
    plan.setting.portName = silent.PortName();
    QVERIFY(line.Start(*station.Worker(), plan, nullptr, true));
    QTRY_VERIFY(station.Worker()->IsRunning());
    QTest::qWait(100);

    int endedWithin = 0;
    QTimer::singleShot(0, this, [&] {
        station.Shutdown();
        ++endedWithin;
    });
    station.Shutdown();
    QTRY_COMPARE(endedWithin, 1);
    QVERIFY(!station.Worker());
}

void TestProductionPanel::emptyMacRowsNameTheLedger_data()
{
    QTest::addColumn<QString>("ledger"); // "silent": a server that never answers; "junk": a file that is no database
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<bool>("plainRowFirst"); // an empty ticked row the ledger never fills, above the MAC rows
    QTest::addColumn<int>("ledgerBoxes");    // the ledger's own failures shown before the press
    QTest::addColumn<QString>("hint");       // told after the ledger's name; empty: nothing is told
    QTest::newRow("server that never answers")
        << "silent" << true << false << 2
        << "gave no addresses. Check that its server runs, then choose it again or another in Setting > MAC Ledger. "
           "Reason: cannot connect";
    QTest::newRow("file that is no database")
        << "junk" << true << false << 2
        << "gave no addresses. Check its file and folder, then choose it again or another in Setting > MAC Ledger. "
           "Reason: is not a MAC ledger";
    QTest::newRow("No Auto") << "junk" << false << false << 1 << "";
    QTest::newRow("a row of its own empty first") << "junk" << true << true << 2 << "";
}

// A press refused with "Write Data is empty!" because the window's MAC
// ledger left the MAC rows empty says why on every tile it refused and once
// in the pane, in the name of the port pressed for; rows empty for another
// reason say nothing more. Nothing starts, and no password is shown.
void TestProductionPanel::emptyMacRowsNameTheLedger()
{
    QFETCH(QString, ledger);
    QFETCH(bool, automatic);
    QFETCH(bool, plainRowFirst);
    QFETCH(int, ledgerBoxes);
    QFETCH(QString, hint);
    SilentServer silent;
    QVERIFY(silent.IsListening());
    const QString junk = QDir(m_logs->path()).filePath(QStringLiteral("notes.sqlite"));
    {
        QFile notes(junk);
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.write(QByteArray(4096, 'x'));
    }
    if (plainRowFirst)
        AddRow("15:8", "", "BYTE1", true);
    AddRow("463:416", "", "ETH1_MAC_ADDR", true);
    AddRow("511:464", "", "ETH2_MAC_ADDR", true);
    QVERIFY(StartMoreDevices(1));
    CProductionPanel *panel = OpenPanel();
    QVERIFY(panel);
    QVERIFY(panel->SetMorePorts(MorePorts()));

    const QString secret = QStringLiteral("Wr0ng-Secret");
    LedgerSpec spec;
    QString error;
    QVERIFY2(ParseLedgerSpec(ledger == QLatin1String("silent")
                                 ? silent.LedgerUri(QStringLiteral("line:") + secret, QStringLiteral("connect_timeout=2"))
                                 : junk,
                             spec, error),
             qPrintable(error));
    m_window->UseLedger(spec, true);
    const QString named = QStringLiteral("The MAC rows are empty: MAC ledger %1 ").arg(m_window->LedgerInUse().Display());
    if (automatic)
        SetAutoRange(QStringLiteral("02 : 00 : 00 : 00 : 0e : 00"), QStringLiteral("02 : 00 : 00 : 00 : 0e : ff"));

    // What a press of button left in the pane about the empty MAC rows, and
    // that it refused every tile it was for, telling each what the pane was
    // told, after the words of the refusal.
    const QString empty = QStringLiteral("Write Data is empty!");
    const auto press = [&](QPushButton *button, const std::vector<CProductionTile *> &refused) {
        const int before = PaneLines().size();
        QTest::mouseClick(button, Qt::LeftButton);
        [&] { QVERIFY(PaneCaughtUp(*m_window)); }();
        QStringList told;
        for (const QString &line : PaneLines().mid(before)) {
            if (line.contains(QLatin1String("The MAC rows are empty")))
                told << line;
        }
        // The pane keeps the line's start; the tile shows it whole.
        const QString shown = told.size() == 1 ? empty + u'\n' + told[0].mid(told[0].indexOf(named)) : empty;
        for (CProductionTile *tile : refused) {
            [&] {
                QCOMPARE(tile->VerdictText(), QStringLiteral("NOT STARTED"));
                if (told.isEmpty())
                    QCOMPARE(tile->ReasonText(), empty);
                else
                    QVERIFY2(tile->ReasonText().startsWith(shown), qPrintable(tile->ReasonText()));
            }();
        }
        return told;
    };
    const std::vector<CProductionTile *> tiles{panel->Tile(0), panel->Tile(1)};
    if (ledger == QLatin1String("silent")) {
        // Asked, and not answered yet.
        QCOMPARE(press(panel->ProgramButton(), tiles),
                 QStringList{named + QStringLiteral("has not answered yet. Press Program all again once the rows show "
                                                    "its addresses.")});
    }
    const auto ledgerBoxesShown = [&] {
        return int(std::count_if(m_shown.cbegin(), m_shown.cend(), [](const MessageRequest &request) {
            return request.text.startsWith(QLatin1String("MAC ledger "));
        }));
    };
    QTRY_COMPARE_WITH_TIMEOUT(ledgerBoxesShown(), ledgerBoxes, kLinkTimeoutMs);

    // Program all: told once, as the window's own port's lines are.
    const QStringList all = press(panel->ProgramButton(), tiles);
    // One port's own Program: told in its name, the other tile left as it was.
    panel->Tile(0)->ShowNotStarted(QStringLiteral("left as it was"));
    const QStringList one = press(panel->Tile(1)->ProgramButton(), {panel->Tile(1)});
    QCOMPARE(panel->Tile(0)->ReasonText(), QStringLiteral("left as it was"));
    if (hint.isEmpty()) {
        QCOMPARE(all, QStringList());
        QCOMPARE(one, QStringList());
    } else {
        QCOMPARE(all.size(), 1);
        QVERIFY2(all[0].startsWith(named + hint), qPrintable(all[0]));
        QCOMPARE(one.size(), 1);
        QVERIFY2(one[0].startsWith(QStringLiteral("[%1] ").arg(m_more[0]->PortName()) + named + hint), qPrintable(one[0]));
    }

    // Nothing started: no confirmation, no unit touched.
    QCOMPARE(int(m_shown.size()), ledgerBoxes);
    QVERIFY(!panel->Busy());
    QCOMPARE(panel->Units(), 0);
    QCOMPARE(m_device->RequestCount(), 0);
    QCOMPARE(m_more[0]->RequestCount(), 0);
    QStringList texts = PaneLines() + QStringList{panel->Tile(0)->ReasonText(), panel->Tile(1)->ReasonText()};
    for (const MessageRequest &request : m_shown)
        texts << request.text;
    for (const QString &text : texts)
        QVERIFY2(!text.contains(secret), qPrintable(text));
}

void TestProductionPanel::tilesFitTheScreen_data()
{
    QTest::addColumn<int>("ports");
    QTest::newRow("one port") << 1;
    QTest::newRow("three ports") << 3;
    QTest::newRow("six ports") << 6;
}

// However many tiles and however long their words, the panel stays on the
// screen with its bottom buttons, each verdict fits its tile at a size that
// shrinks where it must, and a reason of several lines is read whole.
void TestProductionPanel::tilesFitTheScreen()
{
    QFETCH(int, ports);
    QVERIFY(StartMoreDevices(ports - 1));
    CProductionPanel *panel = OpenPanel();
    QVERIFY(panel);
    QVERIFY(panel->SetMorePorts(MorePorts()));
    QCOMPARE(panel->TileCount(), ports);
    const QString reason = QStringLiteral("Write Data is empty!\nThe MAC rows are empty: MAC ledger "
                                          "postgresql://line@db.example/macs gave no addresses. Check that its "
                                          "server runs, then choose it again or another in Setting > MAC Ledger.");
    for (int i = 0; i < ports; ++i)
        panel->Tile(i)->ShowNotStarted(reason);
    QCoreApplication::processEvents();

    const QRect screen = panel->screen()->availableGeometry();
    const auto onScreen = [&](const QWidget *widget) {
        return screen.contains(QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()));
    };
    QVERIFY2(screen.contains(panel->frameGeometry()), qPrintable(QStringLiteral("%1 x %2 on %3 x %4")
                                                                  .arg(panel->frameGeometry().width())
                                                                  .arg(panel->frameGeometry().height())
                                                                  .arg(screen.width())
                                                                  .arg(screen.height())));
    for (const QWidget *button : {static_cast<QWidget *>(panel->OpenLogsButton()), static_cast<QWidget *>(panel->ProgramButton()),
                                  static_cast<QWidget *>(panel->StopButton())})
        QVERIFY(onScreen(button));
    // Three tiles of a bench's screen stand side by side.
    if (ports == 3 && screen.width() >= 1600)
        QCOMPARE(panel->Tile(2)->y(), panel->Tile(0)->y());
    // Every tile as wide as it wants, none cut at the side: the tiles' area
    // scrolls up and down at most.
    const QWidget *viewport = panel->TileArea()->parentWidget();
    for (int i = 0; i < ports; ++i) {
        const CProductionTile *tile = panel->Tile(i);
        const QRect inViewport(tile->mapTo(viewport, QPoint(0, 0)), tile->size());
        QVERIFY2(inViewport.left() >= 0 && inViewport.right() < viewport->width(),
                 qPrintable(QStringLiteral("tile %1 at %2..%3 of %4").arg(i).arg(inViewport.left()).arg(inViewport.right()).arg(viewport->width())));
        QVERIFY(tile->width() >= tile->minimumSizeHint().width());
    }
    QTRY_VERIFY(ShownWhole(panel, QStringLiteral("NOT STARTED")));
    // Three side by side read their reasons without scrolling.
    if (ports <= 3)
        QTRY_VERIFY(ShownWhole(panel, reason));
}

// 32 ports at most, the window's included, said when more are named; with
// all 32 the panel stays on the screen (its tiles scroll), and the one
// confirmation lists them all in a field that scrolls, its buttons on the screen.
void TestProductionPanel::atMost32PortsAndTheConfirmationScrolls()
{
    AddRow("7:0", "0x5A", "BYTE0", true);
    CProductionPanel *panel = OpenPanel();
    QVERIFY(panel);
    const auto named = [this](int count) {
        QStringList ports;
        for (int i = 0; i < count; ++i)
            ports << QDir(m_logs->path()).filePath(QStringLiteral("ttyBench%1").arg(i));
        return ports.join(u' ');
    };
    QVERIFY(!panel->SetMorePorts(named(32)));
    QCOMPARE(m_shown.size(), 1);
    QVERIFY2(m_shown.last().text.startsWith(QStringLiteral("The panel takes at most 32 ports")), qPrintable(m_shown.last().text));
    QCOMPARE(panel->TileCount(), 1);

    QVERIFY(panel->SetMorePorts(named(31)));
    QCOMPARE(panel->TileCount(), 32);
    QCoreApplication::processEvents();
    const QRect screen = panel->screen()->availableGeometry();
    QVERIFY(screen.contains(panel->frameGeometry()));
    QVERIFY(screen.contains(QRect(panel->OpenLogsButton()->mapToGlobal(QPoint(0, 0)), panel->OpenLogsButton()->size())));

    m_answer = QMessageBox::Cancel;
    QTest::keyClick(panel, Qt::Key_F5);
    QCOMPARE(m_shown.size(), 2);
    const MessageRequest confirm = m_shown.last();
    for (const QString &port : panel->Ports())
        QVERIFY2(confirm.details.contains(port), qPrintable(port));
    // The real box, as the operator would see it.
    const std::unique_ptr<QMessageBox> box = MakeMessageBox(confirm);
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box.get()));
    const auto *details = box->findChild<QPlainTextEdit *>(QStringLiteral("details"));
    QVERIFY(details);
    QCOMPARE(details->toPlainText(), confirm.details);
    QVERIFY(details->verticalScrollBar()->maximum() > 0);
    QVERIFY2(screen.contains(box->frameGeometry()), qPrintable(QStringLiteral("%1 px high").arg(box->frameGeometry().height())));
    const QAbstractButton *burn = box->button(QMessageBox::Ok);
    QCOMPARE(burn->text(), QStringLiteral("Burn"));
    QVERIFY(screen.contains(QRect(burn->mapToGlobal(QPoint(0, 0)), burn->size())));
    QCOMPARE(box->defaultButton(), box->button(QMessageBox::Cancel));
}

// Without a file manager (as offscreen has none) the folder's path is shown
// in a box whose Copy puts it on the clipboard.
void TestProductionPanel::logFolderWithoutAFileManager()
{
    CProductionPanel *panel = OpenPanel();
    QVERIFY(panel);
    m_answer = QMessageBox::Save;
    QTest::mouseClick(panel->OpenLogsButton(), Qt::LeftButton);
    QCOMPARE(m_shown.size(), 1);
    QCOMPARE(m_shown[0].details, QDir::toNativeSeparators(m_logs->path()));
    QCOMPARE(m_shown[0].buttonTexts.value(QMessageBox::Save), QStringLiteral("Copy"));
    QCOMPARE(QGuiApplication::clipboard()->text(), m_shown[0].details);
}

// Stop on a port whose unit never announces itself: the pane keeps the
// link's words in that port's name, not in red, and says it was stopped.
void TestProductionPanel::stopOfAnotherPortIsNoFailure()
{
    AddRow("7:0", "0x5A", "BYTE0", true);
    auto quiet = std::make_unique<VirtualDevice>();
    quiet->SetAnnounceIntervalMs(0);
    QString error;
    QVERIFY2(quiet->Start(&error), qPrintable(error));
    const QString port = quiet->PortName();
    m_more.push_back(std::move(quiet));
    CProductionPanel *panel = OpenPanel();
    QVERIFY(panel);
    QVERIFY(panel->SetMorePorts(port));
    QTest::mouseClick(panel->Tile(1)->ProgramButton(), Qt::LeftButton);
    const QString named = QStringLiteral("[%1] ").arg(port);
    QTRY_VERIFY_WITH_TIMEOUT(PaneRow(named + "OpenPort Success!") >= 0, kLinkTimeoutMs);
    QTest::mouseClick(panel->Tile(1)->StopButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(PaneRow(named + "DISCONNECT Success!") >= 0, kLinkTimeoutMs);
    QTRY_VERIFY(!panel->Busy());
    const CColorListBox *list = m_window->OutputPane()->List();
    const int failed = PaneRow(named + "CONNECT Fail!");
    QVERIFY(failed >= 0);
    QCOMPARE(list->RowColour(failed), QColor(0, 0, 0));
    QCOMPARE(list->item(failed + 1)->text(), named + "Stopped");
    for (int row = 0; row < list->count(); ++row)
        QVERIFY2(list->RowColour(row) != QColor(255, 0, 0), qPrintable(list->item(row)->text()));
    QCOMPARE(panel->Tile(1)->VerdictText(), QStringLiteral("STOPPED"));
}

QTEST_MAIN(TestProductionPanel)
#include "tst_productionpanel.moc"
