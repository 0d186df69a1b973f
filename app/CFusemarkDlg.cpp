#include "app/CFusemarkDlg.h"
#include "production/UnitLine.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStyleFactory>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <utility>

#include "app/AppIcon.h"
#include "app/CAboutDlg.h"
#include "image/PreBurnCheck.h"
#include "image/ReadBackDecoder.h"
#include "image/WriteImageBuilder.h"
#include "items/ItemRows.h"
#include "items/WriteCheck.h"
#include "items/ui/CItemTable.h"
#include "items/ui/PublicKeyCommand.h"
#include "items/ui/WorkbookImportCommand.h"
#include "ledger/LedgerService.h"
#include "ledger/UnitMacs.h"
#include "link/LinkWorker.h"
#include "threading/ThreadHandover.h"
#include "link/ui/CComportDlg.h"
#include "mac/MacAddress.h"
#include "mac/MacRecordFile.h"
#include "output/COutputDlg.h"
#include "panel/CProductionPanel.h"
#include "widgets/DialogUnits.h"
#include "widgets/Prompts.h"
#include "widgets/ResourceIds.h"

namespace {
const char *const kMacEditMask = "HH : HH : HH : HH : HH : HH;_";

// Shown over both address edits and the mode combo. Plain text: the line
// feeds break it into lines and no line is wrapped further, so the OTP
// byte lists (about 500 pixels in the usual font) stay whole.
const char *const kMacHelpText =
    "Definition : \nAA:BB:CC:DD:EE:FF \n\n"
    "MAC1 = AA:BB:CC:DD:EE:FF = OTP[57] OTP[56] OTP[55] OTP[54] OTP[53] OTP[52] \n"
    "MAC2 = AA:BB:CC:DD:EE:FF = OTP[63] OTP[62] OTP[61] OTP[60] OTP[59] OTP[58] \n\n"
    "AA:BB:CC = Organizationally Unique Identifier \n"
    "DD:EE:FF = NIC Specific \n\n"
    "AA[0] : 1'b0 = unicast, 1'b1 == multicast \n"
    "AA[1] : 1'b0 = globally unique, 1'b1 == locally administered \n";

// The help over the MAC group waits a full second before it shows, longer
// than Qt's usual tooltip delay; Qt asks the hovered widget's style for it.
class MacHelpStyle : public QProxyStyle
{
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == QStyle::SH_ToolTip_WakeUpDelay)
            return 1000;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};
} // namespace

CFusemarkDlg::CFusemarkDlg(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Fusemark"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint
                   | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(false);
    CreateControls();
    OnInitDialog();
}

CFusemarkDlg::~CFusemarkDlg()
{
    // The worker must be gone before anything it could call into is; the
    // ledger's last settles may still write to the pane.
    if (m_worker)
        m_worker->Shutdown();
    m_worker.reset();
    m_ledger.reset();
    m_pane.store(nullptr);
    if (m_panel)
        m_panel->Abandon();
    // The panel talks to this window as its station, so it goes while the
    // window is still whole, not with the widgets after it.
    if (m_panel)
        m_panel->removeEventFilter(this);
    delete m_panel;
    m_panel = nullptr;
}

QWidget *CFusemarkDlg::AddControl(QWidget *widget, int id, int x, int y, int width, int height)
{
    const DialogUnits du(font());
    widget->setGeometry(du.rect(x, y, width, height));
    ProportionalLayout::SetControlId(widget, id);
    m_controls.insert(id, widget);
    return widget;
}

