#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "production/UnitRun.h"

class LinkWorker;
class UnitSupply;

// A line of units on one port, as the window, a production panel tile and a
// command-line line all drive it: each unit's run is a job on the port's
// link worker (see UnitRun), its steps and its end are told on the thread
// that made the line, and the line remembers its last unit, so that a unit
// still in the fixture is never tried again by itself. Made, used and
// destroyed on one thread; the GUI thread never waits for the run.
class UnitLine
{
public:
    struct Handlers
    {
        std::function<void(UnitStep)> step;                  // on the line's thread
        std::function<void(const UnitOutcome &)> done;        // on the line's thread
        // On the link worker's thread, at once, so that the lines fall in
        // with the link's own: must not wait for another thread.
        std::function<void(const QString &, int)> note;
        // On the link worker's thread, just before the frame leaves (see
        // UnitRunEvents::MayBurn).
        std::function<bool(QString &)> mayBurn;
    };

    UnitLine();
    // A run under way is stopped and goes on to let its unit go; nothing of
    // it is told any more.
    ~UnitLine();
    UnitLine(const UnitLine &) = delete;
    UnitLine &operator=(const UnitLine &) = delete;

    void SetHandlers(Handlers handlers);

    // Starts the next unit on worker. again: the operator asked for it (a
    // press), so the unit in the fixture is tried whatever it is; else the
    // line's last unit is left alone while it stays. False when the worker
    // would not take the job (no handler is called then).
    bool Start(LinkWorker &worker, const UnitPlan &plan, std::shared_ptr<UnitSupply> supply, bool again);
    // The same, waiting for the outcome in a local event loop of this thread
    // (for a thread without a window); the handlers are told as well.
    UnitOutcome Run(LinkWorker &worker, const UnitPlan &plan, std::shared_ptr<UnitSupply> supply, bool again);

    // The supplies of the plans' per-unit values (UnitRun::SetValueSupplies),
    // for every later run of the line; a stop reaches them as it reaches the
    // addresses' supply.
    void SetValueSupplies(std::vector<std::shared_ptr<UnitSupply>> values);

    // Tells at once what the run has told and is waiting to be delivered
    // (for a worker that has just been shut down: the run's end is among it).
    void Flush();

    // Ends the step under way, a wait for the ledger among them (see
    // UnitSupply::SetStopped); the unit is let go and the run ends stopped.
    void Stop();
    // The same, without waiting for the unit's answer to being let go (an
    // operator's second stop).
    void StopLettingGo();
    bool Busy() const { return m_busy; }
    // A write's frame may be on its way (see UnitRunEvents::OnWriteUnderWay):
    // its answer decides what the unit holds, so an end waits for it.
    bool WriteUnderWay() const;
    const LastUnit &Last() const { return m_last; }
    void Forget() { m_last = LastUnit(); }

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    bool m_busy = false;
    LastUnit m_last;
};
