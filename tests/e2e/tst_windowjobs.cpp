// Jobs in the real window: saved through File > Save Job... and opened again
// through File > Open Job..., and operator mode, in which the production
// panel alone runs a job into a virtual device on a production line, every
// unit in the name of the operator, its history kept in the window's own
// SQLite ledger, until the engineer's passphrase leaves it.

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "app/CFusemarkDlg.h"
#include "items/ItemRows.h"
#include "items/ui/CItemTable.h"
#include "items/ui/CPerUnitDlg.h"
#include "ledger/LedgerSpec.h"
#include "panel/CProductionPanel.h"
#include "sim/VirtualDevice.h"
#include "tests/support/CliTestSupport.h"
#include "tests/support/ItemTableTestSupport.h"
#include "tests/support/LineTestSupport.h"
#include "tests/support/RowsTestSupport.h"
#include "widgets/Prompts.h"
#include "widgets/ResourceIds.h"

namespace {

const int kLinkTimeoutMs = 15000;
const QString kPassphrase = QStringLiteral("tulip Kettle 41 orbit");

QString RecordPath() { return QCoreApplication::applicationDirPath() + QStringLiteral("/RecordMacAdderss.txt"); }

QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A table's texts and ticks as one list, the read column left out.
QStringList TableTexts(const ItemRows &rows)
{
    QStringList texts;
    for (int row = 0; row < rows.rowCount(); ++row)
        texts << QStringLiteral("%1|%2|%3|%4|%5")
                     .arg(rows.text(row, kColBit), rows.text(row, kColWrite), rows.text(row, kColMeaning),
                          rows.text(row, kColDescription))
                     .arg(rows.isTicked(row));
    return texts;
}

} // namespace

class TestWindowJobs : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void savedJobOpensAsItWasSaved();
    void jobEditedByHandIsRefused();
    void operatorModeRunsTheJob();
    void operatorModeRefused_data();
    void operatorModeRefused();
    void passphraseGuardsTheWayOut_data();
    void passphraseGuardsTheWayOut();
    void shiftFiguresSurviveARestart();

public slots:
    // The desktop's handler of file URLs while a test stands in for it.
    void OpenFileUrl(const QUrl &url) { m_opened << url; }

private:
    std::unique_ptr<CFusemarkDlg> MakeWindow(bool settings);
    // The window's table (a byte, the MAC row, the serial number from a
    // counter), its range in "Auto", saved as job.fmjob with passphrase.
    QString SaveJobFromWindow(const QString &passphrase);
    bool OpenThroughMenu(CFusemarkDlg &window, const QString &path);
    QString ConfPath() const { return m_data->filePath(QStringLiteral("fusemark.conf")); }
    QString LogPath() const
    {
        return QDir(m_logs->path()).filePath(QStringLiteral("fusemark-%1.jsonl").arg(QDate::currentDate().toString(Qt::ISODate)));
    }

    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<QTemporaryDir> m_logs;
    std::unique_ptr<VirtualDevice> m_device;
    std::unique_ptr<CFusemarkDlg> m_window;
    QList<MessageRequest> m_shown;
    QStringList m_passwords; // answered in turn; each asked is taken off
    int m_passwordAsks = 0;
    QList<QUrl> m_opened;
};

void TestWindowJobs::init()
{
    QFile::remove(RecordPath());
    m_data = std::make_unique<QTemporaryDir>();
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_data->path()));
    m_logs = std::make_unique<QTemporaryDir>();
    QString error;
    m_device = StartedLineDevice(20, &error);
    QVERIFY2(m_device, qPrintable(error));
    m_shown.clear();
    m_passwords.clear();
    m_passwordAsks = 0;
    SetMessageHandler([this](const MessageRequest &request) {
        m_shown << request;
        return QMessageBox::Ok;
    });
    SetPasswordHandler([this](const PasswordRequest &, QString &password) {
        ++m_passwordAsks;
        if (m_passwords.isEmpty())
            return false;
        password = m_passwords.takeFirst();
        return true;
    });
    m_window = MakeWindow(true);
}

