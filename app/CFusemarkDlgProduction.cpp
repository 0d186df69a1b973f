// The window as the production panel's station, and the session log that
// the panel and the window's own Write share.

#include "app/CFusemarkDlg.h"

#include <utility>

#include "items/WriteCheck.h"
#include "items/ui/CItemTable.h"
#include "mac/MacAddress.h"
#include "panel/CProductionPanel.h"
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

bool CFusemarkDlg::BeginProductionRun(CommandCode command)
{
    m_productionRun = true;
    if (command == kCommandConnect)
        m_portProblem.clear();
    if (command == kCommandDisconnect)
        return StartRun(command);
    return BeginRun(command);
}

WriteReport CFusemarkDlg::LastWrite() const { return m_lastWrite; }

QString CFusemarkDlg::LastPortProblem() const { return m_portProblem; }

QByteArray CFusemarkDlg::LastRead() const { return m_lastRead; }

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
    return plan;
}

void CFusemarkDlg::AfterRunEnded(CommandCode command, int32_t result)
{
    // The run may have been told to stop and so report as a disconnect; what
    // the write itself did is in its fate.
    if (m_lastWrite.fate == WriteReport::Fate::Unknown && command == kCommandWrite && result != 0)
        m_lastWrite.fate = WriteReport::Fate::Acknowledged;
    const bool production = std::exchange(m_productionRun, false);
    if (!production && command == kCommandWrite)
        LogWindowWrite(result);
    if (m_runObserver)
        m_runObserver->OnRunEnded(command, result);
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
