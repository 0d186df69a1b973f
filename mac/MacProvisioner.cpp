#include "mac/MacProvisioner.h"

#include "items/ItemRows.h"
#include "mac/MacAddress.h"

void MacProvisioner::ApplyMacRange(MacRangeView &view, ItemRows &rows)
{
    if (!view.IsAutoMode())
        return;
    const uint64_t start = MacFromEditText(view.StartEditText());
    const uint64_t end = MacFromEditText(view.EndEditText());
    m_macAdvanceCount = 0;
    if (end == 0 || start == 0) {
        view.ShowMessage(QStringLiteral("Please Input Start Address and  End Address!"));
        return;
    }
    if (end < start) {
        view.ShowMessage(QStringLiteral("Error!!Mac Address Start < End!"));
        view.ResetEdits();
        return;
    }
    bool first = true;
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (!IsMacItemRow(rows, row))
            continue;
        QString text;
        if (first) {
            text = MacRowText(start);
            first = false;
        } else {
            NextMacAddress(view, text);
        }
        rows.setText(row, kColWrite, text);
    }
}

bool MacProvisioner::NextMacAddress(MacRangeView &view, QString &text)
{
    text.clear();
    // The edits are read afresh: the operator may have changed the start
    // address since the range was applied.
    const uint64_t start = MacFromEditText(view.StartEditText());
    const uint64_t end = MacFromEditText(view.EndEditText());
    ++m_macAdvanceCount;
    const uint64_t candidate = start + m_macAdvanceCount;
    if (candidate > end) {
        view.ShowMessage(QStringLiteral("The automatically added MACAddress is out of range!"));
        return false;
    }
    text = MacRowText(candidate);
    return true;
}

RecordOutcome MacProvisioner::AfterSuccessfulWrite(MacRangeView &view, ItemRows &rows, const QString &recordPath)
{
    return AfterSuccessfulWritePending(view, rows, recordPath).Wait();
}

PendingRecord MacProvisioner::AfterSuccessfulWritePending(MacRangeView &view, ItemRows &rows, const QString &recordPath)
{
    PendingRecord outcome = AppendMacRecordPending(rows, recordPath);
    if (view.IsAutoMode()) {
        for (int row = 0; row < rows.rowCount(); ++row) {
            if (!IsMacItemRow(rows, row))
                continue;
            QString text;
            NextMacAddress(view, text);
            rows.setText(row, kColWrite, text);
        }
    }
    return outcome;
}
