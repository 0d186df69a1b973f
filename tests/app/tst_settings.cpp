// What the window keeps between starts: choices made through its real
// controls and dialogs, the window made again over the same settings file,
// and every choice back; a workbook that is gone or changed since.

#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "app/CFusemarkDlg.h"
#include "app/CLedgerDlg.h"
#include "items/ItemRows.h"
#include "items/ui/CItemTable.h"
#include "mac/MacAddress.h"
#include "link/ui/CComportDlg.h"
#include "output/CColorListBox.h"
#include "output/COutputDlg.h"
#include "panel/CProductionPanel.h"
#include "sim/VirtualDevice.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/ItemTableTestSupport.h"
#include "tests/support/LedgerUriTestSupport.h"
#include "tests/support/PaneTestSupport.h"
#include "widgets/Prompts.h"
#include "widgets/ResourceIds.h"

namespace {

const QString kExampleMap = QStringLiteral(FUSEMARK_SOURCE_DIR "/examples/otp-map.xlsx");
const QString kOtherMap = QStringLiteral(FUSEMARK_SOURCE_DIR "/tests/fixtures/workbooks/normal.xlsx");
const QByteArray kKeyLine = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1eFF";
const QString kKeyText = QStringLiteral("0xFF1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100");

QString Ticks(const ItemRows &rows)
{
    QString ticks;
    for (int row = 0; row < rows.rowCount(); ++row)
        ticks += rows.isTicked(row) ? u'1' : u'0';
    return ticks;
}

QList<int> ColumnWidths(const QTableWidget &table)
{
    QList<int> widths;
    for (int column = 0; column < table.columnCount(); ++column)
        widths << table.columnWidth(column);
    return widths;
}

} // namespace

class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void choicesComeBack();
    void workbookSinceThen_data();
    void workbookSinceThen();
    void ledgerSecretsStayOut_data();
    void ledgerSecretsStayOut();
    void badStoredRange_data();
    void badStoredRange();
    void panelPlaceKeptOnScreen_data();
    void panelPlaceKeptOnScreen();
    void savedLedgerAsksItsPasswordOnce();
    void ledgerDialogMasksThePassword_data();
    void ledgerDialogMasksThePassword();

private:
    // A window over the settings file, as the program makes it at start.
    std::unique_ptr<CFusemarkDlg> MakeWindow();
    QString Copy(const QString &from, const QString &name);
    void Choose(int command, const QString &file);
    QStringList PaneLines() const { return WindowPaneLines(*m_window); }
    QByteArray SettingsFile() const;

    QTemporaryDir m_dir;
    std::unique_ptr<VirtualDevice> m_device;
    std::unique_ptr<CFusemarkDlg> m_window;
    QStringList m_shown;
};

void TestSettings::init()
{
    QVERIFY(m_dir.isValid());
    QFile::remove(m_dir.filePath(QStringLiteral("fusemark.conf")));
    m_device = std::make_unique<VirtualDevice>();
    QString error;
    QVERIFY2(m_device->Start(&error), qPrintable(error));
    AddKnownPort(m_device->PortName());
    m_shown.clear();
    SetMessageHandler([this](const MessageRequest &request) {
        m_shown << request.text;
        return QMessageBox::Ok;
    });
}

void TestSettings::cleanup()
{
    m_window.reset();
    RemoveKnownPort(m_device->PortName());
    m_device.reset();
    SetMessageHandler(nullptr);
    SetOpenFileHandler(nullptr);
}

std::unique_ptr<CFusemarkDlg> TestSettings::MakeWindow()
{
    auto window = std::make_unique<CFusemarkDlg>();
    window->KeepSettings(
        std::make_unique<QSettings>(m_dir.filePath(QStringLiteral("fusemark.conf")), QSettings::IniFormat));
    return window;
}

QString TestSettings::Copy(const QString &from, const QString &name)
{
    const QString to = m_dir.filePath(name);
    QFile::remove(to);
    return QFile::copy(from, to) ? to : QString();
}

// A File menu command with its file chooser answered.
void TestSettings::Choose(int command, const QString &file)
{
    SetOpenFileHandler([file](const OpenFileRequest &) { return file; });
    m_window->OnMenuCommand(command);
    SetOpenFileHandler(nullptr);
}

