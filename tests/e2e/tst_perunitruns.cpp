// Rows that take a value of their own per unit, set through "Per unit..." in
// the table's menu of the real window, written by the window's Write and by
// the production panel into virtual devices on a production line (a blank
// unit after every disconnect), their values drawn from the window's own
// SQLite ledger; and the sources as the settings keep them. What counts is
// what each unit's OTP holds.

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QHelpEvent>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QToolTip>
#include <QtTest>
#include <algorithm>
#include <memory>

#include "app/CFusemarkDlg.h"
#include "items/ItemRows.h"
#include "items/ui/CItemTable.h"
#include "items/ui/CPerUnitDlg.h"
#include "panel/CProductionPanel.h"
#include "panel/CProductionTile.h"
#include "sim/VirtualDevice.h"
#include "tests/support/RowsTestSupport.h"
#include "tests/support/ItemTableTestSupport.h"
#include "tests/support/LineTestSupport.h"
#include "tests/support/PaneTestSupport.h"
#include "widgets/Prompts.h"
#include "widgets/ResourceIds.h"

namespace {

const int kLinkTimeoutMs = 15000;
// SERIAL_NUMBER is bits 383:352: OTP bytes 44 to 47, lowest first.
constexpr int kSerialByte = 44;
// The reason a tile shows for its first unit that passed.
const char *const kFirstWritten = "Unit 1 written, recorded and verified.";

QVector<uint32_t> Serials(const VirtualDevice &device)
{
    QVector<uint32_t> serials;
    for (const QByteArray &otp : UnitOtps(device)) {
        uint32_t value = 0;
        for (int i = 3; i >= 0; --i)
            value = (value << 8) | uint8_t(otp.at(kSerialByte + i));
        serials << value;
    }
    return serials;
}

QString RecordPath() { return QCoreApplication::applicationDirPath() + QStringLiteral("/RecordMacAdderss.txt"); }

} // namespace

class TestPerUnitRuns : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void windowWritesTheCounterIntoTwoUnits();
    void panelStopsWhenTheCounterIsUsedUp();
    void twoPortsNeverShareAValue();
    void sourcesKeptAcrossStarts();
    void panelTakesTheScannedCode_data();
    void panelTakesTheScannedCode();
    void twoPortsTakeTheirCodesInTurn();
    void windowWriteAsksForTheCode();

private:
    void AddRow(const char *bit, const char *write, const char *meaning, bool ticked);
    // "Per unit..." of the row's menu, the source's choice (counter or scan)
    // and its fields (start and end, or the pattern) typed into its dialog and OK.
    void SetSourceThroughMenu(int row, const QString &kind, const QStringList &fields);
    void Run(int button, const QString &success, int n);
    QStringList Lines() const { return WindowPaneLines(*m_window); }
    std::unique_ptr<CFusemarkDlg> MakeWindow();

    std::unique_ptr<QTemporaryDir> m_data; // the user's data folder: a ledger of the test's own
    std::unique_ptr<QTemporaryDir> m_logs;
    std::unique_ptr<VirtualDevice> m_device;
    std::unique_ptr<VirtualDevice> m_other; // a second port's, when a test has one
    std::unique_ptr<CFusemarkDlg> m_window;
    QList<MessageRequest> m_shown;
};

void TestPerUnitRuns::init()
{
    QFile::remove(RecordPath());
    m_data = std::make_unique<QTemporaryDir>();
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_data->path()));
    m_logs = std::make_unique<QTemporaryDir>();
    QString error;
    m_device = StartedLineDevice(20, &error);
    QVERIFY2(m_device, qPrintable(error));
    m_shown.clear();
    SetMessageHandler([this](const MessageRequest &request) {
        m_shown << request;
        return QMessageBox::Ok;
    });
    m_window = MakeWindow();
}

std::unique_ptr<CFusemarkDlg> TestPerUnitRuns::MakeWindow()
{
    auto window = std::make_unique<CFusemarkDlg>();
    window->SetSessionLogFolder(m_logs->path());
    window->OnSetComport(m_device->PortName(), LineSettings());
    return window;
}

void TestPerUnitRuns::cleanup()
{
    m_window.reset();
    m_device.reset();
    m_other.reset();
    SetMessageHandler(nullptr);
    QFile::remove(RecordPath());
}

void TestPerUnitRuns::AddRow(const char *bit, const char *write, const char *meaning, bool ticked)
{
    AddTickedRow(*m_window->ItemList(), bit, write, meaning, ticked);
}

