// The production panel through real widgets against the virtual device in
// production-line mode (a fresh blank unit after every disconnect): a run of
// units with one press and "Continuous", a unit the pre-burn check refuses,
// the one confirmation of a session, and Stop at the steps of a unit.

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "app/CFusemarkDlg.h"
#include "items/ItemRows.h"
#include "items/ui/CItemTable.h"
#include "ledger/LedgerSpec.h"
#include "ledger/MacLedger.h"
#include "panel/CProductionPanel.h"
#include "sim/VirtualDevice.h"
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
    void addressesTakenMeanwhileByAnotherStation();
    void uncheckedUnitIsRefusedAndNothingBurnt();
    void confirmationOncePerPlan();
    void stopAtEachStep_data();
    void stopAtEachStep();
    void windowClosedDuringTheWrite();

private:
    void AddRow(const char *bit, const char *write, const char *meaning, bool ticked);
    void SetAutoRange(const QString &start, const QString &end);
    CProductionPanel *OpenPanel();
    QList<QJsonObject> LogLines() const;

    std::unique_ptr<QTemporaryDir> m_logs;
    std::unique_ptr<VirtualDevice> m_device;
    std::unique_ptr<CFusemarkDlg> m_window;
    QList<MessageRequest> m_shown;
    QMessageBox::StandardButton m_answer = QMessageBox::Ok;
};

void TestProductionPanel::init()
{
    QFile::remove(RecordPath());
    m_logs = std::make_unique<QTemporaryDir>();
    m_device = std::make_unique<VirtualDevice>();
    m_device->SetAnnounceIntervalMs(20);
    m_device->SetProductionLine(true);
    QString error;
    QVERIFY2(m_device->Start(&error), qPrintable(error));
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
    SetMessageHandler(nullptr);
    QFile::remove(RecordPath());
}

void TestProductionPanel::AddRow(const char *bit, const char *write, const char *meaning, bool ticked)
{
    ItemRows &rows = *m_window->ItemList();
    const int row = AppendItemRow(rows, {QString::fromLatin1(bit), QString(), QString::fromLatin1(write),
                                         QString::fromLatin1(meaning), QString()});
    rows.setTicked(row, ticked);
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
    QList<QJsonObject> lines;
    QFile file(QDir(m_logs->path()).filePath(QStringLiteral("fusemark-%1.jsonl").arg(QDate::currentDate().toString(Qt::ISODate))));
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (!line.isEmpty())
            lines << QJsonDocument::fromJson(line).object();
    return lines;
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
        QVERIFY2(m_shown[0].text.contains(QLatin1String(part)), part);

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
    QVERIFY(m_shown[2].text.contains(QStringLiteral("BYTE1")));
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

QTEST_MAIN(TestProductionPanel)
#include "tst_productionpanel.moc"