void TestSettings::choicesComeBack()
{
    const QString workbook = Copy(kExampleMap, QStringLiteral("map.xlsx"));
    const QString keyFile = m_dir.filePath(QStringLiteral("key.hex"));
    {
        QFile key(keyFile);
        QVERIFY(key.open(QIODevice::WriteOnly));
        key.write(kKeyLine + "\n");
    }

    m_window = MakeWindow();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    {
        ModalDriver<CComportDlg> driver([this](CComportDlg *dialog) {
            dialog->PortList()->setCurrentIndex(dialog->PortList()->findData(m_device->PortName()));
            dialog->BaudList()->setCurrentIndex(dialog->BaudList()->findText(QStringLiteral("921600")));
            dialog->accept();
        });
        m_window->OnMenuCommand(kCmdComPort);
        QCOMPARE(driver.runs(), 1);
    }
    Choose(kCmdOpenFile, workbook);
    CItemTable &table = *m_window->ItemList();
    QCOMPARE(table.rowCount(), 13);
    for (int row : {1, 5, 10, 11})
        table.setTicked(row, true);
    Choose(kCmdLoadPublicKey, keyFile);
    QCOMPARE(table.text(0, kColWrite), kKeyText);
    qobject_cast<QLineEdit *>(m_window->Control(kIdMacStartEdit))->setText(QStringLiteral("02 : 00 : 00 : 00 : 01 : 00"));
    qobject_cast<QLineEdit *>(m_window->Control(kIdMacEndEdit))->setText(QStringLiteral("02 : 00 : 00 : 00 : 01 : ff"));
    qobject_cast<QComboBox *>(m_window->Control(kIdAutoCombo))->setCurrentIndex(1);
    table.horizontalHeader()->resizeSection(kColMeaning, 183);
    // The port --simulate hands the window is its own, not the operator's choice.
    m_window->OnSetComport(QStringLiteral("/dev/pts/99"), LineSettings());
    m_window->resize(1111, 666);
    QTRY_COMPARE(m_window->size(), QSize(1111, 666));
    m_window->OnMenuCommand(kCmdProductionPanel);
    QVERIFY(m_window->ProductionPanel()->SetMorePorts(QStringLiteral("/dev/ttyUSB7 /dev/ttyUSB8")));
    QCOMPARE(m_shown, (QStringList{"Excel数据成功导入系统!"}));
    // The wider window gave Meaning more than the operator's 183 pixels.
    const QList<int> widths = ColumnWidths(table);
    QVERIFY(widths[kColMeaning] > 183);
    m_window->done(0);
    m_window.reset();

    m_shown.clear();
    m_window = MakeWindow();
    QString port;
    LineSettings line;
    m_window->OnGetComport(port, line);
    QCOMPARE(port, m_device->PortName());
    QCOMPARE(line.baudRate, 921600u);
    CItemTable &again = *m_window->ItemList();
    QCOMPARE(again.rowCount(), 13);
    QCOMPARE(Ticks(again), QStringLiteral("0100010000110"));
    QCOMPARE(again.text(0, kColWrite), kKeyText);
    QCOMPARE(qobject_cast<QLineEdit *>(m_window->Control(kIdMacStartEdit))->displayText(),
             QStringLiteral("02 : 00 : 00 : 00 : 01 : 00"));
    QCOMPARE(qobject_cast<QLineEdit *>(m_window->Control(kIdMacEndEdit))->displayText(),
             QStringLiteral("02 : 00 : 00 : 00 : 01 : ff"));
    QCOMPARE(ColumnWidths(again), widths);
    m_window->show();
    QTRY_COMPARE(m_window->size(), QSize(1111, 666));
    QCOMPARE(ColumnWidths(again), widths);
    m_window->OnMenuCommand(kCmdProductionPanel);
    QCOMPARE(m_window->ProductionPanel()->Ports(),
             (QStringList{m_device->PortName(), "/dev/ttyUSB7", "/dev/ttyUSB8"}));
    // Nothing asked, nothing said: the key itself is in no setting.
    QVERIFY2(m_shown.isEmpty(), qPrintable(m_shown.join(u'|')));
    QFile conf(m_dir.filePath(QStringLiteral("fusemark.conf")));
    QVERIFY(conf.open(QIODevice::ReadOnly));
    const QByteArray kept = conf.readAll();
    QVERIFY(kept.contains("key.hex"));
    QVERIFY(!kept.contains(kKeyLine.left(16)) && !kept.contains(kKeyText.mid(2, 16).toLatin1()));
}

