// The window and its MAC ledger. The GUI thread only asks the ledger's
// thread and is answered later, so a database on a dead server never holds
// the window; the link worker, which may wait, reserves a unit's addresses
// there at the start of its write run and has them settled by the run's fate.

#include "app/CFusemarkDlg.h"

#include <QCoreApplication>

#include <algorithm>
#include <memory>

#include "app/CLedgerDlg.h"
#include "items/ItemRows.h"
#include "items/WriteCheck.h"
#include "items/ui/CItemTable.h"
#include "ledger/LedgerService.h"
#include "ledger/UnitMacs.h"
#include "mac/MacAddress.h"
#include "mac/MacRecordFile.h"
#include "widgets/Prompts.h"

namespace {

// What an attempt to open the ledger found, carried back to the GUI thread;
// and, for a switch of ledgers in "Auto", what each knows of the range.
struct LedgerCheck
{
    bool ok = false;
    bool passwordRefused = false;
    bool created = false;
    QString error;
    bool rangeKnown = false;  // an address of the range handed out, or a range over it applied
    QString rangeUnread;      // it opened, and what it knows of the range could not be read
    uint64_t fromHandedOut = 0; // by the ledger before, of the range
    QString fromError;        // the ledger before could not be read
};

struct ImportOutcome
{
    bool ok = false;
    ImportReport report;
    QString error;
};

// Whether ledger knows anything of [first, last]: one of its addresses handed
// out, or a range applied that overlaps it. False with error when it cannot say.
bool KnowsRange(MacLedger &ledger, uint64_t first, uint64_t last, QString &error)
{
    uint64_t free = 0;
    if (!ledger.CountFree(first, last, free)) {
        error = ledger.Error();
        return false;
    }
    if (free < last - first + 1)
        return true;
    QVector<LedgerRange> ranges;
    if (!ledger.Summary(ranges)) {
        error = ledger.Error();
        return false;
    }
    return std::any_of(ranges.cbegin(), ranges.cend(),
                       [&](const LedgerRange &range) { return range.first <= last && range.last >= first; });
}

// The ledger a switch leaves, opened only to be read: what it handed out
// is never changed, nor the ledger made or brought up to date.
std::unique_ptr<MacLedger> LedgerBefore(const LedgerSpec &spec, const MacLedger &now)
{
    auto before = std::make_unique<MacLedger>(spec, now.Station());
    before->SetReadOnly(true);
    return before;
}

} // namespace

LedgerSpec CFusemarkDlg::LedgerInUse() const
{
    return m_ledger->Spec();
}

void CFusemarkDlg::UseLedger(const LedgerSpec &spec, bool told)
{
    // A ledger chosen again before the question about the one before was
    // settled still leaves that one.
    const LedgerSpec before = m_switch.holding ? m_switch.from : m_ledger->Spec();
    m_ledger->SetSpec(spec);
    SaveLedger(spec);
    ++m_switch.asked;
    m_switch.holding = IsAutoMode() && MacProvisioner::RangeRefusal(*this).isEmpty();
    if (m_switch.holding) {
        // A new ledger may know nothing of addresses the one before handed
        // out: until that is looked at, and asked about, nothing is drawn
        // from it.
        m_switch.from = before;
        m_switch.range = CurrentRangeInputs();
        m_switch.question.clear();
    } else {
        m_switch.from = LedgerSpec();
    }
    CheckLedger(told);
    // The rows show the next addresses of the ledger now in use.
    ApplyMacRange();
}

