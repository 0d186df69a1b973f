#pragma once

#include <QDeadlineTimer>
#include <QDialog>
#include <QHash>
#include <QVector>
#include <atomic>
#include <memory>
#include <mutex>

#include "ledger/LedgerService.h"
#include "ledger/LedgerSpec.h"
#include "link/COnDebugListener.h"
#include "link/COnInfoListener.h"
#include "link/CommandCode.h"
#include "link/OperatorStop.h"
#include "link/ComportSetting.h"
#include "threading/ThreadHandover.h"
#include "mac/MacProvisioner.h"
#include "panel/ProductionStation.h"
#include "production/JobFile.h"
#include "production/PerUnitValues.h"
#include "production/SessionLog.h"
#include "widgets/ProportionalLayout.h"

class CItemTable;
class COutputDlg;
class CProductionPanel;
class LedgerService;
class MacSupply;
class SharedLedger;
class UnitLine;
class UnitSupply;
struct UnitMacs;
class LinkWorker;
class QComboBox;
class QLineEdit;
class QMenuBar;
class QPushButton;
class QSettings;
class QTimer;

// The main window and the hub of the program: it owns the item list, the MAC
// group, the debug pane, the port setting, the current command and the link
// worker, and answers the worker and the dialogs through the two listeners.
// The worker calls the listener operations on its own thread; whatever they
// do to widgets is carried out on the GUI thread.
class CFusemarkDlg : public QDialog,
                     public COnInfoListener,
                     public COnDebugListener,
                     public ProductionStation,
                     private MacRangeView
{
    Q_OBJECT
public:
    explicit CFusemarkDlg(QWidget *parent = nullptr);
    ~CFusemarkDlg() override;

    // COnInfoListener
    void OnGetComport(QString &portName, LineSettings &line) override;
    void OnSetComport(QString portName, LineSettings line) override;
    CommandCode OnGetCommand() override;
    void OnGetWriteData(uint8_t *payload, int32_t &payloadLength) override;
    void OnGetReadRange(uint16_t &first, uint16_t &last) override;
    void OnReadData(uint16_t first, uint16_t last, const uint8_t *data, int dataLength) override;
    void OnGetListItem(ListItemContent &out, int row) override;
    void OnModifyListItem(ListItemContent content, int row) override;
    void OnInsertListItem(ListItemContent content, int row) override;
    void OnReserved(uint32_t value) override;
    void OnCommandResult(CommandCode command, int32_t result) override;
    // The pane keeps its "OpenPort Fail!"; the cause goes to the log.
    void OnOpenPortFail(QString reason) override;

    // COnDebugListener
    void OnDebugInfo(QString line, int level) override;

    // Any thread: copies the line to standard output and shows it in the pane.
    void PostDebugLine(const QString &text, int level) override;

    // GUI thread: in "Auto" mode checks the range and fills the ticked MAC
    // rows from the start address up.
    void ApplyMacRange();
    // Bound to the end edit losing the focus and to a change of the mode
    // combo: applies the range only when the start text, the end text or the
    // mode changed since it was last applied, so a click in and out of the
    // edit, or its context menu, never sends the counter back to the start
    // over addresses already written.
    void ApplyMacRangeIfChanged();
    // GUI thread: the row text of the next address of the range, or an empty
    // text (after the out-of-range message) when the range is used up.
    void NextMacAddress(QString &text);
    uint64_t macAdvanceCount() const { return m_mac.macAdvanceCount(); }

    // True while a link run is active or queued: the buttons ignore presses
    // until the run that re-enabled them has ended too.
    bool IsRunning() const;

    // Button handlers.
    void OnBnClickedConnect();
    void OnBnClickedStopConnect();
    void OnBnClickedWrite();
    void OnBnClickedRead();

    // Carries out a menu command by its number (32771 ... 32782, 32790, 32791).
    void OnMenuCommand(int command);

    // The MAC ledger that automatic mode hands addresses out of
    // (CFusemarkDlgLedger.cpp): the user's own file unless another is chosen
    // in Setting > MAC Ledger. Every call to it runs on a thread of its own;
    // the GUI thread never waits for it.
    LedgerSpec LedgerInUse() const;
    // Uses that ledger from now on, keeps it in the settings without its
    // password, and tells in the pane whether it could be opened; asks for
    // a password the server wants. told: the operator chose it and is shown
    // a failure in a box too. In "Auto", a ledger that knows nothing of the
    // range while the one before handed out some of it is drawn from only
    // once the operator has said whether it takes those in first (Import),
    // is used as it is (Keep) or not at all (Cancel). GUI thread.
    void UseLedger(const LedgerSpec &spec, bool told);

    // From now on the operator's choices are kept in settings, after what
    // they hold is put back: port and baud rate, the workbook (read again
    // when the file is still there, else nothing) and its ticked rows, the
    // key file (read again; only its path is kept, never the key), the MAC
    // mode and range, the window's geometry and the column widths. Without
    // this call nothing is read or written. GUI thread.
    void KeepSettings(std::unique_ptr<QSettings> settings);
    QSettings *Settings() const { return m_settings.get(); }

    // The production panel, made at its first opening; null before.
    CProductionPanel *ProductionPanel() const { return m_panel; }
    // Where the session log goes (the user's data folder unless told otherwise).
    void SetSessionLogFolder(const QString &folder) { m_sessionLog = SessionLog(folder); }

    // ProductionStation (CFusemarkDlgProduction.cpp)
    void SetRunObserver(RunObserver *observer) override { m_runObserver = observer; }
    QString PortName() const override;
    ItemRows &Rows() override;
    bool IsMacAuto() const override { return IsAutoMode(); }
    QString MacRangeText() const override;
    QString WriteRefusalText() override;
    Hint WhyMacRowIsEmpty(const QString &press) const override;
    LinkWorker *Worker() override { return m_worker.get(); }
    std::shared_ptr<UnitSupply> Supply() override;
    void UnitEnded(const UnitOutcome &outcome) override;
    void UnitStarting() override;
    void AskAddressesLeft(std::function<void(bool ok, uint64_t free)> done) override;
    void AskValuesLeft(std::function<void(const QStringList &left)> done) override;
    int WarnUnitsLeft() const override;
    void RaiseOperatorStop() override { m_operatorStop.Raise(); }
    void EndOperatorStop() override { m_operatorStop.End(); }
    bool LogUnit(int unit, const UnitReport &report, QString &error) override;
    QString LogFolder() const override { return m_sessionLog.Folder(); }
    StationPlan Plan() const override;
    void NumberValuePools(std::function<void(const QString &error)> done) override;
    std::vector<std::shared_ptr<UnitSupply>> ValueSupplies() override;

    // The rows that take a value of their own per unit (CFusemarkDlgPerUnit.cpp),
    // by their Meaning, as the operator set them through "Per unit..." in the
    // table's menu. A source counts for a unit while its row is ticked.
    const QVector<PerUnitSource> &PerUnitSources() const { return m_perUnit; }
    // "Per unit..." for the table's row: the dialog, then the source kept.
    void OpenPerUnitDialog(int row);
    // A write frame of the window's port may be on its way (its Write, or
    // the panel's unit on it): an end of the program waits for its answer.
    bool WriteUnderWay() const;

    // Jobs (CFusemarkDlgJob.cpp). File > Save Job...: the window's setup
    // (table, ticks, per-unit sources, MAC range in "Auto", ledger without
    // its password, key file, line settings, verify, settle time) as a job,
    // with an engineer's passphrase for operator mode if one is given.
    void SaveJobCommand();
    // File > Open Job...: a job chosen, refused in a box with why, or the
    // window set up from it.
    void OpenJobCommand();
    // Sets the window up from the job at path; false with why (nothing
    // changed then).
    bool OpenJob(const QString &path, QString &error);
    // The window's setup as a job would hold it, its checksum not yet made.
    JobSetup CurrentJob() const;
    // The open job's label while the window's setup is still the job's,
    // else empty: a setup changed since is not the job any more.
    QString JobLabel() const;

    // Operator mode: the production panel alone, full screen, running the
    // open job, every unit in the name of the operator whose ID is asked
    // for first; the table and the menus that change the setup are out of
    // reach. False with why when refused (no job, a job without the
    // engineer's passphrase, no ID given).
    bool EnterOperatorMode(QString &error);
    bool InOperatorMode() const { return m_operatorMode; }
    QString OperatorId() const { return m_operatorId; }
    // Asks the engineer's passphrase; the right one leaves operator mode
    // and shows the window. A wrong one is refused, and after three wrong
    // ones the next try waits 30 s. True once left.
    bool LeaveOperatorMode();

    // The control with that number (0 is the debug pane), or null.
    QWidget *Control(int id) const { return m_controls.value(id, nullptr); }
    QWidget *Client() const { return m_client; }
    CItemTable *ItemList() const { return m_itemList; }
    COutputDlg *OutputPane() const { return m_pane.load(); }
    QMenuBar *MenuBar() const { return m_menuBar; }
    const ProportionalLayout &Layout() const { return m_layout; }

    void done(int result) override;

signals:
    // The engineer's passphrase took the station out of operator mode.
    void OperatorModeLeft();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void CreateControls();
    void OnInitDialog();
    void CreateMenu();
    void SetMinimumWindowSize();
    void OnAbout();
    void OnExit();
    void OnComPort();
    void ApplyCommandResult(CommandCode command, int32_t result);
    void OpenProductionPanel();
    // Button states and the run for Connect, Write, Read: the buttons' own
    // path and the production panel's.
    bool BeginRun(CommandCode command);
    void OnLedgerSetting();
    void CheckLedger(bool told);
    // A switch of the ledger, held until the operator has said what the
    // ledger chosen is to make of the addresses the one before handed out
    // of the range (CFusemarkDlgLedger.cpp).
    void AskLedgerSwitch(const QString &question);
    void ImportLedgerSwitch();
    void EndLedgerSwitch();
    // Why no unit takes addresses now, or empty.
    QString LedgerSwitchRefusal() const;
    // The Write button's unit: the one unit run, on the unit the operator
    // connected (force: typed addresses on another unit are burnt all the
    // same, as the operator answered), and what the window makes of its end.
    void StartWindowWrite(bool force);
    void WindowWriteEnded(const UnitOutcome &outcome);
    QString RecordPath() const;
    void SetUpMacGroup();
    // The per-unit sources of the ticked rows, fitted to their bits, with
    // their pools as the ledger of the lines numbered them (0 where it has
    // not yet); refusal: why a source no longer fits its row.
    QVector<PerUnitSource> PlanPerUnit(QString &refusal) const;
    void ShowPerUnitMarks();
    // The codes of the unit the Write button is for, one for each ticked row
    // that takes a scanned code, asked for (AskCode) until each is one its
    // row may take; false when the operator cancelled.
    bool AskWriteCodes();
    void SavePerUnit();
    void RestorePerUnit(QSettings &settings);

    // Settings, each saved when it changes (CFusemarkDlgSettings.cpp).
    void RestoreSettings();
    // The stored MAC range, or a line in the pane when it would be refused.
    void RestoreMacRange(QSettings &settings);
    void SavePort();
    void SaveWorkbook(const QString &path);
    void SaveKeyFile(const QString &path);
    void SaveMacRange();
    void SaveLedger(const LedgerSpec &spec);
    void SaveTicks();
    void SaveWindowState();
    // The production panel's ports besides the window's.
    void RestoreMorePorts();
    void SaveMorePorts();
    // The production panel's place and size.
    void RestorePanelGeometry();
    void SavePanelGeometry();

    // MacRangeView: the MAC group as the range logic sees it (GUI thread).
    bool IsAutoMode() const override;
    QString StartEditText() const override;
    QString EndEditText() const override;
    void ResetEdits() override;
    void ShowMessage(const QString &text) override;
    // In the pane, in orange: nothing stops, nothing waits for a click.
    void ShowNote(const QString &text) override;
    // The production panel shows the next unit's addresses as they come.
    void MacRowsShown() override;
    bool StartRun(CommandCode command);
    // The worker may wait for the GUI thread; the GUI thread never waits for
    // the worker without running its event loop, so this cannot lock up.
    template <typename F>
    void OnGuiThread(F &&work)
    {
        RunBlockingOn(this, std::forward<F>(work));
    }
    QWidget *AddControl(QWidget *widget, int id, int x, int y, int width, int height);

    QWidget *m_client = nullptr;
    QMenuBar *m_menuBar = nullptr;
    CItemTable *m_itemList = nullptr;
    QComboBox *m_autoCombo = nullptr;
    QLineEdit *m_macStart = nullptr;
    QLineEdit *m_macEnd = nullptr;
    QPushButton *m_connect = nullptr;
    QPushButton *m_stop = nullptr;
    QPushButton *m_write = nullptr;
    QPushButton *m_read = nullptr;
    QHash<int, QWidget *> m_controls;

    ProportionalLayout m_layout{20};

    // Set once before the worker exists, cleared before the pane goes; the
    // worker reads it.
    std::atomic<COutputDlg *> m_pane{nullptr};

    // The worker reads the port setting and the command on its thread.
    mutable std::mutex m_settingLock;
    ComportSetting m_setting;
    std::atomic<CommandCode> m_command{kCommandNone};
    // The port the link opened at the last connect, while it holds it (GUI thread).
    QString m_linkPort;
    // The operator's Stop of a waiting step, between the press and the end
    // of the disconnect that follows it; the worker reads it.
    OperatorStop m_operatorStop;

    // The MAC counter and rows change on the GUI thread only. A message box of
    // the range logic takes the focus from the end edit; the range is not
    // applied again from inside a step that is still running.
    MacProvisioner m_mac;
    bool m_macStepRunning = false;
    struct RangeInputs
    {
        QString start;
        QString end;
        bool automatic = false;
        bool operator==(const RangeInputs &other) const
        {
            return start == other.start && end == other.end && automatic == other.automatic;
        }
    };
    RangeInputs CurrentRangeInputs() const;
    RangeInputs m_appliedRange;

    // A write's result is awaited before the window goes, so the unit it
    // programmed is recorded.
    bool m_closing = false;
    void WaitForWriteResult();

    std::unique_ptr<LedgerService> m_ledger;
    bool m_ledgerChecked = false;
    // A ledger chosen in "Auto" is not drawn from (no unit takes addresses
    // from it, the rows are not filled from it) until it is known to know
    // the range, or the operator has answered for it.
    struct LedgerSwitch
    {
        bool holding = false;
        LedgerSpec from;   // the ledger before, password included: memory only
        RangeInputs range; // the range asked about
        uint64_t asked = 0; // the look whose answer counts
        QString question;  // as the operator was asked, to ask again
    };
    LedgerSwitch m_switch;
    bool m_askingPassword = false; // the ledger's password prompt is up
    // The Write button's line of one unit at a time, on the window's worker.
    std::unique_ptr<UnitLine> m_writeLine;
    bool m_writeForced = false; // the unit under way burns typed addresses on another unit, as asked

    std::unique_ptr<LinkWorker> m_worker;

    std::unique_ptr<QSettings> m_settings;

    // Production: what the last runs left, for the panel and the session
    // log. The worker writes them through the GUI thread, so only the GUI
    // thread touches them.
    CProductionPanel *m_panel = nullptr;
    RunObserver *m_runObserver = nullptr;
    // The window's own line's supply, from the ledger's connection; one let
    // go ends off the GUI thread.
    LedgerServiceEnds m_lineEnds;
    std::shared_ptr<MacSupply> m_supply;
    // The per-unit sources as set, their pools' numbers by pool name in the
    // ledger that numbered them, and a supply of each source's values for
    // the lines of this port, on that ledger's connection too.
    QVector<PerUnitSource> m_perUnit;
    std::shared_ptr<SharedLedger> m_poolsLedger;
    QHash<QString, int> m_pools;
    std::vector<std::shared_ptr<MacSupply>> m_valueSupplies;
    bool m_numberingPools = false; // the Write button waits for the ledger to number them
    QHash<QString, QString> m_writeCodes; // the Write button's unit's scanned codes, by row
    SessionLog m_sessionLog;
    int m_windowWrites = 0;
    QTimer *m_tickSave = nullptr; // many tick changes in one turn are saved once

    // The last key file applied to the table (never the key); empty when the
    // table has none.
    QString m_keyPath;
    bool m_verify = true; // the panel reads each unit back
    int m_settleMs = 1000; // the job's, for a panel made after it opened without settings
    // The job opened, and what of the window's setup it made (see
    // SetupFingerprint); the job counts while the setup is still that.
    JobSetup m_job;
    QString m_jobFingerprint;
    QTimer *m_jobCheck = nullptr;
    // The rows, ticks, per-unit sources, range, ledger and line as one text;
    // the MAC rows' values are left out in "Auto", where each unit changes them.
    QString SetupFingerprint() const;
    void ApplyJob(const JobSetup &job);
    // Title, panel and pane after the job opened or the setup changed.
    void ShowJob();
    void SaveJobPath(const QString &path);
    bool m_operatorMode = false;
    QString m_operatorId;
    int m_wrongPassphrases = 0;
    QDeadlineTimer m_passphraseWait;
};
