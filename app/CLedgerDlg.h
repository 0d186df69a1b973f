#pragma once

#include <QDialog>

#include "ledger/LedgerSpec.h"

class QLineEdit;

// Setting > MAC Ledger: where this station keeps the MAC addresses it hands
// out. The operator types a file path or a postgresql:// URI; OK takes it
// only when it names a ledger, Default puts back the user's own file.
class CLedgerDlg : public QDialog
{
    Q_OBJECT
public:
    // current: the ledger in use, as the window shows it (never a password).
    CLedgerDlg(const QString &current, QWidget *parent = nullptr);

    // After OK: the ledger chosen, with a password the URI carried.
    const LedgerSpec &Spec() const { return m_spec; }
    QLineEdit *Edit() const { return m_edit; }

    void accept() override;

private:
    QLineEdit *m_edit = nullptr;
    LedgerSpec m_spec;
};