// The controls of the window as the dialog resource lays them out, in its
// order, which is also their stacking and tab order.
void CFusemarkDlg::CreateControls()
{
    m_client = new QWidget(this);
    m_client->installEventFilter(this);
    const DialogUnits du(font());

    m_itemList = new CItemTable(m_client);
    AddControl(m_itemList, kIdItemList, 7, 7, 449, 198);

    AddControl(new QGroupBox(QStringLiteral("MAC Address"), m_client), kIdMacGroup, 460, 142, 114, 107);
    AddControl(new QLabel(QStringLiteral("Start Address"), m_client), kIdStartLabel, 473, 173, 71, 8);
    m_macStart = new QLineEdit(m_client);
    AddControl(m_macStart, kIdMacStartEdit, 470, 187, 90, 14);
    AddControl(new QLabel(QStringLiteral("End Address"), m_client), kIdEndLabel, 473, 210, 73, 8);
    m_macEnd = new QLineEdit(m_client);
    AddControl(m_macEnd, kIdMacEndEdit, 470, 225, 90, 14);

    const auto button = [this](const char *text, int id, int y) {
        auto *b = new QPushButton(QString::fromLatin1(text), m_client);
        // Enter ends the window; it must never press a button instead.
        b->setAutoDefault(false);
        b->setDefault(false);
        AddControl(b, id, 465, y, 77, 20);
        return b;
    };
    m_connect = button("Connect", kIdConnectButton, 16);
    m_stop = button("Stop Connect", kIdStopButton, 47);
    m_write = button("Write", kIdWriteButton, 78);
    m_read = button("Read", kIdReadButton, 109);
    connect(m_connect, &QPushButton::clicked, this, &CFusemarkDlg::OnBnClickedConnect);
    connect(m_stop, &QPushButton::clicked, this, &CFusemarkDlg::OnBnClickedStopConnect);
    connect(m_write, &QPushButton::clicked, this, &CFusemarkDlg::OnBnClickedWrite);
    connect(m_read, &QPushButton::clicked, this, &CFusemarkDlg::OnBnClickedRead);

    // The 30 units of the resource are the height with the list open.
    m_autoCombo = new QComboBox(m_client);
    AddControl(m_autoCombo, kIdAutoCombo, 471, 155, 87, 30);
    m_autoCombo->resize(m_autoCombo->width(), m_autoCombo->sizeHint().height());

    m_client->resize(du.x(593), du.y(290));
}

void CFusemarkDlg::CreateMenu()
{
    m_menuBar = new QMenuBar(this);
    const auto item = [this](QMenu *menu, const char *text, int command) {
        QAction *action = menu->addAction(QString::fromLatin1(text));
        action->setData(command);
        connect(action, &QAction::triggered, this, [this, command] { OnMenuCommand(command); });
    };
    QMenu *file = m_menuBar->addMenu(QStringLiteral("&File"));
    item(file, "Open file(.xls)", kCmdOpenFile);
    item(file, "Load Public Key(.hex)", kCmdLoadPublicKey);
    file->addSeparator();
    item(file, "Save Job...", kCmdSaveJob);
    item(file, "Open Job...", kCmdOpenJob);
    file->addSeparator();
    item(file, "exit", kCmdExit);
    QMenu *setting = m_menuBar->addMenu(QStringLiteral("&Setting"));
    item(setting, "COM Port", kCmdComPort);
    item(setting, "MAC Ledger", kCmdMacLedger);
    // One press per unit in a window of its own; this window stays as it is.
    QMenu *production = m_menuBar->addMenu(QStringLiteral("&Production"));
    item(production, "Production panel", kCmdProductionPanel);
    // Without a system menu to carry it, About lives in Help only.
    QMenu *help = m_menuBar->addMenu(QStringLiteral("&Help"));
    item(help, "About Fusemark ......", kCmdAbout);

    auto *frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    frame->setMenuBar(m_menuBar);
    frame->addWidget(m_client);
}