void TestSettings::workbookSinceThen_data()
{
    QTest::addColumn<QString>("replacement"); // empty: the workbook is gone
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("ticks");

    QTest::newRow("gone") << QString() << 0 << QString();
    // Same name at the same place keeps its tick; a row that now holds
    // another item, or no longer exists, is not ticked.
    QTest::newRow("replaced by another map") << kOtherMap << 6 << "010000";
    QTest::newRow("unchanged") << kExampleMap << 13 << "0100010000110";
}

void TestSettings::workbookSinceThen()
{
    QFETCH(QString, replacement);
    QFETCH(int, rows);
    QFETCH(QString, ticks);

    const QString workbook = Copy(kExampleMap, QStringLiteral("map.xlsx"));
    m_window = MakeWindow();
    Choose(kCmdOpenFile, workbook);
    for (int row : {1, 5, 10, 11})
        m_window->ItemList()->setTicked(row, true);
    m_window->done(0);
    m_window.reset();

    QVERIFY(QFile::remove(workbook));
    if (!replacement.isEmpty())
        QVERIFY(!Copy(replacement, QStringLiteral("map.xlsx")).isEmpty());
    m_shown.clear();
    m_window = MakeWindow();
    QCOMPARE(m_window->ItemList()->rowCount(), rows);
    QCOMPARE(Ticks(*m_window->ItemList()), ticks);
    QVERIFY2(m_shown.isEmpty(), qPrintable(m_shown.join(u'|')));
    QCoreApplication::processEvents();
    QVERIFY2(PaneLines().isEmpty(), qPrintable(PaneLines().join(u'|')));
}

QByteArray TestSettings::SettingsFile() const
{
    QFile conf(m_dir.filePath(QStringLiteral("fusemark.conf")));
    return conf.open(QIODevice::ReadOnly) ? conf.readAll() : QByteArray();
}

// A ledger URI typed into Setting > MAC Ledger, or found in the settings
// file (written by hand, or by an earlier version): no part of its password
// reaches the pane, a box or the settings file, and one that does not parse
// is not kept.
void TestSettings::ledgerSecretsStayOut_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<bool>("parses");
    QTest::addColumn<bool>("stored");
    for (const HostileLedgerUri &uri : HostileLedgerUris()) {
        QTest::addRow("typed, %s", uri.name) << uri.text << uri.secret << uri.parses << false;
        QTest::addRow("stored, %s", uri.name) << uri.text << uri.secret << uri.parses << true;
    }
}

void TestSettings::ledgerSecretsStayOut()
{
    QFETCH(QString, text);
    QFETCH(QString, secret);
    QFETCH(bool, parses);
    QFETCH(bool, stored);

    if (stored) {
        QSettings settings(m_dir.filePath(QStringLiteral("fusemark.conf")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("ledger/spec"), text);
    }
    m_window = MakeWindow();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    const QString before = m_window->LedgerInUse().Display();
    if (!stored) {
        int runs = 0;
        ModalDriver<CLedgerDlg> driver([&](CLedgerDlg *dialog) {
            ++runs;
            dialog->Edit()->setText(text);
            dialog->accept();
            // Refused: the dialog stays open with the text for mending.
            if (dialog->isVisible())
                dialog->reject();
        });
        m_window->OnMenuCommand(kCmdMacLedger);
        QCOMPARE(runs, 1);
    }
    if (parses) {
        QVERIFY(m_window->LedgerInUse().Display().startsWith(QLatin1String("postgresql://line@")));
        QCOMPARE(m_window->LedgerInUse().password, secret);
        QCOMPARE(QSettings(m_dir.filePath(QStringLiteral("fusemark.conf")), QSettings::IniFormat)
                     .value(QStringLiteral("ledger/spec"))
                     .toString(),
                 m_window->LedgerInUse().Display());
        if (!stored)
            QTRY_VERIFY_WITH_TIMEOUT(PaneLines().join(u'|').contains(QLatin1String("cannot connect")), 10000);
    } else {
        QCOMPARE(m_window->LedgerInUse().Display(), before);
        QVERIFY(!SettingsFile().contains("ledger"));
        const QString told = stored ? PaneLines().join(u'|') : m_shown.join(u'|');
        QVERIFY2(told.contains(QLatin1String(stored ? "MAC ledger kept in the settings is dropped" : "ledger")),
                 qPrintable(told));
    }
    QVERIFY(PaneCaughtUp(*m_window));
    for (const QString &seen : {PaneLines().join(u'\n'), m_shown.join(u'\n'), QString::fromUtf8(SettingsFile())})
        QVERIFY2(ShownPartOf(seen, secret).isEmpty(), qPrintable(seen));
}

// A stored range that would be refused comes back as a line in the pane,
// never as a box before the window is up, and is not kept.
void TestSettings::badStoredRange_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("reason");
    QTest::newRow("end below start") << "02:00:00:00:01:00" << "02:00:00:00:00:ff" << "Error!!Mac Address Start < End!";
    QTest::newRow("garbage") << "zz:not a mac" << "02:00:00:00:00:ff" << "Please Input Start Address and  End Address!";
    QTest::newRow("multicast") << "03:00:00:00:00:00" << "03:00:00:00:00:ff" << "multicast";
}

