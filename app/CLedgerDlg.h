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
    // The server's password, never shown: typed here, or moved here out of
    // the URI as the operator types or pastes it there.
    QLineEdit *PasswordEdit() const { return m_password; }

    void accept() override;

private:
    // After each edit of the operator's: a password in the URI goes to the
    // masked field, so that the URI field never shows it.
    void MovePasswordOut();

    QLineEdit *m_edit = nullptr;
    QLineEdit *m_password = nullptr;
    // The URI's "user:" while a password is being typed after it.
    QString m_typingAfter;
    LedgerSpec m_spec;
};