void TestWindowJobs::cleanup()
{
    m_window.reset();
    m_device.reset();
    SetMessageHandler(nullptr);
    SetPasswordHandler(nullptr);
    SetOpenFileHandler(nullptr);
    SetSaveFileHandler(nullptr);
    SetCodeHandler(nullptr);
    QFile::remove(RecordPath());
}

std::unique_ptr<CFusemarkDlg> TestWindowJobs::MakeWindow(bool settings)
{
    auto window = std::make_unique<CFusemarkDlg>();
    window->SetSessionLogFolder(m_logs->path());
    if (settings)
        window->KeepSettings(std::make_unique<QSettings>(ConfPath(), QSettings::IniFormat));
    window->OnSetComport(m_device->PortName(), LineSettings());
    return window;
}

QString TestWindowJobs::SaveJobFromWindow(const QString &passphrase)
{
    CFusemarkDlg &window = *m_window;
    AddTickedRow(*window.ItemList(), "7:0", "0x5A", "BYTE0", true);
    AddTickedRow(*window.ItemList(), "15:8", "0x11", "BYTE1", false);
    AddTickedRow(*window.ItemList(), "463:416", "", "ETH1_MAC_ADDR", true);
    AddTickedRow(*window.ItemList(), "383:352", "0x0", "SERIAL_NUMBER", true);
    ModalDriver<CPerUnitDlg> dialog([](CPerUnitDlg *shown) {
        qobject_cast<QRadioButton *>(shown->Control(QStringLiteral("counter")))->click();
        qobject_cast<QLineEdit *>(shown->Control(QStringLiteral("start")))->setText(QStringLiteral("300"));
        qobject_cast<QLineEdit *>(shown->Control(QStringLiteral("end")))->setText(QStringLiteral("399"));
        QTest::mouseClick(qobject_cast<QPushButton *>(shown->Control(QStringLiteral("ok"))), Qt::LeftButton);
    });
    window.OpenPerUnitDialog(3);
    qobject_cast<QLineEdit *>(window.Control(kIdMacStartEdit))->setText(QStringLiteral("02 : 00 : 00 : 00 : 20 : 00"));
    qobject_cast<QLineEdit *>(window.Control(kIdMacEndEdit))->setText(QStringLiteral("02 : 00 : 00 : 00 : 20 : ff"));
    qobject_cast<QComboBox *>(window.Control(kIdAutoCombo))->setCurrentIndex(1);

    const QString path = m_data->filePath(QStringLiteral("line-b.fmjob"));
    SetSaveFileHandler([path](const OpenFileRequest &) { return path; });
    m_passwords = passphrase.isEmpty() ? QStringList{QString()} : QStringList{passphrase, passphrase};
    window.OnMenuCommand(kCmdSaveJob);
    return path;
}

bool TestWindowJobs::OpenThroughMenu(CFusemarkDlg &window, const QString &path)
{
    SetOpenFileHandler([path](const OpenFileRequest &) { return path; });
    const int shown = int(m_shown.size());
    window.OnMenuCommand(kCmdOpenJob);
    return m_shown.size() == shown;
}

