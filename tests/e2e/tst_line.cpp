// A line of units as an operator runs it by hand, end to end: the window's
// production panel (real widgets, offscreen) and the real fusemark-cli, each
// against virtual devices on pseudo-terminals that behave as a manual line
// (a unit let go stays in the fixture for a while, announcing, is then gone,
// and the next blank unit comes). The unit just done is never tried, counted,
// logged or burnt again while it stays; a failed unit is tried once; the two
// front ends log the same lines for the same line of units; a MAC range used
// up on several ports ends every tile with one message.

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QJsonObject>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <vector>

#include "app/CFusemarkDlg.h"
#include "items/ItemRows.h"
#include "items/ui/CItemTable.h"
#include "panel/CProductionPanel.h"
#include "panel/CProductionTile.h"
#include "sim/VirtualDevice.h"
#include "tests/support/CliTestSupport.h"
#include "tests/support/LineTestSupport.h"
#include "tests/support/PaneTestSupport.h"
#include "widgets/Prompts.h"
#include "widgets/ResourceIds.h"

namespace {

const int kLineTimeoutMs = 60000;
const QString kWorkbook = QStringLiteral(FUSEMARK_SOURCE_DIR "/examples/otp-map.xlsx");
// The workbook's rows the line burns: a vendor identifier (0x1A2B at OTP
// bytes 34 and 35) and two MAC addresses.
const QStringList kTicked{QStringLiteral("VENDOR_ID"), QStringLiteral("ETH1_MAC_ADDR"), QStringLiteral("ETH2_MAC_ADDR")};
// A hand on the bench, quick: the unit stays this long after it is let go,
// then is gone this long; the line counts it gone after this much silence.
const int kStayMs = 800;
const int kGoneMs = 400;
const int kSettleMs = 300;
const QString kRemoveUnit =
    QStringLiteral("Remove the unit: it is the one just done. The next unit is taken once it has gone.");

QString RecordPath() { return QCoreApplication::applicationDirPath() + QStringLiteral("/RecordMacAdderss.txt"); }

// The range's ends as the window's fields take them and as the command line does.
QString FieldText(uint64_t mac)
{
    QStringList parts;
    for (int i = 5; i >= 0; --i)
        parts << QStringLiteral("%1").arg(uint((mac >> (8 * i)) & 0xff), 2, 16, QLatin1Char('0'));
    return parts.join(QStringLiteral(" : "));
}
QString CliText(uint64_t mac) { return FieldText(mac).remove(u' '); }

// A log line as both front ends must agree on it: without its time and port.
QJsonObject Comparable(QJsonObject line)
{
    line.remove(QStringLiteral("time"));
    line.remove(QStringLiteral("port"));
    return line;
}

// The units the device took writes for, in order.
QVector<int> WrittenUnits(const VirtualDevice &device)
{
    QVector<int> units;
    for (const VirtualDeviceWrite &write : device.AcceptedWrites())
        units << write.unit;
    return units;
}

} // namespace

class TestLine : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void panelAndCommandLineRunTheSameLine_data();
    void panelAndCommandLineRunTheSameLine();
    void rangeUsedUpOnSeveralPorts();

private:
    // A manual line on a pseudo-terminal whose first unit holds otp (blank
    // when empty).
    static std::unique_ptr<VirtualDevice> ManualLine(int stayMs, const QByteArray &otp = QByteArray());
    // The window on device's port, with the workbook's rows ticked and the
    // range from start on for units units; false when the rows are not there.
    bool OpenWindow(const VirtualDevice &device, uint64_t start, int units);
    CProductionPanel *OpenPanel();
    QList<QJsonObject> SessionLog() const;
    // Every step text each tile shows, as it changes, from now on.
    void WatchSteps(CProductionPanel *panel);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::vector<std::unique_ptr<VirtualDevice>> m_devices;
    std::unique_ptr<CFusemarkDlg> m_window;
    QList<MessageRequest> m_shown;
    std::unique_ptr<QTimer> m_stepWatch;
    QVector<QStringList> m_steps; // per tile
};