void CFusemarkDlg::OnInitDialog()
{
    setWindowIcon(FusemarkIcon());
    CreateMenu();

    // The item list brings its own columns; it reports edits back here.
    m_itemList->SetListener(this);
    m_itemList->SetPerUnitHandler([this](int row) { OpenPerUnitDialog(row); });

    auto *pane = new COutputDlg(m_client);
    pane->PlaceBelow(m_itemList->geometry());
    m_controls.insert(kIdOutputPane, pane);
    m_pane.store(pane);

    SetUpMacGroup();

    {
        std::lock_guard<std::mutex> guard(m_settingLock);
        m_setting = ComportSetting();
    }
    m_command.store(kCommandNone);

    m_connect->setEnabled(true);
    m_stop->setEnabled(false);
    m_write->setEnabled(false);
    m_read->setEnabled(false);

    m_layout.Record(m_client->size());
    resize(m_client->width(), m_client->height() + m_menuBar->sizeHint().height());
    SetMinimumWindowSize();
    // A wide window shows more of the names and descriptions, not blank space.
    m_itemList->FillWidthWithTextColumns();

    // Beside the program the record is where it always was; anywhere else the
    // operator is told once where to find it.
    const ProgramFile record = RecordFilePath(QCoreApplication::applicationDirPath());
    m_ledger = std::make_unique<LedgerService>(this, DefaultLedgerSpec(), DefaultStationName());
    // The record shows what went into units whatever the ledger holds: a
    // range is applied only once the ledger knows its recorded addresses.
    if (record.error.isEmpty())
        m_ledger->SetRecordFile(record.path);
    m_mac.SetAddressSource(m_ledger.get());
    m_worker = std::make_unique<LinkWorker>(*this, *this);
    m_writeLine = std::make_unique<UnitLine>();
    UnitLine::Handlers handlers;
    handlers.done = [this](const UnitOutcome &outcome) { WindowWriteEnded(outcome); };
    // The pane takes lines from any thread.
    handlers.note = [this](const QString &text, int level) { PostDebugLine(text, level); };
    m_writeLine->SetHandlers(std::move(handlers));

    // The title and the panel follow whether the setup is still the job's.
    m_jobCheck = new QTimer(this);
    m_jobCheck->setSingleShot(true);
    m_jobCheck->setInterval(0);
    connect(m_jobCheck, &QTimer::timeout, this, [this] {
        if (!m_job.sha256.isEmpty())
            ShowJob();
    });
    const auto setupChanged = [this] { m_jobCheck->start(); };
    connect(m_itemList, &QTableWidget::itemChanged, this, setupChanged);
    connect(m_itemList->model(), &QAbstractItemModel::rowsInserted, this, setupChanged);
    connect(m_itemList->model(), &QAbstractItemModel::rowsRemoved, this, setupChanged);
    connect(m_macStart, &QLineEdit::textChanged, this, setupChanged);
    connect(m_macEnd, &QLineEdit::textChanged, this, setupChanged);
    connect(m_autoCombo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, setupChanged);

    if (!record.error.isEmpty())
        PostDebugLine(record.error, 2);
    else if (record.inDataFolder)
        PostDebugLine(QStringLiteral("MAC record file: %1").arg(record.path), 1);
}

void CFusemarkDlg::SetMinimumWindowSize()
{
    // Every control scales with the window: below the size at which the
    // first of them cuts its own text (the MAC edits' 27 characters, the
    // buttons' captions) the window would show less than it must, so the
    // window goes no smaller. Half the design size at least, and never more
    // than the screen can hold.
    double widthShare = 0.5;
    double heightShare = 0.5;
    for (QWidget *control : std::as_const(m_controls)) {
        const QRect at = control->geometry();
        if (at.width() <= 0 || at.height() <= 0 || control == m_itemList || control->inherits("COutputDlg")
            || control->inherits("QGroupBox"))
            continue;
        QSize needed = control->minimumSizeHint();
        if (const auto *edit = qobject_cast<QLineEdit *>(control))
            needed.setWidth(edit->fontMetrics().horizontalAdvance(edit->displayText()) + 12);
        else if (qobject_cast<QPushButton *>(control) || qobject_cast<QLabel *>(control))
            needed = control->sizeHint();
        widthShare = std::max(widthShare, double(needed.width()) / at.width());
        heightShare = std::max(heightShare, double(needed.height()) / at.height());
    }
    const int menu = m_menuBar->sizeHint().height();
    QSize smallest(int(std::ceil(m_client->width() * std::min(1.0, widthShare))),
                   int(std::ceil(m_client->height() * std::min(1.0, heightShare))) + menu);
    if (const QScreen *screen = this->screen())
        smallest = smallest.boundedTo(screen->availableGeometry().size());
    setMinimumSize(smallest);
}

void CFusemarkDlg::SetUpMacGroup()
{
    for (QLineEdit *edit : {m_macStart, m_macEnd}) {
        edit->setInputMask(QString::fromLatin1(kMacEditMask));
        edit->setText(QString::fromLatin1(kMacZeroEditText));
    }
    m_autoCombo->clear();
    m_autoCombo->insertItem(0, QStringLiteral("No Auto"));
    m_autoCombo->insertItem(1, QStringLiteral("Auto"));
    m_autoCombo->setCurrentIndex(0);

    // The base is the application's own style, so the three controls look
    // like their neighbours; the window owns the proxy, which outlives them.
    QStyle *base = QStyleFactory::create(QApplication::style()->name());
    auto *helpStyle = new MacHelpStyle(base);
    helpStyle->setParent(this);
    for (QWidget *tool : {static_cast<QWidget *>(m_macStart), static_cast<QWidget *>(m_macEnd),
                          static_cast<QWidget *>(m_autoCombo)}) {
        tool->setStyle(helpStyle);
        tool->setToolTip(QString::fromLatin1(kMacHelpText));
    }

    m_appliedRange = CurrentRangeInputs();
    m_macEnd->installEventFilter(this);
    connect(m_autoCombo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this] { ApplyMacRangeIfChanged(); });
}