void TestPerUnitRuns::SetSourceThroughMenu(int row, const QString &kind, const QStringList &fields)
{
    CItemTable *table = m_window->ItemList();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    table->selectRow(row);
    const QPoint pos = table->visualItemRect(table->item(row, kColMeaning)).center();
    bool offered = false;
    ModalDriver<QMenu> menu([&](QMenu *shown) {
        for (QAction *action : shown->actions()) {
            if (action->data().toInt() == kIdPerUnit && action->isEnabled()) {
                offered = action->text() == QLatin1String("Per unit...");
                shown->setActiveAction(action);
            }
        }
        QTest::keyClick(shown, offered ? Qt::Key_Return : Qt::Key_Escape);
    });
    ModalDriver<CPerUnitDlg> dialog([&](CPerUnitDlg *shown) {
        qobject_cast<QRadioButton *>(shown->Control(kind))->click();
        const QStringList names = kind == QLatin1String("scan") ? QStringList{"pattern"} : QStringList{"start", "end"};
        for (int i = 0; i < names.size(); ++i)
            qobject_cast<QLineEdit *>(shown->Control(names.at(i)))->setText(fields.value(i));
        QTest::mouseClick(qobject_cast<QPushButton *>(shown->Control(QStringLiteral("ok"))), Qt::LeftButton);
        // A refusal keeps the dialog open: it goes, the reason kept for the test.
        if (shown->isVisible()) {
            qWarning().noquote() << "refused:" << shown->ErrorText();
            shown->reject();
        }
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, table->viewport()->mapToGlobal(pos));
    QApplication::sendEvent(table->viewport(), &event);
    QVERIFY(offered);
    QCOMPARE(dialog.runs(), 1);
}

void TestPerUnitRuns::Run(int button, const QString &success, int n)
{
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->IsRunning(), kLinkTimeoutMs);
    qobject_cast<QPushButton *>(m_window->Control(button))->click();
    QTRY_VERIFY_WITH_TIMEOUT(Lines().count(success) == n, kLinkTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->IsRunning(), kLinkTimeoutMs);
}

// Two units written through the window's Write take the counter's first two
// values; the table's texts stay as they were, the row marked with its source.
void TestPerUnitRuns::windowWritesTheCounterIntoTwoUnits()
{
    AddRow("7:0", "0x5A", "BYTE0", true);
    AddRow("383:352", "0x0", "SERIAL_NUMBER", true);
    SetSourceThroughMenu(1, QStringLiteral("counter"), {"4097", "0x2000"});
    QCOMPARE(m_window->PerUnitSources().size(), 1);

    CItemTable *table = m_window->ItemList();
    const QString source = QStringLiteral("SERIAL_NUMBER: counter 4097 to 8192");
    QCOMPARE(table->PerUnitMark(1), source);
    QCOMPARE(table->PerUnitMark(0), QString());
    QVERIFY(table->item(1, kColMeaning)->background() != table->item(0, kColMeaning)->background());
    const QStringList texts{"383:352", "", "0x0", "SERIAL_NUMBER", ""};
    for (int column = 0; column < kColumnCount; ++column)
        QCOMPARE(table->text(1, column), texts.at(column));
    // The tooltip of the marked cell names the source.
    const QRect cell = table->visualItemRect(table->item(1, kColMeaning));
    QHelpEvent help(QEvent::ToolTip, cell.center(), table->viewport()->mapToGlobal(cell.center()));
    QApplication::sendEvent(table->viewport(), &help);
    QTRY_VERIFY(QToolTip::text().contains(source));

    for (int unit = 1; unit <= 2; ++unit) {
        Run(kIdConnectButton, QStringLiteral("CONNECT Success!"), unit);
        Run(kIdWriteButton, QStringLiteral("WRITE Success!"), unit);
        Run(kIdStopButton, QStringLiteral("DISCONNECT Success!"), unit);
    }
    QCOMPARE(Serials(*m_device), (QVector<uint32_t>{4097, 4098}));
    for (const QByteArray &otp : UnitOtps(*m_device))
        QCOMPARE(uint8_t(otp.at(0)), uint8_t(0x5A));
    QCOMPARE(table->text(1, kColWrite), QStringLiteral("0x0"));
    QVector<QJsonObject> lines;
    QVERIFY(LogLines(QDir(m_logs->path()).filePath(QStringLiteral("fusemark-%1.jsonl").arg(QDate::currentDate().toString(Qt::ISODate))),
                     lines));
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0].value("values").toObject().value("SERIAL_NUMBER").toString(), QStringLiteral("0x00001001"));
    QCOMPARE(lines[1].value("values").toObject().value("SERIAL_NUMBER").toString(), QStringLiteral("0x00001002"));
    QVERIFY(m_shown.isEmpty());
}