void TestLine::init()
{
    QFile::remove(RecordPath());
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_shown.clear();
    SetMessageHandler([this](const MessageRequest &request) {
        m_shown << request;
        return QMessageBox::Ok;
    });
}

void TestLine::cleanup()
{
    m_stepWatch.reset();
    m_steps.clear();
    m_window.reset();
    m_devices.clear();
    SetMessageHandler(nullptr);
    SetOpenFileHandler(nullptr);
    QFile::remove(RecordPath());
}

std::unique_ptr<VirtualDevice> TestLine::ManualLine(int stayMs, const QByteArray &otp)
{
    auto device = std::make_unique<VirtualDevice>();
    device->SetAnnounceIntervalMs(20);
    device->SetProductionLine(true);
    device->SetManualLine(stayMs, kGoneMs);
    if (!otp.isEmpty())
        device->SetOtp(otp);
    QString error;
    if (!device->Start(&error)) {
        qWarning().noquote() << error;
        return nullptr;
    }
    return device;
}

bool TestLine::OpenWindow(const VirtualDevice &device, uint64_t start, int units)
{
    m_window = std::make_unique<CFusemarkDlg>();
    m_window->SetSessionLogFolder(m_dir->filePath(QStringLiteral("logs")));
    m_window->OnSetComport(device.PortName(), LineSettings());
    SetOpenFileHandler([](const OpenFileRequest &) { return kWorkbook; });
    m_window->OnMenuCommand(kCmdOpenFile);
    SetOpenFileHandler(nullptr);
    m_shown.clear(); // the import's success box
    ItemRows &rows = *m_window->ItemList();
    int ticked = 0;
    for (int row = 0; row < rows.rowCount(); ++row) {
        rows.setTicked(row, kTicked.contains(rows.text(row, kColMeaning)));
        ticked += rows.isTicked(row) ? 1 : 0;
    }
    qobject_cast<QLineEdit *>(m_window->Control(kIdMacStartEdit))->setText(FieldText(start));
    qobject_cast<QLineEdit *>(m_window->Control(kIdMacEndEdit))->setText(FieldText(start + 2 * units - 1));
    qobject_cast<QComboBox *>(m_window->Control(kIdAutoCombo))->setCurrentIndex(1);
    return ticked == kTicked.size();
}

CProductionPanel *TestLine::OpenPanel()
{
    m_window->OnMenuCommand(kCmdProductionPanel);
    CProductionPanel *panel = m_window->ProductionPanel();
    if (!panel || !QTest::qWaitForWindowActive(panel))
        return nullptr;
    panel->SetDepartureQuietMs(kSettleMs);
    return panel;
}

QList<QJsonObject> TestLine::SessionLog() const
{
    QVector<QJsonObject> lines;
    const QString path = m_dir->filePath(
        QStringLiteral("logs/fusemark-%1.jsonl").arg(QDate::currentDate().toString(Qt::ISODate)));
    if (!LogLines(path, lines))
        lines.clear();
    return lines;
}

void TestLine::WatchSteps(CProductionPanel *panel)
{
    // A unit stays in the fixture far longer than this look takes.
    m_steps = QVector<QStringList>(panel->TileCount());
    m_stepWatch = std::make_unique<QTimer>();
    m_stepWatch->setInterval(5);
    connect(m_stepWatch.get(), &QTimer::timeout, this, [this, panel] {
        for (int i = 0; i < panel->TileCount() && i < m_steps.size(); ++i) {
            const QString step = panel->Tile(i)->StepText();
            if (m_steps[i].isEmpty() || m_steps[i].last() != step)
                m_steps[i] << step;
        }
    });
    m_stepWatch->start();
}

