#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>
#include <atomic>
#include <cstdint>

#include "items/ItemRows.h"
#include "link/ComportSetting.h"
#include "link/LinkExchange.h"
#include "mac/MacRecordFile.h"
#include "production/PerUnitValues.h"
#include "production/UnitAddressing.h"
#include "production/UnitReport.h"
#include "production/UnitSupply.h"

// What a unit run is fed, taken when the operator pressed (or the line went
// on): values only, nothing that lives on another thread.
struct UnitPlan
{
    MemoryItemRows rows;  // the table and its ticks
    UnitRequest request;  // the MAC range as numbers, record and log paths, force, port
    ComportSetting setting;
    bool check = true;    // look at the unit before its frame (off: burn without looking)
    bool verify = true;   // read the unit back after its write
    // The whole unit (wait for it, connect, ..., let it go) or only the
    // write of a unit the operator has connected by hand (the window's Write).
    enum class Scope { Unit, Write };
    Scope scope = Scope::Unit;
    // Whether another unit follows this one on the line, whose addresses
    // are then reserved with this one's settle: never, only after a unit
    // that took its write, or whatever becomes of this one.
    enum class Next { None, IfWritten, Always };
    Next next = Next::None;
    // How long a unit still in the fixture must stay silent to count as gone.
    int departureQuietMs = 1000;
    // Ask, once the unit is done, which addresses the next unit would get
    // (for the rows the operator watches).
    bool showNext = false;
    // The rows that take a value per unit, their pools numbered by the
    // ledger; each is handed out by the value supply of the same place.
    QVector<PerUnitSource> perUnit;
    QString job; // the job's label ("name a1b2c3d4"), empty without one
    QString operatorId; // who runs the line (operator mode), empty where not known
};

// What the link's answer to a write request makes of the frame.
WriteFate WriteFateOf(const LinkReply &reply);

// The record step of a unit's report: ok, failed or skipped.
QString RecordStep(const RecordOutcome &record);

// What a line remembers of its last unit, to know it again while it is still
// in the fixture: the addresses it was given (written, or maybe written) and
// its bytes from OTP byte first on, as they were before its write and as
// they are after it.
struct LastUnit
{
    QVector<uint64_t> macs;
    uint16_t first = 0;
    QByteArray before; // kept only for a unit that failed
    QByteArray after;
    bool Empty() const { return macs.isEmpty() && before.isEmpty() && after.isEmpty(); }
    // Whether a unit whose check read gave unit (from OTP byte unitFirst on)
    // and whose MAC rows hold held is this one.
    bool Is(uint16_t unitFirst, const QByteArray &unit, const QVector<uint64_t> &held) const;
};

// The steps of a run, told as each begins.
enum class UnitStep {
    WaitingForUnit, // the port is open and the run waits for an announcement
    Writing,        // connected: the unit is read, judged, given its values and written
    Verifying,
    LettingGo,
    RemoveUnit // the line's last unit is still in the fixture: waiting for it to leave
};

// Told on the run's thread (the link worker's); none of them may wait for
// another thread.
class UnitRunEvents
{
public:
    virtual ~UnitRunEvents() = default;
    virtual void OnStep(UnitStep step) { (void)step; }
    // A line for the operator beside the link's own (a note of the ledger,
    // the record file waited for, the MACs written), with its pane level.
    virtual void OnNote(const QString &text, int level)
    {
        (void)text;
        (void)level;
    }
    // True as the run starts to look at the unit before its write, false
    // once the write's fate is known: a program that ends meanwhile waits
    // for it. Told at once, on the run's thread.
    virtual void OnWriteUnderWay(bool underWay) { (void)underWay; }
    // Just before the frame leaves: false, with why, keeps it from leaving
    // (the line's log could not keep its last line).
    virtual bool MayBurn(QString &why)
    {
        (void)why;
        return true;
    }
};