// The panel in Continuous takes the counter's two values into two units;
// the third is refused before anything is burnt, its tile says why and
// stops; the confirmation named the row's source.
void TestPerUnitRuns::panelStopsWhenTheCounterIsUsedUp()
{
    AddRow("7:0", "0x5A", "BYTE0", true);
    AddRow("383:352", "", "SERIAL_NUMBER", true);
    SetSourceThroughMenu(1, QStringLiteral("counter"), {"7", "8"});

    m_window->OnMenuCommand(kCmdProductionPanel);
    CProductionPanel *panel = m_window->ProductionPanel();
    QVERIFY(panel && QTest::qWaitForWindowActive(panel));
    panel->ContinuousBox()->setChecked(true);
    QStringList burnt;
    connect(panel, &CProductionPanel::UnitFinished, this, [&](int unit) {
        if (unit > 0)
            burnt << panel->BurntMacsText();
    });
    QTest::mouseClick(panel->ProgramButton(), Qt::LeftButton);
    const QString usedUp = QStringLiteral("The unit is not written: SERIAL_NUMBER's counter 7 to 8 is used up (counter "
                                          "used up): set a new counter.");
    QTRY_VERIFY_WITH_TIMEOUT(!panel->Busy() && panel->VerdictText() == QLatin1String("NOT STARTED"), 3 * kLinkTimeoutMs);
    QCOMPARE(panel->ReasonText(), usedUp);
    QVERIFY(Lines().contains(usedUp));
    QCOMPARE(panel->Passed(), 2);
    QCOMPARE(panel->Failed(), 0);
    QCOMPARE(Serials(*m_device), (QVector<uint32_t>{7, 8}));
    QCOMPARE(burnt, (QStringList{"SERIAL_NUMBER=0x00000007", "SERIAL_NUMBER=0x00000008"}));
    QTest::qWait(200); // no unit follows
    QCOMPARE(m_device->AcceptedWrites().size(), 2);
    QCOMPARE(m_shown.size(), 1);
    QVERIFY2(m_shown[0].details.contains(QStringLiteral("SERIAL_NUMBER   bit 383:352   (per unit: SERIAL_NUMBER: counter 7 to 8)")),
             qPrintable(m_shown[0].details));
}

// Two ports of the panel draw from the one counter: its four values go into
// four units, none twice, and each tile stops once it finds nothing left.
void TestPerUnitRuns::twoPortsNeverShareAValue()
{
    m_other = std::make_unique<VirtualDevice>();
    VirtualDevice &other = *m_other;
    other.SetAnnounceIntervalMs(20);
    other.SetProductionLine(true);
    QString error;
    QVERIFY2(other.Start(&error), qPrintable(error));
    AddRow("383:352", "0x0", "SERIAL_NUMBER", true);
    SetSourceThroughMenu(0, QStringLiteral("counter"), {"1", "4"});

    m_window->OnMenuCommand(kCmdProductionPanel);
    CProductionPanel *panel = m_window->ProductionPanel();
    QVERIFY(panel && QTest::qWaitForWindowActive(panel));
    QVERIFY(panel->SetMorePorts(other.PortName()));
    QCOMPARE(panel->TileCount(), 2);
    panel->ContinuousBox()->setChecked(true);
    QTest::mouseClick(panel->ProgramButton(), Qt::LeftButton);
    const auto stopped = [panel] {
        return !panel->Busy() && panel->Tile(0)->VerdictText() == QLatin1String("NOT STARTED")
               && panel->Tile(1)->VerdictText() == QLatin1String("NOT STARTED");
    };
    QTRY_VERIFY_WITH_TIMEOUT(stopped(), 4 * kLinkTimeoutMs);
    QCOMPARE(panel->Passed(), 4);
    QVector<uint32_t> serials = Serials(*m_device) + Serials(other);
    std::sort(serials.begin(), serials.end());
    QCOMPARE(serials, (QVector<uint32_t>{1, 2, 3, 4}));
    for (int i = 0; i < 2; ++i)
        QVERIFY2(panel->Tile(i)->ReasonText().contains(QStringLiteral("counter 1 to 4 is used up")),
                 qPrintable(panel->Tile(i)->ReasonText()));
}