void CFusemarkDlg::CheckLedger(bool told)
{
    m_ledgerChecked = true;
    const LedgerSpec spec = m_ledger->Spec();
    const bool switching = m_switch.holding;
    const uint64_t asked = m_switch.asked;
    const LedgerSpec from = m_switch.from;
    const uint64_t first = MacFromEditText(m_switch.range.start);
    const uint64_t last = MacFromEditText(m_switch.range.end);
    m_ledger->Ask(
        [switching, from, first, last](MacLedger &ledger) {
            LedgerCheck check;
            check.ok = ledger.IsOpen() || ledger.Open();
            check.passwordRefused = ledger.PasswordRefused();
            check.created = ledger.Created();
            check.error = ledger.Error();
            // A password asked for comes first; then the look is made again.
            if (!switching || check.passwordRefused)
                return check;
            if (check.ok)
                check.rangeKnown = KnowsRange(ledger, first, last, check.rangeUnread);
            if (check.rangeKnown)
                return check;
            const std::unique_ptr<MacLedger> before = LedgerBefore(from, ledger);
            uint64_t free = 0;
            if (before->CountFree(first, last, free))
                check.fromHandedOut = last - first + 1 - free;
            else
                check.fromError = before->Error();
            return check;
        },
        [this, spec, told, switching, asked](const LedgerCheck &check) {
            // Another ledger was chosen since.
            if (switching && (!m_switch.holding || m_switch.asked != asked))
                return;
            if (check.ok) {
                PostDebugLine(QStringLiteral("MAC ledger %1%2").arg(spec.Display(),
                                                                    check.created ? QStringLiteral(" (new)") : QString()),
                              1);
            } else if (check.passwordRefused) {
                PasswordRequest request;
                request.parent = this;
                request.text = QStringLiteral("Password of %1 for the MAC ledger %2:")
                                   .arg(spec.user.isEmpty() ? QStringLiteral("your user") : spec.user, spec.Display());
                QString password;
                // Kept in memory only, for as long as the program runs.
                // One prompt, in front: what the range learns meanwhile from
                // the same refusal waits for the answer (ShowMessage).
                m_askingPassword = true;
                const bool given = AskPassword(request, password);
                m_askingPassword = false;
                if (given && !password.isEmpty()) {
                    m_ledger->SetPassword(password);
                    CheckLedger(told);
                    ApplyMacRange();
                    return;
                }
            }
            const bool question =
                switching && !check.rangeKnown && (check.fromHandedOut > 0 || !check.fromError.isEmpty());
            if (!check.ok) {
                PostDebugLine(check.error, 2);
                // The question names it.
                if (told && !question)
                    ::ShowMessage(this, check.error, QMessageBox::Warning);
            }
            if (!check.rangeUnread.isEmpty())
                PostDebugLine(check.rangeUnread, 2);
            if (!check.fromError.isEmpty())
                PostDebugLine(check.fromError, 2);
            if (!switching)
                return;
            // The range changed while the ledgers were looked at: they are
            // looked at again for the range as it is now.
            if (!(CurrentRangeInputs() == m_switch.range)) {
                if (IsAutoMode() && MacProvisioner::RangeRefusal(*this).isEmpty()) {
                    m_switch.range = CurrentRangeInputs();
                    CheckLedger(false);
                } else {
                    EndLedgerSwitch();
                }
                return;
            }
            if (!question) {
                EndLedgerSwitch();
                return;
            }
            const QString range = ::MacRangeText(MacFromEditText(m_switch.range.start),
                                                 MacFromEditText(m_switch.range.end));
            const QString to = spec.Display();
            const QString before = m_switch.from.Display();
            QString text;
            if (check.ok && check.rangeUnread.isEmpty())
                text = QStringLiteral("MAC ledger %1 knows nothing of the MAC range %2: it has handed out none of "
                                      "its addresses and never applied it.")
                           .arg(to, range);
            else
                text = QStringLiteral("MAC ledger %1 could not be read, so it is not known what it knows of the MAC "
                                      "range %2: %3")
                           .arg(to, range, check.ok ? check.rangeUnread : check.error);
            text += QStringLiteral("\n\n");
            if (check.fromError.isEmpty())
                text += QStringLiteral("MAC ledger %1, in use until now, handed out %2 addresses of that range.")
                            .arg(before)
                            .arg(check.fromHandedOut);
            else
                text += QStringLiteral("MAC ledger %1, in use until now, could not be read, so it is not known how "
                                       "many addresses of that range it handed out: %2")
                            .arg(before, check.fromError);
            text += QStringLiteral(" Units that take addresses from %1 could get them again.\n\n"
                                   "Import: take the addresses and ranges of %2 into %1 (%2 is only read), then go "
                                   "on from %1.\n"
                                   "Keep: use %1 as it is; the addresses the record file shows in units are still "
                                   "taken in.\n"
                                   "Cancel: stay on %2.")
                        .arg(to, before);
            m_switch.question = text;
            AskLedgerSwitch(text);
        });
}

void CFusemarkDlg::AskLedgerSwitch(const QString &question)
{
    MessageRequest ask;
    ask.parent = this;
    ask.text = question;
    ask.icon = QMessageBox::Warning;
    ask.buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    ask.buttonTexts = {{QMessageBox::Yes, QStringLiteral("Import")}, {QMessageBox::No, QStringLiteral("Keep")}};
    ask.defaultButton = QMessageBox::Yes;
    const uint64_t asked = m_switch.asked;
    const QMessageBox::StandardButton answer = ::ShowMessage(ask);
    if (!m_switch.holding || m_switch.asked != asked)
        return;
    const QString to = m_ledger->Spec().Display();
    const QString from = m_switch.from.Display();
    switch (answer) {
    case QMessageBox::Yes:
        ImportLedgerSwitch();
        return;
    case QMessageBox::No:
        PostDebugLine(QStringLiteral("MAC ledger %1 is used as it is: the addresses MAC ledger %2 handed out are not "
                                     "taken in, those the record file shows in units are.")
                          .arg(to, from),
                      3);
        EndLedgerSwitch();
        return;
    default:
        break;
    }
    const LedgerSpec back = m_switch.from;
    m_switch = LedgerSwitch{false, LedgerSpec(), {}, asked + 1, QString()};
    m_ledger->SetSpec(back);
    SaveLedger(back);
    PostDebugLine(QStringLiteral("MAC ledger %1 stays in use; %2 is not used.").arg(from, to), 1);
    ApplyMacRange();
}

