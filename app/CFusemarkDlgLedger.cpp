// The window and its MAC ledger. The GUI thread only asks the ledger's
// thread and is answered later, so a database on a dead server never holds
// the window; the link worker, which may wait, reserves a unit's addresses
// there at the start of its write run and has them settled by the run's fate.

#include "app/CFusemarkDlg.h"

#include <QCoreApplication>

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

// What an attempt to open the ledger found, carried back to the GUI thread.
struct LedgerCheck
{
    bool ok = false;
    bool passwordRefused = false;
    bool created = false;
    QString error;
};

} // namespace

LedgerSpec CFusemarkDlg::LedgerInUse() const
{
    return m_ledger->Spec();
}

void CFusemarkDlg::UseLedger(const LedgerSpec &spec, bool told)
{
    m_ledger->SetSpec(spec);
    SaveLedger(spec);
    CheckLedger(told);
    // The rows show the next addresses of the ledger now in use.
    ApplyMacRange();
}

void CFusemarkDlg::CheckLedger(bool told)
{
    m_ledgerChecked = true;
    const LedgerSpec spec = m_ledger->Spec();
    m_ledger->Ask(
        [](MacLedger &ledger) {
            LedgerCheck check;
            check.ok = ledger.IsOpen() || ledger.Open();
            check.passwordRefused = ledger.PasswordRefused();
            check.created = ledger.Created();
            check.error = ledger.Error();
            return check;
        },
        [this, spec, told](const LedgerCheck &check) {
            if (check.ok) {
                PostDebugLine(QStringLiteral("MAC ledger %1%2").arg(spec.Display(),
                                                                    check.created ? QStringLiteral(" (new)") : QString()),
                              1);
                return;
            }
            if (check.passwordRefused) {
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
            PostDebugLine(check.error, 2);
            if (told)
                ::ShowMessage(this, check.error, QMessageBox::Warning);
        });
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