// The settings keep each row's source; a start takes them up again, the
// marks following the rows as they come; a list file changed since is told
// and not used.
void TestPerUnitRuns::sourcesKeptAcrossStarts()
{
    const QString conf = m_data->filePath(QStringLiteral("fusemark.conf"));
    m_window->KeepSettings(std::make_unique<QSettings>(conf, QSettings::IniFormat));
    AddRow("383:352", "0x0", "SERIAL_NUMBER", true);
    AddRow("15:0", "0x0", "LOT", true);
    AddRow("31:16", "0x0", "BATCH", true);
    SetSourceThroughMenu(0, QStringLiteral("counter"), {"100", "199"});
    // A pattern is kept as typed, blanks and all.
    SetSourceThroughMenu(2, QStringLiteral("scan"), {"B[0-9]+ x"});
    const QString list = m_data->filePath(QStringLiteral("lots.txt"));
    {
        QFile file(list);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("11\n12\n");
    }
    SetOpenFileHandler([list](const OpenFileRequest &) { return list; });
    ModalDriver<CPerUnitDlg> dialog([](CPerUnitDlg *shown) {
        qobject_cast<QRadioButton *>(shown->Control(QStringLiteral("list")))->click();
        QTest::mouseClick(qobject_cast<QPushButton *>(shown->Control(QStringLiteral("browse"))), Qt::LeftButton);
        QTest::mouseClick(qobject_cast<QPushButton *>(shown->Control(QStringLiteral("ok"))), Qt::LeftButton);
    });
    m_window->OpenPerUnitDialog(1);
    SetOpenFileHandler(nullptr);
    QCOMPARE(m_window->PerUnitSources().size(), 3);
    m_window.reset();

    m_window = MakeWindow();
    m_window->KeepSettings(std::make_unique<QSettings>(conf, QSettings::IniFormat));
    QStringList described;
    for (const PerUnitSource &source : m_window->PerUnitSources())
        described << source.Describe();
    QCOMPARE(described, (QStringList{"SERIAL_NUMBER: counter 100 to 199", "BATCH: scanned code matching B[0-9]+ x",
                                     "LOT: list lots.txt (2 values)"}));
    AddRow("15:0", "0x0", "LOT", true);
    QCOMPARE(m_window->ItemList()->PerUnitMark(0), QStringLiteral("LOT: list lots.txt (2 values)"));
    m_window.reset();

    {
        QFile file(list);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("11\n13\n");
    }
    m_window = MakeWindow();
    m_window->KeepSettings(std::make_unique<QSettings>(conf, QSettings::IniFormat));
    QCOMPARE(m_window->PerUnitSources().size(), 2);
    QTRY_VERIFY(Lines().contains(QStringLiteral("Per unit: not taken up again: the value list %1 of LOT has changed since it "
                                            "was chosen: choose it again (Per unit... in the table's menu)")
                                 .arg(list)));
}

// A tile whose SERIAL_NUMBER takes the unit's scanned code asks for it before
// each unit, in a field that has the keyboard; the codes are typed into it as
// a scanner types them, each ended with Enter. A code the row cannot take is
// refused on the tile and asked for again, and nothing is connected for it.
void TestPerUnitRuns::panelTakesTheScannedCode_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QStringList>("codes");
    QTest::addColumn<QStringList>("shown"); // what the tile says after each code
    QTest::addColumn<QVector<uint32_t>>("serials");

    const QString written = QLatin1String(kFirstWritten);
    // As ASCII, the first character in the field's highest byte.
    QTest::newRow("text code") << "" << QStringList{"AB12"} << QStringList{written} << QVector<uint32_t>{0x41423132};
    QTest::newRow("decimal code") << "" << QStringList{"305419896"} << QStringList{written}
                                  << QVector<uint32_t>{0x12345678};
    QTest::newRow("misread, then scanned again")
        << "[A-Z]{2}[0-9]{2}" << QStringList{"ab12", "AB12"}
        << QStringList{"Not taken: the code ab12 does not match the pattern [A-Z]{2}[0-9]{2} of SERIAL_NUMBER. Scan it again.",
                       written}
        << QVector<uint32_t>{0x41423132};
    QTest::newRow("not matching the pattern")
        << "SN[0-9]{2}" << QStringList{"XY12"}
        << QStringList{"Not taken: the code XY12 does not match the pattern SN[0-9]{2} of SERIAL_NUMBER"} << QVector<uint32_t>{};
    QTest::newRow("longer than the row") << "" << QStringList{"ABCDE"}
                                         << QStringList{"the code ABCDE has 5 characters; the 32 bits of SERIAL_NUMBER hold 4"}
                                         << QVector<uint32_t>{};
    QTest::newRow("already on a unit")
        << "" << QStringList{"1001", "1001"}
        << QStringList{written, "The unit is not written: the code 1001 scanned for SERIAL_NUMBER is already on unit 1, station "}
        << QVector<uint32_t>{1001};
}

