#pragma once

#include <QString>
#include <cstdint>

#include "mac/MacAddressSource.h"
#include "mac/MacRecordFile.h"

class ItemRows;

// What the MAC range logic needs of the window's MAC group.
class MacRangeView
{
public:
    virtual ~MacRangeView() = default;
    virtual bool IsAutoMode() const = 0;       // the mode combo shows "Auto"
    virtual QString StartEditText() const = 0; // full text, separators and "_" included
    virtual QString EndEditText() const = 0;
    virtual void ResetEdits() = 0;             // both edits back to kMacZeroEditText
    virtual void ShowMessage(const QString &text) = 0;
    // Something the operator should know once, that stops nothing.
    virtual void ShowNote(const QString &text) { ShowMessage(text); }
    // The MAC rows show what the address source answered.
    virtual void MacRowsShown() {}
};

// The MAC range state and its algorithms, apart from any widget. Every call
// runs on the GUI thread, the post-write step included, so the counter and the
// MAC rows never change from two threads at once and need no lock.
//
// With an address source (the MAC ledger) the rows show the lowest addresses
// of the range that no station has handed out, so applying the range again,
// a restart or another station never goes back over one; without one the
// numbering restarts at the start address, as it first did. Either way the
// rows only show what the next unit is likely to get: the addresses a unit
// really takes are reserved just before its write frame is built.
// What a range with no address left for the next unit says.
extern const char kMacOutOfRange[];

class MacProvisioner
{
public:
    uint64_t macAdvanceCount() const { return m_macAdvanceCount; }

    // Null: count from the start address. The source, view and rows must
    // outlive any answer still to come.
    void SetAddressSource(MacAddressSource *source);

    // In auto mode: checks the range and fills the ticked MAC rows from the
    // start address upward (from its lowest free address, with a source, once
    // the source answers). Does nothing in manual mode.
    void ApplyMacRange(MacRangeView &view, ItemRows &rows);

    // The reason no unit may take addresses from the range the edits show
    // now (none, a backwards or a multicast range), or an empty text.
    static QString RangeRefusal(const MacRangeView &view);

    // Steps the counter and gives the row text of start + counter. When that
    // lies beyond the end address, shows the out-of-range message, leaves text
    // empty and returns false; the counter stays stepped, so the range stays
    // exhausted until it is applied again. Counts from the start address
    // whether or not there is a source.
    bool NextMacAddress(MacRangeView &view, QString &text);

    // After a successful write: records the addresses just written, then, in
    // auto mode, moves every ticked MAC row to its next address. The advance
    // runs whatever the record step did. next: the source's answer for the
    // range as the edits show it, when the caller has asked it already (the
    // link worker, which may wait for the ledger where the GUI thread may not).
    RecordOutcome AfterSuccessfulWrite(MacRangeView &view, ItemRows &rows, const QString &recordPath,
                                       const MacAddressSource::Answer *next = nullptr);
    // The advance alone, for a caller that records the addresses itself
    // (AppendMacRecordPending) and talks to the unit before it moves on.
    void AdvanceAfterWrite(MacRangeView &view, ItemRows &rows, const MacAddressSource::Answer *next = nullptr);

    // Puts the addresses a unit was given into its ticked MAC rows, in table
    // order.
    static void ShowUnitAddresses(ItemRows &rows, const QVector<uint64_t> &macs);

    // What the address source did with the latest question about the range
    // as applied: still to answer it, or why it could not (empty when it
    // answered, or was not asked). The rows keep what they showed before.
    bool SourceAsked() const { return m_awaiting; }
    QString SourceFailure() const { return m_sourceFailure; }

private:
    void AskSource(MacRangeView &view, ItemRows &rows, bool apply, const MacAddressSource::Answer *known = nullptr);
    void FillFromSource(MacRangeView &view, ItemRows &rows, const MacAddressSource::Answer &answer);

    uint64_t m_macAdvanceCount = 0;
    MacAddressSource *m_source = nullptr;
    // Answers to a question asked before the latest one are dropped.
    uint64_t m_question = 0;
    bool m_awaiting = false;
    QString m_sourceFailure;
    // The locally administered range the operator was last told about.
    uint64_t m_notedStart = 0;
    uint64_t m_notedEnd = 0;
};