// A job saved from the window and opened in another gives that window the
// same table, ticks, range, per-unit sources and checksum; the title, the
// panel and every plan name the job.
void TestWindowJobs::savedJobOpensAsItWasSaved()
{
    const QString path = SaveJobFromWindow(kPassphrase);
    QVERIFY2(m_shown.isEmpty(), qPrintable(m_shown.value(0).text));
    const QString sha = QJsonDocument::fromJson(ReadFile(path)).object().value(QStringLiteral("sha256")).toString();
    QCOMPARE(sha.size(), 64);
    const QString label = QStringLiteral("line-b ") + sha.left(8);
    QCOMPARE(m_window->JobLabel(), label);
    const JobSetup saved = m_window->CurrentJob();

    auto other = MakeWindow(false);
    QVERIFY(OpenThroughMenu(*other, path));
    QCOMPARE(other->JobLabel(), label);
    QCOMPARE(other->windowTitle(), QStringLiteral("Fusemark - ") + label);
    const JobSetup opened = other->CurrentJob();
    QCOMPARE(TableTexts(*other->ItemList()).mid(0, 2), TableTexts(saved.rows).mid(0, 2));
    QCOMPARE(TableTexts(*other->ItemList()).mid(3), TableTexts(saved.rows).mid(3));
    QCOMPARE(opened.macStart, QStringLiteral("02 : 00 : 00 : 00 : 20 : 00"));
    QCOMPARE(opened.macEnd, QStringLiteral("02 : 00 : 00 : 00 : 20 : ff"));
    QCOMPARE(other->PerUnitSources().size(), 1);
    QCOMPARE(other->PerUnitSources().at(0).Describe(), QStringLiteral("SERIAL_NUMBER: counter 300 to 399"));
    QString error;
    JobSetup reread;
    QVERIFY2(LoadJob(path, reread, error), qPrintable(error));
    QCOMPARE(reread.sha256, sha);
    QCOMPARE(reread.passphraseIterations, kPassphraseIterations);
    QCOMPARE(QByteArray::fromHex(reread.passphraseSalt.toLatin1()).size(), 16);
    QCOMPARE(other->Plan().job, label);
    other->OnMenuCommand(kCmdProductionPanel);
    QVERIFY(other->ProductionPanel()->RunByLabel()->text().contains(label));
    // A tick changed by hand is no longer the job: title and plans say so.
    other->ItemList()->setTicked(1, true);
    QTRY_COMPARE(other->windowTitle(), QStringLiteral("Fusemark"));
    QCOMPARE(other->Plan().job, QString());
}

// A job edited by hand is refused in a box naming both checksums, and the
// window keeps its table.
void TestWindowJobs::jobEditedByHandIsRefused()
{
    const QString path = SaveJobFromWindow(QString());
    const QByteArray text = ReadFile(path);
    const QString sha = QJsonDocument::fromJson(text).object().value(QStringLiteral("sha256")).toString();
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(text).replace("\"300\"", "\"1\""));
    }
    auto other = MakeWindow(false);
    AddTickedRow(*other->ItemList(), "7:0", "0x01", "KEPT", true);
    QVERIFY(!OpenThroughMenu(*other, path));
    const QString refusal = m_shown.constLast().text;
    QVERIFY2(refusal.contains(QStringLiteral("was changed after it was saved")) && refusal.contains(sha), qPrintable(refusal));
    QCOMPARE(refusal.count(QRegularExpression(QStringLiteral("[0-9a-f]{64}"))), 2);
    QCOMPARE(TableTexts(*other->ItemList()), QStringList{"7:0|0x01|KEPT||1"});
    QCOMPARE(other->windowTitle(), QStringLiteral("Fusemark"));
}