// ---- listener operations ----

void CFusemarkDlg::OnGetComport(QString &portName, LineSettings &line)
{
    std::lock_guard<std::mutex> guard(m_settingLock);
    portName = m_setting.portName;
    line = m_setting.line;
}

void CFusemarkDlg::OnSetComport(QString portName, LineSettings line)
{
    // Byte size, parity and stop bits keep the values the window started with.
    std::lock_guard<std::mutex> guard(m_settingLock);
    m_setting.portName = std::move(portName);
    m_setting.line.baudRate = line.baudRate;
}

CommandCode CFusemarkDlg::OnGetCommand() { return m_command.load(); }

// The codec runs on the worker; the table carries out each of its row
// accesses on the GUI thread, so the window stays responsive meanwhile and a
// row removed during the walk simply ends it early.
void CFusemarkDlg::OnGetWriteData(uint8_t *payload, int32_t &payloadLength)
{
    // The Write button's unit runs as a job of its own (see StartWindowWrite);
    // a write run of the listener's is never started by this window.
    BuildWritePayload(*m_itemList, payload, payloadLength);
}

void CFusemarkDlg::OnGetReadRange(uint16_t &first, uint16_t &last)
{
    first = kReadFirst;
    last = kReadLast;
}

void CFusemarkDlg::OnReadData(uint16_t first, uint16_t last, const uint8_t *data, int dataLength)
{
    DecodeReadBack(*m_itemList, first, last, data, dataLength);
}

void CFusemarkDlg::OnGetListItem(ListItemContent &out, int row) { m_itemList->GetListItem(out, row); }

void CFusemarkDlg::OnModifyListItem(ListItemContent content, int row) { m_itemList->ModifyListItem(content, row); }

void CFusemarkDlg::OnInsertListItem(ListItemContent content, int row) { m_itemList->InsertListItem(content, row); }

void CFusemarkDlg::OnReserved(uint32_t) {}

void CFusemarkDlg::OnCommandResult(CommandCode command, int32_t result)
{
    OnGuiThread([&] { ApplyCommandResult(command, result); });
}

void CFusemarkDlg::OnOpenPortFail(QString reason)
{
    qWarning().noquote() << reason;
}

void CFusemarkDlg::ApplyCommandResult(CommandCode command, int32_t result)
{
    switch (command) {
    case kCommandWrite:
    case kCommandRead:
        m_write->setEnabled(true);
        m_read->setEnabled(true);
        break;
    case kCommandConnect:
        if (result == 0)
            m_linkPort.clear();
        m_connect->setEnabled(result == 0);
        m_stop->setEnabled(result != 0);
        m_write->setEnabled(result != 0);
        m_read->setEnabled(result != 0);
        break;
    case kCommandDisconnect:
        m_linkPort.clear();
        m_operatorStop.End();
        m_connect->setEnabled(true);
        m_stop->setEnabled(false);
        m_write->setEnabled(false);
        m_read->setEnabled(false);
        break;
    default:
        break;
    }
}

void CFusemarkDlg::OnDebugInfo(QString line, int level)
{
    m_operatorStop.Show(line, level, [this](const QString &text, int shown) { PostDebugLine(text, shown); });
}

void CFusemarkDlg::PostDebugLine(const QString &text, int level)
{
    COutputDlg::PostLine(m_pane.load(), text, level);
}

// ---- MAC group ----

void CFusemarkDlg::ApplyMacRange()
{
    // A ledger just chosen is drawn from once the switch is settled, which
    // applies the range then.
    if (m_macStepRunning || m_switch.holding)
        return;
    // The pane tells which ledger automatic mode draws from, once it first does.
    if (IsAutoMode() && !m_ledgerChecked)
        CheckLedger(false);
    m_macStepRunning = true;
    m_mac.ApplyMacRange(*this, *m_itemList);
    m_macStepRunning = false;
    SaveMacRange();
}

CFusemarkDlg::RangeInputs CFusemarkDlg::CurrentRangeInputs() const
{
    return RangeInputs{StartEditText(), EndEditText(), IsAutoMode()};
}

