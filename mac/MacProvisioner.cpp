/*
 * Fills the ticked MAC rows from the range in the view's edits, either by counting up from the
 * start address or by showing the free addresses a source answers with. Applying a range restarts
 * the counter and fills the rows; the step after a successful write moves them on from there. With
 * a source, both go through one question whose answer may arrive inside the call or later, and a
 * question number decides whether that answer still counts. The edits are parsed again at each
 * step, so no start or end address is kept for counting.
 */
#include "mac/MacProvisioner.h"

#include "items/ItemRows.h"
#include "mac/MacAddress.h"

const char kMacOutOfRange[] = "The automatically added MACAddress is out of range!";

void MacProvisioner::SetAddressSource(MacAddressSource *source)
{
    m_source = source;
    // A new number makes an answer still due from the previous source fail the comparison in
    // AskSource, so it cannot fill the rows.
    ++m_question;
    m_awaiting = false;
    m_sourceFailure.clear();
}

QString MacProvisioner::RangeRefusal(const MacRangeView &view)
{
    const uint64_t start = MacFromEditText(view.StartEditText());
    const uint64_t end = MacFromEditText(view.EndEditText());
    // Zero is also what an edit with no readable first field gives, so an untouched edit is
    // refused here. Equal start and end pass, as a range of one address.
    if (end == 0 || start == 0)
        return QStringLiteral("Please Input Start Address and  End Address!");
    if (end < start)
        return QStringLiteral("Error!!Mac Address Start < End!");
    return MulticastRangeRefusal(start, end);
}

void MacProvisioner::ApplyMacRange(MacRangeView &view, ItemRows &rows)
{
    if (!view.IsAutoMode())
        return;
    const uint64_t start = MacFromEditText(view.StartEditText());
    const uint64_t end = MacFromEditText(view.EndEditText());
    // Reset ahead of the checks, so a refused range also sets the counting back to the start
    // address.
    m_macAdvanceCount = 0;
    // An answer still on its way belongs to the range applied before.
    ++m_question;
    m_awaiting = false;
    m_sourceFailure.clear();
    const QString refusal = RangeRefusal(view);
    if (!refusal.isEmpty()) {
        view.ShowMessage(refusal);
        // Only a backwards range clears the edits; after the other refusals the operator can
        // correct what was typed.
        if (end != 0 && start != 0 && end < start)
            view.ResetEdits();
        return;
    }
    if (IsLocallyAdministered(start) && (start != m_notedStart || end != m_notedEnd)) {
        m_notedStart = start;
        m_notedEnd = end;
        view.ShowNote(QStringLiteral("The MAC range %1 is locally administered (the second bit of its first byte is "
                                     "set): its addresses are unique only within your own network.")
                          .arg(MacRangeText(start, end)));
    }
    if (m_source) {
        AskSource(view, rows, true);
        return;
    }
    bool first = true;
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (!IsMacItemRow(rows, row))
            continue;
        QString text;
        // The first row takes the start address without stepping the counter. Three rows from a
        // start ending in 10 show 10, 11 and 12 and leave the counter at 2, so the next advance
        // begins at 13.
        if (first) {
            text = MacRowText(start);
            first = false;
        } else {
            // The result can be ignored: past the end the text comes back empty, which blanks the
            // row.
            NextMacAddress(view, text);
        }
        rows.setText(row, kColWrite, text);
    }
}

void MacProvisioner::AskSource(MacRangeView &view, ItemRows &rows, bool apply, const MacAddressSource::Answer *known)
{
    const uint64_t start = MacFromEditText(view.StartEditText());
    const uint64_t end = MacFromEditText(view.EndEditText());
    const int count = CountMacRows(rows);
    const uint64_t question = ++m_question;
    auto done = [this, &view, &rows, question](const MacAddressSource::Answer &answer) {
        if (question != m_question)
            return;
        m_awaiting = false;
        m_sourceFailure = answer.ok ? QString() : answer.error;
        FillFromSource(view, rows, answer);
    };
    // Set before the source is asked, because the answer may come within that call and clears the
    // flag; set afterwards, it would stay true.
    m_awaiting = true;
    // The counter keeps the count the numbering from the start address would
    // have: one step for every row after the first, one per row per advance.
    if (apply)
        m_macAdvanceCount = count > 1 ? uint64_t(count - 1) : 0;
    else
        m_macAdvanceCount += uint64_t(count);
    if (known)
        done(*known);
    else if (apply)
        m_source->ApplyRange(start, end, count, done);
    else
        m_source->FindFree(start, end, count, done);
}

void MacProvisioner::FillFromSource(MacRangeView &view, ItemRows &rows, const MacAddressSource::Answer &answer)
{
    if (!answer.note.isEmpty())
        view.ShowNote(answer.note);
    if (!answer.ok) {
        // The rows keep what they show; the unit's own reservation will
        // fail the same way before anything is burnt.
        view.ShowMessage(answer.error);
        return;
    }
    // With three rows and two free addresses, the first two rows are filled and the third is
    // blanked with the message.
    int next = 0;
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (!IsMacItemRow(rows, row))
            continue;
        QString text;
        if (next < answer.free.size())
            text = MacRowText(answer.free.at(next++));
        else
            view.ShowMessage(QString::fromLatin1(kMacOutOfRange));
        rows.setText(row, kColWrite, text);
    }
    view.MacRowsShown();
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
    // The end address itself may be used. Both addresses have 48 bits, so the 64-bit sum has ample
    // room above them.
    if (candidate > end) {
        view.ShowMessage(QString::fromLatin1(kMacOutOfRange));
        return false;
    }
    text = MacRowText(candidate);
    return true;
}

RecordOutcome MacProvisioner::AfterSuccessfulWrite(MacRangeView &view, ItemRows &rows, const QString &recordPath,
                                                   const MacAddressSource::Answer *next)
{
    // The record lines are built from the row texts, so this must come before the advance
    // overwrites them; only the wait for the result is left until after it.
    PendingRecord outcome = AppendMacRecordPending(rows, recordPath);
    AdvanceAfterWrite(view, rows, next);
    return outcome.Wait();
}

void MacProvisioner::AdvanceAfterWrite(MacRangeView &view, ItemRows &rows, const MacAddressSource::Answer *next)
{
    if (!view.IsAutoMode())
        return;
    if (m_source) {
        // The range as the edits show it now: refused, it shows nothing new.
        if (RangeRefusal(view).isEmpty())
            AskSource(view, rows, false, next);
        return;
    }
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (!IsMacItemRow(rows, row))
            continue;
        QString text;
        NextMacAddress(view, text);
        rows.setText(row, kColWrite, text);
    }
}

void MacProvisioner::ShowUnitAddresses(ItemRows &rows, const QVector<uint64_t> &macs)
{
    int next = 0;
    for (int row = 0; row < rows.rowCount() && next < macs.size(); ++row) {
        if (IsMacItemRow(rows, row))
            rows.setText(row, kColWrite, MacRowText(macs.at(next++)));
    }
}