// Operator mode: the panel alone runs the job, nothing reaches the table or
// the range, every log line and the history carry the operator and the
// job; the passphrase is nowhere but in the engineer's head.
void TestWindowJobs::operatorModeRunsTheJob()
{
    const QString path = SaveJobFromWindow(kPassphrase);
    m_window.reset();
    m_window = MakeWindow(true);
    QString error;
    QVERIFY2(m_window->OpenJob(path, error), qPrintable(error));
    const QString label = m_window->JobLabel();
    QVERIFY(!label.isEmpty());
    // A scanner's Enter twice: the empty second answer asks again.
    QStringList codes{QStringLiteral("  OP-17 "), QString()};
    QStringList asked;
    SetCodeHandler([&](const CodeRequest &request, QString &code) {
        asked << request.refused;
        code = codes.takeLast();
        return true;
    });
    QVERIFY2(m_window->EnterOperatorMode(error), qPrintable(error));
    QCOMPARE(asked.size(), 2);
    QVERIFY(asked.at(1).contains(QStringLiteral("operator ID is needed")));
    QCOMPARE(m_window->OperatorId(), QStringLiteral("OP-17"));

    CProductionPanel *panel = m_window->ProductionPanel();
    QVERIFY(panel && QTest::qWaitForWindowExposed(panel));
    QVERIFY(panel->isFullScreen());
    QVERIFY(!m_window->isVisible());
    QVERIFY(!m_window->MenuBar()->isEnabled());
    QVERIFY(!m_window->Client()->isEnabled());
    QVERIFY(panel->LeaveButton()->isVisible());
    QVERIFY(panel->RunByLabel()->text().contains(label) && panel->RunByLabel()->text().contains(QStringLiteral("OP-17")));
    // No command of the window's reaches the setup.
    const QStringList table = TableTexts(*m_window->ItemList());
    int chooserAsked = 0;
    SetOpenFileHandler([&](const OpenFileRequest &) { ++chooserAsked; return path; });
    SetSaveFileHandler([&](const OpenFileRequest &) { ++chooserAsked; return path; });
    for (int command : {kCmdOpenFile, kCmdLoadPublicKey, kCmdOpenJob, kCmdSaveJob, kCmdComPort, kCmdMacLedger, kCmdExit})
        m_window->OnMenuCommand(command);
    QCOMPARE(chooserAsked, 0);
    QCOMPARE(TableTexts(*m_window->ItemList()).mid(0, 2), table.mid(0, 2));
    QCOMPARE(m_window->CurrentJob().macStart, QStringLiteral("02 : 00 : 00 : 00 : 20 : 00"));
    QVERIFY(m_window->InOperatorMode());
    QCOMPARE(m_window->Plan().operatorId, QStringLiteral("OP-17"));

    // Two units on the line, one press each.
    for (int unit = 1; unit <= 2; ++unit) {
        QTest::mouseClick(panel->ProgramButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!panel->Busy() && panel->Passed() == unit, 2 * kLinkTimeoutMs);
    }
    // The documentation's picture: the panel as the operator sees it, two
    // units into the shift.
    const QString pictures = qEnvironmentVariable("FUSEMARK_SCREENSHOT_DIR");
    if (!pictures.isEmpty())
        QVERIFY(panel->grab().save(QDir(pictures).filePath(QStringLiteral("operator-mode.png")), "PNG"));
    QVector<QJsonObject> lines;
    QVERIFY(LogLines(LogPath(), lines));
    QCOMPARE(lines.size(), 2);
    for (const QJsonObject &line : lines) {
        QCOMPARE(line.value(QStringLiteral("operator")).toString(), QStringLiteral("OP-17"));
        QCOMPARE(line.value(QStringLiteral("job")).toString(), label);
    }
    const CliResult history = RunCli({"ledger", "unit", "301", "--ledger", DefaultLedgerSpec().Display(), "--json"});
    QVERIFY2(history.exitCode == 0, qPrintable(history.Why()));
    const QJsonArray records = QJsonDocument::fromJson(history.out.join('\n').toUtf8()).object().value("units").toArray();
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.at(0).toObject().value(QStringLiteral("operator")).toString(), QStringLiteral("OP-17"));
    QCOMPARE(records.at(0).toObject().value(QStringLiteral("job")).toString(), label);

    // Closing the panel asks the passphrase; the right one shows the window.
    m_passwords = {kPassphrase};
    panel->close();
    QTRY_VERIFY(!m_window->InOperatorMode());
    QVERIFY(m_window->isVisible());
    QVERIFY(m_window->MenuBar()->isEnabled());
    m_window->done(0);
    m_window.reset();
    for (const QString &file : {path, ConfPath(), LogPath()}) {
        const QByteArray bytes = ReadFile(file);
        QVERIFY2(!bytes.isEmpty(), qPrintable(file));
        QVERIFY2(!bytes.contains(kPassphrase.toUtf8()), qPrintable(file));
    }
}

