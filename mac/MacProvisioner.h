#pragma once

#include <QString>
#include <cstdint>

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
};

// The MAC range state and its algorithms, apart from any widget. Every call
// runs on the GUI thread, the post-write step included, so the counter and the
// MAC rows never change from two threads at once and need no lock.
class MacProvisioner
{
public:
    uint64_t macAdvanceCount() const { return m_macAdvanceCount; }

    // In auto mode: checks the range and fills the ticked MAC rows from the
    // start address upward. Does nothing in manual mode.
    void ApplyMacRange(MacRangeView &view, ItemRows &rows);

    // Steps the counter and gives the row text of start + counter. When that
    // lies beyond the end address, shows the out-of-range message, leaves text
    // empty and returns false; the counter stays stepped, so the range stays
    // exhausted until it is applied again.
    bool NextMacAddress(MacRangeView &view, QString &text);

    // After a successful write: records the addresses just written, then, in
    // auto mode, moves every ticked MAC row to its next address. The advance
    // runs whatever the record step did.
    RecordOutcome AfterSuccessfulWrite(MacRangeView &view, ItemRows &rows, const QString &recordPath);
    // The same, except that the record is only on its way to the disk when
    // this returns: the caller waits for it before the unit counts as done,
    // and may talk to the unit meanwhile.
    PendingRecord AfterSuccessfulWritePending(MacRangeView &view, ItemRows &rows, const QString &recordPath);

private:
    uint64_t m_macAdvanceCount = 0;
};