void TestPerUnitRuns::panelTakesTheScannedCode()
{
    QFETCH(QString, pattern);
    QFETCH(QStringList, codes);
    QFETCH(QStringList, shown);
    QFETCH(QVector<uint32_t>, serials);

    AddRow("7:0", "0x5A", "BYTE0", true);
    AddRow("383:352", "0x0", "SERIAL_NUMBER", true);
    AddRow("463:416", "0x000000000000", "ETH1_MAC_ADDR", true);
    SetSourceThroughMenu(1, QStringLiteral("scan"), {pattern});
    qobject_cast<QLineEdit *>(m_window->Control(kIdMacStartEdit))->setText(QStringLiteral("02 : 00 : 00 : 00 : 10 : 00"));
    qobject_cast<QLineEdit *>(m_window->Control(kIdMacEndEdit))->setText(QStringLiteral("02 : 00 : 00 : 00 : 1f : ff"));
    qobject_cast<QComboBox *>(m_window->Control(kIdAutoCombo))->setCurrentIndex(1);

    m_window->OnMenuCommand(kCmdProductionPanel);
    CProductionPanel *panel = m_window->ProductionPanel();
    QVERIFY(panel && QTest::qWaitForWindowActive(panel));
    panel->ContinuousBox()->setChecked(true);
    QTest::mouseClick(panel->ProgramButton(), Qt::LeftButton);
    CProductionTile *tile = panel->Tile(0);
    int connected = 0;
    for (int i = 0; i < codes.size(); ++i) {
        QTRY_VERIFY_WITH_TIMEOUT(tile->WaitsForCode(), kLinkTimeoutMs);
        QCOMPARE(tile->CodePromptText(), QStringLiteral("Scan the code for SERIAL_NUMBER"));
        QCOMPARE(QApplication::focusWidget(), tile->CodeEdit());
        QVERIFY(tile->CodeEdit()->text().isEmpty());
        QTest::keyClicks(tile->CodeEdit(), codes.at(i));
        QTest::keyClick(tile->CodeEdit(), Qt::Key_Return);
        // A code taken starts its unit at once; the tile asks for the next
        // one once that unit is done (Continuous).
        if (!shown.at(i).startsWith(QLatin1String("Not taken")) && !shown.at(i).startsWith(QLatin1String("the code")))
            ++connected;
        QTRY_VERIFY_WITH_TIMEOUT(tile->WaitsForCode(), kLinkTimeoutMs);
        const QString said = tile->CodeRefusalText() + QLatin1Char('\n') + tile->ReasonText();
        QVERIFY2(said.contains(shown.at(i)), qPrintable(said));
    }
    QCOMPARE(Serials(*m_device), serials);
    QCOMPARE(Lines().count(QStringLiteral("Port: %1, 115200 baud").arg(m_device->PortName())), connected);
    QCOMPARE(panel->Units(), connected);
    if (shown.last() == QLatin1String(kFirstWritten))
        QCOMPARE(tile->BurntMacsText(),
                 QStringLiteral("02:00:00:00:10:00  SERIAL_NUMBER=") + codes.at(shown.indexOf(QLatin1String(kFirstWritten))));
    // The documentation's picture: the unit's verdict, and the tile asking
    // for the next unit's code.
    const QString pictures = qEnvironmentVariable("FUSEMARK_SCREENSHOT_DIR");
    if (!pictures.isEmpty() && QTest::currentDataTag() == QLatin1String("text code"))
        QVERIFY(panel->grab().save(QDir(pictures).filePath(QStringLiteral("panel-scan.png")), "PNG"));
    // Stop ends the wait for a code.
    QTest::keyClick(tile->CodeEdit(), Qt::Key_Escape);
    QVERIFY(!tile->WaitsForCode());
    QVERIFY(!panel->Busy());
}