// Operator mode is refused, and the window left as it was, for a job
// without the engineer's passphrase, without a job, and without an ID.
void TestWindowJobs::operatorModeRefused_data()
{
    QTest::addColumn<QString>("passphrase");
    QTest::addColumn<bool>("open");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QString>("named");
    QTest::newRow("job without a passphrase") << QString() << true << true << "has no engineer's passphrase";
    QTest::newRow("no job") << kPassphrase << false << true << "Operator mode runs a job";
    QTest::newRow("ID prompt cancelled") << kPassphrase << true << false << "No operator ID was given";
}
void TestWindowJobs::operatorModeRefused()
{
    QFETCH(QString, passphrase);
    QFETCH(bool, open);
    QFETCH(bool, answer);
    QFETCH(QString, named);
    const QString path = SaveJobFromWindow(passphrase);
    auto other = MakeWindow(false);
    QString error;
    if (open)
        QVERIFY2(other->OpenJob(path, error), qPrintable(error));
    SetCodeHandler([answer](const CodeRequest &, QString &code) {
        code = QStringLiteral("OP-1");
        return answer;
    });
    QVERIFY(!other->EnterOperatorMode(error));
    QVERIFY2(error.contains(named), qPrintable(error));
    QVERIFY(!other->InOperatorMode());
    QVERIFY(other->MenuBar()->isEnabled());
}

// What never leaves operator mode: a wrong passphrase (refused, said), an
// empty one (a scanner's Enter), a prompt cancelled, Enter and Escape on the
// panel; after three wrong ones even the right one waits 30 s, unasked.
void TestWindowJobs::passphraseGuardsTheWayOut_data()
{
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<int>("asks");
    QTest::addColumn<QString>("said");
    QTest::newRow("wrong") << QStringList{"tulip"} << 1 << "Wrong passphrase";
    QTest::newRow("empty, twice") << QStringList{"", ""} << 2 << "";
    QTest::newRow("cancelled") << QStringList{} << 1 << "";
    QTest::newRow("three wrong, then the right one") << QStringList{"a", "b", "c", kPassphrase} << 3
                                                     << "3 wrong passphrases: wait 30 s before the next try.";
}
void TestWindowJobs::passphraseGuardsTheWayOut()
{
    QFETCH(QStringList, answers);
    QFETCH(int, asks);
    QFETCH(QString, said);
    const QString path = SaveJobFromWindow(kPassphrase);
    QString error;
    SetCodeHandler([](const CodeRequest &, QString &code) {
        code = QStringLiteral("OP-2");
        return true;
    });
    QVERIFY2(m_window->EnterOperatorMode(error), qPrintable(error));
    CProductionPanel *panel = m_window->ProductionPanel();
    QVERIFY(QTest::qWaitForWindowExposed(panel));
    m_shown.clear();
    m_passwordAsks = 0;
    m_passwords = answers;
    for (int i = 0; i < std::max(1, int(answers.size())); ++i)
        QTest::mouseClick(panel->LeaveButton(), Qt::LeftButton);
    QTest::keyClick(panel, Qt::Key_Escape);
    QVERIFY(m_window->InOperatorMode());
    QVERIFY(panel->isVisible() && panel->isFullScreen());
    QVERIFY(!m_window->isVisible());
    QCOMPARE(m_passwordAsks, asks);
    if (said.isEmpty())
        QVERIFY(m_shown.isEmpty());
    else
        QVERIFY2(!m_shown.isEmpty() && m_shown.constLast().text.contains(said), qPrintable(m_shown.value(0).text));
    QVERIFY(!ReadFile(path).contains(kPassphrase.toUtf8()));
}