void TestLine::panelAndCommandLineRunTheSameLine_data()
{
    QTest::addColumn<QByteArray>("firstUnit");
    QTest::addColumn<quint64>("start");
    QTest::addColumn<QStringList>("verdicts");
    QTest::addColumn<QVector<int>>("writtenUnits");

    QTest::newRow("three blank units") << QByteArray() << quint64(0x020000000c00ULL)
                                       << QStringList{"PASS", "PASS", "PASS"} << QVector<int>{1, 2, 3};
    // Bit 7 of OTP byte 34 is set, where the vendor identifier wants a 0:
    // the unit is refused before anything is burnt, and the next one is
    // taken once it has gone.
    QByteArray conflicting(256, '\0');
    conflicting[34] = char(0x80);
    QTest::newRow("a unit that must not be burnt, then two blank") << conflicting << quint64(0x020000000d00ULL)
                                                                    << QStringList{"FAIL", "PASS", "PASS"}
                                                                    << QVector<int>{2, 3};
}

void TestLine::panelAndCommandLineRunTheSameLine()
{
    QFETCH(QByteArray, firstUnit);
    QFETCH(quint64, start);
    QFETCH(QStringList, verdicts);
    QFETCH(QVector<int>, writtenUnits);
    const int units = int(verdicts.size());
    const int failed = int(verdicts.count(QStringLiteral("FAIL")));

    // The panel, Continuous, on a range for the line's units; the operator
    // stops as the last unit's verdict shows.
    m_devices.push_back(ManualLine(kStayMs, firstUnit));
    QVERIFY(m_devices.back());
    VirtualDevice &bench = *m_devices.back();
    QVERIFY(OpenWindow(bench, start, units));
    CProductionPanel *panel = OpenPanel();
    QVERIFY(panel);
    QStringList shown;
    connect(panel, &CProductionPanel::UnitFinished, panel, [&shown, panel, units](int unit, const QString &verdict) {
        if (unit == 0)
            return;
        shown << verdict;
        if (unit == units)
            panel->Stop();
    });
    WatchSteps(panel);
    panel->ContinuousBox()->setChecked(true);
    QTest::keyClick(panel, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(panel->Units() == units && !panel->Busy(), kLineTimeoutMs);
    QTest::qWait(kStayMs + kGoneMs); // the next unit comes, and nothing takes it
    QCOMPARE(shown, verdicts);
    QCOMPARE(panel->Units(), units);
    QCOMPARE(panel->Failed(), failed);
    QCOMPARE(panel->Passed(), units - failed);
    // Each unit burnt once, and only the blank ones.
    QCOMPARE(WrittenUnits(bench), writtenUnits);
    const QList<QJsonObject> panelLines = SessionLog();
    QCOMPARE(panelLines.size(), units);
    for (int unit = 0; unit < units; ++unit) {
        QCOMPARE(panelLines[unit].value("port").toString(), bench.PortName());
        QCOMPARE(panelLines[unit].value("outcome").toString(),
                 verdicts[unit] == QLatin1String("PASS") ? QStringLiteral("ok") : QStringLiteral("failed"));
    }
    // Between two units the tile asked for the one just done to be removed.
    QCOMPARE(m_steps[0].count(kRemoveUnit), units - 1);
    QCOMPARE(m_shown.size(), 1); // the burn's confirmation, nothing else

    // The same line through fusemark-cli, on a bench of its own with a
    // ledger and a record file of its own: the same units get the same
    // addresses and the same log lines.
    m_devices.push_back(ManualLine(kStayMs, firstUnit));
    QVERIFY(m_devices.back());
    VirtualDevice &cliBench = *m_devices.back();
    const QString log = m_dir->filePath(QStringLiteral("cli.jsonl"));
    QStringList arguments{"write", "--port", cliBench.PortName(), "--workbook", kWorkbook,
                          "--mac-start", CliText(start), "--mac-end", CliText(start + 2 * units - 1),
                          "--units", QString::number(units), "--verify", "--keep-going",
                          "--settle-ms", QString::number(kSettleMs), "--log", log,
                          "--record", m_dir->filePath(QStringLiteral("cli-record.txt")),
                          "--ledger", m_dir->filePath(QStringLiteral("cli-ledger.sqlite"))};
    for (const QString &name : kTicked)
        arguments << "--tick" << name;
    QProcess cli;
    cli.start(CliPath(), arguments);
    const CliResult result = Finish(cli, kLineTimeoutMs);
    QVERIFY2(result.exitCode == (failed ? 1 : 0), qPrintable(result.Why()));
    QCOMPARE(WrittenUnits(cliBench), writtenUnits);
    // Said once for each unit that found the last one still there.
    QCOMPARE(int(result.err.count(QStringLiteral("still in the fixture"))), units - 1);
    QVector<QJsonObject> cliLines;
    QVERIFY(LogLines(log, cliLines));
    QCOMPARE(cliLines.size(), units);
    for (int unit = 0; unit < units; ++unit)
        QCOMPARE(Comparable(cliLines[unit]), Comparable(panelLines[unit]));
}

void TestLine::rangeUsedUpOnSeveralPorts()
{
    // A range for three units on two ports. The window's unit is written
    // first, and its line reserves the range's last addresses for its next
    // unit and waits for this one, which stays long, to leave; the other
    // port's unit takes long to program and then finds the range used up,
    // while the window's line is still waiting.
    m_devices.push_back(ManualLine(8 * kStayMs));
    m_devices.push_back(ManualLine(kStayMs));
    for (const auto &device : m_devices)
        QVERIFY(device);
    VirtualDeviceFaults slow;
    slow.writeTakesMs = 1000;
    m_devices[1]->SetFaults(slow);
    QVERIFY(OpenWindow(*m_devices[0], 0x020000000e00ULL, 3));
    CProductionPanel *panel = OpenPanel();
    QVERIFY(panel);
    QVERIFY(panel->SetMorePorts(m_devices[1]->PortName()));
    QCOMPARE(panel->TileCount(), 2);
    WatchSteps(panel);
    panel->ContinuousBox()->setChecked(true);
    QTest::keyClick(panel, Qt::Key_Return);

    const QRegularExpression usedUp(QStringLiteral("^MAC range used up after (\\d+) units: set a new range$"));
    const auto told = [&] { return WindowPaneLines(*m_window).filter(usedUp); };
    QTRY_VERIFY_WITH_TIMEOUT(!panel->Busy() && !told().isEmpty(), kLineTimeoutMs);
    QTest::qWait(kStayMs + kGoneMs); // the next units come, and nothing takes them
    QVERIFY(PaneCaughtUp(*m_window));
    const QStringList lines = told();
    QCOMPARE(lines.size(), 1);
    // Every unit counted passed, and the message counts them all.
    const int units = panel->Units();
    QCOMPARE(usedUp.match(lines[0]).captured(1).toInt(), units);
    QCOMPARE(panel->Passed(), units);
    QVERIFY(!panel->ContinuousBox()->isChecked());
    QVERIFY(m_steps[0].contains(kRemoveUnit));
    for (int i = 0; i < panel->TileCount(); ++i) {
        const CProductionTile *tile = panel->Tile(i);
        QVERIFY2(tile->ReasonText() == lines[0] || tile->StepText() == lines[0],
                 qPrintable(tile->ReasonText() + u'|' + tile->StepText()));
    }
    // No unit was written, counted or logged beyond those.
    int written = 0;
    for (const auto &device : m_devices)
        written += int(device->AcceptedWrites().size());
    QCOMPARE(written, units);
    QCOMPARE(SessionLog().size(), units);
    QCOMPARE(m_shown.size(), 1); // the burn's confirmation: no box on the main window
    // No tile is left waiting: the ports can be named again.
    QVERIFY(panel->MorePortsEdit()->isEnabled());
}

QTEST_MAIN(TestLine)
#include "tst_line.moc"