void TestSettings::badStoredRange()
{
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(QString, reason);
    {
        QSettings settings(m_dir.filePath(QStringLiteral("fusemark.conf")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("mac/start"), start);
        settings.setValue(QStringLiteral("mac/end"), end);
        settings.setValue(QStringLiteral("mac/auto"), true);
    }
    m_window = MakeWindow();
    QVERIFY2(m_shown.isEmpty(), qPrintable(m_shown.join(u'|')));
    QVERIFY(PaneCaughtUp(*m_window));
    const QString pane = PaneLines().join(u'|');
    QVERIFY2(pane.contains(QLatin1String("The MAC range kept in the settings")) && pane.contains(reason),
             qPrintable(pane));
    QCOMPARE(qobject_cast<QComboBox *>(m_window->Control(kIdAutoCombo))->currentIndex(), 0);
    QVERIFY(MacFromEditText(qobject_cast<QLineEdit *>(m_window->Control(kIdMacStartEdit))->displayText()) == 0);
    QSettings kept(m_dir.filePath(QStringLiteral("fusemark.conf")), QSettings::IniFormat);
    QVERIFY(!kept.contains(QStringLiteral("mac/start")) && !kept.contains(QStringLiteral("mac/auto")));

    // The next start says nothing more.
    m_window.reset();
    m_window = MakeWindow();
    QVERIFY(PaneCaughtUp(*m_window));
    QVERIFY2(!PaneLines().join(u'|').contains(QLatin1String("MAC range")), qPrintable(PaneLines().join(u'|')));
    QVERIFY(m_shown.isEmpty());
}

void TestSettings::panelPlaceKeptOnScreen_data()
{
    QTest::addColumn<QPoint>("movedBy"); // from the screen's top left corner
    QTest::addColumn<bool>("keptThere");
    QTest::newRow("on the screen") << QPoint(40, 30) << true;
    // Left there on a screen that is gone, or on a larger one.
    QTest::newRow("off to the right and below") << QPoint(5000, 4000) << false;
    QTest::newRow("off to the left and above") << QPoint(-3000, -2000) << false;
}

// The production panel opens where it was closed, the next start too, and
// always wholly on the screen.
void TestSettings::panelPlaceKeptOnScreen()
{
    QFETCH(QPoint, movedBy);
    QFETCH(bool, keptThere);
    m_window = MakeWindow();
    m_window->OnMenuCommand(kCmdProductionPanel);
    CProductionPanel *panel = m_window->ProductionPanel();
    QVERIFY(QTest::qWaitForWindowExposed(panel));
    const QRect screen = panel->screen()->availableGeometry();
    panel->resize(panel->width() - 20, panel->height() - 10);
    panel->move(screen.topLeft() + movedBy);
    QTRY_COMPARE(panel->pos(), screen.topLeft() + movedBy);
    const QSize size = panel->size(); // as far as the panel's smallest size allows
    panel->close();
    m_window->done(0);
    m_window.reset();

    m_window = MakeWindow();
    m_window->OnMenuCommand(kCmdProductionPanel);
    panel = m_window->ProductionPanel();
    QVERIFY(QTest::qWaitForWindowExposed(panel));
    QTRY_VERIFY2(screen.contains(panel->frameGeometry()), qPrintable(QStringLiteral("at %1,%2")
                                                                      .arg(panel->frameGeometry().x())
                                                                      .arg(panel->frameGeometry().y())));
    QCOMPARE(panel->size(), size);
    if (keptThere)
        QCOMPARE(panel->pos(), screen.topLeft() + movedBy);
}

// A start with a kept PostgreSQL ledger whose server wants a password that
// the station does not have: one prompt, in front, and no box over it or
// after it; the range then comes from that ledger.
void TestSettings::savedLedgerAsksItsPasswordOnce()
{
    if (PostgresServer::BinDir().isEmpty())
        QSKIP("PostgreSQL is not installed");
    PostgresServer server;
    QString error;
    QVERIFY2(server.StartWithoutStationPassword(QStringLiteral("line"), m_dir.path(), error), qPrintable(error));
    const QString uri = server.Uri(QStringLiteral("line"), QString());
    {
        QSettings kept(m_dir.filePath(QStringLiteral("fusemark.conf")), QSettings::IniFormat);
        kept.setValue(QStringLiteral("ledger/spec"), uri);
        kept.setValue(QStringLiteral("mac/auto"), true);
        kept.setValue(QStringLiteral("mac/start"), QStringLiteral("02 : 00 : 00 : 00 : 00 : 10"));
        kept.setValue(QStringLiteral("mac/end"), QStringLiteral("02 : 00 : 00 : 00 : 00 : 1f"));
    }
    int asked = 0;
    QStringList shownWhileAsking;
    SetPasswordHandler([&](const PasswordRequest &, QString &password) {
        ++asked;
        // Whatever box the start puts up meanwhile would cover the prompt.
        QTest::qWait(300);
        shownWhileAsking = m_shown;
        password = QString::fromLatin1(PostgresServer::kPassword);
        return true;
    });
    m_window = MakeWindow();
    m_window->show();
    QTRY_VERIFY_WITH_TIMEOUT(PaneLines().contains(QStringLiteral("MAC ledger %1 (new)").arg(uri)), 15000);
    QTest::qWait(300);
    SetPasswordHandler(nullptr);
    QCOMPARE(asked, 1);
    QVERIFY2(shownWhileAsking.isEmpty(), qPrintable(shownWhileAsking.join(u'|')));
    QVERIFY2(m_shown.isEmpty(), qPrintable(m_shown.join(u'|')));
}

void TestSettings::ledgerDialogMasksThePassword_data()
{
    QTest::addColumn<bool>("typed"); // else pasted
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("shown"); // what the URI field ends with
    const QString uri = QStringLiteral("postgresql://line@db.example/macs");
    for (const bool typed : {true, false}) {
        const char *how = typed ? "typed" : "pasted";
        QTest::addRow("%s", how) << typed << "postgresql://line:s3cret@db.example/macs" << "s3cret" << uri;
        // Typed, the rest stays as typed; pasted, it is the URI as the parser rebuilds it.
        QTest::addRow("%s, short scheme", how) << typed << "postgres://line:s3cret@db.example/macs" << "s3cret"
                                               << (typed ? "postgres://line@db.example/macs" : uri);
        QTest::addRow("%s, a port after the host", how) << typed << "postgresql://line:Zq7Wkvq9@db.example:5433/macs"
                                                        << "Zq7Wkvq9" << "postgresql://line@db.example:5433/macs";
    }
    QTest::newRow("pasted, escaped @") << false << "postgresql://line:Zq7%40Mx4@db.example/macs" << "Zq7@Mx4" << uri;
    QTest::newRow("pasted, as a parameter") << false << "postgresql://line@db.example/macs?password=Zq7Wkvq9"
                                            << "Zq7Wkvq9" << uri;
}

// A password typed or pasted into the MAC Ledger dialog's URI never stands
// in it: it goes to the masked field beside it, whole, and the ledger
// chosen carries it; the URI field shows the rest.
void TestSettings::ledgerDialogMasksThePassword()
{
    QFETCH(bool, typed);
    QFETCH(QString, text);
    QFETCH(QString, secret);
    QFETCH(QString, shown);
    CLedgerDlg dialog{QString()};
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QLineEdit *edit = dialog.Edit();
    edit->setFocus();
    QStringList seen;
    connect(edit, &QLineEdit::textChanged, this, [&](const QString &now) { seen << now; });
    if (typed) {
        for (const QChar c : text)
            QTest::keyClick(edit, c.toLatin1());
    } else {
        QGuiApplication::clipboard()->setText(text);
        edit->paste();
    }
    QCOMPARE(dialog.PasswordEdit()->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog.PasswordEdit()->text(), secret);
    QCOMPARE(edit->text(), shown);
    // What the field showed on the way, at every key; a pasted text shows
    // for no moment at all.
    if (!typed)
        seen.removeAll(text);
    for (const QString &was : seen)
        QVERIFY2(ShownPartOf(was, secret).isEmpty(), qPrintable(was));
    dialog.accept();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.Spec().password, secret);
    QCOMPARE(dialog.Spec().Display(), QString(shown).replace(QLatin1String("postgres://"), QLatin1String("postgresql://")));
}

QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
