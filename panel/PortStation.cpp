#include "panel/PortStation.h"

#include "ledger/LedgerService.h"
#include "ledger/MacSupply.h"
#include "link/LinkWorker.h"

namespace {

// A line of this port among the lines of every port in the one pane.
QString PortLine(const QString &port, const QString &text) { return QStringLiteral("[%1] %2").arg(port, text); }

} // namespace

PortStation::PortStation(const QString &port, ProductionStation &source, LedgerServiceEnds &ends)
    : m_source(source), m_ends(ends), m_port(port)
{
    TakePlan();
}

PortStation::~PortStation()
{
    Shutdown();
    m_ends.End(std::move(m_supply));
    for (std::shared_ptr<MacSupply> &supply : m_valueSupplies)
        m_ends.End(std::move(supply));
}

void PortStation::Shutdown()
{
    // The worker's end waits with the event loop running, and what that loop
    // handles may end this station again (the panel lets its idle ports go
    // after every unit): the worker is out of reach before the wait, so a
    // second end finds nothing to end and never destroys one still ending.
    if (const std::unique_ptr<LinkWorker> worker = std::move(m_worker))
        worker->Shutdown();
}

void PortStation::TakePlan()
{
    const std::shared_ptr<SharedLedger> before = m_plan.lineLedger;
    m_plan = m_source.Plan();
    m_log = SessionLog(m_plan.logFolder);
    // A station shut down while the panel was closed starts anew.
    if (!m_worker) {
        COnDebugListener &debug = *this;
        m_worker = std::make_unique<LinkWorker>(debug);
    }
    if (m_plan.lineLedger != before) {
        m_ends.End(std::move(m_supply));
        for (std::shared_ptr<MacSupply> &supply : m_valueSupplies)
            m_ends.End(std::move(supply));
        m_valueSupplies.clear();
    }
}

std::shared_ptr<UnitSupply> PortStation::Supply()
{
    if (!m_plan.lineLedger)
        return nullptr;
    if (!m_supply)
        m_supply = std::make_shared<MacSupply>(m_plan.lineLedger);
    return m_supply;
}

std::vector<std::shared_ptr<UnitSupply>> PortStation::ValueSupplies()
{
    if (!m_plan.lineLedger)
        return {};
    const size_t count = size_t(m_plan.perUnit.size());
    while (m_valueSupplies.size() < count)
        m_valueSupplies.push_back(std::make_shared<MacSupply>(m_plan.lineLedger, false));
    return std::vector<std::shared_ptr<UnitSupply>>(m_valueSupplies.begin(), m_valueSupplies.begin() + std::ptrdiff_t(count));
}

QString PortStation::WriteRefusalText() { return StationWriteRefusal(m_plan.rows, m_plan.perUnit, m_plan.perUnitRefusal); }

void PortStation::OnDebugInfo(QString line, int level)
{
    m_operatorStop.Show(line, level, [this](const QString &text, int shown) { PostDebugLine(text, shown); });
}

bool PortStation::LogUnit(int unit, const UnitReport &report, QString &error)
{
    QJsonObject line = UnitLogLine(m_port, unit, report);
    AddRunBy(line, m_plan.job, m_plan.operatorId);
    return m_log.Append(line, error);
}

void PortStation::PostDebugLine(const QString &text, int level)
{
    m_source.PostDebugLine(PortLine(m_port, text), level);
}