void CFusemarkDlg::ApplyMacRangeIfChanged()
{
    if (m_macStepRunning || CurrentRangeInputs() == m_appliedRange)
        return;
    ApplyMacRange();
    // As the step left them: a refused range puts the edits back to zeros,
    // and leaving the edit again must not ask a second time.
    m_appliedRange = CurrentRangeInputs();
}

void CFusemarkDlg::NextMacAddress(QString &text) { m_mac.NextMacAddress(*this, text); }

bool CFusemarkDlg::IsAutoMode() const { return m_autoCombo->currentIndex() == 1; }

QString CFusemarkDlg::StartEditText() const { return m_macStart->displayText(); }

QString CFusemarkDlg::EndEditText() const { return m_macEnd->displayText(); }

void CFusemarkDlg::ResetEdits()
{
    m_macStart->setText(QString::fromLatin1(kMacZeroEditText));
    m_macEnd->setText(QString::fromLatin1(kMacZeroEditText));
}

void CFusemarkDlg::ShowMessage(const QString &text)
{
    // While the ledger's password is asked for, a box about the range would
    // cover the prompt; the range is applied again once it is answered, and
    // a prompt cancelled leaves the ledger's reason in the pane.
    if (m_askingPassword)
        return;
    // A production run's range used up is the panel's to tell, once for
    // every tile: a box here would hold the unit's verify and let-go until
    // someone walks over to the main window to close it.
    if (text == QLatin1String(kMacOutOfRange) && m_panel && (m_panel->Busy() || m_panel->isVisible())) {
        m_panel->RangeUsedUp();
        return;
    }
    ::ShowMessage(this, text);
}

void CFusemarkDlg::ShowNote(const QString &text) { PostDebugLine(text, 3); }

void CFusemarkDlg::MacRowsShown()
{
    if (m_runObserver)
        m_runObserver->OnMacRowsShown();
}

// ---- device commands ----

bool CFusemarkDlg::IsRunning() const { return m_worker && m_worker->IsRunning(); }

bool CFusemarkDlg::StartRun(CommandCode command)
{
    m_command.store(command);
    return m_worker->Start();
}

bool CFusemarkDlg::BeginRun(CommandCode command)
{
    // A run that could not start leaves the buttons as they were.
    QPushButton *button = command == kCommandConnect ? m_stop
                          : command == kCommandWrite ? m_write
                          : command == kCommandRead  ? m_read
                                                     : nullptr;
    const bool wasEnabled = button && button->isEnabled();
    if (button) {
        button->setEnabled(command == kCommandConnect);
        button->update();
    }
    if (command == kCommandConnect)
        UnitStarting();
    if (StartRun(command))
        return true;
    if (button)
        button->setEnabled(wasEnabled);
    return false;
}

void CFusemarkDlg::UnitStarting()
{
    // The pane names the port each connect opens; the dialog keeps it
    // listed while this program holds it.
    QString port;
    LineSettings line;
    OnGetComport(port, line);
    m_linkPort = port;
    PostDebugLine(port.isEmpty() ? QStringLiteral("Port: none chosen (Setting > COM Port)")
                                 : QStringLiteral("Port: %1, %2 baud").arg(port).arg(line.baudRate),
                  1);
}

void CFusemarkDlg::OnBnClickedConnect()
{
    if (m_worker->IsRunning())
        return;
    BeginRun(kCommandConnect);
}

void CFusemarkDlg::OnBnClickedStopConnect()
{
    if (m_worker->IsRunning()) {
        if (m_command.load() != kCommandWrite)
            m_operatorStop.Raise();
        m_worker->RequestStop();
        m_writeLine->Stop();
    }
    // The disconnect run waits its turn behind the run just told to stop.
    StartRun(kCommandDisconnect);
}

void CFusemarkDlg::OnBnClickedWrite()
{
    if (m_worker->IsRunning())
        return;
    const QString refusal = WriteRefusalText();
    if (!refusal.isEmpty()) {
        // In the pane before the box goes up, so that it is there to read
        // while the box waits: why the ledger left the MAC rows empty.
        const Hint hint = WhyMacRowIsEmpty(QStringLiteral("Write"));
        if (!hint.text.isEmpty())
            PostDebugLine(hint.text, hint.level);
        ::ShowMessage(this, refusal);
        return;
    }
    if (m_numberingPools)
        return;
    // The unit's codes come first: its label is scanned before it is written.
    if (!AskWriteCodes())
        return;
    // The per-unit values' pools are numbered by the ledger first, which
    // answers later (at once when they are known); a press meanwhile is
    // the same press.
    m_numberingPools = true;
    NumberValuePools([this](const QString &error) {
        m_numberingPools = false;
        if (!error.isEmpty()) {
            ::ShowMessage(this, error, QMessageBox::Warning);
            return;
        }
        if (!m_worker->IsRunning())
            StartWindowWrite(false);
    });
}