// Two tiles ask at once: the first has the keyboard, the second once the
// first has its code, so a scanner's codes go to the ports in turn.
void TestPerUnitRuns::twoPortsTakeTheirCodesInTurn()
{
    m_other = std::make_unique<VirtualDevice>();
    m_other->SetAnnounceIntervalMs(20);
    m_other->SetProductionLine(true);
    QString error;
    QVERIFY2(m_other->Start(&error), qPrintable(error));
    AddRow("383:352", "0x0", "SERIAL_NUMBER", true);
    SetSourceThroughMenu(0, QStringLiteral("scan"), {""});

    m_window->OnMenuCommand(kCmdProductionPanel);
    CProductionPanel *panel = m_window->ProductionPanel();
    QVERIFY(panel && QTest::qWaitForWindowActive(panel));
    QVERIFY(panel->SetMorePorts(m_other->PortName()));
    QTest::mouseClick(panel->ProgramButton(), Qt::LeftButton);
    QTRY_VERIFY(panel->Tile(0)->WaitsForCode() && panel->Tile(1)->WaitsForCode());
    const QStringList codes{"11", "22"};
    for (int i = 0; i < 2; ++i) {
        QWidget *focus = QApplication::focusWidget();
        QCOMPARE(focus, panel->Tile(i)->CodeEdit());
        QTest::keyClicks(focus, codes.at(i));
        QTest::keyClick(focus, Qt::Key_Return);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!panel->Busy() && panel->Passed() == 2, 2 * kLinkTimeoutMs);
    QCOMPARE(Serials(*m_device), (QVector<uint32_t>{11}));
    QCOMPARE(Serials(*m_other), (QVector<uint32_t>{22}));
}

// The window's Write asks for the unit's code through the program's prompt,
// a misread one again with the reason; the code of a unit written before is
// refused naming it, nothing burnt; a prompt cancelled writes nothing.
void TestPerUnitRuns::windowWriteAsksForTheCode()
{
    AddRow("383:352", "0x0", "SERIAL_NUMBER", true);
    SetSourceThroughMenu(0, QStringLiteral("scan"), {"SN[0-9]{2}"});
    QStringList answers{"SN1", "SN01", "SN01"};
    QList<CodeRequest> asked;
    SetCodeHandler([&](const CodeRequest &request, QString &code) {
        asked << request;
        code = answers.value(0);
        return !answers.isEmpty() && !answers.takeFirst().isEmpty();
    });
    const auto cleared = qScopeGuard([] { SetCodeHandler(nullptr); });
    Run(kIdConnectButton, QStringLiteral("CONNECT Success!"), 1);
    Run(kIdWriteButton, QStringLiteral("WRITE Success!"), 1);
    Run(kIdStopButton, QStringLiteral("DISCONNECT Success!"), 1);
    Run(kIdConnectButton, QStringLiteral("CONNECT Success!"), 2);
    Run(kIdWriteButton, QStringLiteral("WRITE Fail!"), 1);
    QCOMPARE(asked.size(), 3);
    QVERIFY2(asked[0].text.contains(QLatin1String("SERIAL_NUMBER")) && asked[0].refused.isEmpty(), qPrintable(asked[0].text));
    QVERIFY2(asked[1].refused.contains(QLatin1String("the code SN1 does not match the pattern SN[0-9]{2}")),
             qPrintable(asked[1].refused));
    QCOMPARE(m_shown.size(), 1);
    QVERIFY2(m_shown[0].text.contains(QLatin1String("the code SN01 scanned for SERIAL_NUMBER is already on unit 1")),
             qPrintable(m_shown[0].text));
    // "SN01", its first character highest.
    QCOMPARE(Serials(*m_device), (QVector<uint32_t>{0x534e3031}));

    // Cancelled: the press ends there.
    qobject_cast<QPushButton *>(m_window->Control(kIdWriteButton))->click();
    QCOMPARE(asked.size(), 4);
    QVERIFY(!m_window->IsRunning());
    QCOMPARE(Lines().count(QStringLiteral("WRITE Fail!")) + Lines().count(QStringLiteral("WRITE Success!")), 2);
}

QTEST_MAIN(TestPerUnitRuns)
#include "tst_perunitruns.moc"
