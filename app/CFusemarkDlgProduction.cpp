// The window as the production panel's station, and the session log that
// the panel and the window's own Write share.

#include "app/CFusemarkDlg.h"

#include <QDate>
#include <QPushButton>
#include <QSettings>

#include <utility>

#include "items/WriteCheck.h"
#include "items/ui/CItemTable.h"
#include "mac/MacAddress.h"
#include "ledger/MacLedger.h"
#include "ledger/MacSupply.h"
#include "ledger/SharedLedger.h"
#include "panel/CProductionPanel.h"
#include "panel/CProductionTile.h"
#include "production/UnitLine.h"
#include "production/UnitReport.h"
#include "widgets/Prompts.h"

void CFusemarkDlg::OpenProductionPanel()
{
    if (!m_panel) {
        m_panel = new CProductionPanel(*this, this);
        // How long a unit still in the fixture must stay silent before the
        // next announcement counts as the next unit's.
        m_panel->SetDepartureQuietMs(m_settings ? m_settings->value(QStringLiteral("production/settleMs"), m_settleMs).toInt()
                                                : m_settleMs);
        RestoreMorePorts();
        RestorePanelGeometry();
        // Where the operator left it is kept as it closes.
        m_panel->installEventFilter(this);
        connect(m_panel, &CProductionPanel::PortsChanged, this, &CFusemarkDlg::SaveMorePorts);
        connect(m_panel, &CProductionPanel::LeaveOperatorModeAsked, this, [this] { LeaveOperatorMode(); });
        m_panel->SetRunBy(JobLabel(), m_operatorId);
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

QString CFusemarkDlg::WriteRefusalText()
{
    QString perUnitRefusal;
    const QVector<PerUnitSource> perUnit = PlanPerUnit(perUnitRefusal);
    const QString refusal = StationWriteRefusal(*m_itemList, perUnit, perUnitRefusal);
    return refusal.isEmpty() ? LedgerSwitchRefusal() : refusal;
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
    // The window's own connection to the ledger, which every line of its
    // shares: one thread and one connection for all of them.
    plan.lineLedger = m_ledger->Shared();
    plan.perUnit = PlanPerUnit(plan.perUnitRefusal);
    plan.job = JobLabel();
    plan.operatorId = m_operatorId;
    plan.verify = m_verify;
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

void CFusemarkDlg::AskAddressesLeft(std::function<void(bool ok, uint64_t free)> done)
{
    if (!IsAutoMode() || !MacProvisioner::RangeRefusal(*this).isEmpty()) {
        done(false, 0);
        return;
    }
    const uint64_t start = MacFromEditText(StartEditText());
    const uint64_t end = MacFromEditText(EndEditText());
    m_ledger->Ask(
        [start, end](MacLedger &ledger) {
            uint64_t free = 0;
            return ledger.CountFree(start, end, free) ? qint64(free) : qint64(-1);
        },
        [done = std::move(done)](qint64 free) { done(free >= 0, uint64_t(std::max<qint64>(free, 0))); });
}

void CFusemarkDlg::AskValuesLeft(std::function<void(const QStringList &left)> done)
{
    // A scanned code comes with its unit: only counters and lists run out.
    QVector<PerUnitSource> sources;
    for (const PerUnitSource &source : Plan().perUnit) {
        if (source.kind != PerUnitSource::Kind::Scan && source.pool != 0)
            sources.push_back(source);
    }
    if (sources.isEmpty() || !m_ledger) {
        done({});
        return;
    }
    m_ledger->Ask(
        [sources](MacLedger &ledger) {
            QStringList left;
            for (const PerUnitSource &source : sources) {
                uint64_t free = 0;
                if (ledger.CountFree(source.FirstKey(), source.LastKey(), free))
                    left << QStringLiteral("%1: %2 left").arg(source.row).arg(free);
            }
            return left;
        },
        std::move(done));
}

int CFusemarkDlg::WarnUnitsLeft() const
{
    return m_settings ? m_settings->value(QStringLiteral("production/warnUnitsLeft"), 100).toInt() : 100;
}

bool CFusemarkDlg::WriteUnderWay() const
{
    if (m_writeLine->WriteUnderWay())
        return true;
    return m_panel && m_panel->TileCount() > 0 && m_panel->Tile(0)->WriteUnderWay();
}

void CFusemarkDlg::StartWindowWrite(bool force)
{
    // The same plan a tile of the panel takes on this port; the record
    // file's path is asked again each time, so a data folder removed since
    // the start is made anew.
    UnitPlan plan = StationUnitPlan(Plan(), PortName());
    plan.request.force = force;
    for (PerUnitSource &source : plan.perUnit) {
        if (source.kind == PerUnitSource::Kind::Scan)
            source.code = m_writeCodes.value(source.row);
    }
    // Numbered as the panel numbers the port's units: the day's count of
    // them in the session log the two share. Kept for the log line.
    m_windowWrites = m_sessionLog.DayCounts(plan.request.port).units + 1;
    plan.request.unit = m_windowWrites;
    // The operator connected the unit and lets it go: the run only looks at
    // it, gives it its addresses, writes and records it.
    plan.scope = UnitPlan::Scope::Write;
    plan.verify = false;
    plan.showNext = true;
    m_writeForced = force;
    m_write->setEnabled(false);
    m_write->update();
    m_command.store(kCommandWrite);
    m_writeLine->SetValueSupplies(ValueSupplies());
    if (!m_writeLine->Start(*m_worker, plan, Supply(), true))
        m_write->setEnabled(true);
}

void CFusemarkDlg::WindowWriteEnded(const UnitOutcome &outcome)
{
    m_command.store(kCommandNone);
    // Typed addresses that are on another unit already: an engineer at the
    // window may burn them all the same, knowingly; the panel never does.
    if (outcome.conflict && !m_writeForced) {
        MessageRequest ask;
        ask.parent = this;
        ask.text = outcome.refusal + QStringLiteral("\n\nBurn these addresses into this unit all the same?");
        ask.icon = QMessageBox::Warning;
        ask.buttons = QMessageBox::Yes | QMessageBox::No;
        ask.defaultButton = QMessageBox::No;
        if (::ShowMessage(ask) == QMessageBox::Yes) {
            StartWindowWrite(true);
            return;
        }
    }
    // The rows show what the unit was given, then (below) what the next one gets.
    if (!outcome.macs.isEmpty())
        MacProvisioner::ShowUnitAddresses(*m_itemList, outcome.macs);
    ApplyCommandResult(kCommandWrite, outcome.fate == WriteFate::Acknowledged ? 1 : 0);
    if (!outcome.refusal.isEmpty() && !outcome.conflict)
        ::ShowMessage(this, outcome.refusal, QMessageBox::Warning);
    UnitEnded(outcome);
    // A Write pressed in the window is one line of the session log.
    if (outcome.attempted) {
        QString error;
        if (!LogUnit(m_windowWrites, outcome.report, error))
            PostDebugLine(error, 2);
        // The panel's tile of this port goes on from this unit.
        if (m_panel && m_panel->TileCount() > 0 && !m_panel->Tile(0)->Busy()
            && m_panel->Tile(0)->Station().PortName() == PortName())
            m_panel->Tile(0)->CountDay();
    }
}

bool CFusemarkDlg::LogUnit(int unit, const UnitReport &report, QString &error)
{
    QJsonObject line = UnitLogLine(PortName(), unit, report);
    AddRunBy(line, JobLabel(), m_operatorId);
    return m_sessionLog.Append(line, error);
}