void CFusemarkDlg::ImportLedgerSwitch()
{
    const LedgerSpec from = m_switch.from;
    const uint64_t asked = m_switch.asked;
    const QString to = m_ledger->Spec().Display();
    m_ledger->Ask(
        [from](MacLedger &ledger) {
            ImportOutcome outcome;
            const std::unique_ptr<MacLedger> before = LedgerBefore(from, ledger);
            outcome.ok = ledger.ImportFrom(*before, outcome.report);
            if (!outcome.ok)
                outcome.error = ledger.Error();
            return outcome;
        },
        [this, asked, to, from = from.Display()](const ImportOutcome &outcome) {
            if (!m_switch.holding || m_switch.asked != asked)
                return;
            if (!outcome.ok) {
                // Nothing was taken in: the operator chooses again, knowing why.
                PostDebugLine(outcome.error, 2);
                AskLedgerSwitch(QStringLiteral("MAC ledger %1 could not take in %2: %3\n\n")
                                    .arg(to, from, outcome.error)
                                + m_switch.question);
                return;
            }
            PostDebugLine(QStringLiteral("MAC ledger %1 took in MAC ledger %2: %3 addresses taken in, %4 kept as they "
                                         "were (as far handed out there already), %5 ranges taken in")
                              .arg(to, from)
                              .arg(outcome.report.taken)
                              .arg(outcome.report.kept)
                              .arg(outcome.report.ranges),
                          1);
            EndLedgerSwitch();
        });
}

void CFusemarkDlg::EndLedgerSwitch()
{
    m_switch = LedgerSwitch{false, LedgerSpec(), {}, m_switch.asked + 1, QString()};
    ApplyMacRange();
}

QString CFusemarkDlg::LedgerSwitchRefusal() const
{
    if (!m_switch.holding)
        return {};
    return QStringLiteral("No unit takes MAC addresses from MAC ledger %1 yet: it is first looked at whether it knows "
                          "those MAC ledger %2 handed out of the range, and you are asked when not. Press again once "
                          "that is done.")
        .arg(m_ledger->Spec().Display(), m_switch.from.Display());
}

ProductionStation::Hint CFusemarkDlg::WhyMacRowIsEmpty(const QString &press) const
{
    const int row = FirstUnwrittenRow(*m_itemList);
    if (row < 0 || !IsMacItemRow(*m_itemList, row) || !IsAutoMode() || !MacProvisioner::RangeRefusal(*this).isEmpty())
        return {};
    const LedgerSpec spec = LedgerInUse();
    if (m_mac.SourceAsked()) {
        return {QStringLiteral("The MAC rows are empty: MAC ledger %1 has not answered yet. Press %2 again once the "
                               "rows show its addresses.")
                    .arg(spec.Display(), press),
                3};
    }
    QString reason = m_mac.SourceFailure();
    if (reason.isEmpty())
        return {};
    // The ledger is named once; its reason says it again otherwise.
    const QString named = QStringLiteral("MAC ledger %1: ").arg(spec.Display());
    if (reason.startsWith(named))
        reason.remove(0, named.size());
    // What to do comes before the reason, which may be long: a pane line
    // keeps only its first 255 characters, and the box showed it whole.
    const QString check = spec.kind == LedgerSpec::Postgres ? QStringLiteral("Check that its server runs")
                                                            : QStringLiteral("Check its file and folder");
    return {QStringLiteral("The MAC rows are empty: MAC ledger %1 gave no addresses. %2, then choose it again "
                           "or another in Setting > MAC Ledger. Reason: %3")
                .arg(spec.Display(), check, reason),
            2};
}

void CFusemarkDlg::OnLedgerSetting()
{
    CLedgerDlg dialog(LedgerInUse().Display(), this);
    if (dialog.exec() == QDialog::Accepted)
        UseLedger(dialog.Spec(), true);
}

QString CFusemarkDlg::RecordPath() const
{
    return RecordFilePath(QCoreApplication::applicationDirPath()).path;
}

