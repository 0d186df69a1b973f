#pragma once

#include <QString>
#include <memory>

#include "link/COnDebugListener.h"
#include "link/OperatorStop.h"
#include "panel/ProductionStation.h"
#include "production/SessionLog.h"

class LedgerServiceEnds;
class LinkWorker;
class MacSupply;

// One more port of the production panel: a link worker of its own (its
// thread and serial port) that runs the tile's units as jobs, the window's
// table and ticks as they were when the operator pressed, its units'
// addresses drawn from the window's MAC ledger through the line connection
// the window's ports share, and the window's record file and session log,
// whose lines name this port. Its debug lines go to the window's pane, after
// its port's name.
//
// The GUI thread never waits for the worker, the port or the ledger: the
// station's MAC supply, whose end releases what it reserved ahead, ends
// through ends, which must not outlive the window.
class PortStation final : public ProductionStation, private COnDebugListener
{
public:
    // source: the window's station, whose plan this one takes at every press
    // and whose pane shows this one's lines.
    PortStation(const QString &port, ProductionStation &source, LedgerServiceEnds &ends);
    ~PortStation() override;

    PortStation(const PortStation &) = delete;
    PortStation &operator=(const PortStation &) = delete;

    // ProductionStation. After Shutdown, TakePlan starts a worker anew.
    void SetRunObserver(RunObserver *) override {}
    QString PortName() const override { return m_port; }
    void PostDebugLine(const QString &text, int level) override;
    ItemRows &Rows() override { return m_plan.rows; }
    bool IsMacAuto() const override { return m_plan.macAuto; }
    QString MacRangeText() const override { return m_plan.rangeText; }
    QString WriteRefusalText() override;
    LinkWorker *Worker() override { return m_worker.get(); }
    std::shared_ptr<UnitSupply> Supply() override;
    std::vector<std::shared_ptr<UnitSupply>> ValueSupplies() override;
    bool LogUnit(int unit, const UnitReport &report, QString &error) override;
    QString LogFolder() const override { return m_log.Folder(); }
    StationPlan Plan() const override { return m_plan; }
    void TakePlan() override;
    void Shutdown() override;
    void RaiseOperatorStop() override { m_operatorStop.Raise(); }
    void EndOperatorStop() override { m_operatorStop.End(); }

private:
    // COnDebugListener, on the worker's thread.
    void OnDebugInfo(QString line, int level) override;

    ProductionStation &m_source;
    LedgerServiceEnds &m_ends;
    const QString m_port;
    StationPlan m_plan;
    SessionLog m_log;
    OperatorStop m_operatorStop;
    std::shared_ptr<MacSupply> m_supply; // for m_plan's line ledger
    std::vector<std::shared_ptr<MacSupply>> m_valueSupplies; // the same ledger's, one per per-unit source
    std::unique_ptr<LinkWorker> m_worker;
};
