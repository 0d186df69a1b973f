#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

#include "items/ItemRows.h"
#include "ledger/LedgerSpec.h"
#include "link/COnInfoListener.h"
#include "link/CommandCode.h"
#include "link/ComportSetting.h"
#include "mac/MacRecordFile.h"
#include "production/UnitReport.h"
#include "production/UnitRun.h"


// Told on the GUI thread when a run of the station's worker has reported its
// result, after the station has done with it what its own buttons' runs get
// (button states, record and MAC advance).
class RunObserver
{
public:
    virtual ~RunObserver() = default;
    virtual void OnRunEnded(CommandCode command, int32_t result) = 0;
    // The MAC rows now show the next unit's addresses, which the MAC ledger
    // answers a while after the range was applied.
    virtual void OnMacRowsShown() {}
};

// What a write run left for the one who started it.
struct WriteReport
{
    enum class Fate { Unknown, NotSent, Acknowledged, Refused, NoAnswer };
    Fate fate = Fate::Unknown;
    QString check;         // the pre-burn check as a log line tells it (UnitReport::check)
    QString refusal;       // the pre-burn check's words when it refused the unit
    RecordOutcome record;  // the record step after an acknowledged write
    QString recordPath;
    MemoryItemRows written; // the table as the write carried it, MAC rows before their advance

    // The look at the unit before its frame (see COnInfoListener::OnCheckUnit):
    // judges it against rows, notes the check and any refusal, and tells
    // whether the frame, reduced to what the unit still lacks, may go.
    bool JudgeUnit(const ItemRows &rows, uint16_t first, const uint8_t *unit, int unitLength, uint8_t *payload,
                   int32_t &payloadLength);
    // What became of the frame.
    void NoteFate(WriteFate fate);
};

// What becomes of a write run's frame, as the one who started the run reads it.
WriteReport::Fate ReportedFate(WriteFate fate);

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
    QString recordPath;
    QString logFolder;
};

// A station the production panel drives: the main window, with the same
// worker, checks, table, MAC range, record file and session log as its four
// buttons, or a station of the panel's own on one more port. Every call is
// made on the GUI thread.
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
    // True while a run is active or queued.
    virtual bool IsRunning() const = 0;

    // Starts one run of command (connect, write or read) with the button
    // states its button sets, queued behind a run that is still ending. A
    // run started here shows no message box of its own: what it leaves is
    // read from LastWrite() and LastRead(). False when no run could start.
    virtual bool BeginProductionRun(CommandCode command) = 0;
    // Stop Connect: the waiting run gives up, a disconnect run follows.
    virtual void StopRuns() = 0;

    virtual WriteReport LastWrite() const = 0;
    // Why the last connect could not open the port; empty when it could.
    virtual QString LastPortProblem() const = 0;
    // The bytes of the last successful read, OTP byte kReadFirst first.
    virtual QByteArray LastRead() const = 0;

    // Appends the attempt's line to the session log; false with the reason.
    virtual bool LogUnit(int unit, const UnitReport &report, QString &error) = 0;
    virtual QString LogFolder() const = 0;

    // What a station on another port takes from this one (see StationPlan).
    virtual StationPlan Plan() const = 0;
    // Takes the plan anew from where it came from before a press of the
    // operator starts a unit; the window's own station is its own plan.
    virtual void TakePlan() {}
    // A write frame may be on its way: its answer decides what the unit holds
    // and the record, so an end of the program waits for it.
    virtual bool WriteUnderWay() const = 0;
    // Ends the station's worker: the run under way gives up, no listener is
    // called any more, and the thread is joined. The window's own worker ends
    // with the window.
    virtual void Shutdown() {}
};
