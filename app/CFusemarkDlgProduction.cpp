// The window as the production panel's station, and the session log that
// the panel and the window's own Write share.

#include "app/CFusemarkDlg.h"

#include <utility>

#include "items/WriteCheck.h"
#include "items/ui/CItemTable.h"
#include "mac/MacAddress.h"
#include "ledger/MacSupply.h"
#include "ledger/SharedLedger.h"
#include "panel/CProductionPanel.h"
#include "panel/CProductionTile.h"
#include "production/UnitReport.h"

void CFusemarkDlg::OpenProductionPanel()
{
    if (!m_panel) {
        m_panel = new CProductionPanel(*this, this);
        RestoreMorePorts();
        RestorePanelGeometry();
        // Where the operator left it is kept as it closes.
        m_panel->installEventFilter(this);
        connect(m_panel, &CProductionPanel::PortsChanged, this, &CFusemarkDlg::SaveMorePorts);
    }
    m_panel->show();
    // A place kept from another screen, or a larger one, is brought back onto this one.
    m_panel->KeepOnScreen();
    m_panel->raise();
    m_panel->activateWindow();
}

QString CFusemarkDlg::PortName() const
{
    std::lock_guard<std::mutex> guard(m_settingLock);
    return m_setting.portName;
}

ItemRows &CFusemarkDlg::Rows() { return *m_itemList; }

QString CFusemarkDlg::MacRangeText() const
{
    if (!IsAutoMode())
        return QStringLiteral("No Auto (the MAC rows keep their values)");
    return QStringLiteral("Auto, %1 to %2, from the MAC ledger %3").arg(StartEditText(), EndEditText(), LedgerInUse().Display());
}

QString CFusemarkDlg::WriteRefusalText() { return WriteRefusal(*m_itemList); }

void CFusemarkDlg::NoteWriteStarted()
{
    m_lastWrite = WriteReport();
    m_lastWrite.check = kStepSkipped;
    NoteWrittenRows();
}

void CFusemarkDlg::NoteWrittenRows()
{
    m_lastWrite.written = CopyItemRows(*m_itemList);
}

StationPlan CFusemarkDlg::Plan() const
{
    StationPlan plan;
    {
        std::lock_guard<std::mutex> guard(m_settingLock);
        plan.line = m_setting.line;
    }
    plan.rows = CopyItemRows(*m_itemList);
    plan.macAuto = IsAutoMode();
    plan.macStart = MacFromEditText(StartEditText());
    plan.macEnd = MacFromEditText(EndEditText());
    if (plan.macAuto)
        plan.rangeRefusal = MacProvisioner::RangeRefusal(*this);
    plan.rangeText = MacRangeText();
    plan.ledger = LedgerInUse();
    plan.station = DefaultStationName();
    plan.recordPath = RecordPath();
    plan.logFolder = m_sessionLog.Folder();
    // One connection for every line of the window's, made anew when the
    // operator chose another ledger; the one before ends off this thread.
    const bool same = m_lineLedger && m_lineLedger->Spec().Display() == plan.ledger.Display()
                      && m_lineLedger->Spec().password == plan.ledger.password && m_lineLedger->Station() == plan.station;
    if (!same) {
        auto *const self = const_cast<CFusemarkDlg *>(this);
        self->m_lineEnds.End(std::move(self->m_lineLedger));
        m_lineLedger = std::make_shared<SharedLedger>(plan.ledger, plan.station);
    }
    plan.lineLedger = m_lineLedger;
    return plan;
}

std::shared_ptr<UnitSupply> CFusemarkDlg::Supply()
{
    const std::shared_ptr<SharedLedger> ledger = Plan().lineLedger;
    if (m_supply && m_supply->Ledger() != ledger)
        m_lineEnds.End(std::move(m_supply));
    if (!m_supply)
        m_supply = std::make_shared<MacSupply>(ledger);
    return m_supply;
}

void CFusemarkDlg::UnitEnded(const UnitOutcome &outcome)
{
    // The rows show the next unit's addresses, as the run found them once
    // this unit had taken its own; a range with too few left says so.
    if (!outcome.nextAsked || !IsAutoMode())
        return;
    m_macStepRunning = true;
    m_mac.AdvanceAfterWrite(*this, *m_itemList, &outcome.next);
    m_macStepRunning = false;
}

bool CFusemarkDlg::WriteUnderWay() const
{
    if (IsRunning() && m_command.load() == kCommandWrite)
        return true;
    return m_panel && m_panel->TileCount() > 0 && m_panel->Tile(0)->WriteUnderWay();
}

void CFusemarkDlg::AfterRunEnded(CommandCode command, int32_t result)
{
    // The run may have been told to stop and so report as a disconnect; what
    // the write itself did is in its fate.
    if (m_lastWrite.fate == WriteReport::Fate::Unknown && command == kCommandWrite && result != 0)
        m_lastWrite.fate = WriteReport::Fate::Acknowledged;
    if (command == kCommandWrite)
        LogWindowWrite(result);
}

void CFusemarkDlg::LogWindowWrite(int32_t result)
{
    UnitReport report;
    report.macs = MacAddresses(m_lastWrite.written);
    report.check = m_lastWrite.check;
    report.write = result != 0 ? kStepOk : kStepFailed;
    report.uncertain = m_lastWrite.fate == WriteReport::Fate::NoAnswer;
    if (result != 0)
        report.record = RecordStep(m_lastWrite.record);
    if (!m_lastWrite.refusal.isEmpty())
        report.reason = m_lastWrite.refusal;
    else if (m_lastWrite.record.status == RecordOutcome::Failed)
        report.reason = m_lastWrite.record.error;
    QString error;
    if (!LogUnit(++m_windowWrites, report, error))
        PostDebugLine(error, 2);
}

bool CFusemarkDlg::LogUnit(int unit, const UnitReport &report, QString &error)
{
    return m_sessionLog.Append(UnitLogLine(PortName(), unit, report), error);
}
