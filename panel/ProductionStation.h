#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "items/ItemRows.h"
#include "ledger/LedgerSpec.h"
#include "link/COnInfoListener.h"
#include "link/CommandCode.h"
#include "link/ComportSetting.h"
#include "mac/MacRecordFile.h"
#include "production/UnitReport.h"
#include "production/UnitRun.h"


class SharedLedger;

// Told on the GUI thread.
class RunObserver
{
public:
    virtual ~RunObserver() = default;
    // The MAC rows now show the next unit's addresses, which the MAC ledger
    // answers a while after the range was applied.
    virtual void OnMacRowsShown() {}
};

// What a station on another port takes from the window when the operator
// starts its units: the table and its ticks as they are now, the MAC range,
// the ledger it is drawn from, the line settings other than the port, the
// record file and the session log.
struct StationPlan
{
    LineSettings line;
    MemoryItemRows rows;
    bool macAuto = false;
    uint64_t macStart = 0;
    uint64_t macEnd = 0;
    QString rangeRefusal; // why the range hands out nothing, or empty
    QString rangeText;    // the range as the confirmation names it
    LedgerSpec ledger;
    QString station;      // the name the ledger keeps with each address
    // The connection to that ledger that every line of the window's shares
    // (see SharedLedger); null when the range hands out nothing.
    std::shared_ptr<SharedLedger> lineLedger;
    QString recordPath;
    QString logFolder;
    // The ticked rows that take a value per unit, fitted to their bits and
    // their pools numbered by lineLedger (see ProductionStation::NumberValuePools);
    // why one of them cannot be used, or empty.
    QVector<PerUnitSource> perUnit;
    QString perUnitRefusal;
    // The job the window runs while its setup is still the job's (its
    // label), and who runs the line in operator mode; empty where none.
    QString job;
    QString operatorId;
    bool verify = true; // each unit is read back after its write
};

// A unit's plan on port from what a station takes at a press: the rows,
// the MAC range as numbers, the record file, the day's log and the line.
UnitPlan StationUnitPlan(const StationPlan &station, const QString &port);
// The Write button's checks on the rows, a row that takes a value per unit
// counting as written (its value is the unit's own); then why a source
// cannot be used.
QString StationWriteRefusal(const ItemRows &rows, const QVector<PerUnitSource> &perUnit, const QString &perUnitRefusal);

class LinkWorker;
class UnitSupply;

// A station the production panel drives: the main window's own port (its
// worker, table, MAC range, record file and session log) or one more port of
// the panel's. A tile runs its units on the station's worker as jobs (see
// UnitLine); the station only gives what a unit's plan is made of. Every call
// is made on the GUI thread, unless it says otherwise.
class ProductionStation
{
public:
    virtual ~ProductionStation() = default;

    // Null: nobody is told.
    virtual void SetRunObserver(RunObserver *observer) = 0;
    virtual QString PortName() const = 0;
    // Any thread, never waiting: shows a debug line in the window's pane (and
    // on standard output, as the window's own lines), in the colour of its
    // level; a station on another port names its port first.
    virtual void PostDebugLine(const QString &text, int level) = 0;
    virtual ItemRows &Rows() = 0;
    // The MAC group as the operator set it: "Auto" and its range, or "No Auto".
    virtual bool IsMacAuto() const = 0;
    virtual QString MacRangeText() const = 0;
    // Empty when the Write button's checks pass; else the sentence it shows.
    virtual QString WriteRefusalText() = 0;
    // After "Write Data is empty!" for an empty ticked MAC row in "Auto" with
    // a valid range: the pane line (text and level) that says the MAC ledger
    // is why (it has not answered yet, or could not hand out addresses),
    // with what to do, pressing the button named press again among it.
    // Empty text when the rows are empty for another reason. A station whose
    // rows are taken from another has none of its own.
    struct Hint
    {
        QString text;
        int level = 0;
    };
    virtual Hint WhyMacRowIsEmpty(const QString &press) const
    {
        Q_UNUSED(press);
        return {};
    }
    // The worker the station's units run on; null once it has been shut down.
    virtual LinkWorker *Worker() = 0;
    // The supply of the station's units' values (its MAC addresses) for the
    // plan last taken; null without a ledger.
    virtual std::shared_ptr<UnitSupply> Supply() = 0;
    // The pools of the plan's per-unit sources numbered by its ledger, then
    // done (error empty) on the GUI thread; at once when there is nothing to
    // number. A station whose plan is another's has its pools numbered there.
    virtual void NumberValuePools(std::function<void(const QString &error)> done) { done(QString()); }
    // The supplies of the plan's per-unit values, one for each of
    // Plan().perUnit in its order, on the ledger connection Supply() uses.
    virtual std::vector<std::shared_ptr<UnitSupply>> ValueSupplies() { return {}; }

    // Appends the attempt's line to the session log; false with the reason.
    virtual bool LogUnit(int unit, const UnitReport &report, QString &error) = 0;
    virtual QString LogFolder() const = 0;

    // What a station on another port takes from this one (see StationPlan).
    virtual StationPlan Plan() const = 0;
    // Takes the plan anew from where it came from before a press of the
    // operator starts a unit; the window's own station is its own plan.
    virtual void TakePlan() {}
    // How many addresses of the MAC range no station has handed out, told
    // later through done on the GUI thread (ok false: no range, or the
    // ledger could not say). A station whose plan is another's has none.
    virtual void AskAddressesLeft(std::function<void(bool ok, uint64_t free)> done) { done(false, 0); }
    // How many values each per-unit counter and list of the plan has left,
    // one text each ("SERIAL_NUMBER: 880 left"), told later through done on
    // the GUI thread; none when the plan has none or the ledger could not say.
    virtual void AskValuesLeft(std::function<void(const QStringList &left)> done) { done({}); }
    // Below how many units' worth of addresses left the panel warns.
    virtual int WarnUnitsLeft() const { return 100; }
    // A unit of the station's starts: the window names the port in its pane.
    virtual void UnitStarting() {}
    // The operator stopped the unit under way (not during its write, whose
    // failure stays a failure): the link's failure lines that follow are no
    // failure of the unit, until End (see OperatorStop). Any thread.
    virtual void RaiseOperatorStop() = 0;
    virtual void EndOperatorStop() = 0;
    // A unit of the station's has ended: the window shows the next unit's
    // addresses in its rows.
    virtual void UnitEnded(const UnitOutcome &outcome) { Q_UNUSED(outcome); }
    // Ends the station's worker: the run under way gives up and the thread
    // is joined. The window's own worker ends with the window.
    virtual void Shutdown() {}
};