// The panel's shift figures are the job's units logged since the shift
// began: a window started again shows them at once, on the shift line and on
// the tile; "New shift", asked once, starts them again. The panel shows the
// counter's values left, sounds a verdict only once the operator turned the
// sound on, and its Report writes today's report and opens it.
void TestWindowJobs::shiftFiguresSurviveARestart()
{
    const QString path = SaveJobFromWindow(kPassphrase);
    const auto openPanel = [&]() -> CProductionPanel * {
        m_window = MakeWindow(true);
        QString error;
        if (!m_window->OpenJob(path, error))
            return nullptr;
        m_window->OnMenuCommand(kCmdProductionPanel);
        CProductionPanel *panel = m_window->ProductionPanel();
        return panel && QTest::qWaitForWindowExposed(panel) ? panel : nullptr;
    };
    m_window.reset();
    CProductionPanel *panel = openPanel();
    QVERIFY(panel);
    QVERIFY2(panel->ShiftText().contains(QStringLiteral(": 0 units")), qPrintable(panel->ShiftText()));
    QVERIFY(!panel->SoundBox()->isChecked());
    QStringList sounded;
    connect(panel, &CProductionPanel::VerdictSounded, this, [&](const QString &verdict) { sounded << verdict; });
    for (int unit = 1; unit <= 3; ++unit) {
        if (unit == 3)
            panel->SoundBox()->setChecked(true);
        QTest::mouseClick(panel->ProgramButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!panel->Busy() && panel->Passed() == unit, 2 * kLinkTimeoutMs);
    }
    QCOMPARE(sounded, QStringList{QStringLiteral("PASS")});
    QVERIFY2(panel->ShiftText().contains(QStringLiteral(": 3 units   Pass 3   Fail 0   Uncertain 0   Yield 100.0%")),
             qPrintable(panel->ShiftText()));
    // The counter runs 300 to 399: three taken.
    QTRY_COMPARE(panel->ValuesLeftText(), QStringLiteral("SERIAL_NUMBER: 97 left"));

    // Today's report, opened by the desktop's handler.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "OpenFileUrl");
    const QString report = panel->WriteReport();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QVERIFY(!report.isEmpty());
    QCOMPARE(m_opened, QList<QUrl>{QUrl::fromLocalFile(report)});
    QVERIFY(report.startsWith(m_data->path()));
    const QByteArray page = ReadFile(report);
    QVERIFY(page.startsWith("<!DOCTYPE html>"));
    QVERIFY(page.contains(m_window->JobLabel().toHtmlEscaped().toUtf8()));

    // The program started again: the same shift, the sound as it was left.
    m_window->done(0);
    m_window.reset();
    panel = openPanel();
    QVERIFY(panel);
    QVERIFY(panel->SoundBox()->isChecked());
    QVERIFY2(panel->ShiftText().contains(QStringLiteral(": 3 units   Pass 3")), qPrintable(panel->ShiftText()));
    QCOMPARE(panel->TotalsText(), QStringLiteral("Pass 3   Fail 0   Uncertain 0"));

    // A new shift: asked once, Cancel keeps the figures.
    QMessageBox::StandardButton answer = QMessageBox::Cancel;
    int asked = 0;
    SetMessageHandler([&](const MessageRequest &request) {
        const bool shift = request.text.startsWith(QStringLiteral("Start a new shift?"));
        asked += shift;
        return shift ? answer : QMessageBox::Ok;
    });
    QTest::mouseClick(panel->NewShiftButton(), Qt::LeftButton);
    QCOMPARE(asked, 1);
    QVERIFY(panel->ShiftText().contains(QStringLiteral(": 3 units")));
    answer = QMessageBox::Ok;
    QTest::mouseClick(panel->NewShiftButton(), Qt::LeftButton);
    QCOMPARE(asked, 2);
    QVERIFY2(panel->ShiftText().contains(QStringLiteral(": 0 units   Pass 0")), qPrintable(panel->ShiftText()));
    QCOMPARE(panel->TotalsText(), QStringLiteral("Pass 0   Fail 0   Uncertain 0"));
    // Units go on being numbered by the day.
    QCOMPARE(panel->UnitText(), QStringLiteral("3"));
    QTest::mouseClick(panel->ProgramButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!panel->Busy() && panel->Passed() == 1, 2 * kLinkTimeoutMs);
    QCOMPARE(panel->UnitText(), QStringLiteral("4"));
    QVERIFY2(panel->ShiftText().contains(QStringLiteral(": 1 units   Pass 1")), qPrintable(panel->ShiftText()));
    // And so does the shift, after one more start.
    m_window->done(0);
    m_window.reset();
    panel = openPanel();
    QVERIFY(panel);
    QVERIFY2(panel->ShiftText().contains(QStringLiteral(": 1 units   Pass 1")), qPrintable(panel->ShiftText()));
}

QTEST_MAIN(TestWindowJobs)
#include "tst_windowjobs.moc"