// What a run leaves.
struct UnitOutcome
{
    UnitReport report;
    bool attempted = false;  // a unit answered and was judged: it counts, and its line is logged
    bool stillThere = false; // the line's last unit, still in the fixture: not tried again, nothing counted
    bool rangeUsedUp = false; // refused before its frame: the range had nothing left for it
    bool unavailable = false; // refused before its frame: the log, the record file or the ledger could not serve
    bool unsettled = false;   // the ledger could not be told what became of the unit's addresses
    bool conflict = false;    // refused before its frame: typed addresses are on another unit (see TakeGivenMacs)
    bool valuesUsedUp = false; // refused before its frame: a per-unit counter or list had nothing left
    WriteFate fate = WriteFate::NotSent;
    QString refusal;       // why nothing was sent, in the operator's words
    QString portProblem;   // why the port would not open
    MemoryItemRows written; // the rows as the frame carried them, with the unit's own addresses
    QVector<uint64_t> macs; // the unit's addresses
    QStringList values;     // its per-unit values as its rows took them, "ROW=0x..."
    QVector<uint64_t> valueKeys; // and their keys in the ledger, in the same order
    RecordOutcome record;
    QByteArray before; // the unit from kReadFirst on before its write, when it was read
    QByteArray after;  // and after, when it was read back
    QStringList verifyMessages; // the read back's findings, "Verify: ..."
    uint16_t unitFirst = 0;     // the look at the unit before its write: from this byte on
    QByteArray unitBytes;
    QByteArray expected; // those bytes with the frame's bits added
    LastUnit unit;       // how the line knows this unit again
    bool nextAsked = false;
    MacAddressSource::Answer next; // with showNext: the next unit's addresses
};

// One unit's run, on the link worker's thread: wait for the unit, connect,
// read and judge it (a unit the line has just done is left alone until it
// leaves), give it its values, check that the record file and the log can
// take it, write, settle, record, read back and verify, and let it go. The
// safety rules of every front end in one place: nothing is burnt before the
// unit is judged and its record and log are known to be writable; a unit
// counts as done only once the ledger knows what became of its addresses.
class UnitRun
{
public:
    // stop: raised from any thread, it ends the step under way; the unit is
    // still let go. abandon, raised too, gives up waiting for the unit's
    // answer to being let go (a second stop of an operator who will not wait).
    UnitRun(LinkSession &link, UnitSupply *supply, UnitRunEvents &events, const std::atomic<bool> &stop);
    UnitRun(LinkSession &link, UnitSupply *supply, UnitRunEvents &events, const std::atomic<bool> &stop,
            const std::atomic<bool> &abandon);

    // last: the line's last unit, which is not tried again while it is in
    // the fixture; null (a press of the operator) to try whatever unit is there.
    UnitOutcome Run(const UnitPlan &plan, const LastUnit *last);
    // The supplies of the plan's per-unit values, one for each of
    // plan.perUnit in its order (the ledger's, as MacSupply hands out
    // addresses); a source without one refuses the unit.
    void SetValueSupplies(QVector<UnitSupply *> supplies) { m_values = std::move(supplies); }

private:
    bool Stopped() const { return m_stop.load() || m_link.ShuttingDown(); }
    void WriteSteps(const UnitPlan &plan, const LastUnit *last, UnitOutcome &out);
    void Verify(UnitOutcome &out);
    void LetGo(UnitOutcome &out);
    void SettleLedger(UnitOutcome &out);
    // Gives the unit a value of each per-unit source into its rows, all or
    // none; false with why in refusal.
    bool TakeValues(const UnitPlan &plan, MemoryItemRows &rows, const uint8_t *unit, int unitLength,
                    UnitOutcome &out, UnitMacs &refusal);
    // What became of the frame that carried the values; ahead: the line's
    // next unit's values are reserved with it.
    void SettleValues(const UnitPlan &plan, WriteFate fate, bool ahead);
    // The attempt's record for the ledger's history.
    void RecordHistory(const UnitPlan &plan, const UnitOutcome &out);

    PendingRecord m_pendingRecord; // the acknowledged unit's record, on its way to the disk
    UnitSupply::NextUnit m_ahead;     // the next unit's reservation, with this one's settle
    LinkSession &m_link;
    UnitSupply *m_supply;
    QVector<UnitSupply *> m_values;
    UnitRunEvents &m_events;
    const std::atomic<bool> &m_stop;
    std::atomic<bool> m_never{false};
    const std::atomic<bool> &m_abandon; // the stop of letting the unit go
};