void CFusemarkDlg::OnBnClickedRead()
{
    if (m_worker->IsRunning())
        return;
    const QString refusal = ReadRefusal(*m_itemList);
    if (!refusal.isEmpty()) {
        ::ShowMessage(this, refusal);
        return;
    }
    BeginRun(kCommandRead);
}

// ---- menus, keys, end ----

void CFusemarkDlg::OnMenuCommand(int command)
{
    // In operator mode the setup is the job's: no command of the window's
    // reaches it, whatever calls for one.
    if (m_operatorMode)
        return;
    switch (command) {
    case kCmdOpenFile:
        if (const QString workbook = OpenWorkbookCommand(this, *m_itemList); !workbook.isEmpty()) {
            m_keyPath.clear();
            SaveWorkbook(workbook);
        }
        break;
    case kCmdLoadPublicKey:
        if (const QString key = LoadPublicKeyCommand(this, *m_itemList); !key.isEmpty()) {
            m_keyPath = QFileInfo(key).absoluteFilePath();
            SaveKeyFile(key);
        }
        break;
    case kCmdSaveJob:
        SaveJobCommand();
        break;
    case kCmdOpenJob:
        OpenJobCommand();
        break;
    case kCmdExit:
        OnExit();
        break;
    case kCmdComPort:
        OnComPort();
        break;
    case kCmdMacLedger:
        OnLedgerSetting();
        break;
    case kCmdAbout:
        OnAbout();
        break;
    case kCmdProductionPanel:
        OpenProductionPanel();
        break;
    default:
        break;
    }
}

void CFusemarkDlg::OnAbout()
{
    CAboutDlg about(this);
    about.exec();
}

void CFusemarkDlg::OnExit()
{
    if (m_operatorMode)
        return;
    MessageRequest request;
    request.parent = this;
    request.text = QStringLiteral("Exit Program Now?");
    request.caption = QStringLiteral(" Brenlow ");
    request.buttons = QMessageBox::Ok | QMessageBox::Cancel;
    // A barcode scanner ends each code with Enter: the Enter that asked
    // must not be answered by the next one.
    request.defaultButton = QMessageBox::Cancel;
    if (::ShowMessage(request) == QMessageBox::Ok)
        done(0);
}

void CFusemarkDlg::OnComPort()
{
    CComportDlg dialog(*this, m_linkPort, this);
    if (dialog.exec() == QDialog::Accepted)
        SavePort();
}

void CFusemarkDlg::keyPressEvent(QKeyEvent *event)
{
    const bool plain = event->modifiers() == Qt::NoModifier
                       || (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
    // A stray Enter or Escape must not end a production session: both ask
    // as File > exit does.
    if (plain
        && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape)) {
        OnExit();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool CFusemarkDlg::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_client && event->type() == QEvent::Resize)
        m_layout.Apply(m_client, m_client->size(), isMinimized());
    else if (watched == m_macEnd && event->type() == QEvent::FocusOut)
        ApplyMacRangeIfChanged();
    else if (watched == m_panel && event->type() == QEvent::Hide)
        SavePanelGeometry();
    return QDialog::eventFilter(watched, event);
}

void CFusemarkDlg::WaitForWriteResult()
{
    // A write in flight is not stopped: the unit may be programmed already,
    // and only its result records the addresses it got. The window stays
    // responsive but takes no further command meanwhile; the wait is
    // bounded by the write's own answer windows.
    m_client->setEnabled(false);
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!WriteUnderWay())
            loop.quit();
    });
    poll.start();
    loop.exec();
}

void CFusemarkDlg::done(int result)
{
    if (m_closing)
        return;
    m_closing = true;
    // The panel's other ports end first, the way this window's own port ends.
    if (m_panel)
        m_panel->EndStations();
    if (WriteUnderWay())
        WaitForWriteResult();
    // However the window ends, a run waiting for the device is stopped and
    // gone before the window can be.
    if (m_worker)
        m_worker->Shutdown();
    // No run reports any more: the panel's unit ends here, and its line
    // still reaches the log.
    if (m_panel)
        m_panel->Abandon();
    SaveWindowState();
    QDialog::done(result);
}
